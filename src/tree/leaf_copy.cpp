// The tree's leaf-ordered copy of its points: making it and freeing it.
#include "tree/leaf_copy.h"

#include <new>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

namespace {
// Blocks start on cache lines, so a block's coordinate rows never straddle one.
constexpr std::align_val_t kCopyAlign{64};
}  // namespace

KIVcoord* kivMakeLeafCopy(const KIVpointSource& src, const KIVidx* pidx, int n, int dim) {
    const std::size_t size = kivLeafCopySize(n, dim);
    KIVcoord* copy = static_cast<KIVcoord*>(::operator new[](size * sizeof(KIVcoord), kCopyAlign));
    const std::size_t w = kKivLanes;
    const std::size_t stride = w * static_cast<std::size_t>(dim);
    for (std::size_t p = 0; p < static_cast<std::size_t>(n); p++) {
        const KIVcoord* pt = src[pidx[p]];
        KIVcoord* to = copy + (p / w) * stride + p % w;
        for (int d = 0; d < dim; d++) to[static_cast<std::size_t>(d) * w] = pt[d];
    }
    // The padding lanes of the last block are summed but never reported.
    for (std::size_t p = static_cast<std::size_t>(n); p % w != 0; p++) {
        KIVcoord* to = copy + (p / w) * stride + p % w;
        for (int d = 0; d < dim; d++) to[static_cast<std::size_t>(d) * w] = 0;
    }
    return copy;
}

void kivFreeLeafCopy(KIVcoord* copy) {
    if (copy != nullptr) ::operator delete[](copy, kCopyAlign);
}

void KIVkd_tree::kivLeafOrder(bool on) {
    kivFreeLeafCopy(leaf_copy);
    leaf_copy = nullptr;
    if (!on || pts == nullptr || n_pts <= 0 || dim <= 0) return;
    leaf_copy = kivMakeLeafCopy(KIVpointSource(pts, pts_block, dim), pt_idx, n_pts, dim);
}

} // inline namespace KIV_PRECISION_NS
