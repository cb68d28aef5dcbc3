// kiv-test: both precisions
//
// Differential suite: seeded random kd-trees and bd-trees of every splitting
// and shrinking rule, bucket size and dimension 1 to 16, over uniform,
// clustered, lattice, duplicate-heavy, flat, collinear and coincident data,
// searched with all three searches, exactly, approximately and under a visit
// limit, each result checked against brute force. Every tree also makes a
// dump round trip: the tree read back must dump to the same text, and answer
// exactly as the original when it holds the same values (the data and cuts
// exact in 15 significant digits), else as brute force over its own rounded
// points.
//
// A failure names the seed and the case; KIV_DIFF_SEED=<seed>
// KIV_DIFF_CASE=<case> runs that case alone (KIV_DIFF_CASES=<n> sets the
// number of cases per test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivtest.h"

namespace {

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

#if defined(__SANITIZE_ADDRESS__)
#define KIV_DIFF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_DIFF_SANITIZED 1
#endif
#endif

#ifdef KIV_DIFF_SANITIZED
const int kDefaultCases = 300; // the sanitizer build is a slow Debug build
#else
const int kDefaultCases = 1500;
#endif

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

const std::uint64_t kSeed = envNumber("KIV_DIFF_SEED", 0x6b69762d64696666ULL);

// Shapes beyond the shared four: some dimensions constant, all points on one
// line, all points equal, and points so far apart that squared distances
// overflow to infinity.
enum class Extra { None, Flat, Line, Same, Far };

struct Case {
    std::uint64_t seed = 0;
    int index = 0;
    bool bd = false;
    KIVsplitRule split = KIV_SPLIT_STD;
    KIVshrinkRule shrink = KIV_SHRINK_NONE;
    int bucket = 1, dim = 1, n = 0;
    Shape shape = Shape::Uniform;
    Extra extra = Extra::None;

    std::string describe() const {
        static const char* const extras[] = {"", "flat", "line", "same", "far"};
        std::ostringstream s;
        s << "seed " << seed << " case " << index << ": " << (bd ? "bd-tree" : "kd-tree")
          << " split " << split;
        if (bd) s << " shrink " << shrink;
        s << " bucket " << bucket << " dim " << dim << " n " << n << " shape "
          << (extra == Extra::None ? kivtest::shapeName(shape) : extras[static_cast<int>(extra)])
          << " (replay: KIV_DIFF_SEED=" << seed << " KIV_DIFF_CASE=" << index << ")";
        return s.str();
    }
};

std::uint64_t caseSeed(std::uint64_t seed, int family, int index) {
    return seed ^
           (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(family * 1000003 + index + 1));
}

Case makeCase(std::uint64_t seed, int family, int index, bool bd) {
    Rng rng(caseSeed(seed, family, index));
    Case c;
    c.seed = seed;
    c.index = index;
    c.bd = bd;
    c.split = static_cast<KIVsplitRule>(rng.below(KIV_N_SPLIT_RULES));
    c.shrink = static_cast<KIVshrinkRule>(rng.below(KIV_N_SHRINK_RULES));
    static const int buckets[] = {1, 1, 2, 3, 4, 8, 16};
    c.bucket = buckets[rng.below(7)];
    const int d = rng.below(10);
    c.dim = d < 6 ? 1 + rng.below(4) : d < 9 ? 5 + rng.below(4) : 9 + rng.below(8);
    const int m = rng.below(100);
    c.n = m == 0   ? 0
          : m < 20 ? 1 + rng.below(10)
          : m < 70 ? 11 + rng.below(90)
                   : 101 + rng.below(300);
    const int s = rng.below(8);
    if (s < 4)
        c.shape = static_cast<Shape>(s);
    else
        c.extra = static_cast<Extra>(s - 3);
    return c;
}

void fillPoints(Points& p, const Case& c, Rng& rng) {
    if (c.extra == Extra::None) {
        kivtest::fill(p, c.shape, rng);
        return;
    }
    std::vector<double> base(c.dim), dir(c.dim);
    std::vector<bool> flat(c.dim);
    for (int d = 0; d < c.dim; d++) {
        base[d] = rng.below(9) * 0.25 - 1;
        dir[d] = rng.below(5) - 2;
        flat[d] = rng.below(2) == 0;
    }
#if defined(KIV_SINGLE_PRECISION)
    static const double far[] = {1, 1e15, 1e30};
#else
    static const double far[] = {1, 1e150, 1e200};
#endif
    for (int i = 0; i < p.n(); i++) {
        const double t = rng.below(33) * 0.125;
        const double scale = far[rng.below(3)];
        for (int d = 0; d < c.dim; d++) {
            double v = base[d];
            if (c.extra == Extra::Flat && !flat[d]) v = rng.uniform(-1, 1);
            if (c.extra == Extra::Line) v = base[d] + t * dir[d]; // exact: few binary digits
            if (c.extra == Extra::Far) v = rng.uniform(-1, 1) * scale;
            p[i][d] = static_cast<KIVcoord>(v);
        }
    }
}

/// A point set seen by the oracle: the original points or the rounded points
/// of a tree read back from its dump.
struct PointView {
    KIVpointArray pts;
    int n, dim;
};

std::vector<KIVdist> sortedDists(const PointView& v, const KIVcoord* q) {
    std::vector<KIVdist> d(static_cast<std::size_t>(v.n));
    for (int i = 0; i < v.n; i++) d[i] = kivtest::sqDist(v.pts[i], const_cast<KIVpoint>(q), v.dim);
    std::sort(d.begin(), d.end());
    return d;
}

int countWithin(const std::vector<KIVdist>& sorted, double r2) {
    return static_cast<int>(
        std::upper_bound(sorted.begin(), sorted.end(), r2,
                         [](double r, KIVdist d) { return r < static_cast<double>(d); }) -
        sorted.begin());
}

/// One search with everything needed to run it again.
struct Search {
    enum Kind { Standard, Priority, FixedRadius } kind;
    int k;
    double eps;
    int limit;
    KIVdist r2;
    const char* name() const {
        return kind == Standard   ? "kivkSearch"
               : kind == Priority ? "kivkPriSearch"
                                  : "kivkFRSearch";
    }
};

struct Result {
    int count = 0; // fixed-radius only
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    bool operator==(const Result& o) const {
        if (count != o.count || idx != o.idx || dist.size() != o.dist.size()) return false;
        for (std::size_t i = 0; i < dist.size(); i++)
            if (!(dist[i] == o.dist[i])) return false;
        return true;
    }
};

struct LimitGuard {
    explicit LimitGuard(int l) { kivMaxPtsVisit(l); }
    ~LimitGuard() { kivMaxPtsVisit(0); }
};

Result runSearch(KIVkd_tree& t, const KIVcoord* q_in, const Search& s) {
    std::vector<KIVcoord> q(q_in, q_in + t.theDim());
    Result r;
    r.idx.assign(static_cast<std::size_t>(s.k), -2);
    r.dist.assign(static_cast<std::size_t>(s.k), KIVdist(-2));
    LimitGuard limit(s.limit);
    switch (s.kind) {
        case Search::Standard:
            t.kivkSearch(q.data(), s.k, r.idx.data(), r.dist.data(), s.eps);
            break;
        case Search::Priority:
            t.kivkPriSearch(q.data(), s.k, r.idx.data(), r.dist.data(), s.eps);
            break;
        case Search::FixedRadius:
            r.count = t.kivkFRSearch(q.data(), s.r2, s.k, r.idx.data(), r.dist.data(), s.eps);
            break;
    }
    return r;
}

std::string show(const Search& s, const Result& r) {
    std::ostringstream o;
    o.precision(std::numeric_limits<KIVdist>::max_digits10);
    o << s.name() << " k " << s.k << " eps " << s.eps << " limit " << s.limit;
    if (s.kind == Search::FixedRadius) o << " sqRad " << s.r2 << " -> count " << r.count;
    o << " ->";
    for (std::size_t i = 0; i < r.idx.size(); i++)
        o << " (" << r.idx[i] << ", " << r.dist[i] << ")";
    return o.str();
}

/// "" when r is a correct answer of s over the points v, else what is wrong.
/// `all` is sortedDists(v, q).
std::string checkResult(const PointView& v, const KIVcoord* q, const std::vector<KIVdist>& all,
                        const Search& s, const Result& r) {
    const double factor = (1 + s.eps) * (1 + s.eps);
    // Every search: true squared distances of distinct real points,
    // ascending, and empty slots only at the end.
    std::set<KIVidx> seen;
    int filled = 0;
    for (int i = 0; i < s.k; i++) {
        if (r.idx[i] == KIV_NULL_IDX) {
            if (!(r.dist[i] == KIV_DIST_INF)) return "an empty slot with a distance";
            continue;
        }
        if (filled != i) return "a point after an empty slot";
        filled++;
        if (r.idx[i] < 0 || r.idx[i] >= v.n) return "an index out of range";
        if (!seen.insert(r.idx[i]).second) return "a point reported twice";
        if (!(r.dist[i] == kivtest::sqDist(v.pts[r.idx[i]], const_cast<KIVpoint>(q), v.dim)))
            return "a distance that is not the point's";
        if (i > 0 && r.dist[i] < r.dist[i - 1]) return "results out of order";
        if (s.kind == Search::FixedRadius && r.dist[i] > s.r2) return "a point beyond the radius";
    }
    const int n = v.n;
    if (s.kind == Search::FixedRadius) {
        const int exact = countWithin(all, s.r2);
        if (r.count < filled || r.count > exact)
            return "a count not between the points reported and the true count";
        if (std::min(s.k, r.count) != filled) return "fewer points reported than counted";
        if (s.limit != 0) return "";
        if (s.eps == 0) {
            if (r.count != exact) return "count differs from brute force";
            for (int i = 0; i < filled; i++)
                if (!(r.dist[i] == all[i])) return "distances differ from brute force";
        } else {
            int sure = 0;
            for (KIVdist d : all)
                if (d * factor <= s.r2) sure++;
            if (r.count < sure) return "a point within radius/(1+eps) not counted";
        }
        return "";
    }
    if (s.limit != 0) return "";
    // Without a limit the k nearest are found (the priority search may be
    // asked for more than n).
    if (filled != std::min(s.k, n)) return "fewer points than asked for";
    if (s.eps == 0) {
        for (int i = 0; i < filled; i++)
            if (!(r.dist[i] == all[i])) return "distances differ from brute force";
    } else if (filled > 0 && static_cast<double>(r.dist[filled - 1]) > factor * all[filled - 1]) {
        return "the k-th distance exceeds (1+eps)^2 times the true one";
    }
    return "";
}

/// The queries of a case: data points, points near them, uniform points in
/// and around the box, lattice points (often on cutting planes), far points.
std::vector<std::vector<KIVcoord>> makeQueries(const Points& p, Rng& rng) {
    std::vector<std::vector<KIVcoord>> qs;
    for (int j = 0; j < 5; j++) {
        std::vector<KIVcoord> q(static_cast<std::size_t>(p.dim()));
        const int kind = p.n() == 0 ? 2 : rng.below(5);
        const int i = p.n() == 0 ? 0 : rng.below(p.n());
        for (int d = 0; d < p.dim(); d++) {
            double v = 0;
            switch (kind) {
                case 0: v = p[i][d]; break;
                case 1: v = p[i][d] + 0.01 * rng.normal(); break;
                case 2: v = rng.uniform(-1.5, 1.5); break;
                case 3: v = rng.below(24) * 0.125 - 1; break;
                case 4: v = (rng.below(2) == 0 ? -1 : 1) * rng.uniform(20, 40); break;
            }
            q[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(v);
        }
        qs.push_back(q);
    }
    return qs;
}

/// The searches made for one query; the radius of the fixed-radius searches
/// is a true k-th nearest distance, so points lie exactly on the sphere.
std::vector<Search> makeSearches(const std::vector<KIVdist>& all, Rng& rng) {
    const int n = static_cast<int>(all.size());
    std::vector<Search> ss;
    static const double epss[] = {0.1, 0.5, 2.0};
    const int k = n == 0 ? 0 : 1 + rng.below(std::min(n, 12));
    const double eps = epss[rng.below(3)];
    const KIVdist r2 = n == 0 ? KIVdist(1) : all[static_cast<std::size_t>(rng.below(n))];
    const int limit = 1 + rng.below(n < 3 ? 3 : n / 3 + 1);
    for (double e : {0.0, eps}) {
        ss.push_back({Search::Standard, k, e, 0, 0});
        ss.push_back({Search::Priority, k, e, 0, 0});
        ss.push_back({Search::FixedRadius, k, e, 0, r2});
        ss.push_back({Search::Standard, k, e, limit, 0});
        ss.push_back({Search::Priority, k, e, limit, 0});
        ss.push_back({Search::FixedRadius, k, e, limit, r2});
    }
    ss.push_back({Search::Priority, n + 1 + rng.below(3), 0, 0, 0});
    ss.push_back({Search::FixedRadius, n + 2, 0, 0, r2});
    ss.push_back({Search::FixedRadius, 0, 0, 0, r2});
    return ss;
}

/// A tree read back from a dump, with the points the reader made for it.
class ReadBack {
public:
    ReadBack(const std::string& text, bool bd) {
        std::istringstream in(text);
        if (bd)
            tree_.reset(new KIVbd_tree(in));
        else
            tree_.reset(new KIVkd_tree(in));
    }
    ~ReadBack() {
        KIVpointArray pa = tree_->thePoints();
        tree_.reset();
        kivDeallocPts(pa);
    }
    KIVkd_tree& operator*() { return *tree_; }

private:
    std::unique_ptr<KIVkd_tree> tree_;
};

std::string dumpOf(KIVkd_tree& t) {
    std::ostringstream out;
    t.Dump(KIVtrue, out);
    return out.str();
}

/// The tree printed with every value in full: equal texts, equal trees.
std::string fullPrint(KIVkd_tree& t) {
    std::ostringstream out;
    out.precision(std::numeric_limits<KIVcoord>::max_digits10);
    t.Print(KIVtrue, out);
    return out.str();
}

/// Whether every coordinate reads back unchanged from 15 significant digits.
bool exactIn15Digits(const PointView& v) {
    for (int i = 0; i < v.n; i++)
        for (int d = 0; d < v.dim; d++) {
            char text[64];
            std::snprintf(text, sizeof text, "%.15g", static_cast<double>(v.pts[i][d]));
#if defined(KIV_SINGLE_PRECISION)
            const KIVcoord back = std::strtof(text, nullptr);
#else
            const KIVcoord back = std::strtod(text, nullptr);
#endif
            if (!(back == v.pts[i][d])) return false;
        }
    return true;
}

/// Runs one case; "" when everything holds, else the first fault.
std::string runCase(const Case& c) {
    Rng rng(caseSeed(c.seed, 7, c.index));
    Points p(c.n, c.dim);
    fillPoints(p, c, rng);
    std::unique_ptr<KIVkd_tree> tree;
    if (c.bd)
        tree.reset(new KIVbd_tree(p.pts(), c.n, c.dim, c.bucket, c.split, c.shrink));
    else
        tree.reset(new KIVkd_tree(p.pts(), c.n, c.dim, c.bucket, c.split));
    const PointView orig{p.pts(), c.n, c.dim};

    const std::vector<std::vector<KIVcoord>> queries = makeQueries(p, rng);
    std::vector<std::vector<Search>> searches;
    std::vector<std::vector<Result>> results;
    for (std::size_t j = 0; j < queries.size(); j++) {
        const std::vector<KIVdist> all = sortedDists(orig, queries[j].data());
        searches.push_back(makeSearches(all, rng));
        results.emplace_back();
        for (const Search& s : searches.back()) {
            results.back().push_back(runSearch(*tree, queries[j].data(), s));
            const std::string fault =
                checkResult(orig, queries[j].data(), all, s, results.back().back());
            if (!fault.empty())
                return fault + " in query " + std::to_string(j) + ": " +
                       show(s, results.back().back());
        }
    }

    const std::string text = dumpOf(*tree);
    ReadBack back(text, c.bd);
    if (dumpOf(*back) != text) return "the tree read back from its dump dumps differently";
    if (!c.bd) {
        // The bd-tree reader reads kd-tree dumps into the same tree.
        ReadBack as_bd(text, true);
        if (dumpOf(*as_bd) != text) return "a kd-tree dump read as a bd-tree dumps differently";
    }
    // With exact data the tree read back is normally the same tree and must
    // answer exactly as the original; a cut that is not exact in 15 digits
    // (a third of a side, say) makes a slightly different tree, which shows
    // in the full print and is then held to brute force instead.
    bool same = exactIn15Digits(orig);
    const PointView rounded{(*back).thePoints(), (*back).nPoints(), (*back).theDim()};
    for (std::size_t j = 0; j < queries.size(); j++) {
        std::vector<KIVdist> all;
        for (std::size_t i = 0; i < searches[j].size(); i++) {
            const Search& s = searches[j][i];
            const Result r = runSearch(*back, queries[j].data(), s);
            if (same && !(r == results[j][i])) {
                // (The print of a very deep tree is long: such a tree is
                // taken to differ, which only trades one check for another.)
                if (text.size() < 100000 && fullPrint(*back) == fullPrint(*tree))
                    return "the tree read back answers differently in query " + std::to_string(j) +
                           ": " + show(s, r) + " instead of " + show(s, results[j][i]);
                same = false;
            }
            if (same) continue;
            // Rounded points: the radius may no longer be a distance of the
            // set; the checks hold for any radius.
            if (all.empty()) all = sortedDists(rounded, queries[j].data());
            const std::string fault = checkResult(rounded, queries[j].data(), all, s, r);
            if (!fault.empty())
                return fault + " after the dump round trip in query " + std::to_string(j) + ": " +
                       show(s, r);
        }
    }
    return "";
}

void runFamily(int family, bool bd) {
    const char* single = std::getenv("KIV_DIFF_CASE");
    const bool only = single != nullptr && *single != '\0';
    const int first = only ? std::atoi(single) : 0;
    const int end = only ? first + 1 : static_cast<int>(envNumber("KIV_DIFF_CASES", kDefaultCases));
    int failures = 0;
    for (int i = first; i < end && failures < 10; i++) {
        const Case c = makeCase(kSeed, family, i, bd);
        const std::string fault = runCase(c);
        if (!fault.empty()) {
            ADD_FAILURE() << c.describe() << "\n  " << fault;
            failures++;
        }
    }
    kivClose();
}

TEST(Differential, KdTrees) { runFamily(1, false); }

TEST(Differential, BdTrees) { runFamily(2, true); }

} // namespace
