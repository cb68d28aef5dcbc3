// bd-tree construction: the shrink decision and the recursive builder.
// Internal to the library.
#ifndef KIV_BUILD_BD_BUILD_H
#define KIV_BUILD_BD_BUILD_H

#include "build/split_rules.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The bd-tree builder, as kivBuildKdTree (build/kd_build.h) with the shrink
/// rule besides; without shrinking it builds the kd-tree.
KIVkd_ptr kivBuildBdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                         KIVarenaNodes& nodes);
/// KIVtrue to shrink the cell to inner, KIVfalse to split it.
KIVbool selectDecomp(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                     const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                     KIVorthRect& inner_box);
/// The simple shrink test.
KIVbool trySimpleShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                        const KIVorthRect& bnd_box, KIVorthRect& inner_box);
/// The centroid shrink test.
KIVbool tryCentroidShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                          const KIVorthRect& bnd_box, KIVsplitFunc splitter,
                          KIVorthRect& inner_box);

} // inline namespace KIV_PRECISION_NS

#endif
