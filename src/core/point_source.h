// Where a build or a search reads a tree's points from. Internal to the
// library.
#ifndef KIV_CORE_POINT_SOURCE_H
#define KIV_CORE_POINT_SOURCE_H

#include <cstddef>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

class KIVthreadTeam;
class KIVbuildScratch;

/// The coordinates of pa[0..n-1] as one block, point i at block + i*dim,
/// when the array lays them out so (as kivAllocPts does); null otherwise, and
/// when there are no coordinates. Reading a point through the block saves the
/// load of its pointer, which on large trees is a cache miss of its own.
const KIVcoord* kivPointBlock(KIVpointArray pa, int n, int dim);

/// Where points are read from: the caller's pointers, or the one block they
/// point into, which needs no load of a pointer. fetch(j) is point j.
struct KIVpointFetch {
    KIVpointArray pts;
    const KIVcoord* operator()(KIVidx j) const { return pts[j]; }
};
struct KIVblockFetch {
    const KIVcoord* block;
    std::size_t dim;
    const KIVcoord* operator()(KIVidx j) const { return block + static_cast<std::size_t>(j) * dim; }
};

/// Where a build or a search reads a tree's points: through the caller's
/// pointers, or, when `block` is set, from the one block they point into
/// (kivPointBlock), point j at block + j*dim, which needs no load of a
/// pointer. The same coordinates are read either way. An array alone
/// converts to a source that reads through the pointers.
///
/// A search may also have the tree's leaf-ordered copy (search/leaf_copy_scan.h):
/// leaf_copy, with leaf_base the tree's index array whose positions it
/// follows. Leaf scans then read the copy; everything else reads as above.
///
/// A build gives its source the thread's working memory (build/scratch.h),
/// which the cuts gather coordinates into. A build on several threads gives
/// the source of its largest cells a team (core/thread_team.h): the
/// point-set primitives then share each pass over the cell among the team's
/// threads, with the result of a pass on one.
struct KIVpointSource {
    KIVpointArray pts;
    const KIVcoord* block;
    std::size_t dim;
    const KIVcoord* leaf_copy = nullptr;
    const KIVidx* leaf_base = nullptr;
    KIVthreadTeam* team = nullptr;
    KIVbuildScratch* scratch = nullptr;

    KIVpointSource(KIVpointArray pa = nullptr) : pts(pa), block(nullptr), dim(0) {}
    KIVpointSource(KIVpointArray pa, const KIVcoord* blk, int d)
        : pts(pa), block(blk), dim(d > 0 ? static_cast<std::size_t>(d) : 0) {
        if (dim == 0) block = nullptr;
    }
    KIVpointSource(KIVpointArray pa, const KIVcoord* blk, int d, const KIVcoord* copy,
                   const KIVidx* base)
        : KIVpointSource(pa, blk, d) {
        if (dim != 0 && copy != nullptr) {
            leaf_copy = copy;
            leaf_base = base;
        }
    }
    const KIVcoord* operator[](KIVidx j) const {
        return block != nullptr ? block + static_cast<std::size_t>(j) * dim : pts[j];
    }
};

/// Calls body(fetch) with the fastest fetch for pa's points and returns
/// what it returns.
template <class Body>
inline auto kivWithFetch(const KIVpointSource& pa, Body body) {
    if (pa.block != nullptr) return body(KIVblockFetch{pa.block, pa.dim});
    return body(KIVpointFetch{pa.pts});
}

} // inline namespace KIV_PRECISION_NS

#endif
