// kiv-test: both precisions
// The dump writer byte for byte, and round trips through the reader: a tree
// read back dumps to the same text, and where every value survives the 15
// digits of the file, it is the built tree node for node and answers all
// three searches exactly as the built one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dumptest.h"
#include "io/dump_writer.h"
#include "kiv/kiv.h"
#include "kivtest.h"

using dumptest::BdProbe;
using dumptest::dumpOf;
using dumptest::KdProbe;
using dumptest::Loaded;
using dumptest::sameTree;

namespace {

// The bd-tree of four points in the plane, bucket size 2, with its points.
const char* const kWorkedExample =
    "#KIV 1.1.2\n"
    "points 2 4\n"
    "0 0 0\n"
    "1 0.25 0.5\n"
    "2 0.75 0.625\n"
    "3 4 4\n"
    "tree 2 4 2\n"
    "0 0\n"
    "4 4\n"
    "shrink 2\n"
    "0 1 -1\n"
    "1 1 -1\n"
    "split 0 0.5 0 1\n"
    "leaf 2 0 1\n"
    "leaf 1 2\n"
    "leaf 1 3\n";

} // namespace

TEST(DumpWriter, WorkedExampleByteForByte) {
    Loaded<> t(kWorkedExample);
    EXPECT_EQ(dumpOf(*t), kWorkedExample);
    // Without points: the header, then the tree section alone.
    EXPECT_EQ(dumpOf(*t, KIVfalse),
              "#KIV 1.1.2\ntree 2 4 2\n0 0\n4 4\nshrink 2\n0 1 -1\n1 1 -1\n"
              "split 0 0.5 0 1\nleaf 2 0 1\nleaf 1 2\nleaf 1 3\n");
    // Any value other than KIVfalse asks for the points.
    std::ostringstream out;
    t->Dump(static_cast<KIVbool>(2), out);
    EXPECT_EQ(out.str(), kWorkedExample);
}

TEST(DumpWriter, RealsWithFifteenDigits) {
    // One leaf over points whose texts show the general notation at 15 digits.
    const double v[] = {2, 0.5, 1.0 / 3, 0.0001, 0.00001, 1e15, 0.1 + 0.2, -0.0};
    kivtest::Points p(8, 1);
    for (int i = 0; i < 8; i++) p[i][0] = static_cast<KIVcoord>(v[i]);
    KIVkd_tree t(p.pts(), 8, 1, 8);
#ifdef KIV_SINGLE_PRECISION
    const std::string reals[] = {"2",
                                 "0.5",
                                 "0.333333343267441",
                                 "9.99999974737875e-05",
                                 "9.99999974737875e-06",
                                 "999999986991104",
                                 "0.300000011920929",
                                 "-0"};
#else
    const std::string reals[] = {"2",   "0.5", "0.333333333333333", "0.0001", "1e-05", "1e+15",
                                 "0.3", "-0"};
#endif
    std::string expected = "#KIV 1.1.2\npoints 1 8\n";
    for (int i = 0; i < 8; i++) expected += std::to_string(i) + " " + reals[i] + "\n";
    expected += "tree 1 8 8\n-0\n" + reals[5] + "\nleaf 8 0 1 2 3 4 5 6 7\n";
    EXPECT_EQ(dumpOf(t), expected);

    // Read back, the sum 0.1 + 0.2 becomes the value nearest 0.3.
    Loaded<KIVkd_tree> back(expected);
    EXPECT_EQ(back->pts[6][0], static_cast<KIVcoord>(0.3));
#ifndef KIV_SINGLE_PRECISION
    EXPECT_NE(back->pts[6][0], 0.1 + 0.2);
#endif
    EXPECT_TRUE(std::signbit(back->pts[7][0]));
    EXPECT_EQ(dumpOf(*back), expected);
}

TEST(DumpWriter, ExtremeMagnitudesReadBack) {
    // At 15 digits the largest value is written rounded up past the range;
    // it reads back as itself. The smallest subnormal survives as well.
    typedef std::numeric_limits<KIVcoord> lim;
    kivtest::Points p(3, 2);
    p[0][0] = lim::max();
    p[0][1] = -lim::max();
    p[1][0] = lim::denorm_min();
    p[1][1] = -lim::denorm_min();
    p[2][0] = lim::min();
    p[2][1] = 0;
    KdProbe t(p.pts(), 3, 2, 3);
    const std::string text = dumpOf(t);
#ifdef KIV_SINGLE_PRECISION
    EXPECT_NE(text.find("\n0 3.40282346638529e+38 -3.40282346638529e+38\n"), std::string::npos);
#else
    EXPECT_NE(text.find("\n0 1.79769313486232e+308 -1.79769313486232e+308\n"), std::string::npos);
#endif
    Loaded<KIVkd_tree> back(text);
    EXPECT_EQ(back->pts[0][0], lim::max());
    EXPECT_EQ(back->pts[0][1], -lim::max());
    EXPECT_EQ(back->box_hi[0], lim::max());
    EXPECT_EQ(back->box_lo[1], -lim::max());
    EXPECT_EQ(back->pts[1][0], lim::denorm_min());
    EXPECT_EQ(back->pts[1][1], -lim::denorm_min());
    EXPECT_EQ(dumpOf(*back), text);
}

TEST(DumpWriter, GivesTheStreamItsPrecisionBack) {
    Loaded<> t(kWorkedExample);
    std::ostringstream out;
    out.precision(3);
    t->Dump(KIVtrue, out);
    EXPECT_EQ(out.precision(), 3);
    out.str("");
    out << 1.0 / 3;
    EXPECT_EQ(out.str(), "0.333");
}

TEST(DumpWriter, TreeWithoutBoxWritesZeroCornersAndNull) {
    // Built over no points: no root, no box. The corners are written as zeros.
    kivtest::Points none(0, 2);
    KIVkd_tree built(none.pts(), 0, 2, 1);
    const std::string text = "#KIV 1.1.2\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nnull\n";
    EXPECT_EQ(dumpOf(built), text);

    // The file reads back into a tree without root that dumps the same, and
    // searches, statistics and printing work on it.
    Loaded<KIVkd_tree> back(text);
    EXPECT_EQ(back->root, nullptr);
    EXPECT_EQ(back->nPoints(), 0);
    EXPECT_EQ(dumpOf(*back), text);
    KIVcoord q[2] = {1, 1};
    EXPECT_EQ(back->kivkFRSearch(q, 4, 0), 0);
    back->kivkSearch(q, 0, nullptr, nullptr);
    KIVkdStats st;
    back->getStats(st);
    EXPECT_EQ(st.n_leaves, 0);
    EXPECT_EQ(dumptest::printOf(*back, KIVtrue),
              "KIV Version 1.1.2\n    Points:\n    Null tree.\n");

    // Dimension 0: the box lines are empty.
    KIVkd_tree flat(none.pts(), 0, 0, 1);
    EXPECT_EQ(dumpOf(flat), "#KIV 1.1.2\npoints 0 0\ntree 0 0 1\n\n\nnull\n");
}

TEST(DumpWriter, EmptyTreeObjectIsWrittenAsTreeOfNoPoints) {
    // The empty-tree constructor gives no point array; nothing of it is read.
    KdProbe empty(5, 2, 3);
    ASSERT_EQ(empty.pts, nullptr);
    const std::string text = "#KIV 1.1.2\npoints 2 0\ntree 2 0 3\n0 0\n0 0\nnull\n";
    EXPECT_EQ(dumpOf(empty), text);
    EXPECT_EQ(dumpOf(empty, KIVfalse), "#KIV 1.1.2\ntree 2 0 3\n0 0\n0 0\nnull\n");
    Loaded<> back(text);
    EXPECT_EQ(dumpOf(*back), text);
    EXPECT_EQ(dumptest::printOf(empty, KIVtrue),
              "KIV Version 1.1.2\n    Points:\n    Null tree.\n");

    // Its searches find nothing and touch no point.
    KIVcoord q[2] = {0, 0};
    KIVidx idx[2];
    KIVdist dd[2];
    empty.kivkSearch(q, 2, idx, dd);
    EXPECT_EQ(idx[0], KIV_NULL_IDX);
    EXPECT_EQ(dd[1], KIV_DIST_INF);
    empty.kivkPriSearch(q, 2, idx, dd);
    EXPECT_EQ(idx[1], KIV_NULL_IDX);
    EXPECT_EQ(empty.kivkFRSearch(q, 1, 2, idx, dd), 0);
    EXPECT_EQ(idx[0], KIV_NULL_IDX);
}

TEST(DumpWriter, DimensionZeroPointLinesEndInASpace) {
    kivtest::Points p(3, 0);
    KIVkd_tree t(p.pts(), 3, 0, 1);
    const std::string text = "#KIV 1.1.2\npoints 0 3\n0 \n1 \n2 \ntree 0 3 1\n\n\nleaf 3 0 1 2\n";
    EXPECT_EQ(dumpOf(t), text);
    Loaded<> back(text);
    EXPECT_EQ(dumpOf(*back), text);
}

TEST(DumpWriter, EmptyLeavesAndShrinkWithoutHalfSpaces) {
    // A trivial leaf, an empty leaf of its own and a shrink with no
    // half-spaces; empty leaves of either kind are all "leaf 0".
    const std::string text =
        "#KIV 1.1.2\npoints 1 2\n0 -1.5\n1 3\ntree 1 2 1\n-1.5\n3\n"
        "shrink 0\nsplit 0 0 -1.5 3\nleaf 0\nleaf 1 1\nleaf 1 0\n";
    Loaded<> t(text);
    EXPECT_EQ(dumpOf(*t), text);
    auto* sh = kivAsShrink(t->root);
    ASSERT_NE(sh, nullptr);
    auto* sp = kivAsSplit(sh->in_child);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->lo_child, KD_TRIVIAL);

    KIVidx idx[1] = {0};
    KIVkd_leaf own_empty(0, idx);
    std::ostringstream out;
    kivDumpNode(&own_empty, out);
    kivDumpNode(KD_TRIVIAL, out);
    EXPECT_EQ(out.str(), "leaf 0\nleaf 0\n");
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

namespace {

// Points on multiples of 1/64 in [0, 4], the two corners included, so that
// the bounding box is [0, 4] in every coordinate. Cuts at medians and at
// points then have short decimal texts and survive the file; midpoint cuts
// mostly do, but not where duplicates drive the halving down to the last
// bits, nor do the cuts a fair rule makes at a third of a side. Two in three
// points crowd into a corner so that shrinking rules shrink.
void fillGrid(kivtest::Points& p, kivtest::Rng& rng) {
    for (int i = 0; i < p.n(); i++)
        for (int d = 0; d < p.dim(); d++) {
            const int k = i == 0 ? 0 : i == 1 ? 256 : i % 3 != 0 ? rng.below(17) : rng.below(257);
            p[i][d] = static_cast<KIVcoord>(k / 64.0);
        }
}

// In single precision 15 digits carry every float exactly.
#ifdef KIV_SINGLE_PRECISION
const bool kFloatsSurvive = true;
#else
const bool kFloatsSurvive = false;
#endif

// The rules whose grid trees always survive the file.
bool mustSurvive(KIVsplitRule rule) {
    return kFloatsSurvive || rule == KIV_SPLIT_STD || rule == KIV_SPLIT_SL_MIDPT ||
           rule == KIV_SPLIT_SUGGEST;
}

std::vector<std::vector<KIVcoord>> queriesFor(const kivtest::Points& p, kivtest::Rng& rng) {
    std::vector<std::vector<KIVcoord>> qs;
    for (int j = 0; j < 24; j++) {
        std::vector<KIVcoord> q(static_cast<std::size_t>(p.dim()));
        for (int d = 0; d < p.dim(); d++)
            q[static_cast<std::size_t>(d)] =
                j % 4 == 0 ? p[j % p.n()][d] : static_cast<KIVcoord>(rng.uniform(-2.5, 2.5));
        qs.push_back(q);
    }
    return qs;
}

// The three searches of a and b agree in indices, distances and visits.
void expectSameSearches(KIVkd_tree& a, KIVkd_tree& b,
                        const std::vector<std::vector<KIVcoord>>& qs) {
    const int k = 4;
    for (double eps : {0.0, 0.5}) {
        for (const auto& qv : qs) {
            KIVpoint q = const_cast<KIVpoint>(qv.data());
            KIVidx ia[k], ib[k];
            KIVdist da[k], db[k];
            a.kivkSearch(q, k, ia, da, eps);
            const int va = dumptest::ptsVisited();
            b.kivkSearch(q, k, ib, db, eps);
            const int vb = dumptest::ptsVisited();
            EXPECT_EQ(va, vb);
            for (int i = 0; i < k; i++) {
                EXPECT_EQ(ia[i], ib[i]);
                EXPECT_EQ(da[i], db[i]);
            }
            a.kivkPriSearch(q, k, ia, da, eps);
            const int pa = dumptest::ptsVisited();
            b.kivkPriSearch(q, k, ib, db, eps);
            const int pb = dumptest::ptsVisited();
            EXPECT_EQ(pa, pb);
            for (int i = 0; i < k; i++) {
                EXPECT_EQ(ia[i], ib[i]);
                EXPECT_EQ(da[i], db[i]);
            }
            const KIVdist r2 = static_cast<KIVdist>(0.0625);
            const int ca = a.kivkFRSearch(q, r2, k, ia, da, eps);
            const int fa = dumptest::frPtsVisited();
            const int cb = b.kivkFRSearch(q, r2, k, ib, db, eps);
            const int fb = dumptest::frPtsVisited();
            EXPECT_EQ(ca, cb);
            EXPECT_EQ(fa, fb);
            for (int i = 0; i < k; i++) {
                EXPECT_EQ(ia[i], ib[i]);
                EXPECT_EQ(da[i], db[i]);
            }
        }
    }
}

// The standard search of t finds the true k nearest of its own points.
void expectExactOverOwnPoints(KIVkd_tree& t, const std::vector<std::vector<KIVcoord>>& qs) {
    const int k = 3;
    for (const auto& qv : qs) {
        KIVpoint q = const_cast<KIVpoint>(qv.data());
        std::vector<KIVdist> all;
        for (int i = 0; i < t.nPoints(); i++)
            all.push_back(kivtest::sqDist(t.thePoints()[i], q, t.theDim()));
        std::sort(all.begin(), all.end());
        KIVidx idx[k];
        KIVdist dd[k];
        t.kivkSearch(q, k, idx, dd);
        for (int i = 0; i < k; i++) {
            EXPECT_EQ(dd[i], all[static_cast<std::size_t>(i)]);
            EXPECT_EQ(dd[i], kivtest::sqDist(t.thePoints()[idx[i]], q, t.theDim()));
        }
    }
}

// Dump t, read it as a kd-tree (unless it has shrinks) and as a bd-tree, and
// dump again: the texts agree. Returns whether the tree read is t itself,
// value for value; then it searches exactly as t does, and otherwise it is
// exact over its own, rounded points.
template <class Built>
bool roundTrip(Built& t, bool has_shrinks, const std::vector<std::vector<KIVcoord>>& qs) {
    const std::string text = dumpOf(t);
    Loaded<KIVbd_tree> bd(text);
    EXPECT_EQ(dumpOf(*bd), text);
    EXPECT_EQ(dumpOf(*bd, KIVfalse), dumpOf(t, KIVfalse));
    bool same = sameTree(t, *bd);
    for (int i = 0; same && i < t.n_pts; i++)
        for (int d = 0; d < t.dim; d++) same = same && bd->pts[i][d] == t.pts[i][d];
    if (same)
        expectSameSearches(t, *bd, qs);
    else
        expectExactOverOwnPoints(*bd, qs);
    if (!has_shrinks) {
        Loaded<KIVkd_tree> kd(text);
        EXPECT_EQ(dumpOf(*kd), text);
        EXPECT_TRUE(sameTree(*bd, *kd));
    }
    return same;
}

bool hasShrink(KIVkd_node* n) {
    std::vector<KIVkd_node*> todo{n};
    while (!todo.empty()) {
        KIVkd_node* x = todo.back();
        todo.pop_back();
        if (auto* s = kivAsSplit(x)) {
            todo.push_back(s->lo_child);
            todo.push_back(s->hi_child);
        } else if (kivAsShrink(x) != nullptr) {
            return true;
        }
    }
    return false;
}

const KIVsplitRule kSplitRules[] = {KIV_SPLIT_STD,      KIV_SPLIT_MIDPT,   KIV_SPLIT_FAIR,
                                    KIV_SPLIT_SL_MIDPT, KIV_SPLIT_SL_FAIR, KIV_SPLIT_SUGGEST};
const KIVshrinkRule kShrinkRules[] = {KIV_SHRINK_NONE, KIV_SHRINK_SIMPLE, KIV_SHRINK_CENTROID,
                                      KIV_SHRINK_SUGGEST};

} // namespace

TEST(DumpRoundTrip, GridKdTreesAreReadBackExactly) {
    for (int dim : {1, 3}) {
        for (int bs : {1, 5}) {
            kivtest::Rng rng(1000 + static_cast<unsigned>(dim * 10 + bs));
            kivtest::Points p(300, dim);
            fillGrid(p, rng);
            const auto qs = queriesFor(p, rng);
            for (KIVsplitRule rule : kSplitRules) {
                SCOPED_TRACE("dim " + std::to_string(dim) + " bucket " + std::to_string(bs) +
                             " rule " + std::to_string(rule));
                KdProbe t(p.pts(), p.n(), dim, bs, rule);
                const bool same = roundTrip(t, false, qs);
                if (mustSurvive(rule)) {
                    EXPECT_TRUE(same);
                }
            }
        }
    }
}

TEST(DumpRoundTrip, GridBdTreesAreReadBackExactly) {
    int shrinks_seen = 0;
    for (int dim : {2, 4}) {
        kivtest::Rng rng(2000 + static_cast<unsigned>(dim));
        kivtest::Points p(300, dim);
        fillGrid(p, rng);
        const auto qs = queriesFor(p, rng);
        for (KIVshrinkRule shrink : kShrinkRules) {
            for (KIVsplitRule rule : kSplitRules) {
                SCOPED_TRACE("dim " + std::to_string(dim) + " shrink " + std::to_string(shrink) +
                             " rule " + std::to_string(rule));
                BdProbe t(p.pts(), p.n(), dim, 3, rule, shrink);
                const bool shrunk = hasShrink(t.root);
                shrinks_seen += shrunk;
                const bool same = roundTrip(t, shrunk, qs);
                if (mustSurvive(rule)) {
                    EXPECT_TRUE(same);
                }
            }
        }
    }
    // The data is made for shrinking; without shrinks the test shows little.
    EXPECT_GT(shrinks_seen, 8);
}

TEST(DumpRoundTrip, EveryShapeGivesTheSameTextAgain) {
    // Random reals need more than 15 digits in double: there the tree read
    // back is the tree of the rounded points, exact over those.
    using kivtest::Shape;
    for (Shape shape : {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice}) {
        kivtest::Rng rng(3000 + static_cast<unsigned>(shape));
        kivtest::Points p(200, 3);
        kivtest::fill(p, shape, rng);
        const auto qs = queriesFor(p, rng);
        for (KIVsplitRule rule : {KIV_SPLIT_STD, KIV_SPLIT_MIDPT, KIV_SPLIT_SL_FAIR}) {
            SCOPED_TRACE(std::string(kivtest::shapeName(shape)) + " rule " + std::to_string(rule));
            KdProbe kd(p.pts(), p.n(), 3, 2, rule);
            const bool kd_same = roundTrip(kd, false, qs);
            BdProbe bd(p.pts(), p.n(), 3, 2, rule, KIV_SHRINK_CENTROID);
            const bool bd_same = roundTrip(bd, hasShrink(bd.root), qs);
            if (kFloatsSurvive) {
                EXPECT_TRUE(kd_same);
                EXPECT_TRUE(bd_same);
            }
        }
    }
}

TEST(DumpRoundTrip, DeepestBuiltTreeReadsBack) {
    // The midpoint rule halves every side of a cell in turn, so two points
    // a millionth apart in 1000 dimensions drive the builder to its depth
    // bound; the reader takes every tree the builders make.
    const int dim = 1000;
    kivtest::Points p(4, dim);
    for (int d = 0; d < dim; d++) {
        p[0][d] = 0;
        p[1][d] = 1;
        p[2][d] = static_cast<KIVcoord>(0.3);
        p[3][d] = static_cast<KIVcoord>(0.3 + 1e-6);
    }
    KIVkd_tree t(p.pts(), 4, dim, 1, KIV_SPLIT_MIDPT);
    KIVkdStats st;
    t.getStats(st);
    ASSERT_EQ(st.depth, KIV_MAX_DEPTH);
    const std::string text = dumpOf(t);
    Loaded<KIVkd_tree> back(text);
    EXPECT_EQ(dumpOf(*back), text);
}

TEST(DumpRoundTrip, WritingTwiceGivesTheSameText) {
    kivtest::Rng rng(4000);
    kivtest::Points p(100, 2);
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    KIVbd_tree t(p.pts(), p.n(), 2, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE);
    EXPECT_EQ(dumpOf(t), dumpOf(t));
}
