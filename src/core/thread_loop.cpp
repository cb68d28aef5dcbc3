// The library's thread loop: the batch searches, the pair walks and the
// Python module's parallel methods all run on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

namespace {

// What a running loop shares with the bodies it runs.
struct KIVloop {
    KIVstopCheck stop;
    void* stop_ctx;
    std::atomic<bool> halted{false};
    bool stopped = false; // set on the caller's thread only

    // On the caller's thread: asks the stop check, and halts the loop when it
    // says so.
    bool askStop() {
        if (stop == nullptr || stopped) return stopped;
        if (stop(stop_ctx)) {
            stopped = true;
            halted.store(true, std::memory_order_relaxed);
        }
        return stopped;
    }
};

// The loop the calling thread works for, and whether it is the caller's.
thread_local KIVloop* tl_loop = nullptr;
thread_local bool tl_caller = false;

// Sets the thread's loop for the life of the object.
class KIVinLoop {
public:
    KIVinLoop(KIVloop* loop, bool caller) : loop_(tl_loop), caller_(tl_caller) {
        tl_loop = loop;
        tl_caller = caller;
    }
    ~KIVinLoop() {
        tl_loop = loop_;
        tl_caller = caller_;
    }
    KIVinLoop(const KIVinLoop&) = delete;
    KIVinLoop& operator=(const KIVinLoop&) = delete;

private:
    KIVloop* loop_;
    bool caller_;
};

} // namespace

bool kivLoopStopping() {
    KIVloop* loop = tl_loop;
    if (loop == nullptr) return false;
    if (loop->halted.load(std::memory_order_relaxed)) return true;
    return tl_caller && loop->askStop();
}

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

    KIVloop loop{stop, stop_ctx};
    std::atomic<int> next{0};
    std::mutex mutex; // guards error, error_at and running
    std::condition_variable finished;
    int running = 0;
    int error_at = count;
    std::exception_ptr error;

    // Blocks are handed out in increasing order; after a throw or a stop no
    // thread takes another, and the blocks under way are finished. Thread 0
    // is the caller's.
    auto work = [&](int thread) {
        const KIVinLoop in(&loop, thread == 0);
        for (;;) {
            if (loop.halted.load(std::memory_order_relaxed)) return;
            const int lo = next.fetch_add(grain, std::memory_order_relaxed);
            if (lo >= count) return;
            const int hi = count - lo < grain ? count : lo + grain;
            try {
                body(ctx, lo, hi, thread);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (lo < error_at) {
                    error_at = lo;
                    error = std::current_exception();
                }
                loop.halted.store(true, std::memory_order_relaxed);
                return;
            }
            if (thread == 0 && loop.askStop()) return;
        }
    };

    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; t++) {
        // When the system gives no more threads, or no memory to start one,
        // the ones we have do the work. (Leaving here with a thread running
        // would end the process.)
        {
            std::lock_guard<std::mutex> lock(mutex);
            running++;
        }
        try {
            helpers.emplace_back([&, t] {
                work(t);
                std::lock_guard<std::mutex> lock(mutex);
                running--;
                finished.notify_all();
            });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(mutex);
            running--;
            break;
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> lock(mutex);
            running--;
            break;
        }
    }
    work(0);
    // The caller keeps watching for a stop while the others finish.
    if (stop != nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0 && !loop.stopped) {
            finished.wait_for(lock, std::chrono::milliseconds(20));
            if (running == 0) break;
            lock.unlock();
            loop.askStop();
            lock.lock();
        }
    }
    for (std::thread& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
    return loop.stopped;
}

} // inline namespace KIV_PRECISION_NS
