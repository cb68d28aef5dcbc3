// The scan of a leaf's points, shared by the three searches. Internal.
#ifndef KIV_KD_LEAF_SCAN_H
#define KIV_KD_LEAF_SCAN_H

#include <cstddef>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

// The scan proper. With DIM > 0 the dimension is known to the compiler,
// which unrolls the sum and keeps the query in registers; the sums, their
// order and the abandoning are those of the general loop (DIM = 0).
template <int DIM, class Offer>
inline void kivScanPoints(const KIVpoint q, const KIVpointArray pts, const KIVidx* bucket, int n,
                          int dim, KIVdist bound, Offer& offer) {
    if (DIM > 0) dim = DIM;
    for (int i = 0; i < n; i++) {
        const KIVpoint pp = pts[bucket[i]];
        KIVdist dist = 0;
        int d;
        for (d = 0; d < dim; d++) {
            const KIVcoord t = q[d] - pp[d];
            dist = dist + t * t;
            if (dist > bound) break;
        }
        if (d >= dim) bound = offer(dist, bucket[i]);
    }
}

/// Offers to `offer` every point of bucket[0..n-1] whose squared distance
/// from q is at most `bound`. offer(dist, index) returns the bound for the
/// points after it. A point's sum runs from coordinate 0 upward and is
/// abandoned as soon as it exceeds the bound.
template <class Offer>
inline void kivScanBucket(const KIVpoint q, const KIVpointArray pts, const KIVidx* bucket, int n,
                          int dim, KIVdist bound, Offer offer) {
    // The points of one bucket lie anywhere in the caller's array. Asking
    // for all of them before the first is read lets their cache misses
    // overlap instead of following one another.
    if (n > 1) {
        const std::size_t bytes = static_cast<std::size_t>(dim) * sizeof(KIVcoord);
        for (int i = 0; i < n; i++) {
            const char* p = reinterpret_cast<const char*>(pts[bucket[i]]);
            for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
        }
    }
    switch (dim) {
        case 2: kivScanPoints<2>(q, pts, bucket, n, dim, bound, offer); break;
        case 3: kivScanPoints<3>(q, pts, bucket, n, dim, bound, offer); break;
        default: kivScanPoints<0>(q, pts, bucket, n, dim, bound, offer); break;
    }
}

} // inline namespace KIV_PRECISION_NS

#endif
