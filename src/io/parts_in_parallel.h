// Work split in a few parts run at once, for the large copies and checksums
// of index files. Internal to the library.
#ifndef KIV_IO_PARTS_IN_PARALLEL_H
#define KIV_IO_PARTS_IN_PARALLEL_H

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

inline namespace KIV_PRECISION_NS {

/// The number of parts worth making of `bytes` bytes of copying or summing:
/// one per 16 MB up to four (more threads than that gained nothing on a
/// copy's page faults), no more than the processor's threads.
inline int kivPartsFor(std::size_t bytes) {
    const unsigned hw = std::thread::hardware_concurrency();
    const std::size_t by_size = bytes / (std::size_t(16) << 20);
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>({by_size, 4, hw == 0 ? 1 : hw})));
}

/// Runs part(i) for every i in 0 .. parts-1: part 0 on the calling thread,
/// the others each on a thread of its own, or on the calling thread when no
/// thread can be started. part must not throw; it reports its failures in
/// what it writes, for the caller to read once every part is done.
template <class Part>
void kivPartsInParallel(int parts, const Part& part) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(parts > 1 ? parts - 1 : 0));
    for (int i = 1; i < parts; i++) {
        try {
            threads.emplace_back([&part, i] { part(i); });
        } catch (const std::system_error&) {
            part(i);
        }
    }
    part(0);
    for (std::thread& t : threads) t.join();
}

} // inline namespace KIV_PRECISION_NS

#endif
