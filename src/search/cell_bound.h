// The exact test of the k-nearest searches: whether a cell the rounded cell
// distance would prune may still hold a point nearer than the k-th found.
// Internal to the library.
//
// The searches build a cell's distance one cut at a time, c + (t^2 - g^2),
// and each step may round up, so a cell can come out a few ulps beyond the
// k-th distance while a point in it, whose distance is summed afresh, lies
// below: an exact search would miss it. The searches therefore also keep the
// cell's gap along each dimension (the distance from the query to the cell's
// slab, as the rounded difference of two coordinates). Every point of the
// cell is at least that far along each dimension, the squares and the sum
// round monotonically, so the gaps' squares summed from dimension 0 upward,
// as a point's distance is summed, never exceed the computed distance of any
// point in the cell. That sum decides for the cells the rounded distance
// would prune by a small margin; beyond the margin (which covers the
// rounding of every step down to the deepest tree) pruning stays as it was.
#ifndef KIV_SEARCH_CELL_BOUND_H
#define KIV_SEARCH_CELL_BOUND_H

#include <limits>

#include "kiv/kiv.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// The relative margin above the k-th distance within which the rounded
/// cell distance is not trusted: each step of a path adds at most about four
/// half-ulps of the final distance, the root box and the gap sum dim each.
inline double kivPruneMargin(int dim) {
    return (2.0 * KIV_MAX_DEPTH + 2.0 * dim + 8) *
           static_cast<double>(std::numeric_limits<KIVdist>::epsilon());
}

/// The gaps of q to the box [lo, hi], as the root's box distance takes them.
inline void kivBoxGaps(const KIVcoord* q, const KIVcoord* lo, const KIVcoord* hi, int dim,
                       KIVcoord* gap) {
    for (int d = 0; d < dim; d++) {
        KIVcoord g = 0;
        if (q[d] < lo[d])
            g = lo[d] - q[d];
        else if (q[d] > hi[d])
            g = q[d] - hi[d];
        gap[d] = g;
    }
}

/// The gap of q to the half-space h, 0 when q lies in it.
inline KIVcoord kivHalfSpaceGap(const KIVcoord* q, const KIVorthHalfSpace& h) {
    const KIVcoord t = q[h.cd] - h.cv;
    if (!(t * static_cast<KIVcoord>(h.sd) < 0)) return 0;
    return t < 0 ? -t : t;
}

} // inline namespace KIV_PRECISION_NS

#endif
