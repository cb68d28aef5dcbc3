// The tree's leaf-ordered copy of its points: making it and freeing it.
#include "tree/leaf_copy.h"

#include <algorithm>
#include <cstddef>

#include "core/large_block.h"
#include "core/thread_team.h"
#include "io/index_image.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

namespace {
// Blocks start on cache lines, so a block's coordinate rows never straddle one.
constexpr std::size_t kCopyAlign = 64;
} // namespace

// Positions [lo, hi) of the copy; lo is a multiple of the lanes, so the
// blocks of two parts never meet.
static void kivFillPart(KIVcoord* copy, const KIVpointSource& src, const KIVidx* pidx,
                        std::size_t lo, std::size_t hi, int dim) {
    // The points lie scattered: ask for those a few positions on in
    // advance, both ends, as a point may span cache lines.
    const std::size_t ahead = 8;
    for (std::size_t p = lo; p < hi; p++) {
        if (p + ahead < hi) {
            const KIVcoord* const f = src[pidx[p + ahead]];
            __builtin_prefetch(f);
            __builtin_prefetch(f + (dim - 1));
        }
        kivLeafCopyPut(copy, p, src[pidx[p]], dim);
    }
}

KIVcoord* kivNewLeafCopy(int n, int dim) {
    const std::size_t size = kivLeafCopySize(n, dim);
    KIVcoord* copy = static_cast<KIVcoord*>(kivAllocBlock(size * sizeof(KIVcoord), kCopyAlign));
    for (std::size_t p = static_cast<std::size_t>(n); p % kKivLanes != 0; p++) {
        KIVcoord* const lane = kivLeafCopyAt(copy, p, dim);
        for (int d = 0; d < dim; d++) lane[static_cast<std::size_t>(d) * kKivLanes] = 0;
    }
    return copy;
}

void kivFillLeafCopy(KIVcoord* copy, const KIVpointSource& src, const KIVidx* pidx, int n, int dim,
                     int threads) {
    const std::size_t w = kKivLanes;
    const int blocks = static_cast<int>((static_cast<std::size_t>(n) + w - 1) / w);
    const std::size_t count = static_cast<std::size_t>(n);
    // A thread is worth starting for some tens of thousands of points; the
    // parts are whole blocks of lanes, so two parts never write one block.
    const int members = std::max(1, std::min(kivThreadsFor(threads), n / 32768));
    struct Fill {
        KIVcoord* copy;
        const KIVpointSource& src;
        const KIVidx* pidx;
        std::size_t count;
        int dim;
    } fill{copy, src, pidx, count, dim};
    kivParallelFor(
        blocks, members, std::max(1, blocks / (4 * members)),
        [](void* ctx, int lo, int hi, int) {
            const Fill& f = *static_cast<const Fill*>(ctx);
            const std::size_t a = static_cast<std::size_t>(lo) * kKivLanes;
            const std::size_t b = std::min(static_cast<std::size_t>(hi) * kKivLanes, f.count);
            kivFillPart(f.copy, f.src, f.pidx, a, b, f.dim);
        },
        &fill);
}

KIVcoord* kivMakeLeafCopy(const KIVpointSource& src, const KIVidx* pidx, int n, int dim,
                          int threads) {
    KIVcoord* copy = kivNewLeafCopy(n, dim);
    try {
        kivFillLeafCopy(copy, src, pidx, n, dim, threads);
    } catch (...) {
        kivFreeBlock(copy);
        throw;
    }
    return copy;
}

void kivFreeLeafCopy(KIVcoord* copy) { kivFreeBlock(copy); }

void KIVkd_tree::kivLeafOrder(bool on) { kivLeafOrder(on, 1); }

void KIVkd_tree::kivLeafOrder(bool on, int threads) {
    // The copy an index file brought lies in the file's image.
    if (index_image == nullptr || !index_image->holds(leaf_copy)) kivFreeLeafCopy(leaf_copy);
    leaf_copy = nullptr;
    if (!on || (pts == nullptr && pts_block == nullptr) || n_pts <= 0 || dim <= 0) return;
    leaf_copy = kivMakeLeafCopy(KIVpointSource(pts, pts_block, dim), pt_idx, n_pts, dim, threads);
}

} // inline namespace KIV_PRECISION_NS
