// kiv-test: both precisions
// The shrinking node in the three searches: its order of visits and the
// distances it hands down, and whole bd-trees against brute force.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "build/bd_build.h"
#include "search/descent.h"
#include "search/fixed_radius_search.h"
#include "search/priority_search.h"
#include "search/standard_search.h"
#include "tree/nodes.h"
#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// A child that records which search entered it and with what distance.
struct Visit {
    std::string who;
    char kind;  // 's'tandard, 'p'riority, 'f'ixed-radius
    KIVdist dist;
    bool operator==(const Visit& o) const {
        return who == o.who && kind == o.kind && dist == o.dist;
    }
};

std::ostream& operator<<(std::ostream& out, const Visit& v) {
    return out << v.who << "/" << v.kind << "/" << v.dist;
}

struct Spy : KIVkd_node {
    std::string name;
    std::vector<Visit>* log;
    Spy(const std::string& n, std::vector<Visit>* l) : KIVkd_node(kOther), name(n), log(l) {}
    void kiv_search(KIVdist d, KIVkdSearch&) override { log->push_back({name, 's', d}); }
    void kiv_pri_search(KIVdist d, KIVprSearch&) override { log->push_back({name, 'p', d}); }
    void kiv_FR_search(KIVdist d, KIVfrSearch&) override { log->push_back({name, 'f', d}); }
    void getStats(int, KIVkdStats&, KIVorthRect&) override {}
    void print(int, std::ostream&) override {}
    void dump(std::ostream&) override {}
};

// The states of the three searches for one query, made as the entries make
// them (under the process-wide visit limit); each node call is handed its own.
struct SearchState {
    KIVkBest best{4};
    KIVboxQueue queue{8};
    KIVkdSearch kd;
    KIVprSearch pr;
    KIVfrSearch fr;
    explicit SearchState(KIVpoint q, int dim)
        : kd(q, dim, 0, KIVpointSource(), KIVmaxPtsVisited),
          pr(q, dim, 0, KIVpointSource(), KIVmaxPtsVisited),
          fr(q, dim, 0, KIVpointSource(), KIVmaxPtsVisited, 100) {
        kd.best = pr.best = fr.best = &best;
        pr.queue = &queue;
        // The cell's gaps, as a search starts them.
        KIVcoord* gaps = kd.startGaps();
        for (int d = 0; d < dim; d++) gaps[d] = 0;
    }
    // The visit counts of all three, as a search would have left them.
    void visited(int n) { kd.visited = pr.visited = fr.visited = n; }
};

// A shrinking node in the plane with the half-spaces x >= 1 and y <= 2 and
// two spy children. The node is released without its spies.
struct SpyNode {
    std::vector<Visit> log;
    Spy in{"in", &log}, out{"out", &log};
    KIVbd_shrink* node;
    SpyNode() {
        KIVorthHSArray hs = new KIVorthHalfSpace[2];
        hs[0] = KIVorthHalfSpace(0, 1, +1);
        hs[1] = KIVorthHalfSpace(1, 2, -1);
        node = new KIVbd_shrink(2, hs, &in, &out);
    }
    ~SpyNode() {
        node->in_child = node->out_child = nullptr;
        delete node;
    }
};

}  // namespace

TEST(BdInnerDist, SumsTheViolatedHalfSpacesOnly) {
    KIVorthHalfSpace hs[] = {KIVorthHalfSpace(0, 1, +1), KIVorthHalfSpace(0, 3, -1),
                             KIVorthHalfSpace(1, 2, -1)};
    struct Case {
        double x, y;
        int n_hs;
        double want;
    };
    const Case cases[] = {
        {-5, 9, 0, 0},     // no half-spaces
        {2, 1, 3, 0},      // inside all
        {1, 2, 3, 0},      // on two planes
        {0, 4, 3, 1 + 4},  // beyond a lower face and an upper face
        {5, 2.5, 3, 4 + 0.25},
    };
    for (const Case& c : cases) {
        KIVcoord q[2] = {static_cast<KIVcoord>(c.x), static_cast<KIVcoord>(c.y)};
        EXPECT_EQ(kivInnerDist(q, c.n_hs, hs), static_cast<KIVdist>(c.want)) << c.x << "," << c.y;
    }
}

// Query, box distance handed to the node, and what happens: the inner child
// gets the inner distance, the outer one the box distance, the nearer goes
// first and the inner one wins a tie.
TEST(BdShrinkSearch, NearerChildFirstInnerOnATie) {
    struct Case {
        const char* what;
        double x, y, box;
        bool inner_first;
        double inner;
    };
    const Case cases[] = {
        {"query in the inner box", 1.5, 0, 0, true, 0},
        {"inner distance equals box distance", 0, 0, 1, true, 1},
        {"inner distance above box distance", 0, 3, 1, false, 2},
        {"query outside the cell, inner below box", 0, 0, 9, true, 1},
        {"query on a plane", 1, 2, 0, true, 0},
    };
    kivEnsureTrivial();
    for (const Case& c : cases) {
        KIVcoord q[2] = {static_cast<KIVcoord>(c.x), static_cast<KIVcoord>(c.y)};
        const KIVdist box = static_cast<KIVdist>(c.box), inner = static_cast<KIVdist>(c.inner);
        const Visit in_s{"in", 's', inner}, out_s{"out", 's', box};
        const Visit in_f{"in", 'f', inner}, out_f{"out", 'f', box};
        SpyNode sn;
        SearchState st(q, 2);
        sn.node->kiv_search(box, st.kd);
        sn.node->kiv_FR_search(box, st.fr);
        if (c.inner_first) {
            EXPECT_EQ(sn.log, (std::vector<Visit>{in_s, out_s, in_f, out_f})) << c.what;
        } else {
            EXPECT_EQ(sn.log, (std::vector<Visit>{out_s, in_s, out_f, in_f})) << c.what;
        }
        // The priority search enters the nearer child and queues the other
        // under its own distance.
        sn.log.clear();
        sn.node->kiv_pri_search(box, st.pr);
        ASSERT_EQ(sn.log.size(), 1u) << c.what;
        EXPECT_EQ(sn.log[0], (c.inner_first ? Visit{"in", 'p', inner} : Visit{"out", 'p', box}))
            << c.what;
        ASSERT_EQ(st.queue.count, 1) << c.what;
        KIVdist key;
        KIVkd_ptr info;
        st.queue.extractMin(key, info);
        EXPECT_EQ(key, c.inner_first ? box : inner) << c.what;
        EXPECT_EQ(info, c.inner_first ? static_cast<KIVkd_ptr>(&sn.out) : &sn.in) << c.what;
    }
}

TEST(BdShrinkSearch, EmptyChildIsEnteredButNeverQueued) {
    kivEnsureTrivial();
    for (bool inner_first : {true, false}) {
        std::vector<Visit> log;
        Spy other("other", &log);
        KIVorthHSArray hs = new KIVorthHalfSpace[1];
        hs[0] = KIVorthHalfSpace(0, 1, +1);
        // The spy is the child entered at once, the empty leaf the other.
        KIVkd_ptr spy = &other, empty = KD_TRIVIAL;
        KIVbd_shrink node(1, hs, inner_first ? spy : empty, inner_first ? empty : spy);
        KIVcoord q[1] = {0};  // inner distance 1
        SearchState st(q, 1);
        node.kiv_pri_search(inner_first ? 4 : 0, st.pr);
        EXPECT_EQ(st.queue.count, 0) << inner_first;
        EXPECT_EQ(log.size(), 1u) << inner_first;
        // The standard and fixed-radius searches enter the empty leaf too,
        // which finds nothing.
        node.kiv_search(0, st.kd);
        node.kiv_FR_search(0, st.fr);
        EXPECT_EQ(log.size(), 3u) << inner_first;
        EXPECT_EQ(st.best.count, 0);
        node.in_child = node.out_child = nullptr;
    }
}

TEST(BdShrinkSearch, ZeroHalfSpacesMeanInnerDistanceZero) {
    std::vector<Visit> log;
    Spy in("in", &log), out("out", &log);
    KIVbd_shrink node(0, new KIVorthHalfSpace[0], &in, &out);
    KIVcoord q[1] = {7};
    SearchState st(q, 1);
    node.kiv_pri_search(3, st.pr);
    EXPECT_EQ(log, (std::vector<Visit>{{"in", 'p', 0}}));
    ASSERT_EQ(st.queue.count, 1);
    node.in_child = node.out_child = nullptr;
}

TEST(BdShrinkSearch, VisitLimitStopsOnlyAboveTheLimit) {
    KIVcoord q[2] = {0, 0};
    kivMaxPtsVisit(5);
    for (int visited : {4, 5, 6}) {
        SpyNode sn;
        SearchState st(q, 2);
        st.visited(visited);
        sn.node->kiv_search(0, st.kd);
        sn.node->kiv_FR_search(0, st.fr);
        EXPECT_EQ(sn.log.size(), visited > 5 ? 0u : 4u) << visited;
    }
    // The priority search's loop makes the test, not the node.
    {
        SpyNode sn;
        SearchState st(q, 2);
        st.visited(6);
        sn.node->kiv_pri_search(0, st.pr);
        EXPECT_EQ(sn.log.size(), 1u);
    }
    kivMaxPtsVisit(0);
    SpyNode sn;
    SearchState st(q, 2);
    st.visited(1000);
    sn.node->kiv_search(0, st.kd);
    sn.node->kiv_FR_search(0, st.fr);
    EXPECT_EQ(sn.log.size(), 4u);
}

// ---------------------------------------------------------------------------
// Whole trees against brute force
// ---------------------------------------------------------------------------

namespace {

const KIVsplitRule kSplitRules[] = {KIV_SPLIT_STD,      KIV_SPLIT_MIDPT,   KIV_SPLIT_FAIR,
                                    KIV_SPLIT_SL_MIDPT, KIV_SPLIT_SL_FAIR, KIV_SPLIT_SUGGEST};
const KIVshrinkRule kShrinkRules[] = {KIV_SHRINK_NONE, KIV_SHRINK_SIMPLE, KIV_SHRINK_CENTROID,
                                      KIV_SHRINK_SUGGEST};

// Rounding slack for the eps bound, whose factor the searches form in
// double and apply to distances of the library's precision.
#ifdef KIV_SINGLE_PRECISION
const double kSlack = 1 + 1e-5;
#else
const double kSlack = 1 + 1e-12;
#endif

struct Oracle {
    const Points& p;
    KIVpoint queryPt = nullptr;
    std::vector<std::string> errors;
    explicit Oracle(const Points& pts) : p(pts) {}

    void fail(const std::string& s) {
        if (errors.size() < 3) errors.push_back(s);
    }

    // Each reported index carries its true distance; no index twice.
    void consistent(const std::string& what, int k, const KIVidx* idx, const KIVdist* dist) {
        std::vector<bool> seen(p.n(), false);
        for (int i = 0; i < k; i++) {
            if (idx[i] == KIV_NULL_IDX) continue;
            if (idx[i] < 0 || idx[i] >= p.n() || seen[idx[i]]) {
                fail(what + ": bad or repeated index");
                return;
            }
            seen[idx[i]] = true;
            if (dist[i] != kivtest::sqDist(p[idx[i]], queryPt, p.dim()))
                fail(what + ": distance is not the point's");
        }
    }

    void exactK(const std::string& what, const std::vector<KIVdist>& truth, int k,
                const KIVidx* idx, const KIVdist* dist) {
        consistent(what, k, idx, dist);
        for (int i = 0; i < k; i++)
            if (dist[i] != truth[i]) {
                std::ostringstream s;
                s << what << ": neighbour " << i << " at " << dist[i] << ", nearest is "
                  << truth[i];
                fail(s.str());
                return;
            }
    }

    void approxK(const std::string& what, const std::vector<KIVdist>& truth, int k,
                 const KIVidx* idx, const KIVdist* dist, double eps) {
        consistent(what, k, idx, dist);
        const double bound = (1 + eps) * (1 + eps) * truth[k - 1] * kSlack;
        if (idx[k - 1] == KIV_NULL_IDX || dist[k - 1] > bound) fail(what + ": beyond the bound");
    }
};

std::string caseName(KIVsplitRule sr, KIVshrinkRule sh, int bs, int dim, Shape s, int seed) {
    std::ostringstream o;
    o << "split " << sr << " shrink " << sh << " bucket " << bs << " dim " << dim << " "
      << kivtest::shapeName(s) << " seed " << seed;
    return o.str();
}

// Queries: near and far random points, data points themselves, and the
// midpoints of pairs of data points.
std::vector<std::vector<KIVcoord>> makeQueries(const Points& p, Rng& rng) {
    std::vector<std::vector<KIVcoord>> qs;
    for (int j = 0; j < 6; j++) {
        std::vector<KIVcoord> q(p.dim());
        const int a = rng.below(p.n()), b = rng.below(p.n());
        for (int d = 0; d < p.dim(); d++) {
            switch (j % 3) {
                case 0: q[d] = static_cast<KIVcoord>(rng.uniform(-12, 12)); break;
                case 1: q[d] = p[a][d]; break;
                case 2: q[d] = (p[a][d] + p[b][d]) / 2; break;
            }
        }
        qs.push_back(q);
    }
    return qs;
}

}  // namespace

TEST(BdTreeSearch, AllThreeSearchesMatchBruteForce) {
    const int k = 4;
    for (KIVsplitRule sr : kSplitRules) {
        for (KIVshrinkRule sh : kShrinkRules) {
            for (int dim = 1; dim <= 8; dim++) {
                for (int bs = 1; bs <= 8; bs++) {
                    for (Shape shape : {Shape::Clustered, Shape::Uniform, Shape::Duplicates}) {
                        const int seed = 7919 * dim + 31 * bs + static_cast<int>(shape);
                        Rng rng(seed);
                        const int n = 40 + rng.below(60);
                        Points p(n, dim);
                        kivtest::fill(p, shape, rng);
                        KIVbd_tree tree(p.pts(), n, dim, bs, sr, sh);
                        Oracle o(p);
                        for (auto& qv : makeQueries(p, rng)) {
                            KIVpoint q = qv.data();
                            o.queryPt = q;
                            const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
                            KIVidx idx[k];
                            KIVdist dist[k];
                            tree.kivkSearch(q, k, idx, dist, 0.0);
                            o.exactK("standard", truth, k, idx, dist);
                            tree.kivkPriSearch(q, k, idx, dist, 0.0);
                            o.exactK("priority", truth, k, idx, dist);
                            tree.kivkSearch(q, k, idx, dist, 0.5);
                            o.approxK("standard eps", truth, k, idx, dist, 0.5);
                            tree.kivkPriSearch(q, k, idx, dist, 0.5);
                            o.approxK("priority eps", truth, k, idx, dist, 0.5);
                            // Radius through the third nearest point: a point
                            // on the sphere counts.
                            for (KIVdist r2 : {truth[2], truth[n / 2]}) {
                                const int want = kivtest::countWithin(p, q, r2);
                                int got = tree.kivkFRSearch(q, r2, k, idx, dist, 0.0);
                                if (got != want) o.fail("fixed-radius count");
                                const int shown = want < k ? want : k;
                                o.exactK("fixed-radius", truth, shown, idx, dist);
                                for (int i = shown; i < k; i++)
                                    if (idx[i] != KIV_NULL_IDX || dist[i] != KIV_DIST_INF)
                                        o.fail("fixed-radius unfilled slot");
                            }
                        }
                        ASSERT_TRUE(o.errors.empty())
                            << caseName(sr, sh, bs, dim, shape, seed) << ": " << o.errors[0];
                    }
                }
            }
        }
    }
}
