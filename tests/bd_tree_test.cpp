// kiv-test: both precisions
// bd-tree construction: the shrink tests, the box utilities, the builder's
// structure on random and degenerate data, and its fatal paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build/bd_build.h"
#include "build/point_set.h"
#include "build/shrink_boxes.h"
#include "build/split_cell.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "probe.h"
#include "tree/nodes.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

typedef kivtest::Probe<KIVbd_tree> BdProbe;
typedef kivtest::Probe<KIVkd_tree> KdProbe;

const KIVsplitRule kSplitRules[] = {KIV_SPLIT_STD,      KIV_SPLIT_MIDPT,   KIV_SPLIT_FAIR,
                                    KIV_SPLIT_SL_MIDPT, KIV_SPLIT_SL_FAIR, KIV_SPLIT_SUGGEST};
const KIVshrinkRule kShrinkRules[] = {KIV_SHRINK_NONE, KIV_SHRINK_SIMPLE, KIV_SHRINK_CENTROID,
                                      KIV_SHRINK_SUGGEST};

// A rectangle from two corner lists.
void setRect(KIVorthRect& r, const std::vector<double>& lo, const std::vector<double>& hi) {
    for (size_t d = 0; d < lo.size(); d++) {
        r.lo[d] = static_cast<KIVcoord>(lo[d]);
        r.hi[d] = static_cast<KIVcoord>(hi[d]);
    }
}

void setPoints(Points& p, const std::vector<std::vector<double>>& rows) {
    for (int i = 0; i < p.n(); i++)
        for (int d = 0; d < p.dim(); d++) p[i][d] = static_cast<KIVcoord>(rows[i][d]);
}

std::vector<KIVidx> identity(int n) {
    std::vector<KIVidx> v(n);
    for (int i = 0; i < n; i++) v[i] = i;
    return v;
}

// Most coordinates on the upper face of the bounding box: the centroid test
// then keeps cuts that lie on a face of the cell.
void fillTopHeavy(Points& p, Rng& rng) {
    for (int i = 0; i < p.n(); i++)
        for (int d = 0; d < p.dim(); d++)
            p[i][d] = static_cast<KIVcoord>(rng.below(10) < 8 ? 1.0 : rng.uniform(0, 1));
}

// Everything at one point but a few outliers.
void fillCoincident(Points& p, Rng& rng) {
    for (int i = 0; i < p.n(); i++)
        for (int d = 0; d < p.dim(); d++)
            p[i][d] = static_cast<KIVcoord>(i % 16 == 15 ? rng.uniform(-4, 4) : 0.5);
}

enum class Data { Uniform, Clustered, Duplicates, Lattice, TopHeavy, Coincident };
const Data kAllData[] = {Data::Uniform, Data::Clustered, Data::Duplicates,
                         Data::Lattice, Data::TopHeavy,  Data::Coincident};

const char* dataName(Data s) {
    switch (s) {
        case Data::Uniform: return "uniform";
        case Data::Clustered: return "clustered";
        case Data::Duplicates: return "duplicates";
        case Data::Lattice: return "lattice";
        case Data::TopHeavy: return "top-heavy";
        case Data::Coincident: return "coincident";
    }
    return "?";
}

void fillData(Points& p, Data s, Rng& rng) {
    switch (s) {
        case Data::Uniform: kivtest::fill(p, Shape::Uniform, rng); break;
        case Data::Clustered: kivtest::fill(p, Shape::Clustered, rng); break;
        case Data::Duplicates: kivtest::fill(p, Shape::Duplicates, rng); break;
        case Data::Lattice: kivtest::fill(p, Shape::Lattice, rng); break;
        case Data::TopHeavy: fillTopHeavy(p, rng); break;
        case Data::Coincident: fillCoincident(p, rng); break;
    }
}

// Checks the invariants of a built subtree and counts its node kinds. The
// leaves are visited in build order, so their runs must follow each other
// through the index array.
struct Checker {
    KIVpointArray pa;
    int dim;
    int bsp;
    KIVsplitFunc splitter;
    KIVshrinkRule shrink;
    KIVidxArray base;
    int next = 0;
    int leaves = 0, splits = 0, shrinks = 0, full_leaves = 0;
    int depth = 0, max_depth = 0; // internal nodes above the current node, and the most
    std::vector<std::string> errors;

    Checker(KIVpointArray p, int d, int b, KIVsplitFunc f, KIVshrinkRule s, KIVidxArray idx)
        : pa(p), dim(d), bsp(b), splitter(f), shrink(s), base(idx) {}

    void fail(const std::string& what) {
        if (errors.size() < 5) errors.push_back(what);
    }

    bool inBox(KIVorthRect& box, KIVidx i) { return box.inside(dim, pa[i]) == KIVtrue; }

    // An over-full leaf is allowed only where the rule's cut of its cell is
    // one the builders refuse.
    void checkFullLeaf(KIVkd_leaf* leaf, KIVorthRect& cell) {
        full_leaves++;
        std::vector<KIVidx> run(leaf->bucket, leaf->bucket + leaf->n_pts);
        int cd, n_lo;
        KIVcoord cv;
        splitter(pa, run.data(), cell, leaf->n_pts, dim, cd, cv, n_lo);
        if (!kivUselessCut(pa, run.data(), cell, leaf->n_pts, dim, cd, cv, n_lo))
            fail("leaf of " + std::to_string(leaf->n_pts) + " points the rule could cut");
    }

    struct DepthGuard {
        Checker& c;
        explicit DepthGuard(Checker& ck) : c(ck) {
            if (++c.depth > c.max_depth) c.max_depth = c.depth;
        }
        ~DepthGuard() { --c.depth; }
    };

    void walk(KIVkd_ptr node, KIVorthRect& cell) {
        if (auto* leaf = kivAsLeaf(node)) {
            leaves++;
            if (leaf == KD_TRIVIAL) return;
            if (leaf->n_pts < 1) fail("empty leaf that is not KD_TRIVIAL");
            if (leaf->bucket != base + next) fail("leaf run out of order");
            for (int i = 0; i < leaf->n_pts; i++)
                if (!inBox(cell, leaf->bucket[i])) fail("point outside its leaf's cell");
            if (leaf->n_pts > bsp) checkFullLeaf(leaf, cell);
            next += leaf->n_pts;
        } else if (auto* sp = kivAsSplit(node)) {
            splits++;
            DepthGuard g(*this);
            if (sp->lbnd != cell.lo[sp->cd] || sp->hbnd != cell.hi[sp->cd])
                fail("split bounds differ from the cell");
            KIVcoord hv = cell.hi[sp->cd];
            cell.hi[sp->cd] = sp->cv;
            walk(sp->lo_child, cell);
            cell.hi[sp->cd] = hv;
            KIVcoord lv = cell.lo[sp->cd];
            cell.lo[sp->cd] = sp->cv;
            walk(sp->hi_child, cell);
            cell.lo[sp->cd] = lv;
        } else if (auto* sh = kivAsShrink(node)) {
            shrinks++;
            DepthGuard g(*this);
            checkHalfspaces(sh, cell);
            if ((shrink == KIV_SHRINK_SIMPLE || shrink == KIV_SHRINK_SUGGEST) &&
                sh->out_child != KD_TRIVIAL)
                fail("simple shrink with points outside the inner box");
            KIVorthRect inner(dim);
            kivBnds2Box(cell, dim, sh->n_halfspaces, sh->halfspaces, inner);
            walk(sh->in_child, inner);
            const int out_start = next;
            walk(sh->out_child, cell);
            // Points on a face of the inner box belong to the inner child.
            for (int i = out_start; i < next; i++)
                if (inBox(inner, base[i])) fail("outer point inside the inner box");
        } else {
            fail("unknown node kind");
        }
    }

    void checkHalfspaces(KIVbd_shrink* sh, KIVorthRect& cell) {
        if (sh->halfspaces == nullptr) fail("null half-space array");
        if (sh->n_halfspaces < 1 || sh->n_halfspaces > 2 * dim)
            fail("shrink with " + std::to_string(sh->n_halfspaces) + " half-spaces");
        for (int i = 0; i < sh->n_halfspaces; i++) {
            const KIVorthHalfSpace& h = sh->halfspaces[i];
            bool strictly_inside =
                (h.sd == +1 && h.cv > cell.lo[h.cd]) || (h.sd == -1 && h.cv < cell.hi[h.cd]);
            if (!strictly_inside) fail("half-space not strictly inside the cell");
            if (i > 0) {
                const KIVorthHalfSpace& g = sh->halfspaces[i - 1];
                if (g.cd > h.cd || (g.cd == h.cd && !(g.sd == +1 && h.sd == -1)))
                    fail("half-spaces out of order");
            }
        }
    }
};

// Walks two trees side by side; returns the first difference, or "".
std::string diffTrees(KIVkd_ptr a, KIVidxArray abase, KIVkd_ptr b, KIVidxArray bbase, int dim) {
    if ((a == KD_TRIVIAL) != (b == KD_TRIVIAL)) return "trivial leaf on one side only";
    if (auto* la = kivAsLeaf(a)) {
        auto* lb = kivAsLeaf(b);
        if (lb == nullptr) return "leaf against another kind";
        if (a == KD_TRIVIAL) return "";
        if (la->n_pts != lb->n_pts || la->bucket - abase != lb->bucket - bbase)
            return "leaves differ";
        return "";
    }
    if (auto* sa = kivAsSplit(a)) {
        auto* sb = kivAsSplit(b);
        if (sb == nullptr) return "split against another kind";
        if (sa->cd != sb->cd || sa->cv != sb->cv || sa->lbnd != sb->lbnd || sa->hbnd != sb->hbnd)
            return "splits differ";
        std::string d = diffTrees(sa->lo_child, abase, sb->lo_child, bbase, dim);
        return d.empty() ? diffTrees(sa->hi_child, abase, sb->hi_child, bbase, dim) : d;
    }
    auto* ha = kivAsShrink(a);
    auto* hb = kivAsShrink(b);
    if (ha == nullptr || hb == nullptr) return "shrink against another kind";
    if (ha->n_halfspaces != hb->n_halfspaces) return "half-space counts differ";
    for (int i = 0; i < ha->n_halfspaces; i++) {
        const KIVorthHalfSpace &x = ha->halfspaces[i], &y = hb->halfspaces[i];
        if (x.cd != y.cd || x.cv != y.cv || x.sd != y.sd) return "half-spaces differ";
    }
    std::string d = diffTrees(ha->in_child, abase, hb->in_child, bbase, dim);
    return d.empty() ? diffTrees(ha->out_child, abase, hb->out_child, bbase, dim) : d;
}

std::string caseName(KIVsplitRule sr, KIVshrinkRule sh, int bs, int dim, const char* data,
                     int seed) {
    std::ostringstream s;
    s << "split " << sr << " shrink " << sh << " bucket " << bs << " dim " << dim << " data "
      << data << " seed " << seed;
    return s.str();
}

} // namespace

// ---------------------------------------------------------------------------
// Box utilities
// ---------------------------------------------------------------------------

TEST(BdBoxSplit, PutsInsidePointsFirstAndCountsFacesAsInside) {
    // 1-D box [1, 2]: points 0, 1 (lower face), 3, 2 (upper face), 1.5.
    Points p(5, 1);
    setPoints(p, {{0}, {1}, {3}, {2}, {1.5}});
    KIVorthRect box(1);
    setRect(box, {1}, {2});
    std::vector<KIVidx> idx = identity(5);
    int n_in = -1;
    kivBoxSplit(p.pts(), idx.data(), 5, 1, box, n_in);
    EXPECT_EQ(n_in, 3);
    // The two-ended exchange swaps 0<->4 and then 2<->3.
    EXPECT_EQ(idx, (std::vector<KIVidx>{4, 1, 3, 2, 0}));
}

TEST(BdBoxSplit, AllInsideOrNoneInsideLeavesTheOrder) {
    Points p(4, 2);
    setPoints(p, {{0, 0}, {1, 1}, {0.5, 1}, {1, 0}});
    std::vector<KIVidx> order = {2, 0, 3, 1};
    struct Case {
        std::vector<double> lo, hi;
        int n_in;
    };
    for (const Case& c : {Case{{0, 0}, {1, 1}, 4}, Case{{2, 2}, {3, 3}, 0}}) {
        KIVorthRect box(2);
        setRect(box, c.lo, c.hi);
        std::vector<KIVidx> idx = order;
        int n_in = -1;
        kivBoxSplit(p.pts(), idx.data(), 4, 2, box, n_in);
        EXPECT_EQ(n_in, c.n_in);
        EXPECT_EQ(idx, order);
    }
}

TEST(BdBoxToBounds, HalfSpacesForFacesStrictlyInsideInOrder) {
    KIVorthRect cell(3), inner(3);
    setRect(cell, {0, 0, 0}, {4, 4, 4});
    setRect(inner, {0, 1, 2}, {3, 4, 2.5});
    int n = -1;
    KIVorthHSArray hs = nullptr;
    kivBox2Bnds(inner, cell, 3, n, hs);
    ASSERT_EQ(n, 4);
    struct Hs {
        int cd;
        double cv;
        int sd;
    };
    const Hs want[] = {{0, 3, -1}, {1, 1, +1}, {2, 2, +1}, {2, 2.5, -1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(hs[i].cd, want[i].cd) << i;
        EXPECT_EQ(hs[i].cv, static_cast<KIVcoord>(want[i].cv)) << i;
        EXPECT_EQ(hs[i].sd, want[i].sd) << i;
    }
    delete[] hs;
}

TEST(BdBoxToBounds, InnerEqualToCellOrNoDimensionGivesAnEmptyArray) {
    KIVorthRect cell(2);
    setRect(cell, {0, -1}, {1, 1});
    for (int dim : {2, 0}) {
        int n = -1;
        KIVorthHSArray hs = nullptr;
        kivBox2Bnds(cell, cell, dim, n, hs);
        EXPECT_EQ(n, 0);
        EXPECT_NE(hs, nullptr);
        delete[] hs;
    }
}

TEST(BdBoxToBounds, BoundsToBoxGivesBackTheInnerBox) {
    Rng rng(51);
    for (int trial = 0; trial < 200; trial++) {
        const int dim = 1 + trial % 6;
        KIVorthRect cell(dim), inner(dim), back(dim);
        for (int d = 0; d < dim; d++) {
            cell.lo[d] = static_cast<KIVcoord>(rng.uniform(-5, 0));
            cell.hi[d] = static_cast<KIVcoord>(rng.uniform(0, 5));
            // Each face either on the cell's face or strictly inside it.
            const KIVcoord lo = static_cast<KIVcoord>(rng.uniform(-5, 0));
            const KIVcoord hi = static_cast<KIVcoord>(rng.uniform(0, 5));
            inner.lo[d] = rng.below(3) == 0 ? cell.lo[d] : std::max(lo, cell.lo[d]);
            inner.hi[d] = rng.below(3) == 0 ? cell.hi[d] : std::min(hi, cell.hi[d]);
        }
        int n = 0;
        KIVorthHSArray hs = nullptr;
        kivBox2Bnds(inner, cell, dim, n, hs);
        kivBnds2Box(cell, dim, n, hs, back);
        for (int d = 0; d < dim; d++) {
            EXPECT_EQ(back.lo[d], inner.lo[d]) << "trial " << trial << " dim " << d;
            EXPECT_EQ(back.hi[d], inner.hi[d]) << "trial " << trial << " dim " << d;
        }
        delete[] hs;
    }
}

// ---------------------------------------------------------------------------
// Shrink tests
// ---------------------------------------------------------------------------

TEST(BdSimpleShrink, CasesOfMarginsAndThreshold) {
    // Cell [0, 10] x [0, 10]; the tight box of the points decides.
    struct Case {
        const char* what;
        std::vector<std::vector<double>> pts;
        bool shrink;
        std::vector<double> lo, hi; // the inner box left behind
    };
    // Each comment: the tight box, the threshold (half its longest side),
    // and the faces whose gap reaches the threshold.
    const Case cases[] = {
        // [0.5,9]x[1,9.5], 4.25: no gap reaches it.
        {"spread over the cell", {{0.5, 1}, {9, 9.5}, {5, 5}}, false, {0, 0}, {10, 10}},
        // [2,4]x[2,3], 1: all four faces.
        {"corner cluster", {{2, 2}, {4, 3}}, true, {2, 2}, {4, 3}},
        // [0,4]x[0,8], 4: only the upper x face, which stays tight.
        {"one face", {{0, 0}, {4, 8}}, false, {0, 0}, {4, 10}},
        // [0,4]x[0,4], 2: the two upper faces.
        {"low corner", {{0, 0}, {4, 4}}, true, {0, 0}, {4, 4}},
        // [0,4]x[3,7], 2: upper x, upper y, lower y.
        {"band", {{0, 3}, {4, 7}}, true, {0, 3}, {4, 7}},
        // [0,6]x[3,9], 3: upper x (gap 4) and lower y, whose gap equals 3.
        {"gap equal to threshold", {{0, 3}, {6, 9}}, true, {0, 3}, {6, 10}},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.pts.size());
        Points p(n, 2);
        setPoints(p, c.pts);
        KIVorthRect cell(2), inner(2);
        setRect(cell, {0, 0}, {10, 10});
        std::vector<KIVidx> idx = identity(n);
        KIVbool got = trySimpleShrink(p.pts(), idx.data(), n, 2, cell, inner);
        EXPECT_EQ(got == KIVtrue, c.shrink) << c.what;
        for (int d = 0; d < 2; d++) {
            EXPECT_EQ(inner.lo[d], static_cast<KIVcoord>(c.lo[d])) << c.what << " lo " << d;
            EXPECT_EQ(inner.hi[d], static_cast<KIVcoord>(c.hi[d])) << c.what << " hi " << d;
        }
    }
}

TEST(BdSimpleShrink, CornerClusterMakesOneShrinkWithEmptyOuterChild) {
    // Four points near one corner of the cell [0,10]^3; the lower x margin
    // (0.25) is narrower than half the longest side (0.875) and stays.
    Points p(4, 3);
    setPoints(p, {{0.25, 1, 5}, {2, 1, 5}, {1, 2, 5.5}, {2, 2, 4.5}});
    KIVorthRect cell(3);
    setRect(cell, {0, 0, 0}, {10, 10, 10});
    std::vector<KIVidx> idx = identity(4);
    const KIVkd_tree holder; // holds the shared empty leaf
    KIVnodeArena arena(1024);
    KIVarenaNodes nodes{arena};
    KIVkd_ptr root = kivBuildBdTree(p.pts(), idx.data(), 4, 3, 1, cell, sl_midpt_split,
                                    KIV_SHRINK_SIMPLE, nodes);
    auto* sh = kivAsShrink(root);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(sh->out_child, KD_TRIVIAL);
    struct Hs {
        int cd;
        double cv;
        int sd;
    };
    const Hs want[] = {{0, 2, -1}, {1, 1, +1}, {1, 2, -1}, {2, 4.5, +1}, {2, 5.5, -1}};
    ASSERT_EQ(sh->n_halfspaces, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(sh->halfspaces[i].cd, want[i].cd) << i;
        EXPECT_EQ(sh->halfspaces[i].cv, static_cast<KIVcoord>(want[i].cv)) << i;
        EXPECT_EQ(sh->halfspaces[i].sd, want[i].sd) << i;
    }
    // The inner child holds all four points.
    KIVorthRect inner(3);
    kivBnds2Box(cell, 3, sh->n_halfspaces, sh->halfspaces, inner);
    Checker ck(p.pts(), 3, 1, sl_midpt_split, KIV_SHRINK_SIMPLE, idx.data());
    ck.walk(sh->in_child, inner);
    EXPECT_EQ(ck.next, 4);
    EXPECT_TRUE(ck.errors.empty()) << ck.errors[0];
    // The cell was restored.
    EXPECT_EQ(cell.lo[0], 0);
    EXPECT_EQ(cell.hi[2], 10);
}

TEST(BdCentroidShrink, MidpointCutsCloseInOnACluster) {
    // Three points near the origin and one far away in [0,8]^2. The cuts
    // keep the low side at x=4, y=4, x=2, y=2, x=1, y=1, and at x=0.5 (one
    // point below, two on the cut, L = 1 = 3/2) reach the goal of 2.
    Points p(4, 2);
    setPoints(p, {{0.5, 0.5}, {0.75, 0.5}, {0.5, 0.75}, {7, 7}});
    KIVorthRect cell(2), inner(2);
    setRect(cell, {0, 0}, {8, 8});
    std::vector<KIVidx> idx = identity(4);
    EXPECT_EQ(tryCentroidShrink(p.pts(), idx.data(), 4, 2, cell, midpt_split, inner), KIVtrue);
    EXPECT_EQ(inner.lo[0], 0);
    EXPECT_EQ(inner.hi[0], static_cast<KIVcoord>(0.5));
    EXPECT_EQ(inner.lo[1], 0);
    EXPECT_EQ(inner.hi[1], 1);
}

TEST(BdCentroidShrink, TieOnTheHalfKeepsTheLowSide) {
    // m = 5, the median split sends 2 low: 2 >= 5/2 keeps the low side, and
    // one split is enough in one dimension.
    Points p(5, 1);
    setPoints(p, {{4}, {0}, {3}, {1}, {2}});
    KIVorthRect cell(1), inner(1);
    setRect(cell, {0}, {4});
    std::vector<KIVidx> idx = identity(5);
    EXPECT_EQ(tryCentroidShrink(p.pts(), idx.data(), 5, 1, cell, kd_split, inner), KIVtrue);
    EXPECT_EQ(inner.lo[0], 0);
    EXPECT_EQ(inner.hi[0], static_cast<KIVcoord>(1.5));
}

TEST(BdCentroidShrink, MedianCutsSucceedOnlyInOneDimension) {
    // The median split isolates half of the points with one cut.
    Rng rng(7);
    for (int dim = 1; dim <= 4; dim++) {
        Points p(40, dim);
        kivtest::fill(p, Shape::Uniform, rng);
        KIVorthRect cell(dim), inner(dim);
        std::vector<KIVidx> idx = identity(40);
        kivEnclRect(p.pts(), idx.data(), 40, dim, cell);
        KIVbool got = tryCentroidShrink(p.pts(), idx.data(), 40, dim, cell, kd_split, inner);
        EXPECT_EQ(got, dim == 1 ? KIVtrue : KIVfalse) << "dim " << dim;
    }
}

TEST(BdCentroidShrink, ACutThatKeepsEverythingInPlaceEndsTheTest) {
    // The fair rule in one dimension cuts [0,1] at 1 with all of 0, 1, 1 on
    // the low side: the box does not change, so the test gives up.
    Points p(3, 1);
    setPoints(p, {{0}, {1}, {1}});
    KIVorthRect cell(1), inner(1);
    setRect(cell, {0}, {1});
    std::vector<KIVidx> idx = identity(3);
    EXPECT_EQ(tryCentroidShrink(p.pts(), idx.data(), 3, 1, cell, fair_split, inner), KIVfalse);
    // The same for coincident points, which no rule divides by the box.
    Points q(6, 2);
    setPoints(q, {{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}});
    KIVorthRect pt(2), inner2(2);
    setRect(pt, {1, 2}, {1, 2});
    std::vector<KIVidx> idx2 = identity(6);
    EXPECT_EQ(tryCentroidShrink(q.pts(), idx2.data(), 6, 2, pt, fair_split, inner2), KIVfalse);
}

TEST(BdDecomp, SelectsByRule) {
    Points p(2, 2);
    setPoints(p, {{1, 1}, {2, 2}});
    KIVorthRect cell(2), inner(2, KIVcoord(-7), KIVcoord(-7));
    setRect(cell, {0, 0}, {10, 10});
    std::vector<KIVidx> idx = identity(2);
    EXPECT_EQ(selectDecomp(p.pts(), idx.data(), 2, 2, cell, kd_split, KIV_SHRINK_NONE, inner),
              KIVfalse);
    EXPECT_EQ(inner.lo[0], -7); // not touched
    for (KIVshrinkRule r : {KIV_SHRINK_SIMPLE, KIV_SHRINK_SUGGEST}) {
        EXPECT_EQ(selectDecomp(p.pts(), idx.data(), 2, 2, cell, kd_split, r, inner), KIVtrue);
        EXPECT_EQ(inner.lo[0], 1);
        EXPECT_EQ(inner.hi[1], 2);
    }
    EXPECT_EQ(selectDecomp(p.pts(), idx.data(), 2, 2, cell, kd_split, KIV_SHRINK_CENTROID, inner),
              KIVfalse);
}

// ---------------------------------------------------------------------------
// The builder
// ---------------------------------------------------------------------------

TEST(BdTree, EmptyAndSingleLeafTrees) {
    {
        BdProbe t(nullptr, 0, 3, 2, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE);
        EXPECT_EQ(t.root, nullptr);
        EXPECT_EQ(t.box_lo, nullptr);
        EXPECT_EQ(t.box_hi, nullptr);
        EXPECT_EQ(t.nPoints(), 0);
        EXPECT_EQ(t.theDim(), 3);
    }
    Points p(3, 2);
    setPoints(p, {{1, 5}, {0, 2}, {3, 4}});
    // The shrinking rule of a tree that fits in one leaf is never examined.
    BdProbe t(p.pts(), 3, 2, 3, KIV_SPLIT_STD, static_cast<KIVshrinkRule>(9));
    auto* leaf = kivAsLeaf(t.root);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->n_pts, 3);
    EXPECT_EQ(leaf->bucket, t.pt_idx);
    EXPECT_EQ(std::vector<KIVidx>(t.pt_idx, t.pt_idx + 3), identity(3));
    EXPECT_EQ(t.box_lo[0], 0);
    EXPECT_EQ(t.box_lo[1], 2);
    EXPECT_EQ(t.box_hi[0], 3);
    EXPECT_EQ(t.box_hi[1], 5);
}

TEST(BdTree, BucketBelowOneIsRaisedToOne) {
    Points p(6, 2);
    Rng rng(3);
    kivtest::fill(p, Shape::Uniform, rng);
    for (int bs : {0, -3}) {
        BdProbe t(p.pts(), 6, 2, bs, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE);
        EXPECT_EQ(t.bucket_size, 1);
        Checker ck(p.pts(), 2, 1, sl_midpt_split, KIV_SHRINK_SIMPLE, t.pt_idx);
        KIVorthRect cell(2, t.box_lo, t.box_hi);
        ck.walk(t.root, cell);
        EXPECT_EQ(ck.next, 6);
        EXPECT_EQ(ck.full_leaves, 0);
        EXPECT_TRUE(ck.errors.empty()) << ck.errors[0];
    }
}

TEST(BdTree, NoDimensionMakesOneLeaf) {
    Points p(5, 0);
    BdProbe t(p.pts(), 5, 0, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
    auto* leaf = kivAsLeaf(t.root);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->n_pts, 5);
}

TEST(BdTree, NoShrinkingBuildsTheKdTree) {
    for (KIVsplitRule sr : kSplitRules) {
        for (int dim = 1; dim <= 8; dim++) {
            for (int bs = 1; bs <= 8; bs += 3) {
                for (Data data : kAllData) {
                    const int seed = 100 * dim + bs;
                    Rng rng(seed);
                    Points p(90, dim);
                    fillData(p, data, rng);
                    BdProbe bd(p.pts(), 90, dim, bs, sr, KIV_SHRINK_NONE);
                    KdProbe kd(p.pts(), 90, dim, bs, sr);
                    const std::string name =
                        caseName(sr, KIV_SHRINK_NONE, bs, dim, dataName(data), seed);
                    EXPECT_EQ(diffTrees(bd.root, bd.pt_idx, kd.root, kd.pt_idx, dim), "") << name;
                    EXPECT_TRUE(std::equal(bd.pt_idx, bd.pt_idx + 90, kd.pt_idx)) << name;
                }
            }
        }
    }
}

TEST(BdTree, SuggestedShrinkingIsSimpleShrinking) {
    for (KIVsplitRule sr : kSplitRules) {
        for (int dim = 1; dim <= 8; dim += 2) {
            for (Data data : {Data::Clustered, Data::Uniform, Data::Coincident}) {
                Rng rng(dim);
                Points p(120, dim);
                fillData(p, data, rng);
                BdProbe a(p.pts(), 120, dim, 2, sr, KIV_SHRINK_SUGGEST);
                BdProbe b(p.pts(), 120, dim, 2, sr, KIV_SHRINK_SIMPLE);
                EXPECT_EQ(diffTrees(a.root, a.pt_idx, b.root, b.pt_idx, dim), "")
                    << caseName(sr, KIV_SHRINK_SUGGEST, 2, dim, dataName(data), dim);
                EXPECT_TRUE(std::equal(a.pt_idx, a.pt_idx + 120, b.pt_idx));
            }
        }
    }
}

// Every rule pair on random and degenerate data: the index array is a
// permutation whose leaf runs follow in build order, every point lies in its
// leaf's cell, outer points lie outside the inner box, every shrink has a
// half-space strictly inside its cell, and leaves exceed the bucket only
// where the rule cannot cut. Shrinks must occur on clustered data.
TEST(BdTree, StructureForEveryRulePair) {
    for (KIVsplitRule sr : kSplitRules) {
        for (KIVshrinkRule sh : kShrinkRules) {
            int clustered_shrinks = 0;
            for (int dim = 1; dim <= 8; dim++) {
                for (int bs = 1; bs <= 8; bs++) {
                    for (Data data : kAllData) {
                        const int seed = 1000 * dim + 10 * bs + static_cast<int>(data);
                        Rng rng(seed);
                        const int n = 40 + rng.below(100);
                        Points p(n, dim);
                        fillData(p, data, rng);
                        BdProbe t(p.pts(), n, dim, bs, sr, sh);
                        const std::string name = caseName(sr, sh, bs, dim, dataName(data), seed);
                        std::vector<KIVidx> sorted(t.pt_idx, t.pt_idx + n);
                        std::sort(sorted.begin(), sorted.end());
                        ASSERT_EQ(sorted, identity(n)) << name;
                        Checker ck(p.pts(), dim, bs, kivSplitFuncOf(sr), sh, t.pt_idx);
                        KIVorthRect cell(dim, t.box_lo, t.box_hi);
                        ck.walk(t.root, cell);
                        EXPECT_EQ(ck.next, n) << name;
                        ASSERT_TRUE(ck.errors.empty()) << name << ": " << ck.errors[0];
                        if (sh == KIV_SHRINK_NONE) {
                            EXPECT_EQ(ck.shrinks, 0) << name;
                        }
                        if (data == Data::Clustered) clustered_shrinks += ck.shrinks;
                    }
                }
            }
            if (sh != KIV_SHRINK_NONE) {
                EXPECT_GT(clustered_shrinks, 0) << sr << " " << sh;
            }
        }
    }
}

TEST(BdTree, ManyCoincidentPointsWithBucketOneEnd) {
    // All points equal: the simple test would shrink the point to itself and
    // the centroid test would keep every cut on a face of the cell.
    for (KIVsplitRule sr : kSplitRules) {
        for (KIVshrinkRule sh : kShrinkRules) {
            for (int dim : {1, 3}) {
                Points p(64, dim);
                for (int i = 0; i < 64; i++)
                    for (int d = 0; d < dim; d++) p[i][d] = 2;
                BdProbe t(p.pts(), 64, dim, 1, sr, sh);
                Checker ck(p.pts(), dim, 1, kivSplitFuncOf(sr), sh, t.pt_idx);
                KIVorthRect cell(dim, t.box_lo, t.box_hi);
                ck.walk(t.root, cell);
                EXPECT_EQ(ck.next, 64) << sr << " " << sh << " dim " << dim;
                EXPECT_TRUE(ck.errors.empty()) << sr << " " << sh << ": " << ck.errors[0];
                // A point cell has no face strictly inside it.
                EXPECT_EQ(ck.shrinks, 0) << sr << " " << sh << " dim " << dim;
            }
        }
    }
}

TEST(BdTree, LargeCoincidentClustersStayShallow) {
    // Peeling coincident points off one at a time would make a chain as deep
    // as the cluster is large, and a centroid test as slow as its square.
    const int n = 20000;
    for (int clusters : {1, 2}) {
        Points p(n, 3);
        for (int i = 0; i < n; i++)
            for (int d = 0; d < 3; d++) p[i][d] = static_cast<KIVcoord>(i % clusters);
        for (KIVsplitRule sr : kSplitRules) {
            for (KIVshrinkRule sh : kShrinkRules) {
                BdProbe t(p.pts(), n, 3, 1, sr, sh);
                Checker ck(p.pts(), 3, 1, kivSplitFuncOf(sr), sh, t.pt_idx);
                KIVorthRect cell(3, t.box_lo, t.box_hi);
                ck.walk(t.root, cell);
                const std::string name = std::to_string(clusters) + " clusters, split " +
                                         std::to_string(sr) + " shrink " + std::to_string(sh);
                EXPECT_EQ(ck.next, n) << name;
                EXPECT_TRUE(ck.errors.empty()) << name << ": " << ck.errors[0];
                // The midpoint rule may halve its way down to the smallest
                // doubles around a cluster; the others stay shallow.
                EXPECT_LT(ck.max_depth, sr == KIV_SPLIT_MIDPT ? KIV_MAX_DEPTH : 100) << name;
            }
        }
    }
}

TEST(BdTree, ShrinkThatWouldKeepTheCellIsASplit) {
    // In one dimension the median cut of 0,0,0,0,1,1,1,1,1,1 lies at 1, on
    // the cell's upper face: the centroid test succeeds with the whole cell
    // as inner box. The cell is split instead.
    Points p(10, 1);
    setPoints(p, {{0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {1}, {1}});
    BdProbe t(p.pts(), 10, 1, 1, KIV_SPLIT_STD, KIV_SHRINK_CENTROID);
    auto* sp = kivAsSplit(t.root);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->cd, 0);
    EXPECT_EQ(sp->cv, 1);
    Checker ck(p.pts(), 1, 1, kd_split, KIV_SHRINK_CENTROID, t.pt_idx);
    KIVorthRect cell(1, t.box_lo, t.box_hi);
    ck.walk(t.root, cell);
    EXPECT_EQ(ck.next, 10);
    EXPECT_TRUE(ck.errors.empty()) << ck.errors[0];
}

// ---------------------------------------------------------------------------
// Fatal paths
// ---------------------------------------------------------------------------

TEST(BdTreeDeath, IllegalShrinkingRuleWhenACellExceedsTheBucket) {
    using kivtest::exactly;
    using kivtest::kivErrorText;
    Points p(5, 2);
    Rng rng(9);
    kivtest::fill(p, Shape::Uniform, rng);
    for (int rule : {4, -1}) {
        EXPECT_EXIT(BdProbe(p.pts(), 5, 2, 4, KIV_SPLIT_SUGGEST, static_cast<KIVshrinkRule>(rule)),
                    testing::ExitedWithCode(1), exactly(kivErrorText("Illegal shrinking rule")))
            << rule;
    }
    // Also without a dimension to cut: the cell still holds too many points.
    Points q(3, 0);
    EXPECT_EXIT(BdProbe(q.pts(), 3, 0, 1, KIV_SPLIT_SUGGEST, static_cast<KIVshrinkRule>(4)),
                testing::ExitedWithCode(1), exactly(kivErrorText("Illegal shrinking rule")));
}

TEST(BdTreeDeath, IllegalSplittingMethodAndNegativeSizes) {
    using kivtest::exactly;
    using kivtest::kivErrorText;
    Points p(3, 2);
    Rng rng(9);
    kivtest::fill(p, Shape::Uniform, rng);
    // Reported even when the points fit in one leaf.
    for (int rule : {6, -1}) {
        EXPECT_EXIT(BdProbe(p.pts(), 3, 2, 8, static_cast<KIVsplitRule>(rule), KIV_SHRINK_SIMPLE),
                    testing::ExitedWithCode(1), exactly(kivErrorText("Illegal splitting method")))
            << rule;
    }
    // Not examined without points.
    BdProbe empty(p.pts(), 0, 2, 1, static_cast<KIVsplitRule>(6), KIV_SHRINK_SIMPLE);
    EXPECT_EQ(empty.root, nullptr);
    EXPECT_EXIT(BdProbe(p.pts(), -1, 2, 1, KIV_SPLIT_STD, KIV_SHRINK_SIMPLE),
                testing::ExitedWithCode(1), exactly(kivErrorText("Negative number of points")));
    EXPECT_EXIT(BdProbe(p.pts(), 3, -2, 1, KIV_SPLIT_STD, KIV_SHRINK_SIMPLE),
                testing::ExitedWithCode(1), exactly(kivErrorText("Negative dimension")));
}

namespace {
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwingHandler(const char* msg) { throw FatalError(msg); }
} // namespace

// A fatal error that a handler turns into an exception leaves nothing behind
// (the leak checker of a sanitized build would see it): the shrinking rule is
// examined at the root, before any node exists.
TEST(BdTree, FatalErrorsMayThrowOutOfTheConstructor) {
    Points p(20, 3);
    Rng rng(4);
    kivtest::fill(p, Shape::Clustered, rng);
    kivSetFatalHandler(throwingHandler);
    struct Case {
        int split, shrink;
        const char* msg;
    };
    for (const Case& c :
         {Case{3, 7, "Illegal shrinking rule"}, Case{8, 1, "Illegal splitting method"}}) {
        try {
            KIVbd_tree t(p.pts(), 20, 3, 1, static_cast<KIVsplitRule>(c.split),
                         static_cast<KIVshrinkRule>(c.shrink));
            ADD_FAILURE() << "no error for " << c.msg;
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
    kivSetFatalHandler(nullptr);
}
