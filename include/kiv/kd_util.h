// Point-set primitives over runs of an index array, and the box utilities of
// shrinking. None allocates; those that rearrange permute the index array in
// place. Internal to the library.
#ifndef KIV_KD_UTIL_H
#define KIV_KD_UTIL_H

#include <cstddef>
#include <limits>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The coordinates of pa[0..n-1] as one block, point i at block + i*dim,
/// when the array lays them out so (as kivAllocPts does); null otherwise, and
/// when there are no coordinates. Reading a point through the block saves the
/// load of its pointer, which on large trees is a cache miss of its own.
const KIVcoord* kivPointBlock(KIVpointArray pa, int n, int dim);

/// Where points are read from: the caller's pointers, or the one block they
/// point into, which needs no load of a pointer. fetch(j) is point j.
struct KIVpointFetch {
    KIVpointArray pts;
    const KIVcoord* operator()(KIVidx j) const { return pts[j]; }
};
struct KIVblockFetch {
    const KIVcoord* block;
    std::size_t dim;
    const KIVcoord* operator()(KIVidx j) const {
        return block + static_cast<std::size_t>(j) * dim;
    }
};

/// While it lives, the primitives below read pa's points on this thread
/// through `block` (kivPointBlock of pa, or null for the pointers). The
/// builders hold one for the build; the same coordinates are read either way.
class KIVbuildBlockScope {
public:
    KIVbuildBlockScope(KIVpointArray pa, const KIVcoord* block, int dim);
    ~KIVbuildBlockScope();
    KIVbuildBlockScope(const KIVbuildBlockScope&) = delete;
    KIVbuildBlockScope& operator=(const KIVbuildBlockScope&) = delete;

private:
    KIVpointArray saved_pa;
    const KIVcoord* saved_block;
    std::size_t saved_dim;
};

/// The block registered for pa on this thread, or null.
const KIVcoord* kivBuildBlockOf(KIVpointArray pa, std::size_t& dim);

/// Calls body(fetch) with the fastest fetch for pa's points and returns
/// what it returns.
template <class Body>
inline auto kivWithFetch(KIVpointArray pa, Body body) {
    std::size_t dim = 0;
    if (const KIVcoord* block = kivBuildBlockOf(pa, dim)) return body(KIVblockFetch{block, dim});
    return body(KIVpointFetch{pa});
}

/// The smallest and largest coordinates of pidx[0..n-1] (n >= 1) along the
/// nd dimensions dims[0..nd-1] into mins[c] and maxs[c], or along every
/// dimension 0..nd-1 when dims is null; one pass that fetches each point
/// once. Each dimension meets kivMinMax's comparisons in the same order, so
/// the extents are kivMinMax's.
void kivExtents(KIVpointArray pa, KIVidxArray pidx, int n, const int* dims, int nd,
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
/// Sets inner_box to bnd_box cut down by the n_bnds half-spaces of bnds.
void kivBnds2Box(const KIVorthRect& bnd_box, int dim, int n_bnds, KIVorthHSArray bnds,
                 KIVorthRect& inner_box);

} // inline namespace KIV_PRECISION_NS

#endif
