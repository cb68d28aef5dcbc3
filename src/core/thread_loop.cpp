// The library's thread loop: the batch searches, the pair walks and the
// Python module's parallel methods all run on it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

bool kivParallelFor(int count, int threads, int grain, KIVloopBody body, void* ctx,
                    KIVstopCheck stop, void* stop_ctx) {
    if (count <= 0) return false;
    if (grain < 1) grain = 1;
    if (threads <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        threads = hw == 0 ? 1 : static_cast<int>(hw);
    }
    const int blocks = count / grain + (count % grain != 0);
    threads = std::max(1, std::min(threads, blocks));

    std::atomic<int> next{0};
    std::atomic<bool> halted{false};
    bool stopped = false;
    std::mutex error_mutex;
    int error_at = count;
    std::exception_ptr error;

    // Blocks are handed out in increasing order; after a throw or a stop no
    // thread takes another, and the blocks under way are finished.
    auto work = [&](int thread) {
        for (;;) {
            if (halted.load(std::memory_order_relaxed)) return;
            const int lo = next.fetch_add(grain, std::memory_order_relaxed);
            if (lo >= count) return;
            const int hi = count - lo < grain ? count : lo + grain;
            try {
                body(ctx, lo, hi, thread);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (lo < error_at) {
                    error_at = lo;
                    error = std::current_exception();
                }
                halted.store(true, std::memory_order_relaxed);
                return;
            }
            if (thread == 0 && stop != nullptr && stop(stop_ctx)) {
                stopped = true;
                halted.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; t++) {
        // When the system gives no more threads, or no memory to start one,
        // the ones we have do the work. (Leaving here with a thread running
        // would end the process.)
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    work(0);
    for (std::thread& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
    return stopped;
}

} // inline namespace KIV_PRECISION_NS
