// The shape of a tree as the pair walks take it: the tree's nodes, each with
// the tight box of its points, over a copy of the points in leaf order.
// Internal to the library.
//
// Copying costs one pass over the points, far less than any walk, and it
// lets a pair of nodes be decided from two boxes: no pair when the boxes are
// farther apart than the radius, every pair at once when they are nearer.
#ifndef KIV_PAIRS_PAIR_TREE_H
#define KIV_PAIRS_PAIR_TREE_H

#include <cstddef>
#include <vector>

#include "kiv/kiv.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

class KIVpairTree {
public:
    struct Node {
        int start, end;  ///< rows [start, end) of the points in leaf order
        int left, right; ///< children, -1 for a leaf
        bool leaf() const { return left < 0; }
    };

    /// The shape of t: its splits and shrinks (the inner side as the left
    /// child) as two-child nodes, its leaves with their points; empty leaves
    /// are left out. Children are numbered before their parents.
    explicit KIVpairTree(const KIVtreeView& t);

    int n() const { return n_; }
    int dim() const { return dim_; }
    /// The root node, -1 for a tree without points.
    int root() const { return root_; }
    const Node& node(int v) const { return nodes_[static_cast<std::size_t>(v)]; }
    const KIVcoord* lo(int v) const { return &box_[static_cast<std::size_t>(v) * 2 * dim_]; }
    const KIVcoord* hi(int v) const { return lo(v) + dim_; }
    const KIVcoord* pt(int row) const { return &pts_[static_cast<std::size_t>(row) * dim_]; }
    /// The original index of the point in leaf-order row `row`.
    KIVidx index(int row) const { return idx_[static_cast<std::size_t>(row)]; }

private:
    int add(const KIVkd_node* v, const KIVpointSource& src);
    int newNode(const Node& nd);

    int n_, dim_;
    int root_ = -1;
    std::vector<KIVidx> idx_;
    std::vector<KIVcoord> pts_;
    std::vector<Node> nodes_;
    std::vector<KIVcoord> box_;
};

} // inline namespace KIV_PRECISION_NS

#endif
