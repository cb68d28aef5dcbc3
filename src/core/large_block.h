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

} // inline namespace KIV_PRECISION_NS

#endif
