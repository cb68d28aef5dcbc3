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

/// What the bd-tree builder makes of a cell that kivLeafCell does not make
/// a leaf: a shrink to inner_box (dim coordinates, set here) when the rule
/// asks for one, else the rule's cut, or a leaf.
KIVcellStep kivBdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                      KIVorthRect& inner_box);
/// The bd-tree builder, as kivBuildKdTree (build/kd_build.h) with the shrink
/// rule besides; without shrinking it builds the kd-tree.
KIVkd_ptr kivBuildBdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                         KIVarenaNodes& nodes, int depth = 0);
/// The shrinking node in slot over the faces of inner_box that lie strictly
/// inside bnd_box, its half-spaces placed in the arena.
KIVkd_ptr kivShrinkNode(KIVarenaNodes& nodes, void* slot, const KIVorthRect& inner_box,
                        const KIVorthRect& bnd_box, int dim, KIVkd_ptr in, KIVkd_ptr out);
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
