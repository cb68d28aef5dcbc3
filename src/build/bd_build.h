// bd-tree construction: the shrink decision and the recursive builder.
// Internal to the library.
#ifndef KIV_BUILD_BD_BUILD_H
#define KIV_BUILD_BD_BUILD_H

#include "build/split_rules.h"
#include "tree/nodes.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Builds the subtree over pidx[0..n-1] in the cell bnd_box (restored).
KIVkd_ptr rbd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink);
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
