// A tree built or read as usual, with the library's read-only view of its
// parts beside it (root, index array, box, ...), for the tests that look
// inside a tree.
#ifndef KIV_TESTS_PROBE_H
#define KIV_TESTS_PROBE_H

#include <utility>

#include "kiv/kiv.h"
#include "tree/tree_view.h"

namespace kivtest {

/// A Tree and its view, taken once the tree is made (a tree never changes
/// its nodes afterwards; kivLeafOrder changes only the copy, which the view
/// does not promise to follow).
template <class Tree>
struct Probe : Tree, KIVtreeView {
    template <class... Args>
    explicit Probe(Args&&... args)
        : Tree(std::forward<Args>(args)...), KIVtreeView(static_cast<const Tree&>(*this)) {}
    using KIVtreeView::box_hi;
    using KIVtreeView::box_lo;
    using KIVtreeView::bucket_size;
    using KIVtreeView::dim;
    using KIVtreeView::n_pts;
    using KIVtreeView::pt_idx;
    using KIVtreeView::pts;
    using KIVtreeView::root;
};

typedef Probe<KIVkd_tree> KdProbe;
typedef Probe<KIVbd_tree> BdProbe;

} // namespace kivtest

#endif
