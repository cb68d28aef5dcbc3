// A read-only view of a tree's parts, for the library's walks and for the
// tests that look inside a tree. Internal to the library.
#ifndef KIV_TREE_TREE_VIEW_H
#define KIV_TREE_TREE_VIEW_H

#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// The parts of a tree as the tree holds them (in the tree's own types, so
/// that they pass where the tree's fields do), valid while the tree lives
/// unchanged. Nothing is written through them.
struct KIVtreeView {
    int dim;                   ///< dimension of the space
    int n_pts;                 ///< number of data points
    int bucket_size;           ///< most points a leaf holds
    KIVpointArray pts;         ///< the caller's points (or the reader's)
    KIVidxArray pt_idx;        ///< the tree's permutation; leaves are runs of it
    KIVkd_ptr root;            ///< null for a tree without points
    KIVpoint box_lo;           ///< lower corner of the bounding box, or null
    KIVpoint box_hi;           ///< upper corner of the bounding box, or null
    const KIVcoord* pts_block; ///< the points' block, or null (kivPointBlock)
    const KIVcoord* leaf_copy; ///< the leaf-ordered copy, or null

    explicit KIVtreeView(const KIVkd_tree& t)
        : dim(t.dim),
          n_pts(t.n_pts),
          bucket_size(t.bucket_size),
          pts(t.pts),
          pt_idx(t.pt_idx),
          root(t.root),
          box_lo(t.box_lo),
          box_hi(t.box_hi),
          pts_block(t.pts_block),
          leaf_copy(t.leaf_copy) {}

    /// Where the searches read the points: the block or the pointers, and the
    /// leaf-ordered copy when the tree has one.
    KIVpointSource source() const { return KIVpointSource(pts, pts_block, dim, leaf_copy, pt_idx); }
    /// Whether the tree has a root and a box to search from.
    bool searchable() const {
        return root != nullptr && box_lo != nullptr && box_hi != nullptr && n_pts > 0;
    }
};

} // inline namespace KIV_PRECISION_NS

#endif
