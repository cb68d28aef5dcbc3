// Tree statistics: counts of node kinds, depth, and the leaf cells' aspect
// ratios.
#include <limits>

#include "build/shrink_boxes.h"
#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

void KIVkdStats::reset(int d, int n, int bs) {
    dim = d;
    n_pts = n;
    bucket_size = bs;
    n_leaves = n_trivial = n_splits = n_shrinks = depth = 0;
    ar_sum = ar_avg = 0;
}

void KIVkdStats::merge(const KIVkdStats& other) {
    n_leaves += other.n_leaves;
    n_trivial += other.n_trivial;
    n_splits += other.n_splits;
    n_shrinks += other.n_shrinks;
    if (other.depth > depth) depth = other.depth;
    ar_sum += other.ar_sum;
}

void kivNodeStats(const KIVkd_node* node, int dim, KIVkdStats& st, KIVorthRect& bnd_box) {
    if (const KIVkd_leaf* leaf = kivAsLeaf(node)) {
        st.reset(st.dim, st.n_pts, st.bucket_size);
        st.n_leaves = 1;
        if (leaf == KD_TRIVIAL) st.n_trivial = 1;
        // A flat cell has an infinite ratio, a point-like one none at all;
        // both count as the cap.
        const double ar = kivAspectRatio(dim, bnd_box);
        st.ar_sum += ar < 1000 ? static_cast<float>(ar) : 1000.0f;
        return;
    }
    KIVkdStats ch_stats;
    if (const KIVkd_split* split = kivAsSplit(node)) {
        const int cd = split->cd;
        const KIVcoord hv = bnd_box.hi[cd];
        bnd_box.hi[cd] = split->cv;
        kivNodeStats(split->lo_child, dim, ch_stats, bnd_box);
        st.merge(ch_stats);
        bnd_box.hi[cd] = hv;

        ch_stats.reset();
        const KIVcoord lv = bnd_box.lo[cd];
        bnd_box.lo[cd] = split->cv;
        kivNodeStats(split->hi_child, dim, ch_stats, bnd_box);
        st.merge(ch_stats);

        st.depth++;
        st.n_splits++;
        bnd_box.lo[cd] = lv;
        return;
    }
    const KIVbd_shrink* shrink = kivAsShrink(node);
    KIVorthRect inner_box(dim);
    kivBnds2Box(bnd_box, dim, shrink->n_halfspaces, shrink->halfspaces, inner_box);

    kivNodeStats(shrink->in_child, dim, ch_stats, inner_box);
    st.merge(ch_stats);

    // The outer leaves are measured in the whole cell, hole and all.
    ch_stats.reset();
    kivNodeStats(shrink->out_child, dim, ch_stats, bnd_box);
    st.merge(ch_stats);

    st.depth++;
    st.n_shrinks++;
}

void KIVkd_tree::getStats(KIVkdStats& st) {
    st.reset(dim, n_pts, bucket_size);
    if (root == nullptr) return;
    // The walk narrows its cell in place; the tree's own box stays untouched.
    KIVorthRect bnd_box(dim, box_lo, box_hi);
    kivNodeStats(root, dim, st, bnd_box);
    st.ar_avg = st.ar_sum / st.n_leaves;
}

double kivAspectRatio(int dim, const KIVorthRect& bnd_box) {
    // Without sides the ratio is undefined, like that of a box of zero sides.
    if (dim <= 0) return std::numeric_limits<double>::quiet_NaN();
    KIVcoord min_length = bnd_box.hi[0] - bnd_box.lo[0];
    KIVcoord max_length = min_length;
    for (int d = 1; d < dim; d++) {
        KIVcoord length = bnd_box.hi[d] - bnd_box.lo[d];
        if (length < min_length) min_length = length;
        if (length > max_length) max_length = length;
    }
    return static_cast<double>(max_length) / static_cast<double>(min_length);
}

} // inline namespace KIV_PRECISION_NS
