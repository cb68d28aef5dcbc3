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

/// A new copy (aligned, released with kivFreeLeafCopy) of src's points in the
/// order of pidx[0..n-1].
KIVcoord* kivMakeLeafCopy(const KIVpointSource& src, const KIVidx* pidx, int n, int dim);
void kivFreeLeafCopy(KIVcoord* copy);

} // inline namespace KIV_PRECISION_NS

#endif
