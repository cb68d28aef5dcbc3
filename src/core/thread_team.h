// A team of threads for one job made of many parallel passes: the threads
// are started once and each pass is handed to all of them. Internal to the
// library.
#ifndef KIV_CORE_THREAD_TEAM_H
#define KIV_CORE_THREAD_TEAM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The number of threads a count asks for: `threads`, or every core the
/// system reports when it is 0 or less.
int kivThreadsFor(int threads);

/// One step of a wait that spins: tells the processor that this is a wait,
/// so that it lets the core's other work go first.
inline void kivRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Steps a wait spins for before it sleeps: some tens of microseconds, more
/// than the gap between two passes of a build, far less than a pass over a
/// large cell. Waking a sleeping thread costs the system more than that.
const int kKivSpins = 4000;

/// The caller's thread and up to threads - 1 helpers (threads <= 0 means
/// every core), started when the team is made and joined when it goes. A
/// helper the system cannot start (no thread left, or no memory for one) is
/// done without: the team is smaller, never in error.
///
/// A pass is split into parts that the members take one at a time, so a
/// member the system runs late finds the parts taken and leaves the pass to
/// the others; what a pass computes depends on its parts, never on which
/// member took which.
class KIVthreadTeam {
public:
    explicit KIVthreadTeam(int threads);
    ~KIVthreadTeam();
    KIVthreadTeam(const KIVthreadTeam&) = delete;
    KIVthreadTeam& operator=(const KIVthreadTeam&) = delete;

    /// Members, the caller's thread included.
    int size() const { return static_cast<int>(helpers_.size()) + 1; }

    /// Runs pass(p) for every part p = 0 .. parts-1 on the members, the
    /// caller's thread among them, and returns once every part is done and
    /// no member is still in the pass. An exception ends the pass early (no
    /// part is started after it) and is passed on after that, the first
    /// thrown if several were.
    template <class Pass>
    void run(int parts, Pass&& pass) {
        using P = typename std::remove_reference<Pass>::type;
        runErased(
            parts, [](void* p, int part) { (*static_cast<P*>(p))(part); }, &pass);
    }

    /// The range [*lo, *hi) of 0 .. n-1 that part p of `parts` covers:
    /// consecutive, in order, sizes differing by at most one.
    static void part(std::size_t n, int p, int parts, std::size_t* lo, std::size_t* hi) {
        *lo = n * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
        *hi = n * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
    }

private:
    void runErased(int parts, void (*fn)(void*, int), void* ctx);
    void helperLoop();
    void takeParts();

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    // The pass, published before its generation.
    void (*fn_)(void*, int) = nullptr;
    void* ctx_ = nullptr;
    int parts_ = 0;
    std::atomic<int> next_{0};
    // A new generation hands out a pass; helpers watch it spinning a while
    // before they sleep, since passes follow each other closely. open_ is
    // the generation still open to helpers, 0 once closed; active_ counts
    // the helpers in a pass.
    std::atomic<unsigned long> generation_{0};
    std::atomic<unsigned long> open_{0};
    std::atomic<int> active_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
};

} // inline namespace KIV_PRECISION_NS

#endif
