// Point-set primitives over runs of an index array. Those that rearrange
// permute the index array in place. Internal to the library.
#ifndef KIV_BUILD_POINT_SET_H
#define KIV_BUILD_POINT_SET_H

#include <cstddef>
#include <limits>

#include "core/point_source.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// kivEnclRect reading the points from pa.
void kivEnclRect(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds);

/// The smallest and largest coordinates of pidx[0..n-1] (n >= 1) along the
/// nd dimensions dims[0..nd-1] into mins[c] and maxs[c], or along every
/// dimension 0..nd-1 when dims is null; one pass that fetches each point
/// once. Each dimension meets kivMinMax's comparisons in the same order, so
/// the extents are kivMinMax's.
void kivExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                KIVcoord* mins, KIVcoord* maxs);

/// Halfway between a and b: (a + b) / 2, or a / 2 + b / 2 where the sum of
/// two finite values overflows (both at or above half the largest value),
/// which rounds the same as the exact half of the sum would. Every cut that
/// fits is thus the one the plain sum gives, bit for bit.
inline KIVcoord kivMidpoint(KIVcoord a, KIVcoord b) {
    const KIVcoord m = (a + b) * KIVcoord(0.5);
    const KIVcoord big = std::numeric_limits<KIVcoord>::max();
    if ((m > big || m < -big) && a <= big && a >= -big && b <= big && b >= -big)
        return a * KIVcoord(0.5) + b * KIVcoord(0.5);
    return m;
}

/// Largest minus smallest coordinate d over pidx[0..n-1] (n >= 1).
KIVcoord kivSpread(const KIVpointSource& pa, KIVidxArray pidx, int n, int d);
/// Smallest and largest coordinate d over pidx[0..n-1] (n >= 1).
void kivMinMax(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& min,
               KIVcoord& max);
/// Dimension of largest spread, lowest on ties; 0 when n = 0 or dim <= 0.
int kivMaxSpread(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim);
/// Puts the n_lo smallest coordinates d first, the largest of them at
/// n_lo-1, and sets cv halfway between positions n_lo-1 and n_lo.
void kivMedianSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& cv,
                    int n_lo);
/// Three runs: x < cv, x == cv, x > cv; br1 and br2 are their ends.
void kivPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv, int& br1,
                   int& br2);
/// kivPlaneSplit with xs[0..n-1] holding coordinate d of pidx[0..n-1], as
/// kivGatherExtents leaves it (used up by the split), or null to gather.
void kivPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv,
                   KIVcoord* xs, int& br1, int& br2);
/// kivExtents along dims[0..nd-1] (nd >= 1), which also copies coordinate
/// dims[c] of pidx[i] to cols[c * stride + i]: the pass a midpoint rule
/// measures a cell with also gathers what its plane split reads.
void kivGatherExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                      KIVcoord* mins, KIVcoord* maxs, KIVcoord* cols, std::size_t stride);
/// How many of a run's coordinates lie below a cut, up to it, and are NaN:
/// what a plane split needs to know besides the coordinates.
struct KIVcutCounts {
    int lt = 0;
    int le = 0;
    int nan = 0;
};
/// The counts of xs[0..n-1] against cv.
KIVcutCounts kivCountCut(const KIVcoord* xs, int n, KIVcoord cv);
/// (points with x < cv) - n/2.
int kivSplitBalance(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv);

} // inline namespace KIV_PRECISION_NS

#endif
