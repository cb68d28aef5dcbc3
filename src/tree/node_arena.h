// The arena a tree's nodes are placed in, and the node maker over it that the
// builders and the dump reader use. Internal to the library.
#ifndef KIV_TREE_NODE_ARENA_H
#define KIV_TREE_NODE_ARENA_H

#include <cstddef>
#include <new>
#include <utility>

#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// A tree's nodes in a few large blocks, taken in the order the builder asks
/// for them. Nothing is freed before the whole goes: the nodes own nothing
/// and are released all at once with the arena.
class KIVnodeArena {
public:
    /// An arena that asks the heap for blocks of about chunk_bytes.
    explicit KIVnodeArena(std::size_t chunk_bytes);
    ~KIVnodeArena();
    KIVnodeArena(const KIVnodeArena&) = delete;
    KIVnodeArena& operator=(const KIVnodeArena&) = delete;

    /// Takes over other's blocks, which are then released with this arena;
    /// other is left empty. Nodes go on being placed where they were.
    void adopt(KIVnodeArena& other);

    /// Room for bytes, aligned for any node.
    void* take(std::size_t bytes) {
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<std::size_t>(end_ - next_) < bytes) grow(bytes);
        void* p = next_;
        next_ += bytes;
        return p;
    }

private:
    // Nodes hold coordinates, ints and pointers, nothing wider: packing them
    // at this alignment rather than malloc's 16 saves a quarter of a leaf.
    static constexpr std::size_t kAlign = alignof(KIVcoord) > alignof(void*) ? alignof(KIVcoord)
                                                                             : alignof(void*);
    struct Block {
        Block* prev;
        std::size_t mapped; // the length of a block mapped from the system, else 0
    };
    static constexpr std::size_t kMappedBlock = std::size_t(2) << 20;
    void grow(std::size_t bytes);
    std::size_t chunk_;
    Block* last_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

static_assert(alignof(KIVkd_leaf) <= alignof(void*) && alignof(KIVkd_split) <= alignof(void*) &&
                  alignof(KIVbd_shrink) <= alignof(void*) &&
                  alignof(KIVorthHalfSpace) <= alignof(void*),
              "the node arena packs nodes at the alignment of a pointer");

/// The block size of the arena of a tree of n points in buckets of bs.
std::size_t kivNodeChunk(int n, int bs);

/// Nodes in a tree's arena, each splitting or shrinking node placed before
/// its subtrees (the low or inner one right after it), so that a search
/// meets them in the order they lie in memory: no heap call per node.
struct KIVarenaNodes {
    KIVnodeArena& arena;

    void* reserveSplit() { return arena.take(sizeof(KIVkd_split)); }
    void* reserveShrink() { return arena.take(sizeof(KIVbd_shrink)); }
    KIVkd_ptr leaf(int n, KIVidxArray b) {
        return new (arena.take(sizeof(KIVkd_leaf))) KIVkd_leaf(n, b);
    }
    KIVkd_ptr split(void* slot, int cd, KIVcoord cv, KIVcoord lv, KIVcoord hv, KIVkd_ptr lo,
                    KIVkd_ptr hi) {
        return new (slot) KIVkd_split(cd, cv, lv, hv, lo, hi);
    }
    /// A shrinking node over the n_bnds half-spaces bnds, which lie in the
    /// arena already (see halfSpaces).
    KIVkd_ptr shrinkOver(void* slot, int n_bnds, KIVorthHSArray bnds, KIVkd_ptr in, KIVkd_ptr out) {
        return new (slot) KIVbd_shrink(n_bnds, bnds, in, out);
    }
    /// A shrinking node over a copy, in the arena, of the n_bnds half-spaces
    /// bnds (as a dump lists them).
    KIVkd_ptr shrink(void* slot, int n_bnds, const KIVorthHalfSpace* bnds, KIVkd_ptr in,
                     KIVkd_ptr out) {
        KIVorthHSArray hs = halfSpaces(n_bnds);
        for (int i = 0; i < n_bnds; i++) hs[i] = bnds[i];
        return shrinkOver(slot, n_bnds, hs, in, out);
    }
    /// Room for n half-spaces in the arena, each made empty.
    KIVorthHSArray halfSpaces(int n) {
        KIVorthHSArray hs = static_cast<KIVorthHSArray>(
            arena.take(sizeof(KIVorthHalfSpace) * static_cast<std::size_t>(n)));
        for (int i = 0; i < n; i++) new (hs + i) KIVorthHalfSpace();
        return hs;
    }
};

} // inline namespace KIV_PRECISION_NS

#endif
