// Point-set primitives over runs of an index array, and the box utilities of
// shrinking. None allocates; those that rearrange permute the index array in
// place. Internal to the library.
#ifndef KIV_BUILD_POINT_SET_H
#define KIV_BUILD_POINT_SET_H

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

/// Where a build or a search reads a tree's points: through the caller's
/// pointers, or, when `block` is set, from the one block they point into
/// (kivPointBlock), point j at block + j*dim, which needs no load of a
/// pointer. The same coordinates are read either way. An array alone
/// converts to a source that reads through the pointers.
///
/// A search may also have the tree's leaf-ordered copy (search/leaf_copy_scan.h):
/// leaf_copy, with leaf_base the tree's index array whose positions it
/// follows. Leaf scans then read the copy; everything else reads as above.
struct KIVpointSource {
    KIVpointArray pts;
    const KIVcoord* block;
    std::size_t dim;
    const KIVcoord* leaf_copy = nullptr;
    const KIVidx* leaf_base = nullptr;

    KIVpointSource(KIVpointArray pa = nullptr) : pts(pa), block(nullptr), dim(0) {}
    KIVpointSource(KIVpointArray pa, const KIVcoord* blk, int d)
        : pts(pa), block(blk), dim(d > 0 ? static_cast<std::size_t>(d) : 0) {
        if (dim == 0) block = nullptr;
    }
    KIVpointSource(KIVpointArray pa, const KIVcoord* blk, int d, const KIVcoord* copy,
                   const KIVidx* base)
        : KIVpointSource(pa, blk, d) {
        if (dim != 0 && copy != nullptr) {
            leaf_copy = copy;
            leaf_base = base;
        }
    }
    const KIVcoord* operator[](KIVidx j) const {
        return block != nullptr ? block + static_cast<std::size_t>(j) * dim : pts[j];
    }
};

/// Calls body(fetch) with the fastest fetch for pa's points and returns
/// what it returns.
template <class Body>
inline auto kivWithFetch(const KIVpointSource& pa, Body body) {
    if (pa.block != nullptr) return body(KIVblockFetch{pa.block, pa.dim});
    return body(KIVpointFetch{pa.pts});
}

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
/// (points with x < cv) - n/2.
int kivSplitBalance(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv);

/// Puts the points inside the closed box first; n_in receives their number.
void kivBoxSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                 int& n_in);
/// A new array of the half-spaces of inner's faces lying strictly inside
/// bnd_box (lower face before upper, by dimension); the caller owns it.
void kivBox2Bnds(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim,
                 int& n_bnds, KIVorthHSArray& bnds);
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
