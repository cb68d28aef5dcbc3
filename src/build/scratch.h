// The working memory of one thread's build, reused from cell to cell.
// Internal to the library.
#ifndef KIV_BUILD_SCRATCH_H
#define KIV_BUILD_SCRATCH_H

#include <algorithm>
#include <cstddef>

#include "core/large_block.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// A thread's working memory in a build, reused from cell to cell: room
/// for the coordinates a cut gathers, and for the local copy of a cell's
/// points (build/local_cell.h). Memory taken and given back for each large
/// cell costs a page fault per page every time it is touched anew (and, on
/// several threads at once, waits on the system's lock over the process's
/// memory); a thread keeps each room instead, as large as its largest cell
/// has needed. A build's first cells are its largest, so the rooms grow
/// once or twice.
class KIVbuildScratch {
public:
    /// Cells of at most this many points are built over a local copy
    /// (build/local_cell.h); 0 for none.
    int local_below = 0;
    /// Whether a subtree is being built over a local copy already.
    bool local = false;
    /// A tree's leaf-ordered copy (tree/leaf_copy.h) to fill as the leaves
    /// are made, its positions those of the run starting at leaf_base, or
    /// null; and the positions put there so far.
    KIVcoord* leaf_copy = nullptr;
    const KIVidx* leaf_base = nullptr;
    std::size_t leaf_put = 0;

    /// Room for at least n coordinates for a cut, valid until the next call.
    KIVcoord* coords(std::size_t n) {
        return static_cast<KIVcoord*>(cut_.room(n * sizeof(KIVcoord)));
    }
    /// Room for a local copy of n coordinates, and for n indices.
    KIVcoord* points(std::size_t n) {
        return static_cast<KIVcoord*>(points_.room(n * sizeof(KIVcoord)));
    }
    KIVidx* indices(std::size_t n) {
        return static_cast<KIVidx*>(indices_.room(n * sizeof(KIVidx)));
    }

private:
    struct Room {
        void* block = nullptr;
        std::size_t size = 0;
        Room() = default;
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room() { kivFreeBlock(block); }
        void* room(std::size_t bytes) {
            if (bytes > size) {
                kivFreeBlock(block);
                block = nullptr;
                size = 0;
                block = kivAllocBlock(bytes, alignof(KIVcoord) > alignof(KIVidx) ? alignof(KIVcoord)
                                                                                 : alignof(KIVidx));
                size = bytes;
            }
            return block;
        }
    };
    Room cut_, points_, indices_;
};

/// The cells worth building over a local copy in a build of n points in dim
/// dimensions (KIVbuildScratch::local_below). The points of a cell below
/// the top of a large tree lie scattered among all the others, every cut
/// reading one coordinate of each from wherever it lies; copied once in the
/// cell's order, they are read from a block of their own by every cut
/// below. Measured on a million points: 18% off the build in 3-D, 8% in
/// 16-D, copying the first cells of at most 16 MB; points that all fit in
/// the processor's cache gain nothing, and copying again further down costs
/// more than it saves.
inline int kivLocalBelow(int n, int dim) {
    constexpr std::size_t kCopyBytes = std::size_t(16) << 20;
    const std::size_t point = static_cast<std::size_t>(dim) * sizeof(KIVcoord);
    const std::size_t all = static_cast<std::size_t>(n) * point;
    if (dim < 1 || all < kCopyBytes) return 0;
    return static_cast<int>(std::min(kCopyBytes, all / 2) / point);
}

} // inline namespace KIV_PRECISION_NS

#endif
