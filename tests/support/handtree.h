// A tree whose nodes a test assembles by hand, in an arena of its own as a
// built tree's are, so that it is searched, printed, dumped and freed like
// any other.
#ifndef KIV_TESTS_HANDTREE_H
#define KIV_TESTS_HANDTREE_H

#include <vector>

#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

namespace kivtest {

class HandTree : public KIVkd_tree {
public:
    /// A tree over pa[0..n-1] in dim dimensions (the index array the
    /// identity) with the box [lo, hi] in every dimension and no root yet.
    HandTree(KIVpointArray pa, int n, int dim, KIVcoord lo, KIVcoord hi, int bs = 1)
        : KIVkd_tree(n, dim, bs) {
        pts = pa;
        pts_block = nullptr;
        box_lo = kivAllocPt(dim, lo);
        box_hi = kivAllocPt(dim, hi);
        node_arena = new KIVnodeArena(4096);
    }

    /// A leaf over positions first .. first+n-1 of the index array.
    KIVkd_ptr leaf(int first, int n) { return nodes().leaf(n, pt_idx + first); }
    /// The shared empty leaf.
    KIVkd_ptr empty() const { return KD_TRIVIAL; }
    KIVkd_ptr split(int cd, KIVcoord cv, KIVcoord lv, KIVcoord hv, KIVkd_ptr lo, KIVkd_ptr hi) {
        return nodes().split(nodes().reserveSplit(), cd, cv, lv, hv, lo, hi);
    }
    KIVkd_ptr shrink(const std::vector<KIVorthHalfSpace>& hs, KIVkd_ptr in, KIVkd_ptr out) {
        return nodes().shrink(nodes().reserveShrink(), static_cast<int>(hs.size()), hs.data(), in,
                              out);
    }
    void setRoot(KIVkd_ptr r) { root = r; }
    /// The index array, for a test that orders the points of its leaves.
    KIVidxArray indices() { return pt_idx; }

private:
    KIVarenaNodes nodes() { return KIVarenaNodes{*node_arena}; }
};

} // namespace kivtest

#endif
