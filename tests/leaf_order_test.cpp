// kiv-test: both precisions
// A tree's leaf-ordered copy changes where a leaf's points are read from,
// never what a search finds: every answer, distance, order and visit count
// with the copy (scanned in vector lanes, and in the baseline form the
// processors without them use) is the one the tree gives reading the caller's
// points, and the exact answers are brute force's. A tree of one leaf answers
// its batches by a scan blocked across queries, with the same rows.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"
#include "search/fixed_radius_search.h"
#include "search/leaf_copy_scan.h"

namespace {

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

bool sameBits(KIVdist a, KIVdist b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What one search reports: its rows and the counters it leaves.
struct Answer {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    int count = 0;
    int visited = 0;
    int in_range = 0;

    bool operator==(const Answer& o) const {
        if (idx != o.idx || count != o.count || visited != o.visited || in_range != o.in_range ||
            dist.size() != o.dist.size())
            return false;
        for (std::size_t i = 0; i < dist.size(); i++)
            if (!sameBits(dist[i], o.dist[i])) return false;
        return true;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    out << "count " << a.count << " visited " << a.visited << " in range " << a.in_range << ":";
    for (std::size_t i = 0; i < a.idx.size(); i++) out << " " << a.idx[i] << "/" << a.dist[i];
    return out;
}

enum class Kind { Standard, Priority, FixedRadius };

// One search: its kind, k, eps, visit limit and (fixed radius) squared radius.
struct Search {
    Kind kind;
    int k;
    double eps;
    int max_pts;
    KIVdist r2;
};

Answer run(KIVkd_tree& tree, const KIVcoord* q, const Search& s) {
    Answer a;
    a.idx.assign(static_cast<std::size_t>(s.k), -2);
    a.dist.assign(static_cast<std::size_t>(s.k), -2);
    KIVpoint qp = const_cast<KIVpoint>(q);
    switch (s.kind) {
        case Kind::Standard:
            tree.kivkSearch(qp, s.k, a.idx.data(), a.dist.data(), s.eps, s.max_pts);
            a.visited = KIVptsVisited;
            break;
        case Kind::Priority:
            tree.kivkPriSearch(qp, s.k, a.idx.data(), a.dist.data(), s.eps, s.max_pts);
            a.visited = KIVptsVisited;
            break;
        case Kind::FixedRadius:
            a.count =
                tree.kivkFRSearch(qp, s.r2, s.k, a.idx.data(), a.dist.data(), s.eps, s.max_pts);
            a.visited = KIVkdFRPtsVisited;
            a.in_range = KIVkdFRPtsInRange;
            break;
    }
    return a;
}

// The batch form of s over every query, row by row.
std::vector<Answer> runBatch(KIVkd_tree& tree, std::vector<KIVpoint>& qs, const Search& s,
                             int threads = 3) {
    const int m = static_cast<int>(qs.size());
    const std::size_t cells = static_cast<std::size_t>(m) * s.k;
    std::vector<KIVidx> idx(cells, -2);
    std::vector<KIVdist> dist(cells, -2);
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    switch (s.kind) {
        case Kind::Standard:
            tree.kivkSearchBatch(qs.data(), m, s.k, idx.data(), dist.data(), s.eps, threads,
                                 s.max_pts);
            break;
        case Kind::Priority:
            tree.kivkPriSearchBatch(qs.data(), m, s.k, idx.data(), dist.data(), s.eps, threads,
                                    s.max_pts);
            break;
        case Kind::FixedRadius:
            tree.kivkFRSearchBatch(qs.data(), m, s.r2, s.k, counts.data(), idx.data(), dist.data(),
                                   s.eps, threads, s.max_pts);
            break;
    }
    std::vector<Answer> rows(static_cast<std::size_t>(m));
    for (int i = 0; i < m; i++) {
        rows[i].idx.assign(idx.begin() + i * s.k, idx.begin() + (i + 1) * s.k);
        rows[i].dist.assign(dist.begin() + i * s.k, dist.begin() + (i + 1) * s.k);
        rows[i].count = counts[i];
    }
    return rows;
}

// The two forms of the scan over the copy; the vector one only where the
// processor has it. Restores the processor's choice when done.
class ScanForms {
public:
    ScanForms() : wide_(kivLeafScanWide.load()) {}
    ~ScanForms() { kivLeafScanWide.store(wide_); }
    std::vector<bool> forms() const {
        if (wide_) return {true, false};
        return {false};
    }
    static void use(bool wide) { kivLeafScanWide.store(wide); }
    static const char* name(bool wide) {
        return wide ? "copy, vector scan" : "copy, baseline scan";
    }

private:
    bool wide_;
};

// The exact answers checked against every point's distance: the k smallest
// distances in order, each belonging to the point reported with it; for the
// fixed-radius search the count within the radius as well.
void expectBruteForce(const Points& p, const KIVcoord* q, const Search& s, const Answer& a) {
    const std::vector<KIVdist> all = kivtest::sortedDists(p, const_cast<KIVpoint>(q));
    int rows = s.k;
    if (s.kind == Kind::FixedRadius) {
        const int within = kivtest::countWithin(p, const_cast<KIVpoint>(q), s.r2);
        EXPECT_EQ(a.count, within);
        if (within < rows) rows = within;
    }
    std::vector<bool> seen(static_cast<std::size_t>(p.n()), false);
    for (int i = 0; i < rows; i++) {
        EXPECT_EQ(a.dist[i], all[i]) << "row " << i;
        ASSERT_GE(a.idx[i], 0);
        ASSERT_LT(a.idx[i], p.n());
        EXPECT_FALSE(seen[a.idx[i]]) << "point " << a.idx[i] << " twice";
        seen[a.idx[i]] = true;
        EXPECT_EQ(kivtest::sqDist(p[a.idx[i]], const_cast<KIVpoint>(q), p.dim()), a.dist[i]);
    }
}

struct TreeCase {
    bool bd;
    int rule;
    int bucket;
    int dim;
    Shape shape;

    std::string name() const {
        return std::string(bd ? "bd" : "kd") + " rule " + std::to_string(rule) + " bucket " +
               std::to_string(bucket) + " dim " + std::to_string(dim) + " " +
               kivtest::shapeName(shape);
    }
};

// Every search of the table on tree, for each query, with the copy off and in
// each scan form, then the batch searches with the copy on.
void checkTree(KIVkd_tree& tree, const Points& p, Rng& rng, bool brute_force) {
    const int dim = p.dim();
    std::vector<std::vector<KIVcoord>> queries;
    for (int i = 0; i < 6; i++) {
        std::vector<KIVcoord> q(static_cast<std::size_t>(dim));
        const int from = rng.below(p.n());
        for (int d = 0; d < dim; d++)
            q[d] = i < 2 ? p[from][d] // a data point: ties at distance 0
                         : static_cast<KIVcoord>(p[from][d] + rng.uniform(-0.3, 0.3));
        for (KIVcoord& c : q)
            if (!(c - c == 0)) c = 0; // a query's coordinates are finite
        queries.push_back(q);
    }
    const int k = p.n() < 6 ? p.n() : 6;

    std::vector<std::vector<Search>> searches; // per query
    for (const auto& q : queries) {
        // A radius that is itself a computed distance puts a point on the sphere.
        KIVdist r2 = kivtest::sqDist(p[rng.below(p.n())], const_cast<KIVpoint>(q.data()), dim);
        if (!(r2 - r2 == 0)) r2 = 1;
        std::vector<Search> list;
        for (double eps : {0.0, 0.5})
            for (int limit : {0, 7}) {
                list.push_back({Kind::Standard, 1, eps, limit, 0});
                list.push_back({Kind::Standard, k, eps, limit, 0});
                list.push_back({Kind::Priority, k, eps, limit, 0});
                list.push_back({Kind::FixedRadius, k, eps, limit, r2});
            }
        searches.push_back(list);
    }

    tree.kivLeafOrder(false);
    std::vector<std::vector<Answer>> off;
    for (std::size_t qi = 0; qi < queries.size(); qi++) {
        off.emplace_back();
        for (const Search& s : searches[qi]) off.back().push_back(run(tree, queries[qi].data(), s));
    }

    tree.kivLeafOrder(true);
    ASSERT_TRUE(tree.kivLeafOrdered());
    ScanForms forms;
    for (bool wide : forms.forms()) {
        ScanForms::use(wide);
        for (std::size_t qi = 0; qi < queries.size(); qi++)
            for (std::size_t si = 0; si < searches[qi].size(); si++) {
                const Search& s = searches[qi][si];
                const Answer on = run(tree, queries[qi].data(), s);
                ASSERT_EQ(on, off[qi][si])
                    << ScanForms::name(wide) << ", query " << qi << ", search " << si;
                if (brute_force && s.eps == 0 && s.max_pts == 0)
                    expectBruteForce(p, queries[qi].data(), s, on);
            }
    }

    // The batches read the same copy on several threads.
    std::vector<KIVpoint> qs;
    for (auto& q : queries) qs.push_back(q.data());
    for (std::size_t si = 0; si < searches[0].size(); si++) {
        Search s = searches[0][si];
        if (s.kind == Kind::FixedRadius) continue; // one radius per batch: below
        const std::vector<Answer> rows = runBatch(tree, qs, s);
        for (std::size_t qi = 0; qi < qs.size(); qi++) {
            Answer expect = off[qi][si];
            expect.visited = 0;
            ASSERT_EQ(rows[qi], expect) << "batch, query " << qi << ", search " << si;
        }
    }
    const Search fr = {Kind::FixedRadius, k, 0.0, 0, searches[0][3].r2};
    const std::vector<Answer> rows = runBatch(tree, qs, fr);
    tree.kivLeafOrder(false);
    for (std::size_t qi = 0; qi < qs.size(); qi++) {
        Answer expect = run(tree, qs[qi], fr);
        expect.visited = expect.in_range = 0;
        ASSERT_EQ(rows[qi], expect) << "fixed-radius batch, query " << qi;
    }
}

TEST(LeafOrder, EverySearchFindsWhatItFindsInTheCallersPoints) {
    const Shape shapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice};
    std::vector<TreeCase> cases;
    for (bool bd : {false, true})
        for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++)
            for (int bucket : {1, 5, 32})
                for (int dim = 1; dim <= 16; dim++)
                    for (Shape shape : shapes) cases.push_back({bd, rule, bucket, dim, shape});
    int n_case = 0;
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name());
        Rng rng(1000 + n_case);
        // Sizes that leave the last block of lanes partly filled.
        Points p(150 + n_case % 11, c.dim);
        kivtest::fill(p, c.shape, rng);
        const KIVsplitRule rule = static_cast<KIVsplitRule>(c.rule);
        const KIVshrinkRule shrink = static_cast<KIVshrinkRule>(n_case % KIV_N_SHRINK_RULES);
        n_case++;
        if (c.bd) {
            KIVbd_tree tree(p.pts(), p.n(), c.dim, c.bucket, rule, shrink);
            checkTree(tree, p, rng, true);
        } else {
            KIVkd_tree tree(p.pts(), p.n(), c.dim, c.bucket, rule);
            checkTree(tree, p, rng, true);
        }
        if (HasFatalFailure()) return;
    }
}

// NaN and infinite coordinates: the sums a comparison cannot tell apart are
// where a scan that compares less often could keep a point kivWithin drops.
TEST(LeafOrder, NaNAndInfiniteCoordinatesLeaveTheAnswersAlone) {
    const KIVcoord special[] = {std::numeric_limits<KIVcoord>::quiet_NaN(),
                                std::numeric_limits<KIVcoord>::infinity(),
                                -std::numeric_limits<KIVcoord>::infinity()};
    int n_case = 0;
    for (int dim : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16})
        for (int bucket : {1, 5, 32}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " bucket " + std::to_string(bucket));
            Rng rng(77 + n_case++);
            Points p(70, dim);
            kivtest::fill(p, Shape::Uniform, rng);
            for (int i = 0; i < p.n(); i++)
                if (rng.below(4) == 0) p[i][rng.below(dim)] = special[rng.below(3)];
            KIVkd_tree tree(p.pts(), p.n(), dim, bucket, KIV_SPLIT_SUGGEST);
            checkTree(tree, p, rng, false);
            if (HasFatalFailure()) return;
        }
}

// A tree read from a dump keeps a copy of the points the reader made; the
// copy changes neither the dump nor the printed tree; and taking the copy
// again after the caller's points changed reads the new coordinates.
TEST(LeafOrder, DumpedTreesAndChangedPoints) {
    Rng rng(5);
    Points p(300, 5);
    kivtest::fill(p, Shape::Clustered, rng);
    KIVbd_tree built(p.pts(), p.n(), 5, 4, KIV_SPLIT_SL_MIDPT, KIV_SHRINK_CENTROID);
    std::ostringstream dump, print;
    built.Dump(KIVtrue, dump);
    built.Print(KIVtrue, print);
    built.kivLeafOrder(true);
    std::ostringstream dump_on, print_on;
    built.Dump(KIVtrue, dump_on);
    built.Print(KIVtrue, print_on);
    EXPECT_EQ(dump_on.str(), dump.str());
    EXPECT_EQ(print_on.str(), print.str());

    KIVpointArray read_pts = nullptr;
    {
        std::istringstream in(dump.str());
        KIVbd_tree read(in);
        read_pts = read.thePoints();
        const Search s = {Kind::Priority, 4, 0.0, 0, 0};
        std::vector<Answer> off;
        for (int i = 0; i < 20; i++) off.push_back(run(read, p[i * 15], s));
        read.kivLeafOrder(true);
        EXPECT_TRUE(read.kivLeafOrdered());
        for (int i = 0; i < 20; i++) EXPECT_EQ(run(read, p[i * 15], s), off[i]) << "query " << i;
    }
    kivDeallocPts(read_pts);

    // The tree's cells no longer fit the moved points, but a search descends
    // the same way whichever copy of them it reads.
    for (int i = 0; i < p.n(); i += 7)
        for (int d = 0; d < 5; d++) p[i][d] = p[(i * 13 + 1) % p.n()][d];
    built.kivLeafOrder(true);
    const Search fr = {Kind::FixedRadius, 5, 0.0, 0, static_cast<KIVdist>(0.5)};
    std::vector<Answer> on;
    for (int i = 0; i < 20; i++) on.push_back(run(built, p[i * 15], fr));
    built.kivLeafOrder(false);
    EXPECT_FALSE(built.kivLeafOrdered());
    for (int i = 0; i < 20; i++) EXPECT_EQ(on[i], run(built, p[i * 15], fr)) << "query " << i;
}

// A leaf-ordered tree of one leaf answers its nearest-neighbour batches by a
// scan of blocks of queries over chunks of the copy: each row must be the
// single search's, also across chunks (the low dimensions' chunks hold
// thousands of points), query blocks and threads, for k up to every point
// (and beyond it for the priority search), whatever eps and visit limit.
TEST(LeafOrder, OneLeafTreesScanTheirBatchesInBlocks) {
    const int m = 101;
    int n_case = 0;
    for (int n : {13001, 300})
        for (int dim : {1, 2, 3, 5, 8, 16})
            for (bool bd : {false, true}) {
                SCOPED_TRACE("n " + std::to_string(n) + " dim " + std::to_string(dim) +
                             (bd ? " bd" : " kd"));
                Rng rng(300 + n_case++);
                Points p(n, dim);
                kivtest::fill(p, n_case % 2 ? Shape::Lattice : Shape::Uniform, rng);
                Points qp(m, dim);
                kivtest::fill(qp, Shape::Uniform, rng);
                // Every other query is a data point, 128 apart in the leaf (a
                // single leaf keeps the points in order), so that the points
                // where chunks begin are some query's nearest.
                for (int i = 0; i < m; i += 2)
                    for (int d = 0; d < dim; d++) qp[i][d] = p[(i / 2 * 128) % n][d];
                std::unique_ptr<KIVkd_tree> tree;
                if (bd)
                    tree.reset(
                        new KIVbd_tree(p.pts(), n, dim, n, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE));
                else
                    tree.reset(new KIVkd_tree(p.pts(), n, dim, n + 5, KIV_SPLIT_SUGGEST));
                std::vector<KIVpoint> qs(qp.pts(), qp.pts() + m);
                // Lists of every point only on the small set: a list takes a
                // point in time proportional to its length.
                std::vector<Search> table = {{Kind::Standard, 1, 0.0, 0, 0},
                                             {Kind::Standard, 10, 0.5, 0, 0},
                                             {Kind::Priority, 3, 0.0, 5, 0}};
                if (n < 1000) {
                    table.push_back({Kind::Standard, n, 0.0, 0, 0});
                    table.push_back({Kind::Priority, n + 4, 0.0, 0, 0});
                }
                for (const Search& s : table) {
                    SCOPED_TRACE("k " + std::to_string(s.k));
                    std::vector<Answer> expect;
                    for (int i = 0; i < m; i++) {
                        expect.push_back(run(*tree, qs[i], s));
                        expect.back().visited = 0;
                    }
                    tree->kivLeafOrder(true);
                    for (int threads : {1, 3}) {
                        const std::vector<Answer> rows = runBatch(*tree, qs, s, threads);
                        for (int i = 0; i < m; i++)
                            ASSERT_EQ(rows[i], expect[i])
                                << "query " << i << ", threads " << threads;
                    }
                    tree->kivLeafOrder(false);
                }
            }
}

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwingHandler(const char* msg) { throw FatalError(msg); }

// A query with a NaN coordinate in such a batch is reported as the loop of
// single searches reports it: every row before it written, the error its own.
TEST(LeafOrder, NaNQueryInAScannedBatchEndsItWhereSingleSearchesWould) {
    const int n = 500, dim = 4, m = 90, k = 3, bad = 70;
    Rng rng(9);
    Points p(n, dim), qp(m, dim);
    kivtest::fill(p, Shape::Uniform, rng);
    kivtest::fill(qp, Shape::Uniform, rng);
    qp[bad][2] = std::numeric_limits<KIVcoord>::quiet_NaN();
    KIVkd_tree tree(p.pts(), n, dim, n);
    tree.kivLeafOrder(true);
    std::vector<KIVidx> idx(m * k, -7);
    std::vector<KIVdist> dist(m * k, -7);
    kivSetFatalHandler(throwingHandler);
    try {
        tree.kivkSearchBatch(qp.pts(), m, k, idx.data(), dist.data(), 0.0, 2);
        ADD_FAILURE() << "no exception";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "NaN coordinate in query point");
    }
    kivSetFatalHandler(nullptr);
    const Search s = {Kind::Standard, k, 0.0, 0, 0};
    for (int i = 0; i < bad; i++) {
        const Answer a = run(tree, qp[i], s);
        EXPECT_EQ(std::vector<KIVidx>(idx.begin() + i * k, idx.begin() + (i + 1) * k), a.idx)
            << "query " << i;
    }
}

// Trees without points or coordinates keep no copy, and their searches
// answer as before.
TEST(LeafOrder, EmptyTreesKeepNoCopy) {
    KIVkd_tree empty(0, 3, 1);
    empty.kivLeafOrder(true);
    EXPECT_FALSE(empty.kivLeafOrdered());
    Points p(4, 0);
    KIVkd_tree flat(p.pts(), 4, 0, 1);
    flat.kivLeafOrder(true);
    EXPECT_FALSE(flat.kivLeafOrdered());
    KIVidx idx[2];
    KIVdist dist[2];
    flat.kivkSearch(KIVpoint(nullptr), 2, idx, dist, 0.0);
    EXPECT_EQ(dist[0], 0);
    EXPECT_EQ(dist[1], 0);
}

} // namespace
