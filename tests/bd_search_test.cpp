// kiv-test: both precisions
// The shrinking node in the three searches: its order of visits and the
// distances it hands down, and whole bd-trees against brute force.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "build/bd_build.h"
#include "handtree.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "search/descent.h"
#include "search/fixed_radius_search.h"
#include "search/priority_search.h"
#include "search/standard_search.h"
#include "tree/nodes.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// What a search state does at a shrinking node, recorded instead of done:
// which child is entered or queued, with what distance. kQueues picks the
// priority search's form of the descent (the farther side queued) or the
// other searches' (both sides entered, the nearer first).
struct Visit {
    std::string who;
    char how; // 'e'ntered, 'i'nner child entered, 'q'ueued
    KIVdist dist;
    bool operator==(const Visit& o) const { return who == o.who && how == o.how && dist == o.dist; }
};

std::ostream& operator<<(std::ostream& out, const Visit& v) {
    return out << v.who << "/" << v.how << "/" << v.dist;
}

template <bool kQueues>
struct LogState {
    static constexpr bool kQueuesFarther = kQueues;
    KIVpoint q;
    std::vector<std::pair<KIVkd_ptr, std::string>> names;
    std::vector<Visit> log;
    int cur = -1;

    std::string name(KIVkd_ptr n) const {
        for (const auto& nm : names)
            if (nm.first == n) return nm.second;
        return n == KD_TRIVIAL ? "empty" : "?";
    }
    bool overLimit() const { return false; }
    void enter(KIVkd_ptr n, KIVdist d) { log.push_back({name(n), 'e', d}); }
    void enterInner(KIVkd_ptr n, KIVdist d, int, const KIVorthHSArray) {
        log.push_back({name(n), 'i', d});
    }
    int innerRec(int, const KIVorthHSArray) { return 7; }
    void defer(KIVkd_ptr n, KIVdist d, int) { log.push_back({name(n), 'q', d}); }
};

// A shrinking node in the plane with the half-spaces x >= 1 and y <= 2 over
// two one-point leaves "in" and "out" (or the empty leaf in place of one).
struct ShrinkNode : kivtest::HandTree {
    KIVkd_ptr in, out, node;
    explicit ShrinkNode(KIVpointArray pa,
                        const std::vector<KIVorthHalfSpace>& hs = {KIVorthHalfSpace(0, 1, +1),
                                                                   KIVorthHalfSpace(1, 2, -1)})
        : kivtest::HandTree(pa, 2, 2, -10, 10),
          in(leaf(0, 1)),
          out(leaf(1, 1)),
          node(shrink(hs, in, out)) {
        setRoot(node);
    }
    const KIVbd_shrink& shrinkNode() const { return *kivAsShrink(node); }
    template <class S>
    void name(S& s) const {
        s.names = {{in, "in"}, {out, "out"}};
    }
};

} // namespace

TEST(BdInnerDist, SumsTheViolatedHalfSpacesOnly) {
    KIVorthHalfSpace hs[] = {KIVorthHalfSpace(0, 1, +1), KIVorthHalfSpace(0, 3, -1),
                             KIVorthHalfSpace(1, 2, -1)};
    struct Case {
        double x, y;
        int n_hs;
        double want;
    };
    const Case cases[] = {
        {-5, 9, 0, 0},    // no half-spaces
        {2, 1, 3, 0},     // inside all
        {1, 2, 3, 0},     // on two planes
        {0, 4, 3, 1 + 4}, // beyond a lower face and an upper face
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
    // Query, box distance handed to the node, and what happens: the inner
    // child gets the inner distance, the outer one the box distance, the
    // nearer goes first and the inner one wins a tie.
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
    Points p(2, 2);
    ShrinkNode sn(p.pts());
    for (const Case& c : cases) {
        KIVcoord q[2] = {static_cast<KIVcoord>(c.x), static_cast<KIVcoord>(c.y)};
        const KIVdist box = static_cast<KIVdist>(c.box), inner = static_cast<KIVdist>(c.inner);
        LogState<false> both{q, {}, {}};
        sn.name(both);
        kivShrinkDescent(sn.shrinkNode(), box, both);
        const Visit in_i{"in", 'i', inner}, out_e{"out", 'e', box};
        if (c.inner_first)
            EXPECT_EQ(both.log, (std::vector<Visit>{in_i, out_e})) << c.what;
        else
            EXPECT_EQ(both.log, (std::vector<Visit>{out_e, in_i})) << c.what;
        // The priority search enters the nearer child and queues the other
        // under its own distance; the inner child's cell takes the inner box's
        // gap record.
        LogState<true> queued{q, {}, {}};
        sn.name(queued);
        kivShrinkDescent(sn.shrinkNode(), box, queued);
        if (c.inner_first) {
            EXPECT_EQ(queued.log, (std::vector<Visit>{{"out", 'q', box}, {"in", 'e', inner}}))
                << c.what;
            EXPECT_EQ(queued.cur, 7) << c.what;
        } else {
            EXPECT_EQ(queued.log, (std::vector<Visit>{{"in", 'q', inner}, {"out", 'e', box}}))
                << c.what;
            EXPECT_EQ(queued.cur, -1) << c.what;
        }
    }
}

TEST(BdShrinkSearch, EmptyChildIsEnteredButNeverQueued) {
    Points p(2, 1);
    for (bool inner_first : {true, false}) {
        ShrinkNode sn(p.pts(), {KIVorthHalfSpace(0, 1, +1)});
        // The leaf entered at once, the empty leaf the other child.
        KIVbd_shrink& node = *kivAsShrink(sn.node);
        if (inner_first)
            node.out_child = KD_TRIVIAL;
        else
            node.in_child = KD_TRIVIAL;
        KIVcoord q[1] = {0}; // inner distance 1
        LogState<true> queued{q, {}, {}};
        sn.name(queued);
        kivShrinkDescent(node, inner_first ? 4 : 0, queued);
        ASSERT_EQ(queued.log.size(), 1u) << inner_first;
        EXPECT_EQ(queued.log[0].how, 'e') << inner_first;
        // The other searches enter the empty leaf too, which finds nothing.
        LogState<false> both{q, {}, {}};
        sn.name(both);
        kivShrinkDescent(node, 0, both);
        EXPECT_EQ(both.log.size(), 2u) << inner_first;
    }
}

TEST(BdShrinkSearch, ZeroHalfSpacesMeanInnerDistanceZero) {
    Points p(2, 1);
    ShrinkNode sn(p.pts(), {});
    KIVcoord q[1] = {7};
    LogState<true> queued{q, {}, {}};
    sn.name(queued);
    kivShrinkDescent(sn.shrinkNode(), 3, queued);
    EXPECT_EQ(queued.log, (std::vector<Visit>{{"out", 'q', 3}, {"in", 'e', 0}}));
}

TEST(BdShrinkSearch, VisitLimitStopsOnlyAboveTheLimit) {
    // The node of the real searches, over its two one-point leaves: under the
    // limit both points are found, above it neither leaf is entered.
    Points p(2, 2);
    p[0][0] = 1.5;
    p[0][1] = 0;
    p[1][0] = -3;
    p[1][1] = 0;
    ShrinkNode sn(p.pts());
    KIVcoord q[2] = {0, 0};
    const KIVpointSource src(p.pts());
    for (int visited : {4, 5, 6}) {
        KIVkBest best(2);
        KIVkdSearch kd(q, 2, 0, src, 5);
        kd.best = &best;
        for (int d = 0; d < 2; d++) kd.startGaps()[d] = 0;
        kd.visited = visited;
        kivEnterShrink(sn.shrinkNode(), 0, kd);
        EXPECT_EQ(best.count, visited > 5 ? 0 : 2) << visited;
        KIVkBest fr_best(2);
        KIVfrSearch fr(q, 2, 0, src, 5, 100);
        fr.sink.best = &fr_best;
        fr.visited = visited;
        kivEnterShrink(sn.shrinkNode(), 0, fr);
        EXPECT_EQ(fr.in_range, visited > 5 ? 0 : 2) << visited;
    }
    // The priority search's loop makes the test, not the node: the nearer
    // child is searched whatever the count.
    KIVkBest best(2);
    KIVboxQueue queue(8);
    KIVprSearch pr(q, 2, 0, src, 5);
    pr.best = &best;
    pr.queue = &queue;
    pr.visited = 6;
    kivEnterShrink(sn.shrinkNode(), 0, pr);
    EXPECT_EQ(best.count, 1);
    EXPECT_EQ(queue.count, 1);
    // Without a limit any count goes on.
    KIVkBest all(2);
    KIVkdSearch kd(q, 2, 0, src, 0);
    kd.best = &all;
    for (int d = 0; d < 2; d++) kd.startGaps()[d] = 0;
    kd.visited = 1000;
    kivEnterShrink(sn.shrinkNode(), 0, kd);
    EXPECT_EQ(all.count, 2);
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

} // namespace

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
