// kiv-test: both precisions
// Fixed-radius search: counts and reported points against brute force, points
// exactly on the sphere, the error bound, result arrays, the visit limit.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "handtree.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "search/fixed_radius_search.h"
#include "tree/nodes.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// Plants known values in the library's global counters before a search. A check afterwards can
// then tell a counter the search reset from one it left alone, which a leftover value would not
// show.
void setCounters(int visited, int fr_visited, int fr_in_range) {
    KIVptsVisited = visited;
    KIVkdFRPtsVisited = fr_visited;
    KIVkdFRPtsInRange = fr_in_range;
}
int ptsVisited() { return KIVptsVisited; }
int frPtsVisited() { return KIVkdFRPtsVisited; }
int frPtsInRange() { return KIVkdFRPtsInRange; }

// count starts at -1, a value no finished search returns, so a Result that was never filled cannot
// pass for an empty one.
struct Result {
    int count = -1;
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
};

// Runs one search over arrays pre-filled with 99. An unused slot must come back as KIV_NULL_IDX
// and KIV_DIST_INF, so a slot the search never wrote still holds 99 and fails wellFormed. The
// radius r2 is squared, and the returned count covers the points in range even when k is smaller.
Result frSearch(KIVkd_tree& t, KIVpoint q, KIVdist r2, int k, double eps = 0) {
    Result r;
    r.idx.assign(k, 99);
    r.dist.assign(k, 99);
    r.count = t.kivkFRSearch(q, r2, k, r.idx.data(), r.dist.data(), eps);
    return r;
}

// The reported slots: true squared distances within the radius of distinct
// points, ascending, and the sentinels after the min(k, count) filled ones.
::testing::AssertionResult wellFormed(const Points& p, const KIVpoint q, KIVdist r2,
                                      const Result& r) {
    std::set<KIVidx> seen;
    // The count may exceed the number of slots, so the smaller of the two is used: count 7 with 3
    // slots means 3 filled, count 2 with 5 slots means slots 2 to 4 must be empty.
    const int filled =
        r.count < static_cast<int>(r.idx.size()) ? r.count : static_cast<int>(r.idx.size());
    for (int i = 0; i < static_cast<int>(r.idx.size()); i++) {
        if (i >= filled) {
            if (r.idx[i] != KIV_NULL_IDX || r.dist[i] != KIV_DIST_INF)
                return ::testing::AssertionFailure() << "slot " << i << " should be empty";
            continue;
        }
        // The range test comes first because the index is used to read a point just below. The
        // insert returns false in second when the same index was already reported in an earlier
        // slot.
        if (r.idx[i] < 0 || r.idx[i] >= p.n() || !seen.insert(r.idx[i]).second)
            return ::testing::AssertionFailure() << "bad index " << r.idx[i] << " at " << i;
        // The comparison is exact, with no tolerance: the search has to report the very value that
        // sqDist computes for this point.
        if (r.dist[i] != kivtest::sqDist(p[r.idx[i]], q, p.dim()))
            return ::testing::AssertionFailure() << "distance at " << i << " is not the point's";
        if (!(r.dist[i] <= r2)) return ::testing::AssertionFailure() << "outside at " << i;
        // Equal neighbours are allowed, since several points may lie at the same distance.
        if (i > 0 && r.dist[i] < r.dist[i - 1])
            return ::testing::AssertionFailure() << "not ascending at " << i;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Against brute force
// ---------------------------------------------------------------------------

const Shape kShapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice};
const int kSizes[] = {1, 2, 5, 40, 150};

// Makes query i from a randomly picked data point, by i modulo 3: 0 is the point itself, 1 moves
// each coordinate by up to 0.3, and 2 moves each coordinate by 20 to 40 either way. In the first
// case the value passes through v unchanged, so the query has at least one point at distance 0.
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

TEST(FRSearchBrute, EveryRuleBucketAndDimension) {
    int case_no = 0;
    for (Shape shape : kShapes)
        for (int rule = KIV_SPLIT_STD; rule <= KIV_SPLIT_SUGGEST; rule++)
            for (int bucket = 1; bucket <= 8; bucket++)
                for (int dim = 1; dim <= 8; dim++) {
                    // Taken before case_no is advanced on the next line, so the seed shown in the
                    // trace belongs to this case and is enough to rebuild its data.
                    const std::uint64_t seed = 5000 + case_no;
                    // The sizes cycle with period 5 while the dimensions cycle with period 8, so
                    // 40 consecutive cases pair each dimension with each size. For example, case 0
                    // is dimension 1 with 1 point, and case 8 is dimension 1 with kSizes[3], 40
                    // points.
                    const int n = kSizes[case_no++ % 5];
                    Rng rng(seed);
                    Points p(n, dim);
                    kivtest::fill(p, shape, rng);
                    KIVkd_tree t(p.pts(), n, dim, bucket, static_cast<KIVsplitRule>(rule));
                    std::vector<KIVcoord> q(dim);
                    // Six queries give each of the three kinds in makeQuery twice.
                    for (int qi = 0; qi < 6; qi++) {
                        makeQuery(p, qi, rng, q.data());
                        SCOPED_TRACE(std::string(kivtest::shapeName(shape)) + " rule " +
                                     std::to_string(rule) + " bucket " + std::to_string(bucket) +
                                     " dim " + std::to_string(dim) + " n " + std::to_string(n) +
                                     " seed " + std::to_string(seed) + " query " +
                                     std::to_string(qi));
                        // Ascending, so truth[0] is the nearest distance and truth[n - 1] the
                        // farthest. In the radii below, the + 1 keeps the fifth one beyond the
                        // farthest point even when that distance is 0, as with a single point
                        // queried at its own place.
                        const std::vector<KIVdist> truth = kivtest::sortedDists(p, q.data());
                        // Nothing, a point's own computed distance (points on
                        // the sphere), between two, and everything.
                        std::vector<KIVdist> radii = {
                            0,           truth[0], truth[n / 2], truth[n - 1], truth[n - 1] * 4 + 1,
                            KIV_DIST_INF};
                        // A single point has no truth[1]. With tied nearest points the mean is
                        // just their common distance.
                        if (n > 1) radii.push_back((truth[0] + truth[1]) / 2);
                        for (KIVdist r2 : radii) {
                            const int expected = kivtest::countWithin(p, q.data(), r2);
                            // k = 0 only counts, 1 and 3 can be fewer than the points in range,
                            // and n + 2 leaves at least two slots to be filled with sentinels.
                            for (int k : {0, 1, 3, n + 2}) {
                                Result r = frSearch(t, q.data(), r2, k);
                                // The same count is expected for each k: the number of slots
                                // limits what is reported, not what is counted.
                                ASSERT_EQ(r.count, expected) << "r2 " << r2 << " k " << k;
                                ASSERT_EQ(frPtsInRange(), expected);
                                ASSERT_TRUE(wellFormed(p, q.data(), r2, r)) << "r2 " << r2;
                                // The reported points are the nearest ones.
                                for (int i = 0; i < k && i < expected; i++)
                                    ASSERT_EQ(r.dist[i], truth[i]) << "r2 " << r2 << " slot " << i;
                            }
                            for (double eps : {0.1, 1.0}) {
                                Result r = frSearch(t, q.data(), r2, 4, eps);
                                ASSERT_TRUE(wellFormed(p, q.data(), r2, r)) << "eps " << eps;
                                // The error bound applies to distances, and these are squared, so
                                // the factor is squared too. With eps 1 it is 4: for r2 = 8,
                                // points up to squared distance 2 must be found, while those above
                                // 2 and up to 8 may be missed.
                                const double f = (1 + eps) * (1 + eps);
                                int sure = 0;
                                for (KIVdist d : truth)
                                    if (d * f <= r2) sure++;
                                ASSERT_GE(r.count, sure) << "eps " << eps << " r2 " << r2;
                                // The error bound may only lose points near the sphere. It never
                                // lets in one from outside, so the exact count stays the upper
                                // limit.
                                ASSERT_LE(r.count, expected) << "eps " << eps << " r2 " << r2;
                            }
                        }
                    }
                }
}

// A radius that is itself a computed squared distance puts a point exactly on
// the sphere. The cell holding it has a distance built up cut by cut, which
// may round a little above the point's own sum; the point must still count.
TEST(FRSearchBrute, PointsExactlyOnTheSphereAreCounted) {
    struct Data {
        Shape shape;
        int n, dim;
    };
    const Data sets[] = {{Shape::Lattice, 3000, 2},
                         {Shape::Lattice, 3000, 3},
                         {Shape::Uniform, 3000, 2},
                         {Shape::Uniform, 3000, 4},
                         {Shape::Clustered, 2000, 3}};
    for (const Data& s : sets)
        for (int rule : {KIV_SPLIT_STD, KIV_SPLIT_MIDPT, KIV_SPLIT_SUGGEST}) {
            // The shape is not part of the seed, so two sets of equal dimension share one; the
            // failure message therefore names the shape as well.
            const std::uint64_t seed = 77 + s.dim * 10 + rule;
            Rng rng(seed);
            Points p(s.n, s.dim);
            kivtest::fill(p, s.shape, rng);
            // Bucket size 1 gives the finest cells and so the most cuts over which a cell's
            // distance can pick up rounding.
            KIVkd_tree t(p.pts(), s.n, s.dim, 1, static_cast<KIVsplitRule>(rule));
            std::vector<KIVcoord> q(s.dim);
            for (int qi = 0; qi < 60; qi++) {
                for (int d = 0; d < s.dim; d++) {
                    // Queries for clustered data are drawn from -10 to 2 in each coordinate, the
                    // others from -1 to 2.
                    const double lo = s.shape == Shape::Clustered ? -10 : -1;
                    q[d] = static_cast<KIVcoord>(rng.uniform(lo, 2));
                }
                const std::vector<KIVdist> truth = kivtest::sortedDists(p, q.data());
                // These are ranks in the sorted distances, so each must stay below the smallest
                // set size, here 2000.
                for (int j : {1, 9, 70, 500}) {
                    const KIVdist r2 = truth[j];
                    // Not simply j + 1: other points may tie with truth[j], as is common on a
                    // lattice, and they lie on the sphere too.
                    const int expected = kivtest::countWithin(p, q.data(), r2);
                    Result r = frSearch(t, q.data(), r2, 3);
                    ASSERT_EQ(r.count, expected)
                        << kivtest::shapeName(s.shape) << " dim " << s.dim << " rule " << rule
                        << " seed " << seed << " query " << qi << " j " << j;
                }
            }
        }
}

TEST(FRSearchBrute, FarQueryFollowsOnePath) {
    // Bucket 1 and the standard rule: no empty leaves, so the one leaf
    // reached holds one point; every farther cell lies beyond the radius.
    Rng rng(11);
    Points p(100, 3);
    kivtest::fill(p, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), 100, 3, 1, KIV_SPLIT_STD);
    KIVcoord q[3] = {50, -50, 50};
    Result r = frSearch(t, q, 1, 2);
    EXPECT_EQ(r.count, 0);
    // The descent reaches its first leaf without testing the radius against it, so one point is
    // visited although none is in range.
    EXPECT_EQ(frPtsVisited(), 1);
    EXPECT_EQ(r.idx, std::vector<KIVidx>(2, KIV_NULL_IDX));
    EXPECT_EQ(r.dist, std::vector<KIVdist>(2, KIV_DIST_INF));
}

// ---------------------------------------------------------------------------
// Arguments and result arrays
// ---------------------------------------------------------------------------

class FRSearchArgs : public ::testing::Test {
protected:
    // Ten points on a line at 0..9, two of them doubled at 3.
    FRSearchArgs() : p(12, 1) {
        // For the first ten points the index equals the coordinate, which lets the tests below
        // read an expected index as a position. Indices 10 and 11 are the extra copies of point 3.
        for (int i = 0; i < 10; i++) p[i][0] = static_cast<KIVcoord>(i);
        p[10][0] = 3;
        p[11][0] = 3;
        // The points must be in place before the tree is built over them. With bucket size 2 the
        // three copies at 3 cannot share one leaf, so a search has to gather them from several.
        tree.reset(new KIVkd_tree(p.pts(), 12, 1, 2, KIV_SPLIT_SUGGEST));
    }
    // Declared before tree so that it is destroyed after it: the tree refers to these points.
    Points p;
    std::unique_ptr<KIVkd_tree> tree;
    KIVkd_tree& t() { return *tree; }
    KIVcoord q[1] = {3};
};

TEST_F(FRSearchArgs, CountWithoutArrays) {
    // The radius is squared, so 4 reaches a distance of 2 on either side of the query at 3, both
    // ends included.
    EXPECT_EQ(t().kivkFRSearch(q, 4, 0), 7); // 1, 2, 3 (three times), 4, 5
    EXPECT_EQ(t().kivkFRSearch(q, 4, 5), 7); // null arrays: nothing written
    std::vector<KIVidx> idx(3, 99);
    std::vector<KIVdist> dist(3, 99);
    // With k = 0 even arrays that are passed in stay untouched, so they must still hold 99 below.
    EXPECT_EQ(t().kivkFRSearch(q, 4, 0, idx.data(), dist.data()), 7);
    EXPECT_EQ(idx, std::vector<KIVidx>(3, 99));
    EXPECT_EQ(dist, std::vector<KIVdist>(3, 99));
}

TEST_F(FRSearchArgs, OnlyTheGivenArrayIsFilled) {
    std::vector<KIVidx> idx(4, 99);
    std::vector<KIVdist> dist(4, 99);
    // Five points are in range, namely 2, 4 and the three copies of 3, but there are only four
    // slots.
    EXPECT_EQ(t().kivkFRSearch(q, 1, 4, nullptr, dist.data()), 5);
    EXPECT_EQ(dist, (std::vector<KIVdist>{0, 0, 0, 1}));
    EXPECT_EQ(t().kivkFRSearch(q, 1, 4, idx.data(), nullptr), 5);
    // The order among the three points at distance 0 is left open, so they are compared as a set.
    // Points 2 and 4 tie for the last slot, and either may take it.
    EXPECT_EQ(std::set<KIVidx>(idx.begin(), idx.begin() + 3), (std::set<KIVidx>{3, 10, 11}));
    EXPECT_TRUE(idx[3] == 2 || idx[3] == 4);
}

TEST_F(FRSearchArgs, RadiusZeroFindsTheCopiesOfTheQuery) {
    Result r = frSearch(t(), q, 0, 5);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(std::set<KIVidx>(r.idx.begin(), r.idx.begin() + 3), (std::set<KIVidx>{3, 10, 11}));
    EXPECT_EQ(r.dist, (std::vector<KIVdist>{0, 0, 0, KIV_DIST_INF, KIV_DIST_INF}));
    EXPECT_EQ(r.idx[3], KIV_NULL_IDX);
    // The nearest points, 2 and 3, are at squared distance 0.25, so a zero radius finds neither.
    KIVcoord between[1] = {2.5};
    EXPECT_EQ(frSearch(t(), between, 0, 1).count, 0);
}

// A negative radius used to find nothing; like a NaN one (which counted
// every point) it is now refused.
TEST_F(FRSearchArgs, NegativeRadiusIsFatal) {
    std::vector<KIVidx> idx(2, 99);
    std::vector<KIVdist> dist(2, 99);
    // The call runs in a child process, so its exit does not end the test run. The exit code and
    // the whole error text are both checked.
    EXPECT_EXIT(t().kivkFRSearch(q, -1, 2, idx.data(), dist.data()), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Negative or NaN squared radius")));
}

TEST_F(FRSearchArgs, LeavesTheOtherSearchesCounterAlone) {
    setCounters(12345, 0, 0);
    // The farthest point, 9, is at squared distance 36, so radius 100 takes in the whole tree and
    // all 12 points are visited despite k = 1.
    frSearch(t(), q, 100, 1);
    EXPECT_EQ(ptsVisited(), 12345);
    EXPECT_EQ(frPtsVisited(), 12);
}

TEST(FRSearchEmpty, TreeWithoutPointsFindsNothing) {
    KIVkd_tree empty(0, 2, 1);
    // Announces four points but is given none, so the search has to cope with a missing root even
    // though the point count is not zero.
    KIVkd_tree rootless(4, 2, 1);
    KIVcoord q[2] = {0, 0};
    for (KIVkd_tree* t : {&empty, &rootless}) {
        // The nonzero values make the zero checks below meaningful: they pass only if the search
        // resets both counters before finding there is nothing to search.
        setCounters(0, 9, 9);
        Result r = frSearch(*t, q, KIV_DIST_INF, 2);
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.idx, std::vector<KIVidx>(2, KIV_NULL_IDX));
        EXPECT_EQ(r.dist, std::vector<KIVdist>(2, KIV_DIST_INF));
        EXPECT_EQ(frPtsVisited(), 0);
        EXPECT_EQ(frPtsInRange(), 0);
        std::vector<KIVdist> dist(2, 99);
        EXPECT_EQ(t->kivkFRSearch(q, 1, 2, nullptr, dist.data()), 0);
        EXPECT_EQ(dist, std::vector<KIVdist>(2, KIV_DIST_INF));
        EXPECT_EQ(t->kivkFRSearch(q, 1, 2), 0);
    }
}

TEST(FRSearchDeath, NegativeKIsFatal) {
    Points p(2, 1);
    p[0][0] = 0;
    p[1][0] = 1;
    KIVkd_tree t(p.pts(), 2, 1);
    KIVcoord q[1] = {0};
    EXPECT_EXIT(
        t.kivkFRSearch(q, 1, -1), ::testing::ExitedWithCode(1),
        kivtest::exactly(kivtest::kivErrorText("Requesting a negative number of near neighbors")));
}

// ---------------------------------------------------------------------------
// The visit limit, on a hand-made tree
// ---------------------------------------------------------------------------

// A one-dimensional tree over the unit interval whose nodes a test assembles.
struct HandTree : kivtest::HandTree {
    HandTree(KIVpointArray pa, int n) : kivtest::HandTree(pa, n, 1, 0, 1) {}
};

// A limit of 0 means no limit. In the cases below count and visited agree because the radius
// covers all points, so each one visited is also in range.
struct LimitCase {
    int limit;
    int count;
    int visited;
};

TEST(FRSearchLimit, TestedOnEnteringASplit) {
    // 0 0.125 | 0.5 | 0.8125 | 1, cuts at 0.5, 0.75 and 0.875; query 0,
    // radius covering all. The leaf {0, 0.125} is searched first (2 points),
    // then the split at 0.75 is entered, its leaf {0.5} searched, then the
    // split at 0.875 entered with its two one-point leaves.
    Points p(5, 1);
    // All of these are exact binary fractions, so cuts and squared distances carry no rounding in
    // either precision.
    const double xs[] = {0, 0.125, 0.5, 0.8125, 1};
    for (int i = 0; i < 5; i++) p[i][0] = static_cast<KIVcoord>(xs[i]);
    HandTree t(p.pts(), 5);
    // A split takes its dimension, cut value, the cell's low and high bounds there, then the low
    // and high child. A leaf takes its first point and its number of points, so leaf(0, 2) holds
    // points 0 and 1.
    t.setRoot(t.split(0, 0.5, 0, 1, t.leaf(0, 2),
                      t.split(0, 0.75, 0.5, 1, t.leaf(2, 1),
                              t.split(0, 0.875, 0.75, 1, t.leaf(3, 1), t.leaf(4, 1)))));
    const LimitCase cases[] = {
        {0, 5, 5}, {1, 2, 2}, // 2 > 1 when the split at 0.75 is entered
        {2, 3, 3},            // 2 is not above 2; 3 > 2 at the split at 0.875
        {3, 5, 5},            // leaf {1} is searched although 4 > 3 by then
        {4, 5, 5},
    };
    KIVcoord q[1] = {0};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        kivMaxPtsVisit(c.limit);
        Result r = frSearch(t, q, 2, 5);
        // The limit is global to the library, so it is lifted right after the search to keep it
        // from cutting short later ones.
        kivMaxPtsVisit(0);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(frPtsVisited(), c.visited);
        EXPECT_TRUE(wellFormed(p, q, 2, r));
        // The points are stored in order of distance from the query and the leaves are searched in
        // that order too, so a search stopped early has reported exactly the first ones.
        for (int i = 0; i < c.count; i++) EXPECT_EQ(r.idx[i], i);
    }
}

TEST(FRSearchLimit, SingleLeafIsSearchedWhateverTheLimit) {
    Points p(3, 1);
    for (int i = 0; i < 3; i++) p[i][0] = static_cast<KIVcoord>(i);
    // Bucket size 8 holds all three points in the root leaf. There is no split to enter, hence no
    // place where the limit of 1 would be tested.
    KIVkd_tree t(p.pts(), 3, 1, 8);
    KIVcoord q[1] = {0};
    kivMaxPtsVisit(1);
    Result r = frSearch(t, q, 10, 0);
    kivMaxPtsVisit(0);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(frPtsVisited(), 3);
}

} // namespace
