// The scan of a leaf's points, shared by the three searches. Internal.
#ifndef KIV_SEARCH_LEAF_SCAN_H
#define KIV_SEARCH_LEAF_SCAN_H

#include <cstddef>

#include "core/point_source.h"
#include "kiv/kiv.h"
#include "search/leaf_copy_scan.h"
#include "search/sum_order.h"
#include "search/within.h"

inline namespace KIV_PRECISION_NS {

// kivWithin for a run of points, faster. The sum is compared with the bound
// after every fourth coordinate and at the end rather than after each: the
// partial sums never decrease, so a sum that passes the bound is still past
// it at the next comparison, and the same points are kept with the same sums.
// Only a NaN, after which no comparison holds, could hide an earlier excess;
// a point whose sum ends in NaN is decided again by kivWithin. With DIM > 0
// the dimension is a constant: the sum is unrolled and the query kept in
// registers.
template <int DIM, class Fetch, class Offer>
inline void kivScanPoints(const KIVpoint q, Fetch fetch, const KIVidx* bucket, int n, int dim,
                          KIVdist bound, Offer& offer) {
    KIVcoord q_local[DIM > 0 ? DIM : 1];
    const KIVcoord* qq = q;
    if (DIM > 0) {
        dim = DIM;
        for (int d = 0; d < DIM; d++) q_local[d] = q[d];
        qq = q_local;
    }
    for (int i = 0; i < n; i++) {
        const KIVcoord* const pp = fetch(bucket[i]);
        KIVdist dist = 0;
        int d = 0;
        bool out = false;
        for (; d + 4 <= dim; d += 4) {
            const KIVcoord t0 = qq[d] - pp[d];
            dist = dist + t0 * t0;
            const KIVcoord t1 = qq[d + 1] - pp[d + 1];
            dist = dist + t1 * t1;
            const KIVcoord t2 = qq[d + 2] - pp[d + 2];
            dist = dist + t2 * t2;
            const KIVcoord t3 = qq[d + 3] - pp[d + 3];
            dist = dist + t3 * t3;
            if (dist > bound) {
                out = true;
                break;
            }
        }
        if (out) continue;
        for (; d < dim; d++) {
            const KIVcoord t = qq[d] - pp[d];
            dist = dist + t * t;
        }
        if (dist > bound) continue;
        if (dist != dist && !kivWithin(qq, pp, dim, bound, dist)) continue;
        bound = offer(dist, bucket[i]);
    }
}

// The points of one bucket lie anywhere in the caller's array. Asking for
// all of them before the first is read lets their cache misses overlap
// instead of following one another.
template <class Fetch>
inline void kivPrefetchBucket(Fetch fetch, const KIVidx* bucket, int n, int dim) {
    if (n <= 1) return;
    const std::size_t bytes = static_cast<std::size_t>(dim) * sizeof(KIVcoord);
    for (int i = 0; i < n; i++) {
        const char* p = reinterpret_cast<const char*>(fetch(bucket[i]));
        for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
}

template <class Fetch, class Offer>
inline void kivScanFetched(const KIVpoint q, Fetch fetch, const KIVidx* bucket, int n, int dim,
                           KIVdist bound, Offer& offer) {
    kivPrefetchBucket(fetch, bucket, n, dim);
    switch (dim) {
        case 2: kivScanPoints<2>(q, fetch, bucket, n, dim, bound, offer); break;
        case 3: kivScanPoints<3>(q, fetch, bucket, n, dim, bound, offer); break;
        default: kivScanPoints<0>(q, fetch, bucket, n, dim, bound, offer); break;
    }
}

// The scan in scipy's order (KIVfourWay, four coordinates or more): each
// point's four running sums, compared with the bound after every fourth
// coordinate; a point is offered when its full sum is at most the bound (a
// NaN sum never is).
template <class Fetch, class Offer>
inline void kivScanFourWay(const KIVpoint q, Fetch fetch, const KIVidx* bucket, int n, int dim,
                           KIVdist bound, Offer& offer) {
    kivPrefetchBucket(fetch, bucket, n, dim);
    for (int i = 0; i < n; i++) {
        const KIVcoord* const pp = fetch(bucket[i]);
        const KIVdist dist = KIVfourWay::sum(
            dim, [q, pp](int d) -> KIVdist { return q[d] - pp[d]; }, bound);
        if (!(dist <= bound)) continue;
        bound = offer(dist, bucket[i]);
    }
}

/// Offers to `offer` every point of bucket[0..n-1] within `bound` of q, its
/// squared distance summed in Order (search/sum_order.h), in bucket order;
/// offer(dist, index) returns the bound for the points after it. In the
/// library's order a point is within when kivWithin finds it so. The points
/// are read from src: from the tree's leaf-ordered copy when it has one (in
/// the library's order; scipy's order reads the points themselves), else
/// through its block when it has one; the same coordinates are read in every
/// case.
template <class Order = KIVinOrder, class Offer>
inline void kivScanBucket(const KIVpoint q, const KIVpointSource& src, const KIVidx* bucket, int n,
                          int dim, KIVdist bound, Offer offer) {
    // Below four coordinates the two orders are the same sum.
    if (Order::kOrder == KIV_SUM_FOUR_WAY && dim >= 4) {
        if (src.block != nullptr)
            kivScanFourWay(q, KIVblockFetch{src.block, src.dim}, bucket, n, dim, bound, offer);
        else
            kivScanFourWay(q, KIVpointFetch{src.pts}, bucket, n, dim, bound, offer);
        return;
    }
    if (src.leaf_copy != nullptr)
        kivScanLeafCopy(q, src, bucket, n, dim, bound, offer);
    else if (src.block != nullptr)
        kivScanFetched(q, KIVblockFetch{src.block, src.dim}, bucket, n, dim, bound, offer);
    else
        kivScanFetched(q, KIVpointFetch{src.pts}, bucket, n, dim, bound, offer);
}

} // inline namespace KIV_PRECISION_NS

#endif
