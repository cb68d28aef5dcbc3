// Point-set primitives over runs of an index array, and the box utilities of
// shrinking. None allocates; those that rearrange permute the index array in
// place. Internal to the library.
#ifndef KIV_KD_UTIL_H
#define KIV_KD_UTIL_H

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Largest minus smallest coordinate d over pidx[0..n-1] (n >= 1).
KIVcoord kivSpread(KIVpointArray pa, KIVidxArray pidx, int n, int d);
/// Smallest and largest coordinate d over pidx[0..n-1] (n >= 1).
void kivMinMax(KIVpointArray pa, KIVidxArray pidx, int n, int d, KIVcoord& min, KIVcoord& max);
/// Dimension of largest spread, lowest on ties; 0 when n = 0 or dim <= 0.
int kivMaxSpread(KIVpointArray pa, KIVidxArray pidx, int n, int dim);
/// Puts the n_lo smallest coordinates d first, the largest of them at
/// n_lo-1, and sets cv halfway between positions n_lo-1 and n_lo.
void kivMedianSplit(KIVpointArray pa, KIVidxArray pidx, int n, int d, KIVcoord& cv, int n_lo);
/// Three runs: x < cv, x == cv, x > cv; br1 and br2 are their ends.
void kivPlaneSplit(KIVpointArray pa, KIVidxArray pidx, int n, int d, KIVcoord cv, int& br1,
                   int& br2);
/// (points with x < cv) - n/2.
int kivSplitBalance(KIVpointArray pa, KIVidxArray pidx, int n, int d, KIVcoord cv);

/// Puts the points inside the closed box first; n_in receives their number.
void kivBoxSplit(KIVpointArray pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                 int& n_in);
/// A new array of the half-spaces of inner's faces lying strictly inside
/// bnd_box (lower face before upper, by dimension); the caller owns it.
void kivBox2Bnds(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim,
                 int& n_bnds, KIVorthHSArray& bnds);
/// inner_box = bnd_box cut down by the n_bnds half-spaces.
void kivBnds2Box(const KIVorthRect& bnd_box, int dim, int n_bnds, KIVorthHSArray bnds,
                 KIVorthRect& inner_box);

} // inline namespace KIV_PRECISION_NS

#endif
