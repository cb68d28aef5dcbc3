// The node arena: the blocks a tree's nodes are placed in.
#include "tree/node_arena.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "core/large_block.h"

inline namespace KIV_PRECISION_NS {

std::size_t kivNodeChunk(int n, int bs) {
    // A tree of n points in buckets of bs has about 2n/bs nodes when its
    // leaves are half full; blocks of a sixteenth of that keep the unused
    // end of the last one small beside the whole, and their number small.
    const double nodes = 2.0 * n / (bs < 1 ? 1 : bs) + 1;
    const double bytes = nodes * static_cast<double>(sizeof(KIVkd_split)) / 16;
    return static_cast<std::size_t>(std::min(std::max(bytes, 1024.0), 1048576.0));
}

KIVnodeArena::KIVnodeArena(std::size_t chunk_bytes) : chunk_(chunk_bytes) {}

KIVnodeArena::~KIVnodeArena() {
    while (last_ != nullptr) {
        Block* prev = last_->prev;
        if (last_->mapped != 0)
            kivUnmapBlock(last_, last_->mapped);
        else
            ::operator delete(last_);
        last_ = prev;
    }
}

void KIVnodeArena::adopt(KIVnodeArena& other) {
    if (other.last_ == nullptr) return;
    if (last_ == nullptr) {
        last_ = other.last_;
        next_ = other.next_;
        end_ = other.end_;
    } else {
        // other's blocks go behind this arena's current one, which stays
        // the one nodes are taken from.
        Block* first = other.last_;
        while (first->prev != nullptr) first = first->prev;
        first->prev = last_->prev;
        last_->prev = other.last_;
    }
    other.last_ = nullptr;
    other.next_ = other.end_ = nullptr;
}

void KIVnodeArena::grow(std::size_t bytes) {
    const std::size_t head = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
    const std::size_t size = head + std::max(bytes, chunk_);
    Block* b;
    // A block of megabytes (an index file's nodes come in one) is taken from
    // the system in large pages, made at once, which costs the kernel a
    // tenth of making small ones as the nodes are first written.
    if (size >= kMappedBlock) {
        b = static_cast<Block*>(kivMapBlock(size, true));
        b->mapped = size;
    } else {
        b = static_cast<Block*>(::operator new(size));
        b->mapped = 0;
    }
    b->prev = last_;
    last_ = b;
    next_ = reinterpret_cast<char*>(b) + head;
    end_ = reinterpret_cast<char*>(b) + size;
}

} // inline namespace KIV_PRECISION_NS
