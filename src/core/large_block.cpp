// Memory for large blocks written once from end to end.
#include "core/large_block.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

inline namespace KIV_PRECISION_NS {

namespace {
// The large pages of x86-64 and of most other processors Linux runs on.
constexpr std::size_t kLargePage = kivLargePage;
constexpr std::size_t kPage = 4096;

// The length mapped for a block of bytes: whole large pages when that adds
// at most an eighth (a large page is made whole once any byte of it is
// written), else whole small pages, the end in small pages.
std::size_t kivMappedLength(std::size_t bytes) {
    const std::size_t large = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    if (large - bytes <= bytes / 8) return large;
    return (bytes + kPage - 1) / kPage * kPage;
}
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

#if defined(__linux__)

void* kivMapBlock(std::size_t bytes, bool populate) {
    // No system gives half the address space; the rounding below must not wrap.
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t length = kivMappedLength(bytes == 0 ? 1 : bytes);
    // Mapped a large page longer, then cut to start on one.
    const std::size_t over = length >= kLargePage ? kLargePage : 0;
    void* p =
        ::mmap(nullptr, length + over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* start = static_cast<char*>(p);
    if (over != 0) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(start);
        char* aligned = start + ((kLargePage - at % kLargePage) % kLargePage);
        if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
        char* end = aligned + length;
        if (start + length + over > end)
            ::munmap(end, static_cast<std::size_t>(start + length + over - end));
        start = aligned;
#if defined(MADV_HUGEPAGE)
        ::madvise(start, length, MADV_HUGEPAGE);
#endif
    }
    if (populate) kivPopulate(start, length);
    return start;
}

void kivUnmapBlock(void* block, std::size_t bytes) {
    if (block != nullptr) ::munmap(block, kivMappedLength(bytes == 0 ? 1 : bytes));
}

void kivPopulate(void* block, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = at / kPage * kPage;
    const std::uintptr_t to = (at + bytes + kPage - 1) / kPage * kPage;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}

#else

void* kivMapBlock(std::size_t bytes, bool populate) {
    (void)populate;
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void kivUnmapBlock(void* block, std::size_t) { std::free(block); }

void kivPopulate(void*, std::size_t) {}

#endif

} // inline namespace KIV_PRECISION_NS
