// kiv-test: both precisions
// Point-set primitives: enclosing box and cube, spread, extremes, the
// dimension of largest spread, median selection, plane partition, balance,
// and the distance to a box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "build/point_set.h"
#include "kiv/kiv.h"
#include "kivtest.h"

namespace {

// Points from rows of coordinates, with an identity index array.
struct Set {
    // Copies the first dim entries of each row, so a row must hold at least dim values and
    // anything beyond that is ignored. idx gets its size up front because iota fills existing
    // elements. An empty list of rows gives n() == 0 and an empty idx.
    Set(int dim, const std::vector<std::vector<double>>& rows)
        : pts(static_cast<int>(rows.size()), dim), idx(rows.size()) {
        for (int i = 0; i < pts.n(); i++)
            for (int d = 0; d < dim; d++) pts[i][d] = static_cast<KIVcoord>(rows[i][d]);
        std::iota(idx.begin(), idx.end(), 0);
    }
    // Convenience for one-dimensional sets.
    explicit Set(const std::vector<double>& xs) : Set(1, rows1(xs)) {}
    // Static because the delegating constructor calls it before there is an object. {5, 1} becomes
    // {{5}, {1}}.
    static std::vector<std::vector<double>> rows1(const std::vector<double>& xs) {
        std::vector<std::vector<double>> r;
        for (double x : xs) r.push_back({x});
        return r;
    }
    int n() const { return pts.n(); }
    // Reads through idx, so pos is a place in the current order and not a row number: once idx
    // starts with 4, x(0) is a coordinate of row 4.
    KIVcoord x(int pos, int d = 0) const { return pts[idx[pos]][d]; }
    std::vector<KIVcoord> values(int d = 0) const {
        std::vector<KIVcoord> v;
        for (int i = 0; i < n(); i++) v.push_back(x(i, d));
        return v;
    }
    // Sorts a copy, so the order under test stays as it is, and compares it with 0, 1, ..., n-1. A
    // lost index and a repeated one both show up as a mismatch.
    bool isPermutation() const {
        std::vector<KIVidx> s(idx);
        std::sort(s.begin(), s.end());
        for (int i = 0; i < n(); i++)
            if (s[i] != i) return false;
        return true;
    }
    kivtest::Points pts;
    std::vector<KIVidx> idx;
};

} // namespace

TEST(Primitives, EnclosingRect) {
    Set s(2, {{2, 1.5}, {0, 1}, {4, 2}, {3, 1.25}});
    KIVorthRect box(2);
    kivEnclRect(s.pts.pts(), s.idx.data(), s.n(), 2, box);
    EXPECT_EQ(box.lo[0], 0);
    EXPECT_EQ(box.hi[0], 4);
    EXPECT_EQ(box.lo[1], 1);
    EXPECT_EQ(box.hi[1], 2);
    // Only the first n entries of the index array count.
    kivEnclRect(s.pts.pts(), s.idx.data(), 1, 2, box);
    // box still held [0,4] x [1,2] from the first call, so these values also require the call to
    // overwrite the box rather than widen it.
    EXPECT_EQ(box.lo[0], 2);
    EXPECT_EQ(box.hi[0], 2);
    EXPECT_EQ(box.lo[1], KIVcoord(1.5));
    EXPECT_EQ(box.hi[1], KIVcoord(1.5));
}

TEST(Primitives, EnclosingCubeKeepsTheCentre) {
    Set s(2, {{0, 1}, {4, 2}, {1, 1.5}});
    KIVorthRect box(2);
    kivEnclCube(s.pts.pts(), s.idx.data(), s.n(), 2, box);
    EXPECT_EQ(box.lo[0], 0);
    EXPECT_EQ(box.hi[0], 4);
    // The longest side is 4, along dimension 0. Dimension 1 spans [1,2], falls short by 3 and
    // grows by 1.5 at each end: 1 - 1.5 = -0.5 and 2 + 1.5 = 3.5.
    EXPECT_EQ(box.lo[1], KIVcoord(-0.5));
    EXPECT_EQ(box.hi[1], KIVcoord(3.5));
}

TEST(Primitives, SpreadAndMinMax) {
    Set s(2, {{3, 7}, {-1, 7}, {2, 7}, {5, 7}});
    EXPECT_EQ(kivSpread(s.pts.pts(), s.idx.data(), s.n(), 0), 6);
    EXPECT_EQ(kivSpread(s.pts.pts(), s.idx.data(), s.n(), 1), 0);
    EXPECT_EQ(kivSpread(s.pts.pts(), s.idx.data(), 1, 0), 0);
    // An output left alone would keep 99 or -99 and fail the checks. The second call starts from
    // -1 and 5 and must still give 3 and 3, so the outputs are results and not running extremes.
    KIVcoord mn = 99, mx = -99;
    kivMinMax(s.pts.pts(), s.idx.data(), s.n(), 0, mn, mx);
    EXPECT_EQ(mn, -1);
    EXPECT_EQ(mx, 5);
    kivMinMax(s.pts.pts(), s.idx.data(), 1, 0, mn, mx);
    EXPECT_EQ(mn, 3);
    EXPECT_EQ(mx, 3);
}

TEST(Primitives, MaxSpreadTakesLowestOfEqualSpreads) {
    Set equal(3, {{1, 2, 3}, {1, 2, 3}});
    EXPECT_EQ(kivMaxSpread(equal.pts.pts(), equal.idx.data(), 2, 3), 0);
    Set tie(3, {{0, 0, 0}, {1, 2, 2}});
    // The spreads are 1, 2, 2. Dimension 2 only equals dimension 1, so the lower one is kept.
    EXPECT_EQ(kivMaxSpread(tie.pts.pts(), tie.idx.data(), 2, 3), 1);
    Set last(3, {{0, 0, 0}, {1, 2, 5}});
    EXPECT_EQ(kivMaxSpread(last.pts.pts(), last.idx.data(), 2, 3), 2);
    // With no points, or with no dimensions to choose from, the answer is 0.
    EXPECT_EQ(kivMaxSpread(last.pts.pts(), last.idx.data(), 0, 3), 0);
    EXPECT_EQ(kivMaxSpread(last.pts.pts(), last.idx.data(), 2, 0), 0);
}

TEST(Primitives, MedianSplitOfFiveValues) {
    Set s({5, 1, 4, 2, 3});
    KIVcoord cv = 0;
    // m = 2 asks for the two smallest values in positions 0 and 1. The cut lies halfway between
    // the sorted values 2 and 3, hence 2.5.
    kivMedianSplit(s.pts.pts(), s.idx.data(), s.n(), 0, cv, 2);
    EXPECT_EQ(cv, KIVcoord(2.5));
    // Each side is sorted before comparing because the split need not sort within a side: the
    // index order checked last reads 1, 2, 3, 5, 4.
    std::vector<KIVcoord> low = {s.x(0), s.x(1)}, high = {s.x(3), s.x(4)};
    std::sort(low.begin(), low.end());
    std::sort(high.begin(), high.end());
    EXPECT_EQ(low, (std::vector<KIVcoord>{1, 2}));
    EXPECT_EQ(s.x(1), 2);
    EXPECT_EQ(s.x(2), 3);
    EXPECT_EQ(high, (std::vector<KIVcoord>{4, 5}));
    // The partitioning decides the exact order, and trees and tie orders
    // follow from it.
    EXPECT_EQ(s.idx, (std::vector<KIVidx>{1, 3, 4, 0, 2}));
}

TEST(Primitives, MedianSplitSmallAndEqual) {
    Set two({3, 1});
    KIVcoord cv = 0;
    kivMedianSplit(two.pts.pts(), two.idx.data(), 2, 0, cv, 1);
    EXPECT_EQ(two.values(), (std::vector<KIVcoord>{1, 3}));
    EXPECT_EQ(cv, 2);

    Set same({7, 7, 7, 7, 7, 7});
    // m stops short of 0 and n because the cut is the mean of positions m-1 and m, which must both
    // exist. idx is not reset, so each round starts from the order the previous one left.
    for (int m = 1; m < same.n(); m++) {
        kivMedianSplit(same.pts.pts(), same.idx.data(), same.n(), 0, cv, m);
        EXPECT_EQ(cv, 7);
        EXPECT_TRUE(same.isPermutation());
    }
}

TEST(Primitives, MedianSplitContractOnRandomRuns) {
    kivtest::Rng rng(20240601);
    for (int trial = 0; trial < 400; trial++) {
        const int n = 2 + rng.below(30);
        // Even trials draw whole numbers from a small range, so ties across the median are common;
        // odd trials draw reals.
        const bool dups = trial % 2 == 0;
        std::vector<double> xs;
        for (int i = 0; i < n; i++) xs.push_back(dups ? rng.below(4) : rng.uniform(-5, 5));
        const int m = 1 + rng.below(n - 1);
        Set s(xs);
        KIVcoord cv = 0;
        kivMedianSplit(s.pts.pts(), s.idx.data(), n, 0, cv, m);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " m " << m);
        // A hard stop, because sorted is built from the reordered values, and those stand for the
        // input only while idx is still a permutation.
        ASSERT_TRUE(s.isPermutation());
        std::vector<KIVcoord> sorted = s.values();
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(s.x(m), sorted[m]);
        // Position m-1 must hold the largest value of the low side, not just some value below the
        // median, since the cut is computed from it.
        EXPECT_EQ(s.x(m - 1), sorted[m - 1]);
        for (int i = 0; i < m; i++) EXPECT_LE(s.x(i), s.x(m));
        for (int i = m + 1; i < n; i++) EXPECT_GE(s.x(i), s.x(m));
        EXPECT_EQ(cv, (s.x(m - 1) + s.x(m)) * KIVcoord(0.5));
    }
}

TEST(Primitives, PlaneSplitMakesThreeRuns) {
    Set s({3, 1, 2, 2, 0, 4, 2});
    int br1 = -1, br2 = -1;
    // By the two scans of referencePlaneSplit, the first pass swaps positions 0 and 4, giving 0 1
    // 2 2 3 4 2 and br1 = 2. The second swaps positions 4 and 6, giving 0 1 2 2 2 4 3 and br2 = 5.
    kivPlaneSplit(s.pts.pts(), s.idx.data(), s.n(), 0, 2, br1, br2);
    EXPECT_EQ(br1, 2);
    EXPECT_EQ(br2, 5);
    EXPECT_EQ(s.values(), (std::vector<KIVcoord>{0, 1, 2, 2, 2, 4, 3}));
    EXPECT_EQ(s.idx, (std::vector<KIVidx>{4, 1, 2, 3, 6, 5, 0}));
}

TEST(Primitives, PlaneSplitEdgeCases) {
    struct Case {
        std::vector<double> xs;
        double cv;
        int br1, br2;
    };
    const Case cases[] = {
        {{5, 1, 4, 2}, 3, 2, 2}, // nothing on the plane
        {{5, 1, 4, 2}, 9, 4, 4}, // everything below
        {{5, 1, 4, 2}, 0, 0, 0}, // everything above
        {{2, 2, 2}, 2, 0, 3},    // everything on it
        {{}, 1, 0, 0},           // no points
    };
    for (const Case& c : cases) {
        Set s(c.xs);
        int br1 = -1, br2 = -1;
        kivPlaneSplit(s.pts.pts(), s.idx.data(), s.n(), 0, static_cast<KIVcoord>(c.cv), br1, br2);
        // The points on the plane fill [br1, br2), so equal breaks mean there are none. Cutting
        // {5, 1, 4, 2} at 3 leaves 1 and 2 below, and both breaks are 2.
        EXPECT_EQ(br1, c.br1) << "cv " << c.cv;
        EXPECT_EQ(br2, c.br2) << "cv " << c.cv;
        EXPECT_TRUE(s.isPermutation());
    }
}

TEST(Primitives, PlaneSplitContractOnRandomRuns) {
    kivtest::Rng rng(777);
    for (int trial = 0; trial < 300; trial++) {
        const int n = rng.below(25);
        std::vector<double> xs;
        for (int i = 0; i < n; i++) xs.push_back(rng.below(5));
        Set s(xs);
        // The coordinates are whole numbers, so a cut such as 3 - 0.5 = 2.5 must leave the middle
        // run empty, while a whole cut can hit several points. A cut of -0.5 has every point above
        // it.
        const KIVcoord cv = static_cast<KIVcoord>(rng.below(6) - 0.5 * rng.below(2));
        int br1 = -1, br2 = -1;
        kivPlaneSplit(s.pts.pts(), s.idx.data(), n, 0, cv, br1, br2);
        ASSERT_TRUE(s.isPermutation());
        // The breaks are checked before the loops use them as positions; one outside 0..n would
        // make x() read beyond idx.
        ASSERT_LE(0, br1);
        ASSERT_LE(br1, br2);
        ASSERT_LE(br2, n);
        for (int i = 0; i < br1; i++) EXPECT_LT(s.x(i), cv);
        for (int i = br1; i < br2; i++) EXPECT_EQ(s.x(i), cv);
        for (int i = br2; i < n; i++) EXPECT_GT(s.x(i), cv);
    }
}

namespace {

// Values with ties, signed zeros, infinities and NaN, the cases where two
// ways of computing the same partition or extremes can disagree.
double awkward(kivtest::Rng& rng, bool nan = true) {
    // NaN is the last entry, so drawing from the first 7 leaves it out when nan is false.
    const double pool[] = {0.0,
                           -0.0,
                           1.0,
                           2.0,
                           -1.0,
                           3.5,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
    return rng.below(3) == 0 ? rng.uniform(-4, 4) : pool[rng.below(nan ? 8 : 7)];
}

// The plane partition as two plain scans, the order its result is defined by.
void referencePlaneSplit(const kivtest::Points& pts, std::vector<KIVidx>& idx, int d, KIVcoord cv,
                         int& br1, int& br2) {
    const int n = static_cast<int>(idx.size());
    auto x = [&](int i) { return pts[idx[static_cast<std::size_t>(i)]][d]; };
    auto swap = [&](int a, int b) {
        std::swap(idx[static_cast<std::size_t>(a)], idx[static_cast<std::size_t>(b)]);
    };
    // The first pass brings values below cv to the front. Neither scan steps over a NaN, since
    // both comparisons are false for it, so NaNs are swapped like misplaced values.
    int l = 0, r = n - 1;
    for (;;) {
        while (l < n && x(l) < cv) l++;
        while (r >= 0 && x(r) >= cv) r--;
        // The test is l > r and not l >= r: the scans can meet on a NaN, which is then swapped
        // with itself and counted on the low side. With a NaN cut nothing is stepped over, and
        // four points in order 0 1 2 3 end as 3 2 0 1 with breaks 2 and 3.
        if (l > r) break;
        swap(l++, r--);
    }
    br1 = l;
    // The second pass works on [br1, n): l carries on from br1, r starts again at the end, and
    // values equal to cv are now the ones brought forward.
    r = n - 1;
    for (;;) {
        while (l < n && x(l) <= cv) l++;
        while (r >= br1 && x(r) > cv) r--;
        if (l > r) break;
        swap(l++, r--);
    }
    br2 = l;
}

// Plain == would call NaN different from itself and 0.0 equal to -0.0. Here two NaNs match and the
// two zeros do not.
bool sameValue(KIVcoord a, KIVcoord b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

} // namespace

// The partition's shortcuts must leave every index where the plain scans put
// it: on short and long runs (longer than the blocks it classifies points
// in), with and without NaN.
TEST(Primitives, PlaneSplitOrderIsTheTwoScansOrder) {
    kivtest::Rng rng(4242);
    for (int trial = 0; trial < 2000; trial++) {
        // Length and NaN follow different bits of trial, so each group of four covers short and
        // long runs, both with and without NaN points.
        const int n = trial % 4 < 2 ? rng.below(40) : rng.below(700);
        const bool nan = trial % 2 == 0;
        std::vector<double> xs;
        for (int i = 0; i < n; i++) xs.push_back(awkward(rng, nan));
        Set s(xs);
        // awkward is called with its default here, so the cut can be NaN even in a trial whose
        // points exclude it.
        const KIVcoord cv = static_cast<KIVcoord>(rng.below(2) ? awkward(rng) : rng.uniform(-4, 4));
        std::vector<KIVidx> want = s.idx;
        int w1 = -1, w2 = -1, br1 = -1, br2 = -1;
        referencePlaneSplit(s.pts, want, 0, cv, w1, w2);
        kivPlaneSplit(s.pts.pts(), s.idx.data(), n, 0, cv, br1, br2);
        ASSERT_EQ(s.idx, want) << "trial " << trial;
        ASSERT_EQ(br1, w1) << "trial " << trial;
        ASSERT_EQ(br2, w2) << "trial " << trial;
    }
}

// Extents over any set of dimensions, taken together, are kivMinMax's one by one.
TEST(Primitives, ExtentsEqualMinMaxPerDimension) {
    kivtest::Rng rng(99);
    for (int trial = 0; trial < 500; trial++) {
        const int dim = 1 + rng.below(20);
        const int n = 1 + rng.below(30);
        std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
        for (auto& row : rows)
            for (int d = 0; d < dim; d++) row.push_back(awkward(rng));
        Set s(dim, rows);
        // Increasing dimensions, sometimes every one, sometimes a sparse few.
        std::vector<int> dims;
        // 0 keeps every dimension, 1 keeps about half of them and 2 about a third.
        const int keep = rng.below(3);
        for (int d = 0; d < dim; d++)
            if (keep == 0 || rng.below(keep + 1) == 0) dims.push_back(d);
        if (dims.empty()) dims.push_back(rng.below(dim));
        const int nd = static_cast<int>(dims.size());
        std::vector<KIVcoord> mins(dims.size()), maxs(dims.size());
        // A null list stands for dimensions 0..nd-1, so it is passed only when dims holds every
        // dimension; dims[c] is then c and the comparison below still lines up.
        const bool all = keep == 0 && rng.below(2) == 0;
        kivExtents(KIVpointSource(s.pts.pts()), s.idx.data(), n, all ? nullptr : dims.data(), nd,
                   mins.data(), maxs.data());
        for (int c = 0; c < nd; c++) {
            KIVcoord lo, hi;
            kivMinMax(KIVpointSource(s.pts.pts()), s.idx.data(), n, dims[c], lo, hi);
            ASSERT_TRUE(sameValue(mins[c], lo)) << "trial " << trial << " dim " << dims[c];
            ASSERT_TRUE(sameValue(maxs[c], hi)) << "trial " << trial << " dim " << dims[c];
        }
    }
}

TEST(Primitives, SplitBalanceCountsStrictlyBelow) {
    // The balance is the count below the cut minus n/2 in integer division: 3 - 7/2 = 0 here, and
    // 1 - 4/2 = -1 for the next set.
    Set seven({0, 1, 2, 5, 6, 7, 8});
    EXPECT_EQ(kivSplitBalance(seven.pts.pts(), seven.idx.data(), 7, 0, 3), 0);
    Set four({0, 5, 6, 7});
    EXPECT_EQ(kivSplitBalance(four.pts.pts(), four.idx.data(), 4, 0, 3), -1);
    // A point exactly at the cut is not below it.
    Set on({1, 3, 3, 4});
    EXPECT_EQ(kivSplitBalance(on.pts.pts(), on.idx.data(), 4, 0, 3), -1);
    EXPECT_EQ(kivSplitBalance(on.pts.pts(), on.idx.data(), 4, 0, 5), 2);
    EXPECT_EQ(on.values(), (std::vector<KIVcoord>{1, 3, 3, 4})); // not reordered
}

TEST(Primitives, BoxDistance) {
    KIVcoord lo[3] = {0, 0, 0}, hi[3] = {1, 2, 3};
    KIVcoord inside[3] = {0.5, 2, 0}, out2[3] = {-1, 4, 1}, out3[3] = {2, -2, 5};
    // The result is a squared distance. This point touches two faces of the box and still counts
    // as inside.
    EXPECT_EQ(kivBoxDistance(inside, lo, hi, 3), 0);
    EXPECT_EQ(kivBoxDistance(out2, lo, hi, 3), 1 + 4);
    EXPECT_EQ(kivBoxDistance(out3, lo, hi, 3), 1 + 4 + 4);
    EXPECT_EQ(kivBoxDistance(out3, lo, hi, 1), 1);
    EXPECT_EQ(kivBoxDistance(out3, lo, hi, 0), 0);
}

TEST(Primitives, DistInRange) {
    // r is where one squared difference reaches half the largest value.
    const double big = std::numeric_limits<KIVdist>::max();
    // Squared lengths are compared with big/2. A step of 0.8r along both axes gives 2 * 0.64 *
    // big/2 = 0.64 big, which is out; 0.7r gives 0.49 big, which is in.
    const double r = std::sqrt(big / 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        int dim;
        std::vector<std::vector<double>> pts, queries;
        bool in_range;
    };
    const Case cases[] = {
        {"ordinary", 2, {{0, 1}, {2, -3}}, {}, true},
        {"no points", 2, {}, {}, true},
        {"just inside", 1, {{-0.49 * r}, {0.49 * r}}, {}, true},
        {"just outside", 1, {{0}, {1.01 * r}}, {}, false},
        // Each side alone is in range; the diagonal is not.
        {"diagonal", 2, {{0, 0}, {0.8 * r, 0.8 * r}}, {}, false},
        {"diagonal inside", 2, {{0, 0}, {0.7 * r, 0.7 * r}}, {}, true},
        // The reported fault: points 0, 6e200 and 1e201 in double.
        {"far apart", 1, {{0}, {0.6 * 4 * r}, {4 * r}}, {}, false},
        {"a far query", 1, {{0}, {1}}, {{1.5 * r}}, false},
        {"a query in the box", 1, {{0}, {0.9 * r}}, {{0.5 * r}}, true},
        {"largest coordinates, close together", 1, {{big}, {big}}, {}, true},
        {"both ends of the range", 1, {{-big}, {big}}, {}, false},
        {"not a number", 2, {{0, nan}}, {}, false},
        {"infinite query", 1, {{0}}, {{-inf}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set p(c.dim, c.pts);
        const bool no_queries = c.queries.empty();
        // Set needs a row of at least dim values, so a dummy row of two zeros, enough for the one-
        // and two-dimensional cases, stands in. It is not passed to the check when there are no
        // queries.
        Set q(c.dim, no_queries ? std::vector<std::vector<double>>{{0, 0}} : c.queries);
        const KIVbool got =
            no_queries ? kivDistInRange(p.pts.pts(), p.pts.n(), c.dim)
                       : kivDistInRange(p.pts.pts(), p.pts.n(), c.dim, q.pts.pts(), q.pts.n());
        EXPECT_EQ(got, c.in_range ? KIVtrue : KIVfalse);
        if (!c.in_range || c.pts.empty()) continue;
        // What the check promises: no squared distance of two of them overflows.
        for (int i = 0; i < p.pts.n(); i++)
            for (int j = 0; j < p.pts.n(); j++)
                EXPECT_LT(kivDist(c.dim, p.pts[i], p.pts[j]), std::numeric_limits<KIVdist>::max());
    }
}
