// kiv-test: both precisions
// Priority search and its box queue: heap order on equal keys, the overflow
// report, results against brute force, the error bound, the visit limit.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "handtree.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "search/box_queue.h"
#include "search/priority_search.h"
#include "tree/nodes.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

void setPtsVisited(int n) { KIVptsVisited = n; }
int ptsVisited() { return KIVptsVisited; }

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

// Distinct node addresses to stand for cells; the queue never follows them.
struct Cells {
    KIVkd_leaf leaf[8] = {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
                          {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}};
    KIVkd_ptr operator[](int i) { return &leaf[i]; }
    int which(KIVkd_ptr p) { return static_cast<int>(static_cast<KIVkd_leaf*>(p) - leaf); }
};

std::vector<int> drain(KIVboxQueue& q, Cells& c) {
    std::vector<int> order;
    while (!q.empty()) {
        KIVdist k;
        KIVkd_ptr p;
        q.extractMin(k, p);
        order.push_back(c.which(p));
    }
    return order;
}

TEST(BoxQueue, EqualKeysFollowTheSiftRules) {
    Cells c;
    {
        // Three equal keys behind a larger one: B, C, D come out as B, D, C
        // because an equal key stays below its parent on insertion and the
        // left child wins a tie on extraction.
        KIVboxQueue q(4);
        q.insert(2, c[0]); // A
        q.insert(1, c[1]); // B
        q.insert(1, c[2]); // C
        q.insert(1, c[3]); // D
        ASSERT_EQ(q.count, 4);
        EXPECT_EQ(c.which(q.entries[1].info), 1);
        EXPECT_EQ(c.which(q.entries[2].info), 3);
        EXPECT_EQ(c.which(q.entries[3].info), 2);
        EXPECT_EQ(c.which(q.entries[4].info), 0);
        EXPECT_EQ(drain(q, c), (std::vector<int>{1, 3, 2, 0}));
    }
    {
        // The entry moved to the top stops above an equal child: after A,
        // the last inserted D comes out before B and C.
        KIVboxQueue q(4);
        q.insert(1, c[0]); // A
        q.insert(2, c[1]); // B
        q.insert(2, c[2]); // C
        q.insert(2, c[3]); // D
        EXPECT_EQ(drain(q, c), (std::vector<int>{0, 3, 2, 1}));
    }
}

TEST(BoxQueue, ManyEntriesComeOutSortedAndComplete) {
    // Far more entries than the queue's first allocation, with many ties.
    Rng rng(7);
    const int n = 1000;
    std::deque<KIVkd_leaf> leaves;
    for (int i = 0; i < n; i++) leaves.emplace_back(0, nullptr);
    KIVboxQueue q(n);
    for (int i = 0; i < n; i++) q.insert(static_cast<KIVdist>(rng.below(50)), &leaves[i]);
    EXPECT_EQ(q.count, n);
    std::set<KIVkd_ptr> seen;
    KIVdist prev = -1;
    while (!q.empty()) {
        KIVdist k;
        KIVkd_ptr p;
        q.extractMin(k, p);
        EXPECT_LE(prev, k);
        prev = k;
        EXPECT_TRUE(seen.insert(p).second);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), n);
}

// The heap written plainly: its order on equal keys is the queue's own.
struct PlainHeap {
    std::vector<std::pair<KIVdist, KIVkd_ptr>> h{{0, nullptr}};
    void insert(KIVdist k, KIVkd_ptr p) {
        h.emplace_back(k, p);
        std::size_t r = h.size() - 1;
        while (r > 1 && !(h[r / 2].first <= k)) {
            h[r] = h[r / 2];
            r /= 2;
        }
        h[r] = {k, p};
    }
    KIVkd_ptr extract() {
        const KIVkd_ptr top = h[1].second;
        const auto last = h.back();
        h.pop_back();
        const std::size_t n = h.size() - 1;
        std::size_t p = 1, r = 2;
        while (r <= n) {
            if (r < n && h[r].first > h[r + 1].first) r++;
            if (last.first <= h[r].first) break;
            h[p] = h[r];
            p = r;
            r = 2 * p;
        }
        if (n >= 1) h[p] = last;
        return top;
    }
};

TEST(BoxQueue, TiesComeOutInThePlainHeapsOrder) {
    Rng rng(11);
    std::deque<KIVkd_leaf> leaves;
    for (int i = 0; i < 3000; i++) leaves.emplace_back(0, nullptr);
    KIVboxQueue q(3000);
    PlainHeap plain;
    int next = 0;
    for (int step = 0; step < 6000; step++) {
        // Mostly inserts at first, so the queue outgrows its first room.
        if (next < 3000 && (q.empty() || rng.below(3) != 0)) {
            // Now and then an infinite or a NaN key, as a cell's distance
            // may be with infinite coordinates: no order holds for NaN.
            const int pick = rng.below(40);
            const KIVdist k = pick == 0   ? std::numeric_limits<KIVdist>::quiet_NaN()
                              : pick == 1 ? std::numeric_limits<KIVdist>::infinity()
                                          : static_cast<KIVdist>(rng.below(8));
            q.insert(k, &leaves[static_cast<std::size_t>(next)]);
            plain.insert(k, &leaves[static_cast<std::size_t>(next)]);
            next++;
        } else if (!q.empty()) {
            KIVdist k;
            KIVkd_ptr p;
            q.extractMin(k, p);
            ASSERT_EQ(p, plain.extract()) << "step " << step;
        }
    }
}

class BoxQueueOverflow : public ::testing::TestWithParam<int> {};

TEST_P(BoxQueueOverflow, OneMoreThanCapacityIsFatal) {
    const int cap = GetParam();
    std::deque<KIVkd_leaf> leaves;
    for (int i = 0; i <= cap; i++) leaves.emplace_back(0, nullptr);
    KIVboxQueue q(cap);
    for (int i = 0; i < cap; i++) q.insert(static_cast<KIVdist>(cap - i), &leaves[i]);
    EXPECT_EQ(q.count, cap);
    EXPECT_EXIT(q.insert(0, &leaves[cap]), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Priority queue overflow.")));
}

INSTANTIATE_TEST_SUITE_P(Capacities, BoxQueueOverflow, ::testing::Values(0, 1, 256, 257, 600));

// ---------------------------------------------------------------------------
// Hand-made trees
// ---------------------------------------------------------------------------

// A one-dimensional tree over the unit interval whose nodes a test assembles.
struct HandTree : kivtest::HandTree {
    HandTree(KIVpointArray pa, int n) : kivtest::HandTree(pa, n, 1, 0, 1) {}
};

// Points on a line, one coordinate each.
struct Line : Points {
    explicit Line(const std::vector<double>& xs) : Points(static_cast<int>(xs.size()), 1) {
        for (int i = 0; i < n(); i++) (*this)[i][0] = static_cast<KIVcoord>(xs[i]);
    }
};

struct Result {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
};

Result priSearch(KIVkd_tree& t, KIVpoint q, int k, double eps = 0) {
    Result r{std::vector<KIVidx>(k, 99), std::vector<KIVdist>(k, 99)};
    t.kivkPriSearch(q, k, r.idx.data(), r.dist.data(), eps);
    return r;
}

struct LimitCase {
    int limit;
    int k;
    std::vector<KIVidx> idx;
    int visited;
};

TEST(PriSearchLimit, TestedOnlyBeforeAnExtraction) {
    // Points 0 | 0.75 0.8125 | 1, cut at 0.5 and then at 0.875.
    // Query 0: the first descent searches leaf {0} (1 point) and queues the
    // high split at 0.25; that split queues leaf {1} at 0.765625 and searches
    // leaf {0.75, 0.8125} on the same descent.
    Line p({0, 0.75, 0.8125, 1});
    HandTree t(p.pts(), 4);
    t.setRoot(
        t.split(0, 0.5, 0, 1, t.leaf(0, 1), t.split(0, 0.875, 0.5, 1, t.leaf(1, 2), t.leaf(3, 1))));
    const std::vector<LimitCase> cases = {
        {0, 4, {0, 1, 2, 3}, 4},
        {1, 4, {0, 1, 2, -1}, 3}, // 1 is not above 1: the split is extracted
        {2, 4, {0, 1, 2, -1}, 3},
        {3, 4, {0, 1, 2, 3}, 4},
        {0, 2, {0, 1}, 3}, // leaf {1} is no closer than the 2nd best
    };
    KIVcoord q[1] = {0};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", k " + std::to_string(c.k));
        kivMaxPtsVisit(c.limit);
        Result r = priSearch(t, q, c.k);
        kivMaxPtsVisit(0);
        EXPECT_EQ(r.idx, c.idx);
        EXPECT_EQ(ptsVisited(), c.visited);
        for (int i = 0; i < c.k; i++) {
            if (c.idx[i] == KIV_NULL_IDX) {
                EXPECT_EQ(r.dist[i], KIV_DIST_INF);
            } else {
                EXPECT_EQ(r.dist[i], p[c.idx[i]][0] * p[c.idx[i]][0]);
            }
        }
    }
}

TEST(PriSearchHand, QueryOnACutSearchesHighFirst) {
    // 0.25 and 0.75 are equally far from the cut at 0.5; the high one is
    // found first and keeps the only slot.
    Line p({0.25, 0.75});
    HandTree t(p.pts(), 2);
    t.setRoot(t.split(0, 0.5, 0, 1, t.leaf(0, 1), t.leaf(1, 1)));
    KIVcoord q[1] = {0.5};
    Result r = priSearch(t, q, 1);
    EXPECT_EQ(r.idx[0], 1);
    EXPECT_EQ(r.dist[0], static_cast<KIVdist>(0.0625));
    EXPECT_EQ(ptsVisited(), 2); // the low leaf, queued at distance 0, was searched too
}

TEST(PriSearchHand, EmptyFartherChildrenAreNotQueued) {
    // One point under two splits whose high children are empty. The queue
    // holds one entry (the tree's point count): queuing an empty child
    // would overflow it.
    Line p({0.1});
    HandTree t(p.pts(), 1);
    t.setRoot(t.split(0, 0.5, 0, 1, t.split(0, 0.25, 0, 0.5, t.leaf(0, 1), t.empty()), t.empty()));
    for (double x : {0.0, 0.3, 0.9}) {
        KIVcoord q[1] = {static_cast<KIVcoord>(x)};
        Result r = priSearch(t, q, 2);
        EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, KIV_NULL_IDX}));
        EXPECT_EQ(r.dist[1], KIV_DIST_INF);
    }
}

TEST(PriSearchHand, TreeWithoutPointsFillsEverySlot) {
    KIVkd_tree empty(0, 3, 1);
    KIVkd_tree rootless(5, 3, 1); // points announced, none built
    Points built(0, 3);
    KIVkd_tree none(built.pts(), 0, 3);
    KIVcoord q[3] = {1, 2, 3};
    for (KIVkd_tree* t : {&empty, &rootless, &none}) {
        setPtsVisited(7);
        Result r = priSearch(*t, q, 3);
        EXPECT_EQ(r.idx, std::vector<KIVidx>(3, KIV_NULL_IDX));
        EXPECT_EQ(r.dist, std::vector<KIVdist>(3, KIV_DIST_INF));
        EXPECT_EQ(ptsVisited(), 0);
    }
}

TEST(PriSearchDeath, NegativeKIsFatal) {
    Line p({0.25, 0.75});
    KIVkd_tree t(p.pts(), 2, 1);
    KIVcoord q[1] = {0};
    KIVidx idx[1];
    KIVdist dist[1];
    EXPECT_EXIT(
        t.kivkPriSearch(q, -1, idx, dist), ::testing::ExitedWithCode(1),
        kivtest::exactly(kivtest::kivErrorText("Requesting a negative number of near neighbors")));
}

// ---------------------------------------------------------------------------
// Against brute force
// ---------------------------------------------------------------------------

const Shape kShapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice};
const int kSizes[] = {1, 2, 5, 40, 150};

// Query i of a data set: data points themselves, points near the data,
// points far outside the bounding box.
void makeQuery(const Points& p, int i, Rng& rng, KIVcoord* q) {
    const int dim = p.dim();
    const KIVpoint base = p[rng.below(p.n())];
    for (int d = 0; d < dim; d++) {
        double v = base[d];
        if (i % 3 == 1) v += rng.uniform(-0.3, 0.3);
        if (i % 3 == 2) v += (rng.below(2) ? 1 : -1) * rng.uniform(20, 40);
        q[d] = static_cast<KIVcoord>(v);
    }
}

// The reported slots: true squared distances of distinct points, ascending,
// the unfilled ones at the end holding the sentinels.
::testing::AssertionResult wellFormed(const Points& p, const KIVpoint q, const Result& r) {
    std::set<KIVidx> seen;
    for (size_t i = 0; i < r.idx.size(); i++) {
        if (r.idx[i] == KIV_NULL_IDX) {
            if (r.dist[i] != KIV_DIST_INF) return ::testing::AssertionFailure() << "slot " << i;
            continue;
        }
        if (i > 0 && r.idx[i - 1] == KIV_NULL_IDX)
            return ::testing::AssertionFailure() << "point after an empty slot at " << i;
        if (r.idx[i] < 0 || r.idx[i] >= p.n() || !seen.insert(r.idx[i]).second)
            return ::testing::AssertionFailure() << "bad index " << r.idx[i] << " at " << i;
        if (r.dist[i] != kivtest::sqDist(p[r.idx[i]], q, p.dim()))
            return ::testing::AssertionFailure() << "distance at " << i << " is not the point's";
        if (i > 0 && r.dist[i] < r.dist[i - 1])
            return ::testing::AssertionFailure() << "not ascending at " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(PriSearchBrute, EveryRuleBucketAndDimension) {
    int case_no = 0;
    for (Shape shape : kShapes)
        for (int rule = KIV_SPLIT_STD; rule <= KIV_SPLIT_SUGGEST; rule++)
            for (int bucket = 1; bucket <= 8; bucket++)
                for (int dim = 1; dim <= 8; dim++) {
                    const std::uint64_t seed = 1000 + case_no;
                    const int n = kSizes[case_no++ % 5];
                    Rng rng(seed);
                    Points p(n, dim);
                    kivtest::fill(p, shape, rng);
                    KIVkd_tree t(p.pts(), n, dim, bucket, static_cast<KIVsplitRule>(rule));
                    std::vector<KIVcoord> q(dim);
                    for (int qi = 0; qi < 6; qi++) {
                        makeQuery(p, qi, rng, q.data());
                        SCOPED_TRACE(std::string(kivtest::shapeName(shape)) + " rule " +
                                     std::to_string(rule) + " bucket " + std::to_string(bucket) +
                                     " dim " + std::to_string(dim) + " n " + std::to_string(n) +
                                     " seed " + std::to_string(seed) + " query " +
                                     std::to_string(qi));
                        const std::vector<KIVdist> truth = kivtest::sortedDists(p, q.data());
                        for (int k : {1, 3, n, n + 2}) {
                            Result r = priSearch(t, q.data(), k);
                            ASSERT_TRUE(wellFormed(p, q.data(), r)) << "k " << k;
                            for (int i = 0; i < k; i++)
                                ASSERT_EQ(r.dist[i], i < n ? truth[i] : KIV_DIST_INF)
                                    << "k " << k << " slot " << i;
                        }
                        for (double eps : {0.1, 1.0, 3.0}) {
                            const int k = n < 4 ? n : 4;
                            Result r = priSearch(t, q.data(), k, eps);
                            ASSERT_TRUE(wellFormed(p, q.data(), r)) << "eps " << eps;
                            // A little room for the rounding of the cells'
                            // distances, built up cut by cut.
                            const double bound = (1 + eps) * (1 + eps) * (1 + 1e-5);
                            for (int i = 0; i < k; i++) {
                                ASSERT_NE(r.idx[i], KIV_NULL_IDX) << "eps " << eps;
                                ASSERT_LE(r.dist[i], bound * truth[i])
                                    << "eps " << eps << " slot " << i;
                            }
                        }
                    }
                }
}

TEST(PriSearchBrute, QueryEqualToDuplicatedPointsReportsThemAtZero) {
    // Five copies of one point among others: all five come first at 0.
    Rng rng(3);
    Points p(60, 3);
    kivtest::fill(p, Shape::Uniform, rng);
    for (int i : {4, 17, 18, 33, 59})
        for (int d = 0; d < 3; d++) p[i][d] = p[4][d];
    KIVkd_tree t(p.pts(), 60, 3, 2, KIV_SPLIT_SUGGEST);
    Result r = priSearch(t, p[4], 6);
    std::set<KIVidx> first(r.idx.begin(), r.idx.begin() + 5);
    EXPECT_EQ(first, (std::set<KIVidx>{4, 17, 18, 33, 59}));
    for (int i = 0; i < 5; i++) EXPECT_EQ(r.dist[i], 0);
    EXPECT_GT(r.dist[5], 0);
}

TEST(PriSearchBrute, TreeSizedQueueHoldsOnDegenerateData) {
    // All points on one line and many equal: deep trees with empty children,
    // queues as long as they get. A too small queue would end the process.
    for (int rule = KIV_SPLIT_STD; rule <= KIV_SPLIT_SUGGEST; rule++) {
        Points p(300, 2);
        for (int i = 0; i < 300; i++) {
            p[i][0] = static_cast<KIVcoord>((i % 7) * 0.5);
            p[i][1] = 0;
        }
        KIVkd_tree t(p.pts(), 300, 2, 1, static_cast<KIVsplitRule>(rule));
        KIVcoord q[2] = {1.25, 0};
        Result r = priSearch(t, q, 300);
        EXPECT_TRUE(wellFormed(p, q, r));
        EXPECT_EQ(r.dist, kivtest::sortedDists(p, q)) << "rule " << rule;
    }
}

// A dump of one point whose splits (and, for a bd-tree, shrinks) hold no
// point below them: a complete tree of the given depth over [0, 1], the point
// in its first leaf. The reader accepts it, and no builder makes it.
std::string onePointDump(int depth, bool shrinks) {
    std::ostringstream out;
    out << "#KIV 1.1.2\npoints 1 1\n0 0\ntree 1 1 1\n0\n1\n";
    bool placed = false;
    std::function<void(int, double, double)> node = [&](int d, double a, double b) {
        if (d == 0) {
            out << (placed ? "leaf 0\n" : "leaf 1 0\n");
            placed = true;
            return;
        }
        const double mid = (a + b) / 2;
        if (shrinks && d % 2 == 0) {
            out << "shrink 1\n0 " << mid << " -1\n"; // inner box x <= mid
        } else {
            out << "split 0 " << mid << " " << a << " " << b << "\n";
        }
        node(d - 1, a, mid);
        node(d - 1, mid, b);
    };
    node(depth, 0, 1);
    return out.str();
}

// What the reader accepts the priority search must answer: its queue grows
// with the cells it holds, however few points they have. (It used to hold one
// cell per point and end the process with "Priority queue overflow.".)
TEST(PriSearchDump, EmptySubtreesOfAOnePointDumpAreAnswered) {
    for (int depth : {3, 12}) {
        for (bool bd : {false, true}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + (bd ? " bd" : " kd"));
            std::istringstream in(onePointDump(depth, bd));
            std::unique_ptr<KIVkd_tree> t;
            if (bd)
                t = std::make_unique<KIVbd_tree>(in);
            else
                t = std::make_unique<KIVkd_tree>(in);
            for (double x : {-1.0, 0.0, 0.3, 0.5, 1.0, 2.5}) {
                KIVcoord q[1] = {static_cast<KIVcoord>(x)};
                const KIVdist want = static_cast<KIVdist>(q[0]) * static_cast<KIVdist>(q[0]);
                Result r = priSearch(*t, q, 2);
                EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, KIV_NULL_IDX})) << x;
                EXPECT_EQ(r.dist, (std::vector<KIVdist>{want, KIV_DIST_INF})) << x;
                KIVidx idx[1];
                KIVdist dist[1];
                t->kivkSearch(q, 1, idx, dist);
                EXPECT_EQ(idx[0], 0);
                EXPECT_EQ(dist[0], want);
            }
            KIVpointArray pa = t->thePoints();
            t.reset();
            kivDeallocPts(pa);
        }
    }
}

} // namespace
