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

/// What a builder makes of a cell: a leaf; a cut along cd at cv, the n_lo
/// points of the low side first in the cell's run; or a shrink, the n_in
/// points inside the inner box first.
struct KIVcellStep {
    enum Kind { kLeaf, kSplit, kShrink };
    Kind kind = kLeaf;
    int cd = 0;
    KIVcoord cv = 0;
    int n_lo = 0;
    int n_in = 0;
};

/// Whether a cell of n points at this depth (the root at 0) is a leaf
/// whatever the rules say: it fits in a bucket, or it lies so deep that
/// cutting it further would take a walk of the tree past KIV_MAX_DEPTH.
inline bool kivLeafCell(int n, int bsp, int depth) { return n <= bsp || depth >= KIV_MAX_DEPTH; }

/// Cuts a cell of more points than a bucket by the rule: a kSplit step, the
/// cell's run permuted to match, or a kLeaf step for a refused cut
/// (kivUselessCut). Shared by the kd-tree and bd-tree builders, so that
/// they cut alike.
KIVcellStep kivCutCell(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                       const KIVorthRect& bnd_box, KIVsplitFunc splitter);

/// Builds the two sides of the cut `cut` of a cell with build(pidx, n, box),
/// the low side first, narrowing the cell for each and restoring it. The
/// nodes come from `nodes` (a KIVarenaNodes); the splitting node's room is
/// taken before its children's, so that it lies before them.
template <class Nodes, class Build>
KIVkd_ptr kivSplitCell(KIVidxArray pidx, int n, KIVorthRect& bnd_box, const KIVcellStep& cut,
                       Nodes& nodes, Build build) {
    const int cd = cut.cd;
    const KIVcoord cv = cut.cv;
    const int n_lo = cut.n_lo;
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
