// The kd-tree builder's parts that a build on several threads also calls.
// Internal to the library.
#ifndef KIV_BUILD_KD_BUILD_H
#define KIV_BUILD_KD_BUILD_H

#include "build/split_cell.h"
#include "tree/node_arena.h"

inline namespace KIV_PRECISION_NS {

/// What the kd-tree builder makes of a cell that kivLeafCell does not make
/// a leaf: the rule's cut, or a leaf (no dimension to cut along, or a
/// refused cut).
KIVcellStep kivKdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter);

/// The kd-tree builder's subtree over pidx[0..n-1] in the cell bnd_box
/// (restored) at the given depth, its nodes from `nodes`.
KIVkd_ptr kivKdSubtree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                       KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVarenaNodes& nodes,
                       int depth);

} // inline namespace KIV_PRECISION_NS

#endif
