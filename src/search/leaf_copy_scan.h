// The leaf scan over a tree's leaf-ordered copy (tree/leaf_copy.h), which
// runs across points in vector lanes. Internal.
#ifndef KIV_SEARCH_LEAF_COPY_SCAN_H
#define KIV_SEARCH_LEAF_COPY_SCAN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/point_source.h"
#include "kiv/kiv.h"
#include "search/within.h"
#include "tree/leaf_copy.h"

inline namespace KIV_PRECISION_NS {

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

/// Lane masks, as comparisons of lanes give them: all bits set where true.
typedef decltype(KIVlanes{} > KIVlanes{}) KIVlaneMask;

// The loops over the G blocks of a group and over the lanes are unrolled in
// full so that the partial sums stay in registers.
#define KIV_UNROLL _Pragma("GCC unroll 8")

/// Sums, lane by lane, coordinates 0 .. dim-1 of the G blocks starting at blk
/// (each `stride` coordinates after the one before) into acc[0..G-1]: one
/// chain of additions per lane, in coordinate order, the G blocks' chains
/// interleaved so that they do not wait on each other. After every fourth
/// coordinate the partial sums are compared with the bound; when every lane
/// that counts has passed it, the sums stop there and the result is true.
/// The lanes set in ignore_first (of block 0) and ignore_last (of block G-1)
/// do not count.
template <int DIM, int G>
__attribute__((always_inline)) inline bool kivSumBlocks(const KIVcoord* q, const KIVcoord* blk,
                                                        std::size_t stride, int dim, KIVdist bound,
                                                        const KIVlaneMask& ignore_first,
                                                        const KIVlaneMask& ignore_last,
                                                        KIVlanes* acc) {
    constexpr int W = kKivLanes;
    if (DIM > 0) dim = DIM;
    KIV_UNROLL
    for (int g = 0; g < G; g++) acc[g] = KIVlanes{};
    int d = 0;
    for (; d + 4 <= dim; d += 4) {
        KIV_UNROLL
        for (int j = 0; j < 4; j++) {
            const KIVcoord qd = q[d + j];
            KIV_UNROLL
            for (int g = 0; g < G; g++) {
                KIVlanes x;
                std::memcpy(&x, blk + g * stride + static_cast<std::size_t>(d + j) * W, sizeof x);
                const KIVlanes t = qd - x;
                acc[g] = acc[g] + t * t;
            }
        }
        KIVlaneMask past = (acc[0] > bound) | ignore_first;
        if (G == 1) {
            past = past | ignore_last;
        } else {
            KIV_UNROLL
            for (int g = 1; g + 1 < G; g++) past = past & (acc[g] > bound);
            past = past & ((acc[G - 1] > bound) | ignore_last);
        }
        // Lanes and-ed together, not tested one by one: one branch a check.
        auto all = past[0];
        KIV_UNROLL
        for (int l = 1; l < W; l++) all = all & past[l];
        if (all != 0) return true;
    }
    for (; d < dim; d++) {
        const KIVcoord qd = q[d];
        KIV_UNROLL
        for (int g = 0; g < G; g++) {
            KIVlanes x;
            std::memcpy(&x, blk + g * stride + static_cast<std::size_t>(d) * W, sizeof x);
            const KIVlanes t = qd - x;
            acc[g] = acc[g] + t * t;
        }
    }
    return false;
}

/// The scan of positions first .. first+n-1 of the copy, the leaf's points
/// bucket[0..n-1]: each point is offered exactly when kivWithin, with the
/// bound as it stands when the point's turn comes, accepts it, with
/// kivWithin's sum. Lane by lane the sum runs from coordinate 0 upward as
/// kivWithin's does, so the sums are its sums. The bound is fixed while a
/// group of blocks is summed; when every point of the group the leaf owns has
/// a partial sum beyond it none of them can be accepted and the group is
/// left. Otherwise each owned lane is decided on its full sum in bucket
/// order: beyond the bound it is out (a sum never decreases as coordinates
/// are added, so it was out at kivWithin's first excess too); a NaN sum,
/// which no comparison shows, is decided by kivWithin on the point itself.
template <int DIM, int G, class Offer>
__attribute__((always_inline)) inline void kivScanLanes(const KIVcoord* q, const KIVcoord* copy,
                                                        std::size_t first, int n, int dim,
                                                        const KIVpointSource& src,
                                                        const KIVidx* bucket, KIVdist bound,
                                                        Offer& offer) {
    constexpr int W = kKivLanes;
    if (DIM > 0) dim = DIM;
    const std::size_t stride = static_cast<std::size_t>(W) * dim;
    const std::size_t end = first + static_cast<std::size_t>(n);
    const std::size_t start = first - first % W; // position of the first block's lane 0
    const std::size_t blocks = (end - start + W - 1) / W;
    const KIVcoord* const blk0 = copy + (start / W) * stride;
    // The leaf's points are one stretch of memory: asking for it ahead lets
    // the misses overlap rather than wait for the processor's own
    // prefetching to notice the stream. The first two groups are asked for
    // at once and each group asks for the one two ahead; a group's length
    // depends on the dimension alone, so these loops end where the processor
    // expects. Asking beyond the leaf, or the copy, is harmless: a prefetch
    // never faults (the addresses are formed as integers for that reason).
    const std::uintptr_t group_at = reinterpret_cast<std::uintptr_t>(blk0);
    const std::size_t group_bytes = static_cast<std::size_t>(G) * stride * sizeof(KIVcoord);
    auto prefetchGroup = [&](std::size_t g) {
        const std::uintptr_t p = group_at + g * group_bytes;
        for (std::size_t o = 0; o < group_bytes; o += 128)
            __builtin_prefetch(reinterpret_cast<const void*>(p + o));
    };
    prefetchGroup(0);
    prefetchGroup(1);

    // Lanes of the first and last blocks that belong to the leaves beside.
    KIVlaneMask ignore_first = {}, ignore_last = {};
    for (int l = 0; l < W; l++) {
        if (start + l < first) ignore_first[l] = -1;
        if (start + (blocks - 1) * W + l >= end) ignore_last[l] = -1;
    }

    // The lanes of a block still within the bound are picked out as bits, so
    // that a block with none costs one branch rather than one a lane; the
    // bound only shrinks as points are offered, so the others stay out.
    // A NaN sum shows as within and is decided below.
    auto offerBlock = [&](std::size_t b, const KIVlanes& acc) {
        const std::size_t lane0 = start + b * W;
        const int lo = b == 0 ? static_cast<int>(first - start) : 0;
        const int hi = b + 1 == blocks ? static_cast<int>(end - lane0) : W;
        const KIVlaneMask beyond = acc > bound;
        unsigned within = 0;
        KIV_UNROLL
        for (int l = 0; l < W; l++) within |= static_cast<unsigned>(beyond[l] == 0) << l;
        within &= ((1u << hi) - 1) & ~((1u << lo) - 1);
        while (within != 0) {
            const int l = __builtin_ctz(within);
            within &= within - 1;
            KIVdist dist = acc[l];
            if (dist > bound) continue;
            const KIVidx idx = bucket[lane0 + l - first];
            if (dist != dist && !kivWithin(q, src[idx], dim, bound, dist)) continue;
            bound = offer(dist, idx);
        }
    };

    const KIVlaneMask none = {};
    std::size_t b = 0;
    for (; b + G <= blocks; b += G) {
        prefetchGroup(b / G + 2);
        KIVlanes acc[G];
        if (kivSumBlocks<DIM, G>(q, blk0 + b * stride, stride, dim, bound,
                                 b == 0 ? ignore_first : none, b + G == blocks ? ignore_last : none,
                                 acc))
            continue;
        KIV_UNROLL
        for (int g = 0; g < G; g++) offerBlock(b + g, acc[g]);
    }
    for (; b < blocks; b++) {
        // A lone block may be both the first and the last.
        KIVlanes acc;
        if (kivSumBlocks<DIM, 1>(q, blk0 + b * stride, stride, dim, bound,
                                 b == 0 ? ignore_first : none, b + 1 == blocks ? ignore_last : none,
                                 &acc))
            continue;
        offerBlock(b, acc);
    }
}

template <int G, class Offer>
__attribute__((always_inline)) inline void kivScanLanesByDim(
    const KIVcoord* q, const KIVcoord* copy, std::size_t first, int n, int dim,
    const KIVpointSource& src, const KIVidx* bucket, KIVdist bound, Offer& offer) {
    switch (dim) {
        case 2: kivScanLanes<2, G>(q, copy, first, n, dim, src, bucket, bound, offer); break;
        case 3: kivScanLanes<3, G>(q, copy, first, n, dim, src, bucket, bound, offer); break;
        default: kivScanLanes<0, G>(q, copy, first, n, dim, src, bucket, bound, offer); break;
    }
}

#if defined(__x86_64__) || defined(__i386__)
template <int G, class Offer>
__attribute__((target("avx2"))) void kivScanLanesAvx2(const KIVcoord* q, const KIVcoord* copy,
                                                      std::size_t first, int n, int dim,
                                                      const KIVpointSource& src,
                                                      const KIVidx* bucket, KIVdist bound,
                                                      Offer& offer) {
    kivScanLanesByDim<G>(q, copy, first, n, dim, src, bucket, bound, offer);
}
#endif

template <int G, class Offer>
void kivScanLanesBase(const KIVcoord* q, const KIVcoord* copy, std::size_t first, int n, int dim,
                      const KIVpointSource& src, const KIVidx* bucket, KIVdist bound,
                      Offer& offer) {
    kivScanLanesByDim<G>(q, copy, first, n, dim, src, bucket, bound, offer);
}

/// kivScanBucket over the copy: the same points offered with the same sums.
/// G blocks are summed together: enough independent chains of additions to
/// cover an addition's latency. Four suit a tree's leaves; a long scan gains
/// from eight (fewer of its groups end early, and it has many).
template <int G = 4, class Offer>
inline void kivScanLeafCopy(const KIVpoint q, const KIVpointSource& src, const KIVidx* bucket,
                            int n, int dim, KIVdist bound, Offer& offer) {
    if (n <= 0) return;
    const std::size_t first = static_cast<std::size_t>(bucket - src.leaf_base);
#if defined(__x86_64__) || defined(__i386__)
    if (kivLeafScanWide.load(std::memory_order_relaxed)) {
        kivScanLanesAvx2<G>(q, src.leaf_copy, first, n, dim, src, bucket, bound, offer);
        return;
    }
#endif
    kivScanLanesBase<G>(q, src.leaf_copy, first, n, dim, src, bucket, bound, offer);
}

#undef KIV_UNROLL

} // inline namespace KIV_PRECISION_NS

#endif
