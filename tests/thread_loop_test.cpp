// The library's thread loop: every item once, in blocks handed out in order;
// the earliest failure is the one passed on; a stop ends it between blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/kiv.h"

// Checks kivParallelFor from the outside: bodies and stop callbacks bump shared counters, and the
// assertions read them once the call has returned. The first two tests pin down coverage and which
// exception comes out; the last two pass a callback with its context pointer and expect true back.
// Counters bumped by bodies are atomic, since several threads may run them at once.
TEST(ThreadLoop, EveryItemOnceOnAnyNumberOfThreads) {
    for (int threads : {1, 2, 7, 0, 100}) {
        for (int count : {0, 1, 5, 1000}) {
            for (int grain : {1, 3, 64, 5000, 0}) {
                std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
                std::atomic<int> max_thread{0};
                const bool stopped =
                    kivParallelFor(count, threads, grain, [&](int lo, int hi, int thread) {
                        for (int i = lo; i < hi; i++) seen[static_cast<std::size_t>(i)]++;
                        int m = max_thread.load();
                        // A failed exchange reloads m, so the condition is tested again and the
                        // maximum never goes down.
                        while (thread > m && !max_thread.compare_exchange_weak(m, thread)) {
                        }
                    });
                EXPECT_FALSE(stopped);
                for (int i = 0; i < count; i++)
                    EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
                // A request for 0 threads gives no bound to hold the highest thread number
                // against.
                if (threads > 0) {
                    EXPECT_LT(max_thread.load(), threads);
                }
            }
        }
    }
}

TEST(ThreadLoop, TheEarliestFailureIsPassedOnAfterEveryItemBeforeIt) {
    for (int threads : {1, 4}) {
        std::vector<std::atomic<int>> done(2000);
        try {
            kivParallelFor(2000, threads, 10, [&](int lo, int hi, int) {
                for (int i = lo; i < hi; i++) {
                    // The throw comes before the count, so 1234 itself stays at 0. With four
                    // threads 1777 may throw first, yet 1234 must still win.
                    if (i == 1234 || i == 1777) throw std::runtime_error(std::to_string(i));
                    done[static_cast<std::size_t>(i)]++;
                }
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "1234") << threads;
        }
        for (int i = 0; i < 1234; i++) EXPECT_EQ(done[static_cast<std::size_t>(i)], 1) << i;
    }
}

TEST(ThreadLoop, AStopEndsItBetweenBlocks) {
    int asked = 0;
    std::atomic<int> items{0};
    // The fourth ask returns true with four blocks of 10 already done, hence 40 items. A single
    // thread keeps both numbers exact.
    const bool stopped = kivParallelFor(
        1000, 1, 10, [&](int lo, int hi, int) { items += hi - lo; },
        [](void* c) { return ++*static_cast<int*>(c) == 4; }, &asked);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(items.load(), 40);
}

TEST(ThreadLoop, ALongBodyThatAsksEndsEarlyOnEveryThread) {
    EXPECT_FALSE(kivLoopStopping()); // outside a loop
    for (int threads : {1, 4}) {
        std::atomic<int> calls{0}, started{0}, ended{0};
        std::atomic<long> steps{0};
        const bool stopped = kivParallelFor(
            threads, threads, 1,
            [&](int, int, int) {
                started++;
                // Would run for minutes without the stop.
                for (long s = 0; s < (1L << 40); s++) {
                    steps++;
                    // The break, unlike a return, still reaches ended++, so the two counters can
                    // be compared afterwards.
                    if (kivLoopStopping()) break;
                }
                ended++;
            },
            [](void* c) { return ++*static_cast<std::atomic<int>*>(c) > 1000; }, &calls);
        EXPECT_TRUE(stopped) << threads;
        // A thread that had not taken its block when the stop came takes none.
        EXPECT_GE(started.load(), 1);
        // Equal counts show that no body was still running when the call returned.
        EXPECT_EQ(ended.load(), started.load());
        EXPECT_FALSE(kivLoopStopping());
    }
}
