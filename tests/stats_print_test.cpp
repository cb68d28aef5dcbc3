// kiv-test: both precisions
// Tree statistics and the printed form of trees. The trees are read from
// small dump texts, so that every cut and cell is the one written here.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include "dumptest.h"
#include "kiv/kiv.h"
#include "kivtest.h"

using dumptest::Loaded;
using dumptest::printOf;

namespace {

// A root split at x = 0.5 of the unit square, point 1 above, 0 and 2 below.
const char* const kSplitTree =
    "#KIV 1.1.2\npoints 2 3\n0 0 0\n1 1 0\n2 0.25 1\ntree 2 3 2\n0 0\n1 1\n"
    "split 0 0.5 0 1\nleaf 2 0 2\nleaf 1 1\n";

// The four-point bd-tree: a shrink to [0, 1]^2 inside [0, 4]^2 whose inner
// box is split at x = 0.5.
const char* const kBdTree =
    "#KIV 1.1.2\npoints 2 4\n0 0 0\n1 0.25 0.5\n2 0.75 0.625\n3 4 4\ntree 2 4 2\n0 0\n4 4\n"
    "shrink 2\n0 1 -1\n1 1 -1\nsplit 0 0.5 0 1\nleaf 2 0 1\nleaf 1 2\nleaf 1 3\n";

// A tree of one leaf over the box [0, w] x [0, h].
std::string oneLeafBox(const std::string& w, const std::string& h) {
    return "#KIV 1.1.2\npoints 2 1\n0 0 0\ntree 2 1 1\n0 0\n" + w + " " + h + "\nleaf 1 0\n";
}

} // namespace

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

TEST(Stats, MergeAddsCountsAndKeepsTheDeeperDepth) {
    KIVkdStats a, b;
    a.reset(3, 10, 2);
    a.n_leaves = 2;
    a.n_trivial = 1;
    a.n_splits = 1;
    a.depth = 4;
    a.ar_sum = 1.5f;
    a.ar_avg = 9;
    b.reset(7, 70, 7);
    b.n_leaves = 3;
    b.n_trivial = 2;
    b.n_splits = 5;
    b.n_shrinks = 2;
    b.depth = 6;
    b.ar_sum = 2.25f;
    a.merge(b);
    EXPECT_EQ(a.dim, 3);
    EXPECT_EQ(a.n_pts, 10);
    EXPECT_EQ(a.bucket_size, 2);
    EXPECT_EQ(a.n_leaves, 5);
    EXPECT_EQ(a.n_trivial, 3);
    EXPECT_EQ(a.n_splits, 6);
    EXPECT_EQ(a.n_shrinks, 2);
    EXPECT_EQ(a.depth, 6);
    EXPECT_EQ(a.ar_sum, 3.75f);
    EXPECT_EQ(a.ar_avg, 9);
    b.depth = 1;
    a.merge(b);
    EXPECT_EQ(a.depth, 6);
}

TEST(Stats, AspectRatioOfBoxes) {
    struct Case {
        KIVcoord w, h;
        double ratio; // NaN for undefined
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{2, 1, 2}, {1, 999.5, 999.5}, {0, 1, inf}, {0, 0, nan}, {3, 3, 1}};
    for (const Case& c : cases) {
        KIVorthRect box(2);
        box.hi[0] = c.w;
        box.hi[1] = c.h;
        const double r = kivAspectRatio(2, box);
        if (std::isnan(c.ratio)) {
            EXPECT_TRUE(std::isnan(r)) << c.w << " x " << c.h;
        } else {
            EXPECT_EQ(r, c.ratio) << c.w << " x " << c.h;
        }
    }
    KIVorthRect none(0);
    EXPECT_TRUE(std::isnan(kivAspectRatio(0, none)));
}

TEST(Stats, OneLeafIsMeasuredInTheBoundingBox) {
    // The capped ratio of the box, rounded to single precision: an infinite
    // or undefined ratio and one of 1000 or more count as 1000.
    struct Case {
        const char* w;
        const char* h;
        float ar;
    };
    const Case cases[] = {{"2", "1", 2.0f},         {"3", "10", static_cast<float>(10.0 / 3)},
                          {"1", "999.5", 999.5f},   {"1", "1000", 1000.0f},
                          {"1", "1000.5", 1000.0f}, {"0", "1", 1000.0f},
                          {"0", "0", 1000.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.w) + " x " + c.h);
        Loaded<KIVkd_tree> t(oneLeafBox(c.w, c.h));
        KIVkdStats st;
        t->getStats(st);
        EXPECT_EQ(st.dim, 2);
        EXPECT_EQ(st.n_pts, 1);
        EXPECT_EQ(st.bucket_size, 1);
        EXPECT_EQ(st.n_leaves, 1);
        EXPECT_EQ(st.n_trivial, 0);
        EXPECT_EQ(st.n_splits, 0);
        EXPECT_EQ(st.n_shrinks, 0);
        EXPECT_EQ(st.depth, 0);
        EXPECT_EQ(st.ar_sum, c.ar);
        EXPECT_EQ(st.ar_avg, c.ar);
    }
}

TEST(Stats, SplitMeasuresEachSideInItsOwnCell) {
    // [0, 3] x [0, 1] cut at x = 1: ratios 1 and 2.
    const std::string text =
        "#KIV 1.1.2\npoints 2 2\n0 0 0\n1 3 1\ntree 2 2 1\n0 0\n3 1\n"
        "split 0 1 0 3\nleaf 1 0\nleaf 1 1\n";
    Loaded<KIVkd_tree> t(text);
    KIVkdStats st;
    t->getStats(st);
    EXPECT_EQ(st.n_leaves, 2);
    EXPECT_EQ(st.n_trivial, 0);
    EXPECT_EQ(st.n_splits, 1);
    EXPECT_EQ(st.depth, 1);
    EXPECT_EQ(st.ar_sum, 3.0f);
    EXPECT_EQ(st.ar_avg, 1.5f);

    // An empty low side counts as a trivial leaf and its cell's ratio enters
    // the sum; the empty high side of a deeper split does so too.
    Loaded<KIVkd_tree> e(
        "#KIV 1.1.2\npoints 2 2\n0 1 0\n1 2 1\ntree 2 2 1\n0 0\n3 1\n"
        "split 0 1 0 3\nleaf 0\nsplit 0 2 1 3\nleaf 2 0 1\nleaf 0\n");
    e->getStats(st);
    EXPECT_EQ(st.n_leaves, 3);
    EXPECT_EQ(st.n_trivial, 2);
    EXPECT_EQ(st.n_splits, 2);
    EXPECT_EQ(st.depth, 2);
    EXPECT_EQ(st.ar_sum, 3.0f);
    EXPECT_EQ(st.ar_avg, 1.0f);
}

TEST(Stats, ShrinkMeasuresInnerLeavesInTheInnerBox) {
    // Inner leaves [0, 0.5] x [0, 1] (ratio 2 each), the outer one in the
    // whole cell [0, 4]^2 (ratio 1).
    Loaded<KIVbd_tree> t(kBdTree);
    KIVkdStats st;
    t->getStats(st);
    EXPECT_EQ(st.dim, 2);
    EXPECT_EQ(st.n_pts, 4);
    EXPECT_EQ(st.bucket_size, 2);
    EXPECT_EQ(st.n_leaves, 3);
    EXPECT_EQ(st.n_trivial, 0);
    EXPECT_EQ(st.n_splits, 1);
    EXPECT_EQ(st.n_shrinks, 1);
    EXPECT_EQ(st.depth, 2);
    EXPECT_EQ(st.ar_sum, 5.0f);
    EXPECT_EQ(st.ar_avg, 5.0f / 3);

    // The walk hands the caller its cell back unchanged.
    KIVorthRect cell(2, t->box_lo, t->box_hi);
    KIVkdStats node_st;
    kivNodeStats(t->root, 2, node_st, cell);
    EXPECT_EQ(node_st.n_leaves, 3);
    for (int d = 0; d < 2; d++) {
        EXPECT_EQ(cell.lo[d], 0);
        EXPECT_EQ(cell.hi[d], 4);
    }
}

TEST(Stats, FlatPointSetCountsEveryLeafAsTheCap) {
    kivtest::Points p(40, 2);
    kivtest::Rng rng(77);
    for (int i = 0; i < p.n(); i++) {
        p[i][0] = static_cast<KIVcoord>(rng.uniform(0, 1));
        p[i][1] = 5;
    }
    KIVkd_tree t(p.pts(), p.n(), 2, 1, KIV_SPLIT_STD);
    KIVkdStats st;
    t.getStats(st);
    EXPECT_EQ(st.n_leaves, 40);
    EXPECT_EQ(st.ar_avg, 1000.0f);
}

TEST(Stats, TreeWithoutPointsHasOnlyItsHeading) {
    kivtest::Points none(0, 3);
    KIVkd_tree t(none.pts(), 0, 3, 4);
    KIVkdStats st;
    st.n_leaves = 99;
    t.getStats(st);
    EXPECT_EQ(st.dim, 3);
    EXPECT_EQ(st.n_pts, 0);
    EXPECT_EQ(st.bucket_size, 4);
    EXPECT_EQ(st.n_leaves + st.n_trivial + st.n_splits + st.n_shrinks + st.depth, 0);
    EXPECT_EQ(st.ar_sum, 0);
    EXPECT_EQ(st.ar_avg, 0);
}

TEST(Stats, BuiltTreesCountEveryNode) {
    // Leaves of a built tree cover the points once, and a tree with n_splits
    // splits and n_shrinks shrinks has one more leaf than internal nodes.
    kivtest::Rng rng(99);
    kivtest::Points p(500, 3);
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    for (KIVshrinkRule shrink : {KIV_SHRINK_NONE, KIV_SHRINK_SIMPLE, KIV_SHRINK_CENTROID}) {
        KIVbd_tree t(p.pts(), p.n(), 3, 4, KIV_SPLIT_SUGGEST, shrink);
        KIVkdStats st;
        t.getStats(st);
        EXPECT_EQ(st.n_leaves, st.n_splits + st.n_shrinks + 1);
        EXPECT_GE(st.depth, 1);
        if (shrink == KIV_SHRINK_NONE) {
            EXPECT_EQ(st.n_shrinks, 0);
        } else if (shrink == KIV_SHRINK_SIMPLE) {
            EXPECT_GT(st.n_shrinks, 0);
        }
        EXPECT_GE(st.ar_avg, 1.0f);
        EXPECT_LE(st.ar_avg, 1000.0f);
    }
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

TEST(Print, TreeWithoutPoints) {
    kivtest::Points none(0, 2);
    KIVkd_tree t(none.pts(), 0, 2, 1);
    EXPECT_EQ(printOf(t), "KIV Version 1.1.2\n    Null tree.\n");
    EXPECT_EQ(printOf(t, KIVtrue), "KIV Version 1.1.2\n    Points:\n    Null tree.\n");
}

TEST(Print, OneLeaf) {
    kivtest::Points p(3, 1);
    for (int i = 0; i < 3; i++) p[i][0] = static_cast<KIVcoord>(i);
    KIVkd_tree t(p.pts(), 3, 1, 5);
    EXPECT_EQ(printOf(t), "KIV Version 1.1.2\n    Leaf n=3 <0,1,2>\n");
}

TEST(Print, SplitWithPointList) {
    Loaded<KIVkd_tree> t(kSplitTree);
    const std::string tree =
        "    ..Leaf n=1 <1>\n"
        "    Split cd=0 cv=0.5 lbnd=0 hbnd=1\n"
        "    ..Leaf n=2 <0,2>\n";
    EXPECT_EQ(printOf(*t), "KIV Version 1.1.2\n" + tree);
    EXPECT_EQ(printOf(*t, KIVtrue),
              "KIV Version 1.1.2\n    Points:\n\t0: 0 0\n\t1: 1 0\n\t2: 0.25 1\n" + tree);
}

TEST(Print, UsesAndKeepsTheStreamsFormatting) {
    Loaded<KIVkd_tree> t(kSplitTree);
    std::ostringstream out;
    out << std::fixed << std::setprecision(2);
    t->Print(KIVtrue, out);
    EXPECT_EQ(out.str(),
              "KIV Version 1.1.2\n    Points:\n\t0: 0.00 0.00\n\t1: 1.00 0.00\n\t2: 0.25 1.00\n"
              "    ..Leaf n=1 <1>\n    Split cd=0 cv=0.50 lbnd=0.00 hbnd=1.00\n"
              "    ..Leaf n=2 <0,2>\n");
    EXPECT_EQ(out.precision(), 2);
    EXPECT_TRUE(out.flags() & std::ios::fixed);
}

TEST(Print, ShrinkListsHalfSpacesTwoToALine) {
    const std::string text =
        "#KIV 1.1.2\npoints 2 2\n0 0.25 0.5\n1 0.75 0.25\ntree 2 2 1\n0 0\n1 1\n"
        "split 0 0.5 0 1\nleaf 1 0\n"
        "shrink 3\n0 0.625 1\n0 0.875 -1\n1 0.5 -1\nleaf 1 1\nleaf 0\n";
    Loaded<KIVbd_tree> t(text);
    EXPECT_EQ(printOf(*t),
              "KIV Version 1.1.2\n"
              "    ....Leaf (trivial)\n"
              "    ..Shrink\n"
              "        ([0]>=0.625)  ([0]< 0.875)\n"
              "        ([1]< 0.5)\n"
              "    ....Leaf n=1 <1>\n"
              "    Split cd=0 cv=0.5 lbnd=0 hbnd=1\n"
              "    ..Leaf n=1 <0>\n");

    // Without half-spaces the newline follows the word at once; an empty
    // side of a split is the trivial leaf.
    Loaded<KIVbd_tree> z(
        "#KIV 1.1.2\npoints 1 1\n0 0\ntree 1 1 1\n0\n1\n"
        "shrink 0\nsplit 0 0.5 0 1\nleaf 1 0\nleaf 0\nleaf 0\n");
    EXPECT_EQ(printOf(*z),
              "KIV Version 1.1.2\n"
              "    ..Leaf (trivial)\n"
              "    Shrink\n"
              "    ....Leaf (trivial)\n"
              "    ..Split cd=0 cv=0.5 lbnd=0 hbnd=1\n"
              "    ....Leaf n=1 <0>\n");
}

TEST(Print, EmptyTreeObjectListsNoPoints) {
    KIVkd_tree empty(4, 2, 1);
    EXPECT_EQ(printOf(empty, KIVtrue), "KIV Version 1.1.2\n    Points:\n    Null tree.\n");
}
