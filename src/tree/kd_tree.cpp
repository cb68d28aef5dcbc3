// The tree object: empty trees, its fields, its points, and its destruction.
#include "tree/nodes.h"

#include "core/point_source.h"
#include "io/index_image.h"
#include "kiv/kiv.h"
#include "tree/leaf_copy.h"
#include "tree/node_arena.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::SkeletonTree(int n, int dd, int bs, KIVpointArray pa, KIVidxArray pi) {
    root = nullptr;
    dim = dd;
    n_pts = n;
    bucket_size = bs;
    pts = pa;
    if (pi != nullptr) {
        pt_idx = pi;
    } else {
        pt_idx = new KIVidx[n < 0 ? 0 : n];
        for (int i = 0; i < n; i++) pt_idx[i] = i;
    }
    box_lo = box_hi = nullptr;
    pts_block = kivPointBlock(pa, n, dd);
    // Last, so that a failure above leaves no hold behind; a second call (the
    // dump readers make one) keeps the first hold.
    if (!holds_trivial) {
        kivHoldTrivial();
        holds_trivial = true;
    }
}

KIVkd_tree::KIVkd_tree(int n, int dd, int bs) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    if (dd < 0) kivError("Negative dimension", KIVabort);
    // A leaf must be able to hold one point, or a one-point cell would be cut
    // forever.
    SkeletonTree(n, dd, bs < 1 ? 1 : bs);
}

KIVkd_tree::~KIVkd_tree() {
    // The nodes go with their arena.
    delete node_arena;
    kivLeafOrder(false);
    // An opened tree's index array lies in its index file's image.
    if (index_image == nullptr) delete[] pt_idx;
    delete index_image;
    kivDeallocPt(box_lo);
    kivDeallocPt(box_hi);
    // Last, after everything that may point to it.
    if (holds_trivial) kivReleaseTrivial();
}

KIVpointArray KIVkd_tree::thePoints() {
    // An opened tree reads its points from the file's block; the row
    // pointers cost a pointer a point, made when someone asks for them.
    if (pts == nullptr && index_image != nullptr)
        return index_image->rowPointers(pts_block, n_pts, dim);
    return pts;
}

} // inline namespace KIV_PRECISION_NS
