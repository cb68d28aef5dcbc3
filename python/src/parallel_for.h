// The thread loop of the bindings' searches and walks.
#ifndef KIVPY_PARALLEL_FOR_H
#define KIVPY_PARALLEL_FOR_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Runs body(i, thread) for i in [0, count) on up to `threads` threads (0 =
// all cores; thread 0 is the caller's), handing out `block` of them at a
// time, with the interpreter lock released by the caller. The first
// exception is passed on once every thread has stopped. With `watch`, the
// caller's thread looks for signals (Ctrl-C) every few milliseconds between
// blocks; when a handler raises, no thread takes another block and the loop
// returns true, with the Python error set, for the caller to raise.
template <class Body>
bool parallelFor(int count, int threads, int block, bool watch, Body body) {
    if (threads <= 0) threads = hardwareThreads();
    threads = std::max(1, std::min(threads, (count + block - 1) / block));
    std::atomic<int> next{0};
    std::atomic<bool> interrupted{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&](int thread) {
        using clock = std::chrono::steady_clock;
        clock::time_point next_look = clock::now() + std::chrono::milliseconds(20);
        try {
            for (int start; (start = next.fetch_add(block)) < count;) {
                const int stop = std::min(count, start + block);
                for (int i = start; i < stop; i++) body(i, thread);
                if (watch && thread == 0 && clock::now() >= next_look) {
                    bool raised;
                    {
                        pybind11::gil_scoped_acquire locked;
                        raised = PyErr_CheckSignals() != 0;
                    }
                    if (raised) {
                        interrupted = true;
                        next = count;
                        return;
                    }
                    next_look = clock::now() + std::chrono::milliseconds(20);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            next = count;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; t++) {
        // Without more threads (or memory to start one) the others do the work.
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    return interrupted;
}

}  // namespace kivpy

#endif
