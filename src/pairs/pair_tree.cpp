// The pair walks' shape of a tree.
#include "pairs/pair_tree.h"

#include <algorithm>

#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

KIVpairTree::KIVpairTree(const KIVtreeView& t) : n_(t.n_pts), dim_(t.dim) {
    idx_.reserve(static_cast<std::size_t>(n_));
    pts_.reserve(static_cast<std::size_t>(n_) * static_cast<std::size_t>(dim_));
    // Through the point source: a tree opened from an index file reads its
    // points from the file's block and has no row pointers until asked.
    if (t.searchable()) root_ = add(t.root, t.source());
    // Every tree the library builds or reads holds each point in one leaf; a
    // tree whose leaves did not would lose pairs without a word.
    if (static_cast<int>(idx_.size()) != n_)
        kivError("The tree's leaves do not hold every point once", KIVabort);
}

int KIVpairTree::add(const KIVkd_node* v, const KIVpointSource& src) {
    if (const KIVkd_leaf* leaf = kivAsLeaf(v)) {
        if (leaf->n_pts <= 0) return -1;
        const int start = static_cast<int>(idx_.size());
        for (int k = 0; k < leaf->n_pts; k++) {
            const KIVidx i = leaf->bucket[k];
            idx_.push_back(i);
            pts_.insert(pts_.end(), src[i], src[i] + dim_);
        }
        const int end = static_cast<int>(idx_.size());
        const int id = newNode(Node{start, end, -1, -1});
        KIVcoord* l = &box_[static_cast<std::size_t>(id) * 2 * dim_];
        KIVcoord* h = l + dim_;
        std::copy(pt(start), pt(start) + dim_, l);
        std::copy(pt(start), pt(start) + dim_, h);
        for (int row = start + 1; row < end; row++)
            for (int d = 0; d < dim_; d++) {
                l[d] = std::min(l[d], pt(row)[d]);
                h[d] = std::max(h[d], pt(row)[d]);
            }
        return id;
    }
    const KIVkd_node* first;
    const KIVkd_node* second;
    if (const KIVkd_split* split = kivAsSplit(v)) {
        first = split->lo_child;
        second = split->hi_child;
    } else {
        const KIVbd_shrink* shrink = kivAsShrink(v);
        first = shrink->in_child;
        second = shrink->out_child;
    }
    const int a = add(first, src);
    const int b = add(second, src);
    if (a < 0) return b;
    if (b < 0) return a;
    const int id = newNode(Node{node(a).start, node(b).end, a, b});
    KIVcoord* l = &box_[static_cast<std::size_t>(id) * 2 * dim_];
    KIVcoord* h = l + dim_;
    for (int d = 0; d < dim_; d++) {
        l[d] = std::min(lo(a)[d], lo(b)[d]);
        h[d] = std::max(hi(a)[d], hi(b)[d]);
    }
    return id;
}

int KIVpairTree::newNode(const Node& nd) {
    nodes_.push_back(nd);
    box_.resize(box_.size() + 2 * static_cast<std::size_t>(dim_));
    return static_cast<int>(nodes_.size()) - 1;
}

} // inline namespace KIV_PRECISION_NS
