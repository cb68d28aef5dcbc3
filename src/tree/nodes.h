// The nodes of kd-trees and bd-trees: the abstract node, leaves, splitting
// nodes and shrinking nodes, and the shared empty leaf. Internal to the
// library.
#ifndef KIV_TREE_NODES_H
#define KIV_TREE_NODES_H

#include <ostream>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// A node of a kd-tree or bd-tree: plain data, told apart by its kind. The
/// walks of a tree (the searches, statistics, printing, dumping) reach each
/// node by its kind. Nodes live in their tree's arena and are never deleted
/// one by one; they own nothing.
class KIVkd_node {
public:
    enum Kind : unsigned char { kLeaf, kSplit, kShrink };
    const Kind kind;

    explicit KIVkd_node(Kind k) : kind(k) {}
    KIVkd_node(const KIVkd_node&) = delete;
    KIVkd_node& operator=(const KIVkd_node&) = delete;
};

/// A leaf: a run of the tree's index array.
class KIVkd_leaf : public KIVkd_node {
public:
    int n_pts;          ///< points in the leaf
    KIVidxArray bucket; ///< start of its run in the tree's pt_idx

    KIVkd_leaf(int n, KIVidxArray b) : KIVkd_node(kLeaf), n_pts(n), bucket(b) {}
};

/// A splitting node: the cell cut by the plane x[cd] = cv.
class KIVkd_split : public KIVkd_node {
public:
    int cd;             ///< cutting dimension
    KIVcoord cv;        ///< cutting value
    KIVcoord lbnd;      ///< the cell's lower bound along cd
    KIVcoord hbnd;      ///< the cell's upper bound along cd
    KIVkd_ptr lo_child; ///< x[cd] <= cv
    KIVkd_ptr hi_child; ///< x[cd] >= cv

    KIVkd_split(int cdd, KIVcoord cvv, KIVcoord lv, KIVcoord hv, KIVkd_ptr lc, KIVkd_ptr hc)
        : KIVkd_node(kSplit), cd(cdd), cv(cvv), lbnd(lv), hbnd(hv), lo_child(lc), hi_child(hc) {}
};

/// A shrinking node: an inner box, given by the half-spaces of its faces that
/// lie strictly inside the cell, and the rest of the cell.
class KIVbd_shrink : public KIVkd_node {
public:
    int n_halfspaces;          ///< 0 .. 2*dim
    KIVorthHSArray halfspaces; ///< n_halfspaces entries, in the tree's arena
    KIVkd_ptr in_child;        ///< points in the inner box
    KIVkd_ptr out_child;       ///< the others

    KIVbd_shrink(int nb, KIVorthHSArray bds, KIVkd_ptr ic, KIVkd_ptr oc)
        : KIVkd_node(kShrink), n_halfspaces(nb), halfspaces(bds), in_child(ic), out_child(oc) {}
};

/// The node as a leaf, a split or a shrink, or null when it is of another kind
/// (or null itself).
inline const KIVkd_leaf* kivAsLeaf(const KIVkd_node* n) {
    return n != nullptr && n->kind == KIVkd_node::kLeaf ? static_cast<const KIVkd_leaf*>(n)
                                                        : nullptr;
}
inline const KIVkd_split* kivAsSplit(const KIVkd_node* n) {
    return n != nullptr && n->kind == KIVkd_node::kSplit ? static_cast<const KIVkd_split*>(n)
                                                         : nullptr;
}
inline const KIVbd_shrink* kivAsShrink(const KIVkd_node* n) {
    return n != nullptr && n->kind == KIVkd_node::kShrink ? static_cast<const KIVbd_shrink*>(n)
                                                          : nullptr;
}
inline KIVkd_leaf* kivAsLeaf(KIVkd_node* n) {
    return const_cast<KIVkd_leaf*>(kivAsLeaf(static_cast<const KIVkd_node*>(n)));
}
inline KIVkd_split* kivAsSplit(KIVkd_node* n) {
    return const_cast<KIVkd_split*>(kivAsSplit(static_cast<const KIVkd_node*>(n)));
}
inline KIVbd_shrink* kivAsShrink(KIVkd_node* n) {
    return const_cast<KIVbd_shrink*>(kivAsShrink(static_cast<const KIVkd_node*>(n)));
}

/// Fills st for the subtree of node, whose cell is bnd_box (narrowed for the
/// children and restored on return).
void kivNodeStats(const KIVkd_node* node, int dim, KIVkdStats& st, KIVorthRect& bnd_box);
/// Writes the subtree of node in human-readable form, the high side above the
/// low one, each node indented by its depth (level).
void kivPrintNode(const KIVkd_node* node, int level, std::ostream& out);

/// The one empty leaf that stands for every empty cell of every tree; owned
/// by nobody, created by the first tree constructor, released by kivClose
/// once no tree holds it.
extern KIVkd_leaf* KD_TRIVIAL;

/// Creates KD_TRIVIAL if needed and counts one more holder.
void kivHoldTrivial();
/// Counts one holder less; the last releases KD_TRIVIAL if kivClose asked.
void kivReleaseTrivial();

/// The deepest level at which the builders still cut: a cell at this depth
/// becomes a leaf, whatever it holds. Only degenerate data come near it (the
/// sliding fair rule peels coincident points off one at a time), and it keeps
/// every recursive walk of a tree (searches, statistics, printing, dumping)
/// well inside a thread's stack. The dump reader accepts exactly these depths.
const int KIV_MAX_DEPTH = 10000;

} // inline namespace KIV_PRECISION_NS

#endif
