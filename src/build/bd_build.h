// bd-tree construction: the shrink decision and the recursive builder.
// Internal to the library.
#ifndef KIV_BUILD_BD_BUILD_H
#define KIV_BUILD_BD_BUILD_H

#include "build/split_cell.h"
#include "build/split_rules.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// Builds the subtree over pidx[0..n-1] in the cell bnd_box (restored).
KIVkd_ptr rbd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink);
/// What the bd-tree builder makes of a cell that kivLeafCell does not make
/// a leaf: a shrink to inner_box (dim coordinates, set here) when the rule
/// asks for one, else the rule's cut, or a leaf.
KIVcellStep kivBdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                      KIVorthRect& inner_box);
/// The bd-tree builder's subtree over pidx[0..n-1] in the cell bnd_box
/// (restored) at the given depth, its nodes from `nodes`.
KIVkd_ptr kivBdSubtree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                       KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                       KIVarenaNodes& nodes, int depth);
/// Reports a shrink rule outside 0..3 as a fatal error, the one the builder
/// reports when it meets the rule.
void kivCheckShrinkRule(KIVshrinkRule shrink);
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
