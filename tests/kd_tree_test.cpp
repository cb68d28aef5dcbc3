// kiv-test: both precisions
// kd-tree construction: the structure after every build, the rule dispatch,
// degenerate inputs that would otherwise recurse without end, and the
// shared empty leaf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "build/split_rules.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "probe.h"
#include "search/k_best.h"
#include "tree/nodes.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using ::testing::ExitedWithCode;

namespace {

typedef kivtest::Probe<KIVkd_tree> Probe;

KIVsplitFunc ruleFunc(int rule) {
    static const KIVsplitFunc f[] = {kd_split,       midpt_split,   fair_split,
                                     sl_midpt_split, sl_fair_split, sl_midpt_split};
    return f[rule];
}

std::unique_ptr<kivtest::Points> points(int dim, const std::vector<std::vector<double>>& rows) {
    auto p = std::make_unique<kivtest::Points>(static_cast<int>(rows.size()), dim);
    for (int i = 0; i < p->n(); i++)
        for (int d = 0; d < dim; d++) (*p)[i][d] = static_cast<KIVcoord>(rows[i][d]);
    return p;
}

struct Shape {
    int leaves = 0;  // non-trivial leaves
    int trivial = 0; // occurrences of KD_TRIVIAL
    int splits = 0;
    int depth = 0;            // split nodes on the longest path
    int mended = 0;           // leaves holding more than a bucket
    int mended_full_low = 0;  // ... because the low side got every point
    int mended_full_high = 0; // ... because the high side got every point
};

// Walks a finished tree and checks it against the construction's contract:
// the index array is a permutation; the leaves, taken low side first, cover
// it in consecutive runs; every point lies in its leaf's cell; split nodes
// carry their cell's bounds; and, given the rule, every cut is the one the
// rule makes for that cell and every leaf of more than a bucket is a cell
// whose cut would hand one child all of its points in an unchanged cell.
class Checker {
public:
    Checker(Probe& t, int n, int dim, KIVpointArray pa, KIVsplitFunc rule)
        : t_(t), n_(n), dim_(dim), pa_(pa), rule_(rule) {}

    Shape run() {
        std::vector<KIVidx> s(t_.pt_idx, t_.pt_idx + n_);
        std::sort(s.begin(), s.end());
        for (int i = 0; i < n_; i++) EXPECT_EQ(s[i], i) << "pt_idx is not a permutation";
        if (n_ == 0) {
            EXPECT_EQ(t_.root, nullptr);
            return shape_;
        }
        std::vector<KIVcoord> lo(t_.box_lo, t_.box_lo + dim_), hi(t_.box_hi, t_.box_hi + dim_);
        int pos = 0;
        walk(t_.root, lo, hi, pos);
        EXPECT_EQ(pos, n_) << "leaves do not cover the index array";
        return shape_;
    }

private:
    void ruleOn(int start, int count, const std::vector<KIVcoord>& lo,
                const std::vector<KIVcoord>& hi, int& cd, KIVcoord& cv, int& n_lo) {
        std::vector<KIVidx> scratch(t_.pt_idx + start, t_.pt_idx + start + count);
        KIVorthRect box(dim_);
        for (int d = 0; d < dim_; d++) {
            box.lo[d] = lo[d];
            box.hi[d] = hi[d];
        }
        rule_(pa_, scratch.data(), box, count, dim_, cd, cv, n_lo);
    }

    // Checks a leaf; false when the structure is broken beyond going on.
    bool leaf(KIVkd_leaf* leaf, const std::vector<KIVcoord>& lo, const std::vector<KIVcoord>& hi,
              int& pos) {
        if (leaf == KD_TRIVIAL) {
            EXPECT_EQ(leaf->n_pts, 0);
            shape_.trivial++;
            return true;
        }
        shape_.leaves++;
        const int start = static_cast<int>(leaf->bucket - t_.pt_idx);
        if (leaf->n_pts < 1 || start != pos || start + leaf->n_pts > n_) {
            ADD_FAILURE() << "leaf of " << leaf->n_pts << " points at " << start
                          << " where the run " << pos << " was due";
            return false;
        }
        pos += leaf->n_pts;
        for (int i = 0; i < leaf->n_pts; i++) {
            KIVpoint p = pa_[leaf->bucket[i]];
            for (int d = 0; d < dim_; d++) {
                EXPECT_LE(lo[d], p[d]) << "point outside its leaf's cell";
                EXPECT_LE(p[d], hi[d]) << "point outside its leaf's cell";
            }
        }
        if (leaf->n_pts > t_.bucket_size) {
            shape_.mended++;
            if (rule_ != nullptr && dim_ > 0) {
                int cd;
                KIVcoord cv;
                int n_lo;
                ruleOn(start, leaf->n_pts, lo, hi, cd, cv, n_lo);
                const bool full_low = n_lo == leaf->n_pts && !(cv < hi[cd]);
                const bool full_high = n_lo == 0 && !(cv > lo[cd]);
                bool coincident = true;
                for (int i = 1; i < leaf->n_pts; i++)
                    for (int d = 0; d < dim_; d++)
                        if (pa_[leaf->bucket[i]][d] != pa_[leaf->bucket[0]][d]) coincident = false;
                const bool peel =
                    leaf->n_pts >= 4 && coincident &&
                    ((n_lo == 1 && !(cv > lo[cd])) || (n_lo == leaf->n_pts - 1 && !(cv < hi[cd])));
                EXPECT_TRUE(full_low || full_high || peel)
                    << "a leaf of more than a bucket whose cut would make progress";
                if (full_low) shape_.mended_full_low++;
                if (full_high) shape_.mended_full_high++;
            }
        }
        return true;
    }

    // Depth-first, low side first, without recursion: degenerate data make
    // trees thousands of levels deep.
    void walk(KIVkd_node* root, std::vector<KIVcoord>& lo, std::vector<KIVcoord>& hi, int& pos) {
        struct Frame {
            KIVkd_split* split;
            int stage; // 0: walking the low child, 1: the high child
            int start, mid;
            KIVcoord saved;
        };
        std::vector<Frame> stack;
        KIVkd_node* next = root;
        bool descend = true;
        for (;;) {
            if (descend) {
                if (next == nullptr) {
                    ADD_FAILURE() << "null child";
                    return;
                }
                shape_.depth = std::max(shape_.depth, static_cast<int>(stack.size()));
                if (auto* l = kivAsLeaf(next)) {
                    if (!leaf(l, lo, hi, pos)) return;
                    descend = false;
                    continue;
                }
                auto* split = kivAsSplit(next);
                if (split == nullptr || split->cd < 0 || split->cd >= dim_) {
                    ADD_FAILURE() << "not a node of this tree";
                    return;
                }
                shape_.splits++;
                EXPECT_EQ(split->lbnd, lo[split->cd]);
                EXPECT_EQ(split->hbnd, hi[split->cd]);
                stack.push_back({split, 0, pos, 0, hi[split->cd]});
                hi[split->cd] = split->cv;
                next = split->lo_child;
                continue;
            }
            if (stack.empty()) return;
            Frame& f = stack.back();
            const int cd = f.split->cd;
            if (f.stage == 0) {
                hi[cd] = f.saved;
                f.mid = pos;
                f.saved = lo[cd];
                lo[cd] = f.split->cv;
                f.stage = 1;
                next = f.split->hi_child;
                descend = true;
                continue;
            }
            lo[cd] = f.saved;
            if (rule_ != nullptr) {
                int r_cd;
                KIVcoord r_cv;
                int r_lo;
                ruleOn(f.start, pos - f.start, lo, hi, r_cd, r_cv, r_lo);
                EXPECT_EQ(r_cd, cd) << "cut differs from the rule's";
                EXPECT_EQ(r_cv, f.split->cv) << "cut differs from the rule's";
                EXPECT_EQ(r_lo, f.mid - f.start) << "cut differs from the rule's";
            }
            stack.pop_back();
        }
    }

    Probe& t_;
    int n_, dim_;
    KIVpointArray pa_;
    KIVsplitFunc rule_;
    Shape shape_;
};

Shape check(Probe& t, const kivtest::Points& p, int rule) {
    return Checker(t, p.n(), p.dim(), p.pts(), rule >= 0 ? ruleFunc(rule) : nullptr).run();
}

// Two trees have the same nodes in the same places.
void expectSameTree(Probe& a, Probe& b, int n) {
    ASSERT_EQ(a.root == nullptr, b.root == nullptr);
    for (int i = 0; i < n; i++) ASSERT_EQ(a.pt_idx[i], b.pt_idx[i]);
    std::vector<std::pair<KIVkd_node*, KIVkd_node*>> stack;
    if (a.root != nullptr) stack.push_back({a.root, b.root});
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        auto* lx = kivAsLeaf(x);
        auto* ly = kivAsLeaf(y);
        ASSERT_EQ(lx == nullptr, ly == nullptr);
        if (lx != nullptr) {
            ASSERT_EQ(lx == KD_TRIVIAL, ly == KD_TRIVIAL);
            ASSERT_EQ(lx->n_pts, ly->n_pts);
            if (lx != KD_TRIVIAL) {
                ASSERT_EQ(lx->bucket - a.pt_idx, ly->bucket - b.pt_idx);
            }
            continue;
        }
        auto* sx = kivAsSplit(x);
        auto* sy = kivAsSplit(y);
        ASSERT_TRUE(sx != nullptr && sy != nullptr);
        ASSERT_EQ(sx->cd, sy->cd);
        ASSERT_EQ(sx->cv, sy->cv);
        ASSERT_EQ(sx->lbnd, sy->lbnd);
        ASSERT_EQ(sx->hbnd, sy->hbnd);
        stack.push_back({sx->lo_child, sy->lo_child});
        stack.push_back({sx->hi_child, sy->hi_child});
    }
}

KIVkd_leaf* asLeaf(KIVkd_node* node) { return kivAsLeaf(node); }
KIVkd_split* asSplit(KIVkd_node* node) { return kivAsSplit(node); }

const kivtest::Shape kShapes[] = {kivtest::Shape::Uniform, kivtest::Shape::Clustered,
                                  kivtest::Shape::Duplicates, kivtest::Shape::Lattice};

} // namespace

TEST(KdTree, InvariantsForEveryRuleShapeAndBucket) {
    const int sizes[] = {1, 2, 3, 9, 120};
    const int dims[] = {1, 2, 3, 5};
    const int buckets[] = {1, 2, 3, 8};
    std::uint64_t seed = 1;
    for (kivtest::Shape shape : kShapes)
        for (int dim : dims)
            for (int n : sizes) {
                kivtest::Rng rng(++seed);
                kivtest::Points p(n, dim);
                kivtest::fill(p, shape, rng);
                for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++)
                    for (int bs : buckets) {
                        SCOPED_TRACE(testing::Message()
                                     << kivtest::shapeName(shape) << " seed " << seed << " dim "
                                     << dim << " n " << n << " rule " << rule << " bucket " << bs);
                        Probe t(p.pts(), n, dim, bs, static_cast<KIVsplitRule>(rule));
                        EXPECT_EQ(t.theDim(), dim);
                        EXPECT_EQ(t.nPoints(), n);
                        EXPECT_EQ(t.thePoints(), p.pts());
                        Shape s = check(t, p, rule);
                        if (rule == KIV_SPLIT_STD || rule == KIV_SPLIT_SL_MIDPT ||
                            rule == KIV_SPLIT_SUGGEST) {
                            EXPECT_EQ(s.trivial, 0);
                        }
                        if (rule == KIV_SPLIT_STD) {
                            EXPECT_EQ(s.mended, 0);
                        }
                        if (testing::Test::HasFailure()) return;
                    }
            }
}

TEST(KdTree, SuggestedRuleBuildsTheSlidingMidpointTree) {
    kivtest::Rng rng(99);
    for (kivtest::Shape shape : kShapes) {
        kivtest::Points p(300, 3);
        kivtest::fill(p, shape, rng);
        for (int bs : {1, 4}) {
            Probe sl(p.pts(), p.n(), 3, bs, KIV_SPLIT_SL_MIDPT);
            Probe sug(p.pts(), p.n(), 3, bs, KIV_SPLIT_SUGGEST);
            Probe def(p.pts(), p.n(), 3, bs);
            SCOPED_TRACE(kivtest::shapeName(shape));
            expectSameTree(sl, sug, p.n());
            expectSameTree(sl, def, p.n());
        }
    }
}

TEST(KdTree, NoPoints) {
    kivtest::Points p(0, 3);
    Probe t(p.pts(), 0, 3, 2, KIV_SPLIT_STD);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(t.box_lo, nullptr);
    EXPECT_EQ(t.box_hi, nullptr);
    EXPECT_NE(t.pt_idx, nullptr);
    EXPECT_EQ(t.theDim(), 3);
    EXPECT_EQ(t.nPoints(), 0);
    EXPECT_NE(KD_TRIVIAL, nullptr);
}

TEST(KdTree, EmptyFormHasIdentityIndicesAndNoRoot) {
    Probe t(4, 2, 3);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(t.box_lo, nullptr);
    EXPECT_EQ(t.bucket_size, 3);
    EXPECT_EQ(t.thePoints(), nullptr);
    for (int i = 0; i < 4; i++) EXPECT_EQ(t.pt_idx[i], i);
    Probe raised(4, 2, 0);
    EXPECT_EQ(raised.bucket_size, 1);
}

TEST(KdTree, FewPointsMakeOneLeafInIdentityOrder) {
    auto p = points(2, {{3, 1}, {0, 2}, {1, -1}});
    for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++) {
        Probe t(p->pts(), 3, 2, 3, static_cast<KIVsplitRule>(rule));
        KIVkd_leaf* leaf = asLeaf(t.root);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->n_pts, 3);
        EXPECT_EQ(leaf->bucket, t.pt_idx);
        for (int i = 0; i < 3; i++) EXPECT_EQ(t.pt_idx[i], i);
        EXPECT_EQ(t.box_lo[0], 0);
        EXPECT_EQ(t.box_hi[0], 3);
        EXPECT_EQ(t.box_lo[1], -1);
        EXPECT_EQ(t.box_hi[1], 2);
    }
}

TEST(KdTree, BucketBelowOneIsRaisedToOne) {
    kivtest::Rng rng(5);
    kivtest::Points p(40, 2);
    kivtest::fill(p, kivtest::Shape::Uniform, rng);
    Probe one(p.pts(), 40, 2, 1, KIV_SPLIT_STD);
    for (int bs : {0, -3}) {
        Probe t(p.pts(), 40, 2, bs, KIV_SPLIT_STD);
        EXPECT_EQ(t.bucket_size, 1);
        expectSameTree(one, t, 40);
    }
}

TEST(KdTree, StdRuleWithBucketOneHasOnePointPerLeaf) {
    kivtest::Rng rng(6);
    kivtest::Points p(64, 3);
    kivtest::fill(p, kivtest::Shape::Duplicates, rng);
    Probe t(p.pts(), 64, 3, 1, KIV_SPLIT_STD);
    Shape s = check(t, p, KIV_SPLIT_STD);
    EXPECT_EQ(s.leaves, 64);
    EXPECT_EQ(s.trivial, 0);
    EXPECT_EQ(s.splits, 63);
}

TEST(KdTree, EmptyCellBecomesTheSharedLeaf) {
    // Cell [0, 0.5] holds 0, 0.1 and 0.2, all below its middle 0.25.
    auto p = points(1, {{0}, {0.1}, {0.2}, {1}});
    Probe t(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT);
    Shape s = check(t, *p, KIV_SPLIT_MIDPT);
    EXPECT_EQ(s.mended, 0);
    KIVkd_split* root = asSplit(t.root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->cv, KIVcoord(0.5));
    KIVkd_split* lo = asSplit(root->lo_child);
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->cv, KIVcoord(0.25));
    EXPECT_EQ(lo->hi_child, KD_TRIVIAL);
    EXPECT_GE(s.trivial, 1);
}

TEST(KdTree, NoDimensionsMakeOneLeaf) {
    kivtest::Points p(5, 0);
    Probe t(p.pts(), 5, 0, 1, KIV_SPLIT_STD);
    KIVkd_leaf* leaf = asLeaf(t.root);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->n_pts, 5);
    check(t, p, KIV_SPLIT_STD);
}

// --- Inputs on which a rule hands a child the same points in the same cell --

TEST(KdTreeTermination, FairRulesInOneDimension) {
    auto p = points(1, {{0}, {1}});
    for (int rule : {KIV_SPLIT_FAIR, KIV_SPLIT_SL_FAIR}) {
        Probe t(p->pts(), 2, 1, 1, static_cast<KIVsplitRule>(rule));
        KIVkd_leaf* leaf = asLeaf(t.root);
        ASSERT_NE(leaf, nullptr) << "rule " << rule;
        EXPECT_EQ(leaf->n_pts, 2);
        Shape s = check(t, *p, rule);
        EXPECT_EQ(s.mended_full_low, 1);
    }
    // Essentially every one-dimensional input does the same deeper down.
    kivtest::Rng rng(11);
    kivtest::Points q(200, 1);
    kivtest::fill(q, kivtest::Shape::Uniform, rng);
    for (int rule : {KIV_SPLIT_FAIR, KIV_SPLIT_SL_FAIR}) {
        Probe t(q.pts(), 200, 1, 1, static_cast<KIVsplitRule>(rule));
        Shape s = check(t, q, rule);
        EXPECT_GT(s.mended, 0);
    }
}

TEST(KdTreeTermination, FlatOtherSidesWithPointsOnTheUpperFace) {
    // The longest other side is 0: the trial cuts are the ends of side 0 and
    // the cut at the upper end keeps every point low.
    auto p = points(3, {{0, 2, 5}, {1, 2, 5}, {1, 2, 5}, {1, 2, 5}, {0.5, 2, 5}, {1, 2, 5}});
    for (int rule : {KIV_SPLIT_FAIR, KIV_SPLIT_SL_FAIR}) {
        Probe t(p->pts(), p->n(), 3, 1, static_cast<KIVsplitRule>(rule));
        Shape s = check(t, *p, rule);
        EXPECT_EQ(s.mended_full_low, 1) << "rule " << rule;
        EXPECT_EQ(s.mended, 1);
    }
}

TEST(KdTreeTermination, CoincidentPointsOnAFace) {
    // The root cuts x at 1/3; the low cell [0, 1/3] x [0, 1] holds the two
    // coincident points on its face x = 0, and cutting it again at x = 1/3
    // keeps both on the low side of an unchanged cell.
    auto p = points(2, {{0, 0}, {0, 0}, {1, 1}});
    Probe t(p->pts(), 3, 2, 1, KIV_SPLIT_FAIR);
    Shape s = check(t, *p, KIV_SPLIT_FAIR);
    KIVkd_split* root = asSplit(t.root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->cd, 0);
    EXPECT_EQ(root->cv, KIVcoord(0) + KIVcoord(1) / 3);
    KIVkd_leaf* lo = asLeaf(root->lo_child);
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->n_pts, 2);
    KIVkd_leaf* hi = asLeaf(root->hi_child);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(hi->n_pts, 1);
    EXPECT_EQ(s.mended, 1);
}

TEST(KdTreeTermination, CoincidentPointsOnTheUpperFaceOfAThinCell) {
    // After cuts at y = 1/2, x = 1/3 and x = 2/3 the cell [2/3, 1] x [1/2, 3/2]
    // holds two coincident points (1, 1/2) on its face x = 1. Side 0 is too
    // short to qualify, so dimension 0 is cut, with trial cuts 1 and 2/3; no
    // point lies strictly below either, and the cut at 2/3, the cell's own
    // lower bound, hands the high side every point in the same cell.
    auto p = points(2, {{0, 0}, {1, 0.5}, {1, 0.5}, {1, 0.5}, {0, 1.5}});
    Probe t(p->pts(), p->n(), 2, 1, KIV_SPLIT_FAIR);
    Shape s = check(t, *p, KIV_SPLIT_FAIR);
    EXPECT_EQ(s.mended, 1);
    EXPECT_EQ(s.mended_full_high, 1);
}

TEST(KdTreeTermination, MidpointOfAThinCellRoundsToItsBound) {
    // Halving [0, v] towards v ends in the cell [v-, v] (v- the number just
    // below v), whose middle rounds to v- when v-'s last bit is 0: the cut
    // then lies on the cell's lower bound with both points above it. That
    // holds for the double 0.3; a float needs the next number up.
    KIVcoord v = static_cast<KIVcoord>(0.3);
    const KIVcoord below_v = std::nextafter(v, KIVcoord(0));
    if ((below_v + v) * KIVcoord(0.5) != below_v) v = std::nextafter(v, KIVcoord(1));
    auto p = points(1, {{0}, {v}, {v}});
    Probe t(p->pts(), 3, 1, 1, KIV_SPLIT_MIDPT);
    Shape s = check(t, *p, KIV_SPLIT_MIDPT);
    EXPECT_EQ(s.mended, 1);
    EXPECT_GT(s.depth, std::numeric_limits<KIVcoord>::digits / 2);
    // The two equal points end in one leaf whose cell is one step wide.
    KIVkd_node* node = t.root;
    KIVcoord lo = t.box_lo[0], hi = t.box_hi[0];
    while (auto* split = asSplit(node)) {
        if (split->hi_child == KD_TRIVIAL) {
            hi = split->cv;
            node = split->lo_child;
        } else {
            lo = split->cv;
            node = split->hi_child;
        }
    }
    KIVkd_leaf* leaf = asLeaf(node);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->n_pts, 2);
    EXPECT_EQ(hi, v);
    EXPECT_EQ(std::nextafter(lo, hi), hi);
}

TEST(KdTreeTermination, DegenerateDataWithEveryRule) {
    // Small sets with many coincident points and flat sides, bucket 1.
    kivtest::Rng rng(2718);
    for (int trial = 0; trial < 300; trial++) {
        const int dim = 1 + rng.below(3);
        const int n = 2 + rng.below(10);
        kivtest::Points p(n, dim);
        for (int i = 0; i < n; i++)
            for (int d = 0; d < dim; d++)
                p[i][d] = static_cast<KIVcoord>(d == dim - 1 && trial % 2 ? 1 : rng.below(3) * 0.5);
        for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " rule " << rule);
            Probe t(p.pts(), n, dim, 1, static_cast<KIVsplitRule>(rule));
            check(t, p, rule);
            if (testing::Test::HasFailure()) return;
        }
    }
}

TEST(KdTreeTermination, LargeCoincidentClustersStayShallow) {
    // The sliding fair rule would peel coincident points off one at a time,
    // a chain as deep as the cluster is large; such a cell is a leaf.
    const int n = 40000;
    for (int clusters : {1, 2}) {
        kivtest::Points p(n, 3);
        for (int i = 0; i < n; i++)
            for (int d = 0; d < 3; d++) p[i][d] = static_cast<KIVcoord>(i % clusters);
        for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++) {
            SCOPED_TRACE(testing::Message() << clusters << " clusters, rule " << rule);
            Probe t(p.pts(), n, 3, 1, static_cast<KIVsplitRule>(rule));
            Shape s = check(t, p, rule);
            // The midpoint rule halves its way down to the smallest doubles
            // around a cluster, as it must; the others stay shallow.
            EXPECT_LT(s.depth, rule == KIV_SPLIT_MIDPT ? KIV_MAX_DEPTH : 100);
            KIVcoord q[3] = {0.25, 0.25, 0.25};
            KIVidx idx[3];
            KIVdist dist[3];
            t.kivkSearch(q, 3, idx, dist, 0.0);
            for (int i = 0; i < 3; i++) EXPECT_EQ(dist[i], KIVdist(3 * 0.0625));
        }
    }
}

// --- The shared empty leaf and the life cycle ----------------------------

TEST(KdTree, SharedLeafOutlivesTreesUntilClose) {
    auto p = points(1, {{0}, {0.1}, {0.2}, {1}});
    { Probe a(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT); }
    ASSERT_NE(KD_TRIVIAL, nullptr);
    KIVkd_leaf* before = KD_TRIVIAL;
    {
        Probe b(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT);
        EXPECT_EQ(KD_TRIVIAL, before);
        check(b, *p, KIV_SPLIT_MIDPT);
    }
    kivClose();
    EXPECT_EQ(KD_TRIVIAL, nullptr);
    kivClose(); // a second call does nothing
    {
        Probe c(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT);
        ASSERT_NE(KD_TRIVIAL, nullptr);
        Shape s = check(c, *p, KIV_SPLIT_MIDPT);
        EXPECT_GE(s.trivial, 1);
        KIVidx idx[4];
        KIVdist dist[4];
        KIVcoord q[1] = {0.125};
        c.kivkSearch(q, 4, idx, dist);
        EXPECT_EQ(idx[0], 1);
    }
    kivClose();
}

// kivClose may come from a part of the program that cannot know about the
// trees of another: the leaf stays while any tree holds it (built, bd-built
// or read from a dump), and the last tree to go releases it. Each tree is
// searched after the close, where a freed leaf would be entered (and under
// AddressSanitizer reported).
TEST(KdTree, CloseWhileTreesLiveKeepsTheLeafUntilTheLastGoes) {
    auto p = points(1, {{0}, {0.1}, {0.2}, {1}});
    kivClose();
    ASSERT_EQ(KD_TRIVIAL, nullptr);
    auto a = std::make_unique<Probe>(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT);
    auto b = std::make_unique<KIVbd_tree>(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT, KIV_SHRINK_NONE);
    std::ostringstream dump;
    a->Dump(KIVtrue, dump);
    std::istringstream in(dump.str());
    auto c = std::make_unique<KIVkd_tree>(in);
    ASSERT_GE(check(*a, *p, KIV_SPLIT_MIDPT).trivial, 1);
    KIVkd_leaf* const leaf = KD_TRIVIAL;
    kivClose();
    const std::vector<KIVkd_tree*> trees = {a.get(), b.get(), c.get()};
    const KIVcoord q[1] = {0.75};
    for (std::size_t t = 0; t < trees.size(); t++) {
        EXPECT_EQ(KD_TRIVIAL, leaf) << "tree " << t;
        KIVidx idx[4];
        KIVdist dist[4];
        trees[t]->kivkSearch(const_cast<KIVpoint>(q), 4, idx, dist);
        EXPECT_EQ(idx[0], 3) << "tree " << t;
        trees[t]->kivkPriSearch(const_cast<KIVpoint>(q), 4, idx, dist);
        EXPECT_EQ(idx[0], 3) << "tree " << t;
        EXPECT_EQ(trees[t]->kivkFRSearch(const_cast<KIVpoint>(q), 0.09, 1, idx, dist), 1);
    }
    KIVpointArray read_pts = c->thePoints();
    c.reset();
    kivDeallocPts(read_pts);
    a.reset();
    EXPECT_EQ(KD_TRIVIAL, leaf);
    b.reset();
    EXPECT_EQ(KD_TRIVIAL, nullptr);
    // A close with no tree alive releases at once, and a close after the
    // leaf is gone leaves nothing pending for the next trees.
    { Probe d(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT); }
    EXPECT_NE(KD_TRIVIAL, nullptr);
    kivClose();
    EXPECT_EQ(KD_TRIVIAL, nullptr);
    { Probe e(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT); }
    EXPECT_NE(KD_TRIVIAL, nullptr);
    kivClose();
}

TEST(KdTree, OwnersCannotBeCopied) {
    static_assert(!std::is_copy_constructible<KIVkd_tree>::value, "tree");
    static_assert(!std::is_copy_assignable<KIVkd_tree>::value, "tree");
    static_assert(!std::is_copy_constructible<KIVbd_tree>::value, "bd-tree");
    static_assert(!std::is_copy_constructible<KIVkd_leaf>::value, "leaf");
    static_assert(!std::is_copy_constructible<KIVkd_split>::value, "split");
    static_assert(!std::is_copy_assignable<KIVkd_split>::value, "split");
    static_assert(!std::is_copy_constructible<KIVkBest>::value, "k-best");
    static_assert(!std::is_copy_assignable<KIVkBest>::value, "k-best");
}

// --- Bad input --------------------------------------------------------------

TEST(KdTreeDeath, IllegalSplittingRule) {
    auto p = points(2, {{0, 0}, {1, 1}, {2, 0}});
    for (int rule : {6, -1, 100}) {
        EXPECT_EXIT(Probe(p->pts(), 3, 2, 1, static_cast<KIVsplitRule>(rule)), ExitedWithCode(1),
                    exactly(kivErrorText("Illegal splitting method")))
            << "rule " << rule;
    }
}

TEST(KdTreeDeath, NegativeSizes) {
    auto p = points(2, {{0, 0}, {1, 1}});
    EXPECT_EXIT(Probe(p->pts(), -1, 2, 1, KIV_SPLIT_STD), ExitedWithCode(1),
                exactly(kivErrorText("Negative number of points")));
    EXPECT_EXIT(Probe(p->pts(), 2, -2, 1, KIV_SPLIT_STD), ExitedWithCode(1),
                exactly(kivErrorText("Negative dimension")));
    EXPECT_EXIT(Probe(-3, 2, 1), ExitedWithCode(1),
                exactly(kivErrorText("Negative number of points")));
}

namespace {
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwFatal(const char* msg) { throw Fatal(msg); }
} // namespace

TEST(KdTree, IllegalRuleThroughAThrowingHandlerLeaksNothing) {
    auto p = points(2, {{0, 0}, {1, 1}, {2, 0}});
    kivSetFatalHandler(throwFatal);
    try {
        Probe t(p->pts(), 3, 2, 1, static_cast<KIVsplitRule>(KIV_N_SPLIT_RULES));
        ADD_FAILURE() << "the tree was built";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "Illegal splitting method");
    }
    kivSetFatalHandler(nullptr);
}
