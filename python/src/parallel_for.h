// The thread loop of the bindings' searches and walks.
#ifndef KIVPY_PARALLEL_FOR_H
#define KIVPY_PARALLEL_FOR_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kivpy {

inline int hardwareThreads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(h);
}

// Thrown, with the Python error set, out of work that a signal handler
// stopped (Ctrl-C); turned into pybind11::error_already_set once the
// interpreter lock is held again.
struct Interrupted {};

// What a running loop shares with the work it runs.
struct LoopState {
    using clock = std::chrono::steady_clock;
    bool watch = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> interrupted{false};
    clock::time_point next_look = clock::now() + std::chrono::milliseconds(20);

    // On the caller's thread, with watch: whether a signal handler raised,
    // looked for every 20 ms (with the interpreter lock); the loop then stops.
    bool lookForSignals() {
        if (!watch || clock::now() < next_look) return false;
        bool raised;
        {
            pybind11::gil_scoped_acquire locked;
            raised = PyErr_CheckSignals() != 0;
        }
        next_look = clock::now() + std::chrono::milliseconds(20);
        if (raised) {
            interrupted = true;
            stop = true;
        }
        return raised;
    }
};

// The loop the calling thread works for, and its number in it (0 is the
// caller's own thread).
inline thread_local LoopState* tl_loop = nullptr;
inline thread_local int tl_thread = 0;

// For work that may run long within one item: true when the loop is to stop
// (a signal handler raised, or another thread failed). Cheap; call it every
// thousand steps or so, and end the item at once when it says so (throwing
// Stopped is the simplest way out of a recursion).
inline bool stopRequested() {
    LoopState* s = tl_loop;
    if (s == nullptr) return false;
    if (s->stop.load(std::memory_order_relaxed)) return true;
    return tl_thread == 0 && s->lookForSignals();
}

// Thrown by work that stopRequested told to end; the loop takes it as the
// end of the item, not as an error.
struct Stopped {};

// Runs body(i, thread) for i in [0, count) on up to `threads` threads (0 =
// all cores; thread 0 is the caller's), handing out `block` of them at a
// time, with the interpreter lock released by the caller. The first
// exception is passed on once every thread has stopped. With `watch`, the
// caller's thread looks for signals (Ctrl-C) every 20 ms: between blocks,
// within a body that asks stopRequested, and while it waits for the other
// threads. When a handler raises, no thread takes another block, and the
// loop returns true, with the Python error set, for the caller to raise.
template <class Body>
bool parallelFor(int count, int threads, int block, bool watch, Body body) {
    if (threads <= 0) threads = hardwareThreads();
    threads = std::max(1, std::min(threads, (count + block - 1) / block));
    LoopState state;
    state.watch = watch;
    std::atomic<int> next{0};
    std::exception_ptr error;
    std::mutex mutex;  // guards error and running
    std::condition_variable finished;
    int running = 0;
    auto work = [&](int thread) {
        LoopState* const outer = tl_loop;
        const int outer_thread = tl_thread;
        tl_loop = &state;
        tl_thread = thread;
        try {
            for (int start; !state.stop && (start = next.fetch_add(block)) < count;) {
                const int stop = std::min(count, start + block);
                for (int i = start; i < stop && !state.stop; i++) body(i, thread);
                if (thread == 0) state.lookForSignals();
            }
        } catch (const Stopped&) {
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            state.stop = true;
        }
        tl_loop = outer;
        tl_thread = outer_thread;
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; t++) {
        // Without more threads (or memory to start one) the others do the work.
        try {
            {
                std::lock_guard<std::mutex> lock(mutex);
                running++;
            }
            pool.emplace_back([&, t] {
                work(t);
                std::lock_guard<std::mutex> lock(mutex);
                running--;
                finished.notify_all();
            });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(mutex);
            running--;
            break;
        }
    }
    work(0);
    // The caller's thread keeps watching while the others finish.
    if (watch) {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(20));
            if (running == 0) break;
            lock.unlock();
            state.lookForSignals();
            lock.lock();
        }
    }
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    return state.interrupted;
}

}  // namespace kivpy

#endif
