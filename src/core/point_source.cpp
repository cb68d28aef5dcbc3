// Whether a point array lies in one block.
#include "core/point_source.h"

#include <cstdint>

inline namespace KIV_PRECISION_NS {

const KIVcoord* kivPointBlock(KIVpointArray pa, int n, int dim) {
    if (pa == nullptr || n <= 0 || dim <= 0) return nullptr;
    // Compared as addresses: the caller's pointers may lie anywhere.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(pa[0]);
    const std::uintptr_t stride = static_cast<std::uintptr_t>(dim) * sizeof(KIVcoord);
    for (int i = 1; i < n; i++)
        if (reinterpret_cast<std::uintptr_t>(pa[i]) !=
            base + static_cast<std::uintptr_t>(i) * stride)
            return nullptr;
    return pa[0];
}

} // inline namespace KIV_PRECISION_NS
