// A tree's own copy of its points in leaf order, and the leaf scan over it
// that runs across points in vector lanes. Internal.
//
// Position p of the tree's index array holds point pt_idx[p]; its coordinate
// d lies at copy[(p / W) * W * dim + d * W + p % W]: blocks of W consecutive
// positions, coordinate-major inside a block, so that one vector load reads
// coordinate d of W points. A leaf is a run of positions, so its points are
// one stretch of the copy. The last block is padded with zeros.
#ifndef KIV_LEAF_ORDER_H
#define KIV_LEAF_ORDER_H

#include <atomic>
#include <cstddef>
#include <cstring>

#include "kiv/kd_util.h"
#include "kiv/kd_within.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Points per block: one 32-byte vector of coordinates.
constexpr int kKivLanes = static_cast<int>(32 / sizeof(KIVcoord));

/// Coordinates the copy of n points in dim dimensions holds.
inline std::size_t kivLeafCopySize(int n, int dim) {
    const std::size_t blocks = (static_cast<std::size_t>(n) + kKivLanes - 1) / kKivLanes;
    return blocks * kKivLanes * static_cast<std::size_t>(dim);
}

/// A new copy (aligned, released with kivFreeLeafCopy) of src's points in the
/// order of pidx[0..n-1].
KIVcoord* kivMakeLeafCopy(const KIVpointSource& src, const KIVidx* pidx, int n, int dim);
void kivFreeLeafCopy(KIVcoord* copy);

/// Whether leaf scans over a copy use the AVX2 form: set where the processor
/// has it (false until the library's static initialisation, which is just as
/// right). Both forms give the same results; tests switch the wide one off to
/// compare them.
extern std::atomic<bool> kivLeafScanWide;

// One vector of lanes of coordinates. Written with the compiler's vector
// types, so the same body is compiled for the processor's widest form inside
// a function that targets it and for the baseline elsewhere. The operations
// are the scalar ones lane by lane: a subtraction, then a multiplication,
// then an addition (no fused multiply-add).
typedef KIVcoord KIVlanes __attribute__((vector_size(32)));

/// The scan of positions first .. first+n-1 of the copy, the leaf's points
/// bucket[0..n-1]: each point is offered exactly when kivWithin, with the
/// bound as it stands when the point's turn comes, accepts it, with
/// kivWithin's sum. Lane by lane the sum runs from coordinate 0 upward as
/// kivWithin's does, so the sums are its sums. The bound is fixed while a
/// block is summed; when every point of the block the leaf owns has a partial
/// sum beyond it (compared after every fourth coordinate) none of them can be
/// accepted and the block is left. Otherwise each owned lane is decided on
/// its full sum in bucket order: beyond the bound it is out (a sum never
/// decreases as coordinates are added, so it was out at kivWithin's first
/// excess too); a NaN sum, which no comparison shows, is decided by kivWithin
/// on the point itself.
template <int DIM, class Offer>
__attribute__((always_inline)) inline void kivScanLanes(const KIVcoord* q, const KIVcoord* copy,
                                                        std::size_t first, int n, int dim,
                                                        const KIVpointSource& src,
                                                        const KIVidx* bucket, KIVdist bound,
                                                        Offer& offer) {
    constexpr int W = kKivLanes;
    if (DIM > 0) dim = DIM;
    const std::size_t stride = static_cast<std::size_t>(W) * dim;
    const std::size_t end = first + static_cast<std::size_t>(n);
    std::size_t lane0 = first - first % W;
    for (const KIVcoord* blk = copy + (lane0 / W) * stride; lane0 < end; lane0 += W, blk += stride) {
        // The lanes [lo, hi) of this block belong to the leaf.
        const int lo = lane0 < first ? static_cast<int>(first - lane0) : 0;
        const int hi = end - lane0 < static_cast<std::size_t>(W) ? static_cast<int>(end - lane0) : W;
        KIVlanes acc = {};
        int d = 0;
        bool out = false;
        for (; d + 4 <= dim; d += 4) {
            for (int j = 0; j < 4; j++) {
                KIVlanes x;
                std::memcpy(&x, blk + static_cast<std::size_t>(d + j) * W, sizeof x);
                const KIVlanes t = q[d + j] - x;
                acc = acc + t * t;
            }
            const auto past = acc > bound;
            bool all = true;
            for (int l = lo; l < hi; l++) all = all && past[l] != 0;
            if (all) {
                out = true;
                break;
            }
        }
        if (out) continue;
        for (; d < dim; d++) {
            KIVlanes x;
            std::memcpy(&x, blk + static_cast<std::size_t>(d) * W, sizeof x);
            const KIVlanes t = q[d] - x;
            acc = acc + t * t;
        }
        for (int l = lo; l < hi; l++) {
            KIVdist dist = acc[l];
            if (dist > bound) continue;
            const KIVidx idx = bucket[lane0 + l - first];
            if (dist != dist && !kivWithin(q, src[idx], dim, bound, dist)) continue;
            bound = offer(dist, idx);
        }
    }
}

template <class Offer>
__attribute__((always_inline)) inline void kivScanLanesByDim(const KIVcoord* q,
                                                             const KIVcoord* copy,
                                                             std::size_t first, int n, int dim,
                                                             const KIVpointSource& src,
                                                             const KIVidx* bucket, KIVdist bound,
                                                             Offer& offer) {
    switch (dim) {
        case 2: kivScanLanes<2>(q, copy, first, n, dim, src, bucket, bound, offer); break;
        case 3: kivScanLanes<3>(q, copy, first, n, dim, src, bucket, bound, offer); break;
        default: kivScanLanes<0>(q, copy, first, n, dim, src, bucket, bound, offer); break;
    }
}

#if defined(__x86_64__) || defined(__i386__)
template <class Offer>
__attribute__((target("avx2"))) void kivScanLanesAvx2(const KIVcoord* q, const KIVcoord* copy,
                                                      std::size_t first, int n, int dim,
                                                      const KIVpointSource& src,
                                                      const KIVidx* bucket, KIVdist bound,
                                                      Offer& offer) {
    kivScanLanesByDim(q, copy, first, n, dim, src, bucket, bound, offer);
}
#endif

template <class Offer>
void kivScanLanesBase(const KIVcoord* q, const KIVcoord* copy, std::size_t first, int n, int dim,
                      const KIVpointSource& src, const KIVidx* bucket, KIVdist bound,
                      Offer& offer) {
    kivScanLanesByDim(q, copy, first, n, dim, src, bucket, bound, offer);
}

/// kivScanBucket over the copy: the same points offered with the same sums.
template <class Offer>
inline void kivScanLeafCopy(const KIVpoint q, const KIVpointSource& src, const KIVidx* bucket,
                            int n, int dim, KIVdist bound, Offer& offer) {
    if (n <= 0) return;
    const std::size_t first = static_cast<std::size_t>(bucket - src.leaf_base);
#if defined(__x86_64__) || defined(__i386__)
    if (kivLeafScanWide.load(std::memory_order_relaxed)) {
        kivScanLanesAvx2(q, src.leaf_copy, first, n, dim, src, bucket, bound, offer);
        return;
    }
#endif
    kivScanLanesBase(q, src.leaf_copy, first, n, dim, src, bucket, bound, offer);
}

} // inline namespace KIV_PRECISION_NS

#endif
