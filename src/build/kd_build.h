// The kd-tree builder. Internal to the library.
#ifndef KIV_BUILD_KD_BUILD_H
#define KIV_BUILD_KD_BUILD_H

#include "build/split_cell.h"
#include "build/split_rules.h"
#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"

inline namespace KIV_PRECISION_NS {

/// Builds the subtree over pidx[0..n-1] in the cell bnd_box (narrowed for each
/// child and restored), cells of at most bsp points becoming leaves, its
/// nodes from `nodes`; the cell lies at the given depth (the root at 0). The
/// shared empty leaf must exist, held by the tree the nodes are for.
KIVkd_ptr kivBuildKdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVarenaNodes& nodes,
                         int depth = 0);

/// What the kd-tree builder makes of a cell that kivLeafCell does not make
/// a leaf: the rule's cut, or a leaf (no dimension to cut along, or a
/// refused cut).
KIVcellStep kivKdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter);

} // inline namespace KIV_PRECISION_NS

#endif
