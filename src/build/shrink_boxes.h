// The inner box of a shrink: splitting a cell's points by it, and turning it
// into the half-spaces of its faces and back. Internal to the library.
#ifndef KIV_BUILD_SHRINK_BOXES_H
#define KIV_BUILD_SHRINK_BOXES_H

#include "core/point_source.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Puts the points inside the closed box first; n_in receives their number.
void kivBoxSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                 int& n_in);
/// A new array of the half-spaces of inner's faces lying strictly inside
/// bnd_box (lower face before upper, by dimension); the caller owns it.
void kivBox2Bnds(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim, int& n_bnds,
                 KIVorthHSArray& bnds);
/// The number of half-spaces kivBox2Bnds makes.
int kivBox2BndsCount(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim);
/// kivBox2Bnds into bnds, which has room for kivBox2BndsCount entries.
void kivBox2BndsFill(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim,
                     KIVorthHSArray bnds);
/// Sets inner_box to bnd_box cut down by the n_bnds half-spaces of bnds.
void kivBnds2Box(const KIVorthRect& bnd_box, int dim, int n_bnds, KIVorthHSArray bnds,
                 KIVorthRect& inner_box);

} // inline namespace KIV_PRECISION_NS

#endif
