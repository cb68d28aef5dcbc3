// The team of threads of one parallel job.
#include "core/thread_team.h"

#include <new>
#include <system_error>

// Runs a job's passes on the calling thread plus helpers that live as long as the team. runErased
// stores the pass, publishes it by raising generation_, and works through takeParts beside the
// helpers, which draw part numbers from the shared counter next_. It then closes the pass through
// open_, waits for active_ to reach 0 and rethrows the first stored exception. Passes share these
// fields, so one run must finish before the next begins.
inline namespace KIV_PRECISION_NS {

int kivThreadsFor(int threads) {
    if (threads > 0) return threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
}

KIVthreadTeam::KIVthreadTeam(int threads) {
    const int want = kivThreadsFor(threads) - 1;
    // Without more threads, or memory to start one, the members there are
    // do the work.
    try {
        helpers_.reserve(static_cast<std::size_t>(want));
        for (int t = 0; t < want; t++) helpers_.emplace_back([this] { helperLoop(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

KIVthreadTeam::~KIVthreadTeam() {
    {
        // Changed under the mutex, so a helper between testing its wait condition and sleeping
        // cannot miss the notify.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    for (std::thread& h : helpers_) h.join();
}

void KIVthreadTeam::takeParts() {
    for (;;) {
        if (failed_.load(std::memory_order_relaxed)) return;
        const int p = next_.fetch_add(1, std::memory_order_relaxed);
        // With 3 parts and two members, the draws 0, 1 and 2 run, and 3 and 4 end the two loops.
        if (p >= parts_) return;
        try {
            fn_(ctx_, p);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
}

void KIVthreadTeam::helperLoop() {
    unsigned long seen = 0;
    for (;;) {
        unsigned long g = generation_.load(std::memory_order_acquire);
        for (int i = 0; g == seen && i < kKivSpins; i++) {
            kivRelax();
            g = generation_.load(std::memory_order_acquire);
        }
        if (g == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            g = generation_.load(std::memory_order_acquire);
        }
        // A helper that slept through several passes resumes at the latest one.
        seen = g;
        if (stop_.load(std::memory_order_acquire)) return;
        // Joins the pass only while it is open: once the caller has closed
        // it (every part taken), it may return, and the pass with it.
        active_.fetch_add(1, std::memory_order_seq_cst);
        // Counting itself before reading open_ mirrors the caller, which clears open_ before
        // reading active_: either the helper sees the pass closed, or the caller sees the helper
        // and waits.
        if (open_.load(std::memory_order_seq_cst) == g) takeParts();
        if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void KIVthreadTeam::runErased(int parts, void (*fn)(void*, int), void* ctx) {
    fn_ = fn;
    ctx_ = ctx;
    parts_ = parts;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    if (!helpers_.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const unsigned long g = generation_.load(std::memory_order_relaxed) + 1;
            // Set before generation_, so a helper that sees g cannot still find the previous
            // pass's value here.
            open_.store(g, std::memory_order_seq_cst);
            generation_.store(g, std::memory_order_release);
        }
        start_.notify_all();
    }
    takeParts();
    if (!helpers_.empty()) {
        open_.store(0, std::memory_order_seq_cst);
        for (int i = 0; active_.load(std::memory_order_seq_cst) != 0 && i < kKivSpins; i++)
            kivRelax();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return active_.load(std::memory_order_seq_cst) == 0; });
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
        // Cleared so that the next pass does not rethrow it.
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

} // inline namespace KIV_PRECISION_NS
