// kiv-test: both precisions
// Splitting rules: the cutting dimension, cutting value and low count of
// each rule on small hand-worked cells, and the contract of every rule on
// random cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "build/bd_build.h"
#include "build/point_set.h"
#include "build/split_rules.h"
#include "kiv/kiv.h"
#include "kivtest.h"

namespace {

struct Rule {
    const char* name;
    KIVsplitFunc f;
};
const Rule kRules[] = {{"kd_split", kd_split},
                       {"midpt_split", midpt_split},
                       {"fair_split", fair_split},
                       {"sl_midpt_split", sl_midpt_split},
                       {"sl_fair_split", sl_fair_split}};

struct Cut {
    int cd = -1;
    KIVcoord cv = -12345;
    int n_lo = -1;
};

// A cell: points (rows of coordinates) and a box, both given by the test.
class Cell {
public:
    Cell(int dim, const std::vector<std::vector<double>>& rows, const std::vector<double>& lo,
         const std::vector<double>& hi)
        : dim_(dim), pts_(static_cast<int>(rows.size()), dim), box_(dim), idx_(rows.size() + 2) {
        for (int i = 0; i < pts_.n(); i++)
            for (int d = 0; d < dim; d++) pts_[i][d] = static_cast<KIVcoord>(rows[i][d]);
        for (int d = 0; d < dim; d++) {
            box_.lo[d] = static_cast<KIVcoord>(lo[d]);
            box_.hi[d] = static_cast<KIVcoord>(hi[d]);
        }
        std::iota(idx_.begin(), idx_.end(), 0);
    }
    // A one-dimensional cell.
    Cell(const std::vector<double>& xs, double lo, double hi) : Cell(1, rows1(xs), {lo}, {hi}) {}

    // Applies the rule and checks what every rule guarantees: only the first
    // n indices are permuted, the box is left alone, the low side holds
    // coordinates at most cv and the high side coordinates at least cv.
    Cut apply(KIVsplitFunc f) {
        const int n = pts_.n();
        std::vector<KIVcoord> lo(box_.lo, box_.lo + dim_), hi(box_.hi, box_.hi + dim_);
        Cut c;
        f(pts_.pts(), idx_.data(), box_, n, dim_, c.cd, c.cv, c.n_lo);
        EXPECT_EQ(idx_[n], n) << "entries past n were touched";
        EXPECT_EQ(idx_[n + 1], n + 1) << "entries past n were touched";
        std::vector<KIVidx> s(idx_.begin(), idx_.begin() + n);
        std::sort(s.begin(), s.end());
        for (int i = 0; i < n; i++) EXPECT_EQ(s[i], i) << "not a permutation";
        for (int d = 0; d < dim_; d++) {
            EXPECT_EQ(box_.lo[d], lo[d]) << "box changed";
            EXPECT_EQ(box_.hi[d], hi[d]) << "box changed";
        }
        EXPECT_GE(c.cd, 0);
        EXPECT_LT(c.cd, dim_);
        EXPECT_GE(c.n_lo, 0);
        EXPECT_LE(c.n_lo, n);
        if (c.cd < 0 || c.cd >= dim_) return c;
        for (int i = 0; i < c.n_lo && i < n; i++) EXPECT_LE(x(i, c.cd), c.cv);
        for (int i = std::max(c.n_lo, 0); i < n; i++) EXPECT_GE(x(i, c.cd), c.cv);
        return c;
    }
    KIVcoord x(int pos, int d = 0) const { return pts_[idx_[pos]][d]; }
    int n() const { return pts_.n(); }
    const KIVorthRect& box() const { return box_; }

private:
    static std::vector<std::vector<double>> rows1(const std::vector<double>& xs) {
        std::vector<std::vector<double>> r;
        for (double x : xs) r.push_back({x});
        return r;
    }
    int dim_;
    kivtest::Points pts_;
    KIVorthRect box_;
    std::vector<KIVidx> idx_;
};

#define EXPECT_CUT(c, cd_, cv_, nlo_)                  \
    do {                                               \
        EXPECT_EQ((c).cd, cd_);                        \
        EXPECT_EQ((c).cv, static_cast<KIVcoord>(cv_)); \
        EXPECT_EQ((c).n_lo, nlo_);                     \
    } while (0)

} // namespace

// ---------------------------------------------------------------------------
// kd_split
// ---------------------------------------------------------------------------

TEST(StdRule, CutsTheMedianOfTheWidestDimension) {
    Cell c(3, {{1, 1, 4}, {1, 1, 0}, {1, 1, 2}}, {0, 0, 0}, {9, 9, 9});
    Cut cut = c.apply(kd_split);
    EXPECT_CUT(cut, 2, 1, 1); // the box plays no part
    EXPECT_EQ(c.x(0, 2), 0);

    Cell five({5, 1, 4, 2, 3}, 1, 5);
    EXPECT_CUT(five.apply(kd_split), 0, 2.5, 2);
}

// ---------------------------------------------------------------------------
// midpt_split
// ---------------------------------------------------------------------------

TEST(MidptRule, PointsOnTheCutAreSharedByBalance) {
    struct Case {
        std::vector<double> xs;
        int n_lo;
    };
    // Box [0, 4], cut at 2, n/2 = 2.
    const Case cases[] = {
        {{1, 2, 1, 2, 1}, 3}, // three below, two on: both on the plane go high
        {{2, 1, 3, 2, 2}, 2}, // one below, three on, one above: one on goes low
        {{3, 2, 3, 1, 3}, 2}, // one below, one on, three above: the one on goes low
        {{3, 3, 2, 3, 3}, 1}, // none below, one on, four above
        {{3, 3, 2.5, 3, 4}, 0}, {{1, 0, 1.5, 0.5, 1}, 5},
    };
    for (const Case& k : cases) {
        Cell c(k.xs, 0, 4);
        EXPECT_CUT(c.apply(midpt_split), 0, 2, k.n_lo);
    }
}

TEST(MidptRule, DimensionIsTheWidestSpreadAmongNearlyLongestSides) {
    // Sides 1 and 0.9995 are both within 0.999 of the longest: spread decides.
    Cell near(2, {{0.4, 0}, {0.6, 0.9}}, {0, 0}, {1, 0.9995});
    EXPECT_EQ(near.apply(midpt_split).cd, 1);
    // A side below the threshold is not measured, however spread the points.
    Cell short_side(2, {{0.4, 0}, {0.6, 0.98}}, {0, 0}, {1, 0.98});
    EXPECT_EQ(short_side.apply(midpt_split).cd, 0);
    // Equal spreads: the lowest dimension.
    Cell tie(3, {{0, 0, 0}, {1, 1, 1}}, {0, 0, 0}, {1, 1, 1});
    EXPECT_EQ(tie.apply(midpt_split).cd, 0);
    // A flat side qualifies only when every side is flat.
    Cell flat(2, {{0, 3}, {0, 3}}, {0, 3}, {0, 3});
    EXPECT_CUT(flat.apply(midpt_split), 0, 0, 1);
}

TEST(MidptRule, IdenticalPoints) {
    // Sides 0.5, 2, 2: the first near-longest side is dimension 1, cut at 1.
    const std::vector<double> lo = {0, 0, 0}, hi = {0.5, 2, 2};
    Cell above(3, {{0.25, 1.5, 1}, {0.25, 1.5, 1}, {0.25, 1.5, 1}}, lo, hi);
    EXPECT_CUT(above.apply(midpt_split), 1, 1, 0);
    Cell below(3, {{0.25, 0.5, 1}, {0.25, 0.5, 1}, {0.25, 0.5, 1}}, lo, hi);
    EXPECT_CUT(below.apply(midpt_split), 1, 1, 3);
    Cell on(3, {{0.25, 1, 1}, {0.25, 1, 1}, {0.25, 1, 1}}, lo, hi);
    EXPECT_CUT(on.apply(midpt_split), 1, 1, 1);
}

// ---------------------------------------------------------------------------
// sl_midpt_split
// ---------------------------------------------------------------------------

TEST(SlidingMidptRule, SlidesOntoTheNearestPoint) {
    Cell up({3, 3.5, 3, 4}, 0, 4); // the middle 2 lies below every point
    EXPECT_CUT(up.apply(sl_midpt_split), 0, 3, 1);
    EXPECT_EQ(up.x(0), 3);
    Cell down({0, 1, 0.5, 1}, 0, 4); // the middle lies above every point
    EXPECT_CUT(down.apply(sl_midpt_split), 0, 1, 3);
    EXPECT_EQ(down.x(3), 1);
    Cell middle({1, 3, 2, 2, 2}, 0, 4); // no slide: the balance rule
    EXPECT_CUT(middle.apply(sl_midpt_split), 0, 2, 2);
}

TEST(SlidingMidptRule, IdenticalPoints) {
    const std::vector<double> lo = {0, 0}, hi = {2, 2};
    Cell above(2, {{1.5, 1.75}, {1.5, 1.75}, {1.5, 1.75}, {1.5, 1.75}}, lo, hi);
    EXPECT_CUT(above.apply(sl_midpt_split), 0, 1.5, 1);
    Cell below(2, {{0.5, 1.75}, {0.5, 1.75}, {0.5, 1.75}, {0.5, 1.75}}, lo, hi);
    EXPECT_CUT(below.apply(sl_midpt_split), 0, 0.5, 3);
    Cell on(2, {{1, 1.75}, {1, 1.75}, {1, 1.75}, {1, 1.75}}, lo, hi);
    EXPECT_CUT(on.apply(sl_midpt_split), 0, 1, 2);
}

// ---------------------------------------------------------------------------
// fair_split and sl_fair_split
// ---------------------------------------------------------------------------

TEST(FairRules, DimensionNeedsTwoThirdsOfTheLongestSide) {
    for (KIVsplitFunc f : {fair_split, sl_fair_split}) {
        // Side 2 of longest 3 qualifies and has the larger spread.
        Cell wide(2, {{1, 0}, {2, 2}}, {0, 0}, {3, 2});
        EXPECT_EQ(wide.apply(f).cd, 1);
        // Side 1.875 does not, whatever its spread.
        Cell thin(2, {{1, 0}, {2, 1.875}}, {0, 0}, {3, 1.875});
        EXPECT_EQ(thin.apply(f).cd, 0);
        // A flat side never qualifies; nothing spread at all gives dimension 0
        // even when dimension 0 does not qualify.
        Cell flat(2, {{0, 1}, {0, 1}}, {0, 0}, {0.5, 4});
        EXPECT_EQ(flat.apply(f).cd, 0);
        Cell flat0(3, {{0, 1, 2}, {0, 3, 2}}, {0, 0, 2}, {0, 4, 2});
        EXPECT_EQ(flat0.apply(f).cd, 1);
    }
}

TEST(FairRules, ThreeBranchesAtTheTrialCuts) {
    // Box [0, 6] x [0, 3], cut dimension 0, trial cuts 1 and 5, n/2 = 2.
    const std::vector<double> lo = {0, 0}, hi = {6, 3};
    auto cell = [&](std::vector<double> xs) {
        std::vector<std::vector<double>> rows;
        for (size_t i = 0; i < xs.size(); i++) rows.push_back({xs[i], 0.5 * (i % 2)});
        return rows;
    };
    struct Case {
        std::vector<double> xs;
        double fair_cv;
        int fair_lo;
        double sl_cv;
        int sl_lo;
    };
    const Case cases[] = {
        {{0, 1, 6, 0.5}, 1, 2, 1, 2},          // half below the lower cut; the one on it goes high
        {{0, 6, 3, 2}, 2.5, 2, 2.5, 2},        // median between the cuts
        {{5, 0, 6, 5}, 5, 3, 5, 3},            // upper cut; points on it go low
        {{0, 0.5, 1, 1, 6}, 1, 2, 1, 2},       // n = 5
        {{0, 0.5, 0.75, 0.25}, 1, 4, 0.75, 3}, // all below the lower cut: sl slides down
        {{5.5, 6, 5, 5}, 5, 2, 5, 1},          // all at or above the upper cut: sl slides up
        {{0, 5, 5, 5}, 5, 4, 5, 4},            // every point not below the cut lies on it
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "first x " << k.xs[0]);
        Cell fair(2, cell(k.xs), lo, hi);
        EXPECT_CUT(fair.apply(fair_split), 0, k.fair_cv, k.fair_lo);
        Cell sl(2, cell(k.xs), lo, hi);
        EXPECT_CUT(sl.apply(sl_fair_split), 0, k.sl_cv, k.sl_lo);
    }
}

TEST(FairRules, OneDimension) {
    // The longest other side is 0, so the trial cuts are the box ends.
    Cell two({0, 1}, 0, 1);
    EXPECT_CUT(two.apply(fair_split), 0, 1, 2);
    Cell two_sl({0, 1}, 0, 1);
    EXPECT_CUT(two_sl.apply(sl_fair_split), 0, 1, 2);
    Cell median({1, 0.25, 0, 0.5}, 0, 1);
    EXPECT_CUT(median.apply(fair_split), 0, 0.375, 2);
    Cell top({1, 1, 1}, 0, 1);
    EXPECT_CUT(top.apply(fair_split), 0, 1, 3);
    Cell top_sl({1, 1, 1}, 0, 1);
    EXPECT_CUT(top_sl.apply(sl_fair_split), 0, 1, 1);
}

// ---------------------------------------------------------------------------
// Every rule on random cells
// ---------------------------------------------------------------------------

TEST(AllRules, ContractOnRandomCells) {
    kivtest::Rng rng(4242);
    for (int trial = 0; trial < 600; trial++) {
        const int dim = 1 + rng.below(4);
        const int n = 2 + rng.below(12);
        const bool grid = trial % 3 != 0;
        std::vector<std::vector<double>> rows(n, std::vector<double>(dim));
        for (auto& r : rows)
            for (int d = 0; d < dim; d++)
                r[d] = (d == 1 && trial % 5 == 0) ? 1.0
                       : grid                     ? 0.25 * rng.below(5)
                                                  : rng.uniform(0, 1);
        // The box encloses the points, sometimes with a margin on some faces.
        std::vector<double> lo(dim), hi(dim);
        for (int d = 0; d < dim; d++) {
            lo[d] = hi[d] = rows[0][d];
            for (auto& r : rows) {
                lo[d] = std::min(lo[d], r[d]);
                hi[d] = std::max(hi[d], r[d]);
            }
            if (rng.below(3) == 0) lo[d] -= 0.25 * rng.below(4);
            if (rng.below(3) == 0) hi[d] += 0.25 * rng.below(4);
        }
        for (const Rule& rule : kRules) {
            SCOPED_TRACE(testing::Message()
                         << rule.name << " trial " << trial << " dim " << dim << " n " << n);
            Cell c(dim, rows, lo, hi);
            Cut cut = c.apply(rule.f);
            if (testing::Test::HasFailure()) return;
            const KIVorthRect& b = c.box();
            const int cd = cut.cd;
            if (rule.f == kd_split) {
                EXPECT_EQ(cut.n_lo, n / 2);
            } else if (rule.f == midpt_split) {
                EXPECT_EQ(cut.cv, (b.lo[cd] + b.hi[cd]) * KIVcoord(0.5));
            } else if (rule.f == sl_midpt_split) {
                EXPECT_GE(cut.n_lo, 1);
                EXPECT_LE(cut.n_lo, n - 1);
            } else {
                KIVcoord other = 0;
                for (int d = 0; d < dim; d++)
                    if (d != cd && b.hi[d] - b.lo[d] > other) other = b.hi[d] - b.lo[d];
                const KIVcoord lo_cut = b.lo[cd] + other / 3, hi_cut = b.hi[cd] - other / 3;
                if (rule.f == fair_split) {
                    // At a trial cut, or strictly between them.
                    const bool at = cut.cv == lo_cut || cut.cv == hi_cut;
                    EXPECT_TRUE(at || (cut.cv >= lo_cut && cut.cv < hi_cut)) << cut.cv;
                } else {
                    EXPECT_GE(cut.n_lo, 1);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Midpoints near the ends of the range
// ---------------------------------------------------------------------------

namespace {

// The midpoint of a and b rounded once from the exact half of the sum,
// computed in a wider type that cannot overflow.
KIVcoord exactMid(KIVcoord a, KIVcoord b) {
    return static_cast<KIVcoord>((static_cast<long double>(a) + static_cast<long double>(b)) / 2);
}

} // namespace

TEST(MidpointCuts, HalfwayWhereTheSumOverflowsAndAsBeforeWhereItFits) {
    if (std::numeric_limits<long double>::max_exponent <=
        std::numeric_limits<KIVcoord>::max_exponent)
        GTEST_SKIP() << "no wider type to compute the expected midpoints in";
    const double M = std::numeric_limits<KIVcoord>::max();
    const double t = std::numeric_limits<KIVcoord>::denorm_min();
    struct Case {
        const char* what;
        double lo, hi;          // the box
        std::vector<double> xs; // three points; the median cut lies between the two smallest
    };
    // The plain sum and halving first differ only in the last bit of
    // subnormals: 3t halfway between t and 5t, 2t (even) halfway between t and 2t.
    const Case cases[] = {
        {"subnormal", t, 5 * t, {t, 2 * t, 5 * t}},
        {"upper half of the range", 0.5 * M, M, {0.5 * M, 0.7 * M, M}},
        {"lower half, negative", -M, -0.5 * M, {-M, -0.7 * M, -0.5 * M}},
        {"the whole range", -M, M, {-M, 0, M}},
        {"ordinary", 1, 7, {1, 2, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KIVcoord lo = static_cast<KIVcoord>(c.lo), hi = static_cast<KIVcoord>(c.hi);
        for (KIVsplitFunc f : {midpt_split, sl_midpt_split}) {
            Cell cell(c.xs, c.lo, c.hi);
            const Cut cut = cell.apply(f);
            EXPECT_EQ(cut.cv, exactMid(lo, hi));
        }
        Cell cell(c.xs, c.lo, c.hi);
        const Cut cut = cell.apply(kd_split);
        EXPECT_EQ(cut.cv, exactMid(static_cast<KIVcoord>(c.xs[0]), static_cast<KIVcoord>(c.xs[1])));
        EXPECT_EQ(kivMidpoint(lo, hi), exactMid(lo, hi));
    }
    EXPECT_EQ(kivMidpoint(static_cast<KIVcoord>(t), static_cast<KIVcoord>(5 * t)),
              static_cast<KIVcoord>(3 * t));
}

TEST(MidpointCuts, DataNearTheLargestValueBuildsAShallowTree) {
    // Before, the middle of such a cell was infinite: the sliding rule peeled
    // one point a level, the midpoint rule made one leaf of everything, and
    // the median rule cut at infinity, so that no search reached the points
    // above the cut.
    const KIVcoord M = std::numeric_limits<KIVcoord>::max();
    const int n = 2000, dim = 2;
    kivtest::Rng rng(909);
    kivtest::Points p(n, dim);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) p[i][d] = static_cast<KIVcoord>(rng.uniform(0.5, 1)) * M;
    struct Case {
        KIVsplitRule split;
        KIVshrinkRule shrink; // KIV_SHRINK_NONE: a kd-tree
    };
    const Case cases[] = {{KIV_SPLIT_SUGGEST, KIV_SHRINK_NONE},
                          {KIV_SPLIT_MIDPT, KIV_SHRINK_NONE},
                          {KIV_SPLIT_STD, KIV_SHRINK_NONE},
                          {KIV_SPLIT_SL_MIDPT, KIV_SHRINK_SUGGEST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "split " << c.split << " shrink " << c.shrink);
        std::unique_ptr<KIVkd_tree> t(c.shrink == KIV_SHRINK_NONE
                                          ? new KIVkd_tree(p.pts(), n, dim, 1, c.split)
                                          : new KIVbd_tree(p.pts(), n, dim, 1, c.split, c.shrink));
        KIVkdStats st;
        t->getStats(st);
        EXPECT_LE(st.depth, 60);
        EXPECT_GE(st.n_leaves - st.n_trivial, n / 2);
        // Every point is found at distance 0 from itself.
        KIVidx idx[1];
        KIVdist dd[1];
        for (int i = 0; i < n; i += 20) {
            t->kivkSearch(p[i], 1, idx, dd);
            EXPECT_EQ(dd[0], 0) << "point " << i;
            t->kivkPriSearch(p[i], 1, idx, dd);
            EXPECT_EQ(dd[0], 0) << "point " << i;
        }
    }
}
