// Helpers of the dump, statistics and printing tests: trees with the view of
// their parts, trees read from text, dumps as text, and an exact comparison of two
// trees node by node.
#ifndef KIV_TESTS_DUMPTEST_H
#define KIV_TESTS_DUMPTEST_H

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "probe.h"
#include "search/fixed_radius_search.h"
#include "tree/nodes.h"

namespace dumptest {

/// A tree with the view of its parts beside it.
using kivtest::Probe;
typedef Probe<KIVkd_tree> KdProbe;
typedef Probe<KIVbd_tree> BdProbe;

/// Points visited by the last standard or priority search.
inline int ptsVisited() { return KIVptsVisited; }
/// Points visited by the last fixed-radius search.
inline int frPtsVisited() { return KIVkdFRPtsVisited; }

/// The dump of a tree as text.
inline std::string dumpOf(KIVkd_tree& t, KIVbool with_pts = KIVtrue) {
    std::ostringstream out;
    t.Dump(with_pts, out);
    return out.str();
}

/// The printed form of a tree, in a stream's initial formatting.
inline std::string printOf(KIVkd_tree& t, KIVbool with_pts = KIVfalse) {
    std::ostringstream out;
    t.Print(with_pts, out);
    return out.str();
}

/// A tree read from dump text; the point array the reader made is released
/// with it.
template <class Tree = KIVbd_tree>
class Loaded {
public:
    explicit Loaded(const std::string& text) {
        std::istringstream in(text);
        t_.reset(new Probe<Tree>(in));
    }
    ~Loaded() {
        KIVpointArray pa = t_->thePoints();
        t_.reset();
        kivDeallocPts(pa);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    Probe<Tree>& operator*() { return *t_; }
    Probe<Tree>* operator->() { return t_.get(); }

private:
    std::unique_ptr<Probe<Tree>> t_;
};

/// Equal values, the sign of zero included.
inline bool sameCoord(KIVcoord a, KIVcoord b) {
    return a == b && std::signbit(a) == std::signbit(b);
}

/// Two trees have the same fields, box, index array and nodes, every value
/// bit for bit, and their leaves the same runs of the index array.
template <class A, class B>
::testing::AssertionResult sameTree(A& a, B& b) {
    if (a.dim != b.dim || a.n_pts != b.n_pts || a.bucket_size != b.bucket_size)
        return ::testing::AssertionFailure() << "heading differs";
    for (int i = 0; i < a.n_pts; i++)
        if (a.pt_idx[i] != b.pt_idx[i])
            return ::testing::AssertionFailure() << "pt_idx[" << i << "]";
    if ((a.box_lo == nullptr) != (b.box_lo == nullptr))
        return ::testing::AssertionFailure() << "one tree lacks a box";
    if (a.box_lo != nullptr)
        for (int d = 0; d < a.dim; d++)
            if (!sameCoord(a.box_lo[d], b.box_lo[d]) || !sameCoord(a.box_hi[d], b.box_hi[d]))
                return ::testing::AssertionFailure() << "box differs in " << d;
    std::vector<std::pair<KIVkd_node*, KIVkd_node*>> todo{{a.root, b.root}};
    int visited = 0;
    while (!todo.empty()) {
        KIVkd_node* x = todo.back().first;
        KIVkd_node* y = todo.back().second;
        todo.pop_back();
        visited++;
        if (x == nullptr || y == nullptr) {
            if (x != y) return ::testing::AssertionFailure() << "a root is missing";
            continue;
        }
        if ((x == KD_TRIVIAL) != (y == KD_TRIVIAL))
            return ::testing::AssertionFailure() << "trivial leaf at node " << visited;
        if (auto* lx = kivAsLeaf(x)) {
            auto* ly = kivAsLeaf(y);
            if (ly == nullptr || lx->n_pts != ly->n_pts)
                return ::testing::AssertionFailure() << "leaf differs at node " << visited;
            if (x != KD_TRIVIAL && lx->bucket - a.pt_idx != ly->bucket - b.pt_idx)
                return ::testing::AssertionFailure() << "bucket run differs at node " << visited;
        } else if (auto* sx = kivAsSplit(x)) {
            auto* sy = kivAsSplit(y);
            if (sy == nullptr || sx->cd != sy->cd || !sameCoord(sx->cv, sy->cv) ||
                !sameCoord(sx->lbnd, sy->lbnd) || !sameCoord(sx->hbnd, sy->hbnd))
                return ::testing::AssertionFailure() << "split differs at node " << visited;
            todo.push_back({sx->hi_child, sy->hi_child});
            todo.push_back({sx->lo_child, sy->lo_child});
        } else {
            auto* hx = kivAsShrink(x);
            auto* hy = kivAsShrink(y);
            if (hx == nullptr || hy == nullptr || hx->n_halfspaces != hy->n_halfspaces)
                return ::testing::AssertionFailure() << "shrink differs at node " << visited;
            for (int j = 0; j < hx->n_halfspaces; j++) {
                const KIVorthHalfSpace &p = hx->halfspaces[j], &q = hy->halfspaces[j];
                if (p.cd != q.cd || !sameCoord(p.cv, q.cv) || p.sd != q.sd)
                    return ::testing::AssertionFailure()
                           << "half-space differs at node " << visited;
            }
            todo.push_back({hx->out_child, hy->out_child});
            todo.push_back({hx->in_child, hy->in_child});
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace dumptest

#endif
