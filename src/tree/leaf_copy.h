// A tree's own copy of its points in leaf order. Internal.
//
// Position p of the tree's index array holds point pt_idx[p]; its coordinate
// d lies at copy[(p / W) * W * dim + d * W + p % W]: blocks of W consecutive
// positions, coordinate-major inside a block, so that one vector load reads
// coordinate d of W points. A leaf is a run of positions, so its points are
// one stretch of the copy. The last block is padded with zeros.
#ifndef KIV_TREE_LEAF_COPY_H
#define KIV_TREE_LEAF_COPY_H

#include <cstddef>

#include "core/point_source.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Points per block: one 32-byte vector of coordinates.
constexpr int kKivLanes = static_cast<int>(32 / sizeof(KIVcoord));

/// Coordinates the copy of n points in dim dimensions holds.
inline std::size_t kivLeafCopySize(int n, int dim) {
    const std::size_t blocks = (static_cast<std::size_t>(n) + kKivLanes - 1) / kKivLanes;
    return blocks * kKivLanes * static_cast<std::size_t>(dim);
}

/// Where position p of a copy of dim coordinates a point lies: its
/// coordinate d at the result plus d * kKivLanes.
inline KIVcoord* kivLeafCopyAt(KIVcoord* copy, std::size_t p, int dim) {
    const std::size_t w = kKivLanes;
    return copy + (p / w) * w * static_cast<std::size_t>(dim) + p % w;
}

/// Puts the point pt at position p of a copy of dim coordinates a point.
inline void kivLeafCopyPut(KIVcoord* copy, std::size_t p, const KIVcoord* pt, int dim) {
    KIVcoord* const to = kivLeafCopyAt(copy, p, dim);
    for (int d = 0; d < dim; d++) to[static_cast<std::size_t>(d) * kKivLanes] = pt[d];
}

/// Room for the copy of n >= 1 points in dim >= 1 dimensions, aligned,
/// released with kivFreeLeafCopy, the padding lanes of its last block zero
/// (they are summed but never reported) and the rest to be filled.
KIVcoord* kivNewLeafCopy(int n, int dim);
/// Fills positions 0..n-1 of copy with src's points in the order of
/// pidx[0..n-1], on up to `threads` threads (0 = all cores).
void kivFillLeafCopy(KIVcoord* copy, const KIVpointSource& src, const KIVidx* pidx, int n, int dim,
                     int threads);
/// A new copy of src's points in the order of pidx[0..n-1]: kivNewLeafCopy
/// filled by kivFillLeafCopy.
KIVcoord* kivMakeLeafCopy(const KIVpointSource& src, const KIVidx* pidx, int n, int dim,
                          int threads = 1);
void kivFreeLeafCopy(KIVcoord* copy);

} // inline namespace KIV_PRECISION_NS

#endif
