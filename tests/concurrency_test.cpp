// kiv-test: both precisions
// The process-wide state under threads: the shared empty leaf while other
// threads build, read, search and destroy trees and call kivClose, and the
// visit limit changed while other threads search. Run these under
// ThreadSanitizer too (the thread-sanitize preset).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// One search's answer; distances compared bit for bit.
struct Answer {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    int count = 0;
    bool operator==(const Answer& o) const {
        return idx == o.idx && count == o.count && dist.size() == o.dist.size() &&
               std::memcmp(dist.data(), o.dist.data(), dist.size() * sizeof(KIVdist)) == 0;
    }
};

enum class Kind { Standard, Priority, FixedRadius };
const Kind kKinds[] = {Kind::Standard, Kind::Priority, Kind::FixedRadius};
const int kK = 4;

Answer ask(KIVkd_tree& t, Kind kind, KIVpoint q, KIVdist sq_rad) {
    Answer a;
    a.idx.assign(kK, 0);
    a.dist.assign(kK, 0);
    switch (kind) {
        case Kind::Standard: t.kivkSearch(q, kK, a.idx.data(), a.dist.data()); break;
        case Kind::Priority: t.kivkPriSearch(q, kK, a.idx.data(), a.dist.data()); break;
        case Kind::FixedRadius:
            a.count = t.kivkFRSearch(q, sq_rad, kK, a.idx.data(), a.dist.data());
            break;
    }
    return a;
}

// The answers of a batch of all m queries qs on two threads, row by row.
std::vector<Answer> askBatch(KIVkd_tree& t, Kind kind, KIVpointArray qs, int m, KIVdist sq_rad) {
    std::vector<KIVidx> idx(static_cast<std::size_t>(m) * kK);
    std::vector<KIVdist> dist(idx.size());
    std::vector<int> counts(static_cast<std::size_t>(m));
    if (kind == Kind::Standard)
        t.kivkSearchBatch(qs, m, kK, idx.data(), dist.data(), 0, 2);
    else if (kind == Kind::Priority)
        t.kivkPriSearchBatch(qs, m, kK, idx.data(), dist.data(), 0, 2);
    else
        t.kivkFRSearchBatch(qs, m, sq_rad, kK, counts.data(), idx.data(), dist.data(), 0, 2);
    std::vector<Answer> rows(static_cast<std::size_t>(m));
    for (int i = 0; i < m; i++) {
        Answer& a = rows[static_cast<std::size_t>(i)];
        a.idx.assign(idx.begin() + i * kK, idx.begin() + (i + 1) * kK);
        a.dist.assign(dist.begin() + i * kK, dist.begin() + (i + 1) * kK);
        if (kind == Kind::FixedRadius) a.count = counts[static_cast<std::size_t>(i)];
    }
    return rows;
}

// Lattice data: the midpoint rule leaves many empty cells, so the trees are
// full of the shared leaf.
struct Fixture {
    Points data{600, 3};
    Points qs{12, 3};
    const KIVdist sq_rad = KIVdist(0.1);
    Fixture() {
        Rng rng(1515);
        kivtest::fill(data, Shape::Lattice, rng);
        kivtest::fill(qs, Shape::Uniform, rng);
    }
    std::unique_ptr<KIVkd_tree> build(bool bd) const {
        if (bd)
            return std::make_unique<KIVbd_tree>(data.pts(), data.n(), 3, 2, KIV_SPLIT_MIDPT,
                                                KIV_SHRINK_SIMPLE);
        return std::make_unique<KIVkd_tree>(data.pts(), data.n(), 3, 2, KIV_SPLIT_MIDPT);
    }
    // answers[kind][query] of a tree built as build() builds it.
    std::vector<std::vector<Answer>> answers(KIVkd_tree& t) const {
        std::vector<std::vector<Answer>> a(3);
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < qs.n(); i++) a[k].push_back(ask(t, kKinds[k], qs[i], sq_rad));
        return a;
    }
};

// A tree read back from its own dump; the reader's points are the tree's.
struct Reloaded {
    std::unique_ptr<KIVkd_tree> tree;
    explicit Reloaded(const std::string& dump, bool bd) {
        std::istringstream in(dump);
        if (bd)
            tree = std::make_unique<KIVbd_tree>(in);
        else
            tree = std::make_unique<KIVkd_tree>(in);
    }
    ~Reloaded() {
        KIVpointArray pa = tree->thePoints();
        tree.reset();
        kivDeallocPts(pa);
    }
};

std::string dumpOf(KIVkd_tree& t) {
    std::ostringstream out;
    t.Dump(KIVtrue, out);
    return out.str();
}

} // namespace

// Threads that build, read, search and destroy trees while another keeps
// calling kivClose: every answer stays right and nothing is used after it
// is freed (which AddressSanitizer and ThreadSanitizer report, and which
// crashes a plain build when the freed leaf is entered).
TEST(Concurrency, CloseWhileOtherThreadsHoldAndBuildTrees) {
    const Fixture f;
    std::vector<std::vector<Answer>> expect[2];
    std::string dumps[2];
    for (int bd = 0; bd < 2; bd++) {
        auto t = f.build(bd != 0);
        expect[bd] = f.answers(*t);
        dumps[bd] = dumpOf(*t);
    }
    kivClose();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread closer([&] {
        while (!done.load()) {
            kivClose();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> users;
    for (int w = 0; w < 4; w++) {
        users.emplace_back([&, w] {
            for (int round = 0; round < 8; round++) {
                const int bd = (w + round) % 2;
                // A tree held across closes, one built and one read meanwhile.
                auto held = f.build(bd != 0);
                for (int i = 0; i < f.qs.n(); i++) {
                    std::unique_ptr<KIVkd_tree> fresh;
                    std::unique_ptr<Reloaded> read;
                    if (round % 2)
                        fresh = f.build(bd != 0);
                    else
                        read = std::make_unique<Reloaded>(dumps[bd], bd != 0);
                    KIVkd_tree& other = fresh ? *fresh : *read->tree;
                    for (int k = 0; k < 3; k++) {
                        if (!(ask(*held, kKinds[k], f.qs[i], f.sq_rad) == expect[bd][k][i]))
                            wrong++;
                        if (!(ask(other, kKinds[k], f.qs[i], f.sq_rad) == expect[bd][k][i]))
                            wrong++;
                    }
                }
            }
        });
    }
    for (std::thread& u : users) u.join();
    done = true;
    closer.join();
    EXPECT_EQ(wrong.load(), 0);
    kivClose();
}

// The visit limit flipped between none and a small one while other threads
// search, one query at a time and in batches: each search keeps the limit it
// started with, so every answer is the one of the first or of the second
// limit, never a mixture of the two.
TEST(Concurrency, VisitLimitChangedWhileOthersSearch) {
    const Fixture f;
    const int limit = 3;
    std::unique_ptr<KIVkd_tree> trees[2] = {f.build(false), f.build(true)};
    std::vector<std::vector<Answer>> unlimited[2], limited[2];
    for (int bd = 0; bd < 2; bd++) {
        unlimited[bd] = f.answers(*trees[bd]);
        kivMaxPtsVisit(limit);
        limited[bd] = f.answers(*trees[bd]);
        kivMaxPtsVisit(0);
    }
    int differ = 0;
    for (int bd = 0; bd < 2; bd++)
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < f.qs.n(); i++)
                differ += !(unlimited[bd][k][i] == limited[bd][k][i]);
    ASSERT_GT(differ, 0) << "the limit must change answers for the test to see anything";

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread flipper([&] {
        for (int v = 0; !done.load(); v ^= 1) kivMaxPtsVisit(v ? limit : 0);
    });
    auto either = [&](int bd, int k, int i, const Answer& a) {
        if (!(a == unlimited[bd][k][i]) && !(a == limited[bd][k][i])) mixed++;
    };
    std::vector<std::thread> searchers;
    for (int w = 0; w < 4; w++) {
        searchers.emplace_back([&, w] {
            for (int round = 0; round < 300; round++) {
                const int bd = (w + round) % 2;
                for (int k = 0; k < 3; k++)
                    for (int i = 0; i < f.qs.n(); i++)
                        either(bd, k, i, ask(*trees[bd], kKinds[k], f.qs[i], f.sq_rad));
            }
        });
    }
    // Batches on two threads each, every row checked.
    const int m = f.qs.n();
    for (int round = 0; round < 100; round++) {
        const int bd = round % 2;
        const int k = round / 2 % 3;
        const std::vector<Answer> rows = askBatch(*trees[bd], kKinds[k], f.qs.pts(), m, f.sq_rad);
        for (int i = 0; i < m; i++) either(bd, k, i, rows[static_cast<std::size_t>(i)]);
    }
    for (std::thread& s : searchers) s.join();
    done = true;
    flipper.join();
    kivMaxPtsVisit(0);
    EXPECT_EQ(mixed.load(), 0);
}

// Everything at once for a while (KIV_STRESS_SECONDS, 2 by default):
// searches of the three kinds, batches, builds, dump reloads, kivClose and
// changes of the visit limit, each on its own threads, over a pool of trees
// that builders and readers keep replacing, so trees are also destroyed
// while others are searched. Every answer must be the one of the limit in
// force or of none. Meant for ThreadSanitizer as much as for the plain build.
TEST(Concurrency, MixedStress) {
    const char* env = std::getenv("KIV_STRESS_SECONDS");
    const double seconds = env != nullptr && *env != '\0' ? std::atof(env) : 2.0;
    const Fixture f;
    const int limit = 5;
    std::vector<std::vector<Answer>> unlimited[2], limited[2];
    std::string dumps[2];
    std::shared_ptr<KIVkd_tree> pool[2];
    std::mutex pool_mutex;
    for (int bd = 0; bd < 2; bd++) {
        pool[bd] = f.build(bd != 0);
        unlimited[bd] = f.answers(*pool[bd]);
        kivMaxPtsVisit(limit);
        limited[bd] = f.answers(*pool[bd]);
        kivMaxPtsVisit(0);
        dumps[bd] = dumpOf(*pool[bd]);
    }
    auto take = [&](int bd) {
        std::lock_guard<std::mutex> lock(pool_mutex);
        return pool[bd];
    };
    auto put = [&](int bd, std::shared_ptr<KIVkd_tree> t) {
        std::lock_guard<std::mutex> lock(pool_mutex);
        pool[bd].swap(t);
    }; // the old tree goes with the last thread that holds it

    std::atomic<long> wrong{0}, answers{0};
    auto either = [&](int bd, int k, int i, const Answer& a) {
        answers++;
        if (!(a == unlimited[bd][k][i]) && !(a == limited[bd][k][i])) wrong++;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto running = [&] { return std::chrono::steady_clock::now() < deadline; };

    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++) { // single searches
        threads.emplace_back([&, w] {
            Rng rng(90 + static_cast<std::uint64_t>(w));
            while (running()) {
                const int bd = rng.below(2), k = rng.below(3), i = rng.below(f.qs.n());
                std::shared_ptr<KIVkd_tree> t = take(bd);
                either(bd, k, i, ask(*t, kKinds[k], f.qs[i], f.sq_rad));
            }
        });
    }
    threads.emplace_back([&] { // batches on two threads each
        const int m = f.qs.n();
        for (int round = 0; running(); round++) {
            const int bd = round % 2, k = round / 2 % 3;
            std::shared_ptr<KIVkd_tree> t = take(bd);
            const std::vector<Answer> rows = askBatch(*t, kKinds[k], f.qs.pts(), m, f.sq_rad);
            for (int i = 0; i < m; i++) either(bd, k, i, rows[static_cast<std::size_t>(i)]);
        }
    });
    threads.emplace_back([&] { // builds replacing the pool's trees
        for (int round = 0; running(); round++) put(round % 2, f.build(round % 2 != 0));
    });
    threads.emplace_back([&] { // dump reloads replacing them too
        for (int round = 0; running(); round++) {
            const int bd = round % 2;
            auto read = std::make_shared<Reloaded>(dumps[bd], bd != 0);
            // The tree shares the reader's lifetime, which frees its points.
            put(bd, std::shared_ptr<KIVkd_tree>(read, read->tree.get()));
        }
    });
    threads.emplace_back([&] { // closes and limit changes
        for (int v = 0; running(); v ^= 1) {
            kivClose();
            kivMaxPtsVisit(v ? limit : 0);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    kivMaxPtsVisit(0);
    pool[0].reset();
    pool[1].reset();
    kivClose();
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << answers.load() << " answers";
}
