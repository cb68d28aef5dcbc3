// One cut of a cell, shared by the kd-tree and bd-tree builders so that they
// cut alike, and the cuts they refuse. Internal to the library.
#ifndef KIV_BUILD_SPLIT_CELL_H
#define KIV_BUILD_SPLIT_CELL_H

#include "build/split_rules.h"
#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// True for a cut the builders do not make (the cell becomes a leaf): one
/// that hands a child all n points in a cell no smaller than its own, and one
/// that peels a single point off coincident points into the same cell.
bool kivUselessCut(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnd_box, int n,
                   int dim, int cd, KIVcoord cv, int n_lo);

/// Cuts a cell of more points than a bucket by the rule and builds its two
/// sides with build(pidx, n, box), the low side first, narrowing the cell for
/// each and restoring it; a refused cut (kivUselessCut) makes the cell a leaf.
/// The nodes come from `nodes` (a KIVarenaNodes); the splitting node's room
/// is taken before its children's, so that it lies before them. Shared by the
/// kd-tree and bd-tree builders, so that they cut alike.
template <class Nodes, class Build>
KIVkd_ptr kivSplitCell(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                       KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, Build build) {
    int cd;
    KIVcoord cv;
    int n_lo;
    splitter(pa, pidx, bnd_box, n, dim, cd, cv, n_lo);
    if (kivUselessCut(pa, pidx, bnd_box, n, dim, cd, cv, n_lo)) return nodes.leaf(n, pidx);

    const KIVcoord lv = bnd_box.lo[cd];
    const KIVcoord hv = bnd_box.hi[cd];
    void* const slot = nodes.reserveSplit();

    bnd_box.hi[cd] = cv;
    KIVkd_ptr lo = build(pidx, n_lo, bnd_box);
    bnd_box.hi[cd] = hv;

    bnd_box.lo[cd] = cv;
    KIVkd_ptr hi = build(pidx + n_lo, n - n_lo, bnd_box);
    bnd_box.lo[cd] = lv;
    return nodes.split(slot, cd, cv, lv, hv, lo, hi);
}

/// The splitting procedure of a rule; kivError for a rule outside 0..5.
KIVsplitFunc kivSplitFuncOf(KIVsplitRule split);

} // inline namespace KIV_PRECISION_NS

#endif
