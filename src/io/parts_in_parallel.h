// Work split in a few parts run at once, on the library's thread loop, for
// the large copies and checksums of index files. Internal to the library.
#ifndef KIV_IO_PARTS_IN_PARALLEL_H
#define KIV_IO_PARTS_IN_PARALLEL_H

#include <algorithm>
#include <cstddef>
#include <thread>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The number of parts worth making of `bytes` bytes of copying or summing:
/// one per 16 MB up to four (more threads than that gained nothing on a
/// copy's page faults), no more than the processor's threads.
inline int kivPartsFor(std::size_t bytes) {
    const unsigned hw = std::thread::hardware_concurrency();
    const std::size_t by_size = bytes / (std::size_t(16) << 20);
    return static_cast<int>(
        std::max<std::size_t>(1, std::min<std::size_t>({by_size, 4, hw == 0 ? 1 : hw})));
}

/// Runs part(i) for every i in 0 .. parts-1, each on a thread of the loop
/// (the caller's among them). part reports its failures in what it writes,
/// for the caller to read once every part is done; an exception passes on
/// as kivParallelFor passes it.
template <class Part>
void kivPartsInParallel(int parts, const Part& part) {
    kivParallelFor(parts, parts, 1, [&](int begin, int end, int) {
        for (int i = begin; i < end; i++) part(i);
    });
}

} // inline namespace KIV_PRECISION_NS

#endif
