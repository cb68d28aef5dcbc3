// Memory for large blocks written once from end to end.
#include "core/large_block.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

inline namespace KIV_PRECISION_NS {

namespace {
// The large pages of x86-64 and of most other processors Linux runs on.
constexpr std::size_t kLargePage = std::size_t(2) << 20;
} // namespace

void* kivAllocBlock(std::size_t bytes, std::size_t align) {
    // Below some large pages' worth the faults saved do not pay for the
    // memory a page rounded up to can waste.
    const bool large = bytes >= 4 * kLargePage;
    if (large) align = kLargePage;
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (large) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void kivFreeBlock(void* block) { std::free(block); }

} // inline namespace KIV_PRECISION_NS
