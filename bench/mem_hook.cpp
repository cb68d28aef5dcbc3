// Heap accounting for the benchmark: every allocation of the process goes
// through these replacements of the C allocator (operator new ends up here
// too, and so do the peers' pooled allocators, which call malloc directly),
// so the bytes a tree holds and the peak of its construction can be read off
// as differences.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "mem_hook.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<long long> in_use{0};
std::atomic<long long> high_water{0};

// What a block costs: its usable size and the allocator's header word, so
// that many small blocks are not counted as cheaper than they are.
long long cost(void* p) {
    return static_cast<long long>(malloc_usable_size(p) + sizeof(std::size_t));
}

void added(void* p) {
    if (p == nullptr) return;
    const long long c = cost(p);
    const long long now = in_use.fetch_add(c) + c;
    long long seen = high_water.load(std::memory_order_relaxed);
    while (now > seen && !high_water.compare_exchange_weak(seen, now)) {
    }
}

void removed(void* p) {
    if (p != nullptr) in_use.fetch_sub(cost(p));
}

} // namespace

namespace kivbench {

long long heapInUse() { return in_use.load(); }
long long heapPeak() { return high_water.load(); }
void heapResetPeak() { high_water.store(in_use.load()); }

} // namespace kivbench

extern "C" {

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    added(p);
    return p;
}

void free(void* p) {
    removed(p);
    __libc_free(p);
}

void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    added(p);
    return p;
}

void* realloc(void* p, std::size_t size) {
    const long long before = p ? cost(p) : 0;
    void* q = __libc_realloc(p, size);
    if (q == nullptr) return nullptr; // p is untouched (or size was 0 and p freed)
    in_use.fetch_sub(before);
    added(q);
    return q;
}

void* memalign(std::size_t align, std::size_t size) {
    void* p = __libc_memalign(align, size);
    added(p);
    return p;
}

void* aligned_alloc(std::size_t align, std::size_t size) { return memalign(align, size); }

int posix_memalign(void** out, std::size_t align, std::size_t size) {
    void* p = memalign(align, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) { return memalign(4096, size); }

void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~std::size_t(4095)); }

} // extern "C"
