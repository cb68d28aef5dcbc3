// Batch searches: many queries over one tree, answered on several threads.
//
// Each query is one call of the single-query search, made on some thread;
// the search keeps its state in the call and the tree is only read, so a row does not
// depend on which thread answered it or in which order.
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

namespace {

// Queries are handed out in blocks of this many: large enough that the
// shared counter is touched rarely, small enough to keep the threads busy to
// the end when some queries cost far more than others (clustered data).
const int kivBatchBlock = 64;

int kivBatchThreads(int threads, int m) {
    if (threads <= 0) {
        unsigned hw = std::thread::hardware_concurrency();
        threads = hw == 0 ? 1 : static_cast<int>(hw);
    }
    int blocks = (m + kivBatchBlock - 1) / kivBatchBlock;
    return std::max(1, std::min(threads, blocks));
}

// Runs answer(i) for every i in 1 .. m-1 on up to `threads` threads, the
// caller's among them. A fatal-error handler may throw on any thread. After a
// throw no thread takes a new block, but the blocks under way are finished;
// since blocks are handed out in increasing order, every query before the
// failing one has then been answered, and the exception rethrown here is the
// one a loop of single searches would have met first. Rows after it may or
// may not have been written.
template <class Answer>
void kivForEachQuery(int m, int threads, Answer answer) {
    std::atomic<int> next{1};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    int error_at = m;
    std::exception_ptr error;

    auto work = [&]() {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const int lo = next.fetch_add(kivBatchBlock, std::memory_order_relaxed);
            if (lo >= m) return;
            const int hi = std::min(m, lo + kivBatchBlock);
            for (int i = lo; i < hi; i++) {
                try {
                    answer(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(error_mutex);
                    if (i < error_at) {
                        error_at = i;
                        error = std::current_exception();
                    }
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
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
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    work();
    for (std::thread& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
}

// Query 0 is answered on the caller's thread before any other thread starts:
// an argument the search rejects for every query (k out of range, say) is
// then reported exactly as a loop of single searches reports it, from the
// caller's thread and before anything else is written.
template <class Answer>
void kivBatch(int m, int threads, Answer answer) {
    if (m <= 0) return;
    answer(0);
    if (m == 1) return;
    const int nt = kivBatchThreads(threads, m - 1);
    if (nt == 1) {
        for (int i = 1; i < m; i++) answer(i);
        return;
    }
    kivForEachQuery(m, nt, answer);
}

inline std::ptrdiff_t kivRow(int i, int k) {
    return static_cast<std::ptrdiff_t>(i) * k;
}

}  // namespace

void KIVkd_tree::kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                 KIVdistArray nbrDist, double eps, int threads) {
    kivkSearchBatch(qs, m, k, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                 KIVdistArray nbrDist, double eps, int threads, int maxPts) {
    kivBatch(m, threads, [&](int i) {
        kivkSearch(qs[i], k, nbrIdx + kivRow(i, k), nbrDist + kivRow(i, k), eps, maxPts);
    });
}

void KIVkd_tree::kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                    KIVdistArray nbrDist, double eps, int threads) {
    kivkPriSearchBatch(qs, m, k, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                    KIVdistArray nbrDist, double eps, int threads, int maxPts) {
    kivBatch(m, threads, [&](int i) {
        kivkPriSearch(qs[i], k, nbrIdx + kivRow(i, k), nbrDist + kivRow(i, k), eps, maxPts);
    });
}

void KIVkd_tree::kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                                   KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                                   int threads) {
    kivkFRSearchBatch(qs, m, sqRad, k, counts, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                                   KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                                   int threads, int maxPts) {
    kivBatch(m, threads, [&](int i) {
        counts[i] = kivkFRSearch(qs[i], sqRad, k, nbrIdx ? nbrIdx + kivRow(i, k) : nullptr,
                                 nbrDist ? nbrDist + kivRow(i, k) : nullptr, eps, maxPts);
    });
}

} // inline namespace KIV_PRECISION_NS
