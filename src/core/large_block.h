// Memory for large blocks written once from end to end. Internal to the
// library.
#ifndef KIV_CORE_LARGE_BLOCK_H
#define KIV_CORE_LARGE_BLOCK_H

#include <cstddef>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// bytes of memory aligned to `align` (a power of two, at most 4096),
/// released with kivFreeBlock; std::bad_alloc when there is none. A large
/// block lies in large pages where the system offers them: a block written
/// once, page after page, would otherwise cost a fault for every 4 KB (a
/// million points in 16-D, 32,000), which takes longer than the writing.
void* kivAllocBlock(std::size_t bytes, std::size_t align);
/// Releases a block of kivAllocBlock (null does nothing).
void kivFreeBlock(void* block);

/// bytes of zeroed memory taken from the system (not the heap), starting on a
/// large page and in large pages where the system offers them, released with
/// kivUnmapBlock(block, bytes); std::bad_alloc when there is none. With
/// populate its pages are made at once, else as they are first written (or
/// by kivPopulate, part by part). For blocks of megabytes written at once: a
/// tree's nodes made from an index file, the copy of a file read. (Made a
/// page at a time, 4 KB pages cost the kernel ten times what 2 MB ones do.)
void* kivMapBlock(std::size_t bytes, bool populate);
/// Releases a block of kivMapBlock.
void kivUnmapBlock(void* block, std::size_t bytes);
/// Makes the pages of bytes [block, block + bytes) of a kivMapBlock block
/// at once (where the system can; else they are made as they are written).
void kivPopulate(void* block, std::size_t bytes);
/// The size of the system's large pages, to which parts of a kivMapBlock
/// block are best cut.
constexpr std::size_t kivLargePage = std::size_t(2) << 20;

} // inline namespace KIV_PRECISION_NS

#endif
