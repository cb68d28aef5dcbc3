// kiv-test: both precisions
//
// Fatal errors turned into exceptions by a handler, and exception safety:
// every fatal error of construction, searching and reading arrives as an
// exception carrying the message the default report prints, nothing is left
// allocated, and the next call works. Allocation failures anywhere inside
// construction, reading and searching leave nothing allocated either.
//
// Leaks are measured directly: this program replaces the global allocation
// functions and counts the blocks alive (AddressSanitizer's leak checker in
// the sanitizer build checks the same at exit).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivtest.h"

// ---------------------------------------------------------------------------
// Counting allocator: blocks alive, and a countdown to a failing allocation
// ---------------------------------------------------------------------------

namespace {
std::atomic<long> g_live{0};
std::atomic<long> g_fail_in{-1};   // allocations until one fails; -1: never
std::atomic<long> g_fail_once{-1}; // allocations until the one that fails alone

void* allocate(std::size_t n) {
    // Once the countdown reaches 0, every allocation fails until it is reset.
    long left = g_fail_in.load();
    while (left >= 0) {
        if (left == 0) throw std::bad_alloc();
        if (g_fail_in.compare_exchange_weak(left, left - 1)) break;
    }
    long once = g_fail_once.load();
    while (once >= 0) {
        if (g_fail_once.compare_exchange_weak(once, once - 1)) {
            if (once == 0) throw std::bad_alloc();
            break;
        }
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    g_live++;
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    g_live--;
    std::free(p);
}
} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using kivtest::Points;

struct Fatal : std::runtime_error {
    explicit Fatal(const char* msg) : std::runtime_error(msg) {}
};

void throwFatal(const char* msg) { throw Fatal(msg); }

/// Installs the throwing handler for the life of the object.
struct Throwing {
    Throwing() : old(kivSetFatalHandler(throwFatal)) {}
    ~Throwing() { kivSetFatalHandler(old); }
    KIVfatalHandler old;
};

/// The fatal message of call() under the throwing handler, checking that
/// nothing stays allocated; empty when call() returned.
std::string fatalMessageOf(const std::function<void()>& call) {
    Throwing t;
    std::string msg;
    msg.reserve(512); // the copy of the message must not count as left behind
    const long before = g_live.load();
    try {
        call();
    } catch (const Fatal& f) {
        msg = f.what();
    }
    EXPECT_EQ(g_live.load(), before)
        << "blocks left allocated by a call ending in \"" << msg << "\"";
    return msg;
}

/// A small tree built, searched and checked against brute force, and a dump
/// read: what must still work after any failure.
void expectLibraryWorks() {
    kivtest::Rng rng(7);
    Points p(40, 3);
    kivtest::fill(p, kivtest::Shape::Uniform, rng);
    KIVbd_tree tree(p.pts(), p.n(), p.dim(), 2, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE);
    KIVcoord q[3] = {0.1f, -0.2f, 0.3f};
    KIVidx idx[5];
    KIVdist dist[5];
    const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
    tree.kivkSearch(q, 5, idx, dist);
    for (int i = 0; i < 5; i++) EXPECT_EQ(dist[i], truth[i]);
    tree.kivkPriSearch(q, 5, idx, dist);
    for (int i = 0; i < 5; i++) EXPECT_EQ(dist[i], truth[i]);
    EXPECT_EQ(tree.kivkFRSearch(q, truth[4], 5, idx, dist), kivtest::countWithin(p, q, truth[4]));
    std::ostringstream out;
    tree.Dump(KIVtrue, out);
    std::istringstream in(out.str());
    KIVbd_tree back(in);
    KIVpointArray pa = back.thePoints();
    back.kivkSearch(q, 5, idx, dist);
    // The points read back are rounded to 15 digits.
    for (int i = 0; i < 5; i++) EXPECT_EQ(dist[i], kivtest::sqDist(pa[idx[i]], q, 3));
    EXPECT_EQ(idx[0], [&] {
        int best = 0;
        for (int i = 1; i < back.nPoints(); i++)
            if (kivtest::sqDist(pa[i], q, 3) < kivtest::sqDist(pa[best], q, 3)) best = i;
        return best;
    }());
    std::ostringstream again;
    back.Dump(KIVtrue, again);
    EXPECT_EQ(again.str(), out.str());
    kivDeallocPts(pa);
}

/// Reads a tree and, unless only reading is asked for, dumps it again.
std::string readTree(const std::string& text, bool bd, bool dump = true) {
    std::istringstream in(text);
    KIVkd_tree* t = bd ? new KIVbd_tree(in) : new KIVkd_tree(in);
    KIVpointArray pa = t->thePoints();
    std::ostringstream out;
    if (dump) t->Dump(KIVtrue, out);
    delete t;
    kivDeallocPts(pa);
    return out.str();
}

const char* const kDump =
    "#KIV 1.1.2\n"
    "points 2 3\n"
    "0 0 0\n"
    "1 0.5 1\n"
    "2 2 0.25\n"
    "tree 2 3 2\n"
    "0 0\n"
    "2 1\n";
const char* const kKdNodes = "split 0 1 0 2\nleaf 2 0 1\nleaf 1 2\n";
const char* const kBdNodes = "shrink 1\n0 1 -1\nleaf 2 0 1\nleaf 1 2\n";

struct FatalCase {
    const char* name;
    std::function<void()> call;
    const char* message; // the documented message, or null for one of the reader's own
};

std::vector<FatalCase> fatalCases() {
    static kivtest::Rng rng(3);
    // Never destroyed: a fatal error on a batch's helper thread ends the
    // process while the caller's thread may still be reading the points.
    static Points& p = *new Points(30, 2);
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    // Enough points for a build on several threads.
    static Points& many = *new Points(40000, 2);
    kivtest::fill(many, kivtest::Shape::Uniform, rng);
    const std::string kd = std::string(kDump) + kKdNodes;
    const std::string bd = std::string(kDump) + kBdNodes;
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    std::vector<FatalCase> v = {
        {"kd-tree, split rule 6",
         [] { KIVkd_tree t(p.pts(), p.n(), 2, 1, static_cast<KIVsplitRule>(6)); },
         "Illegal splitting method"},
        {"kd-tree, split rule -1",
         [] { KIVkd_tree t(p.pts(), 1, 2, 1, static_cast<KIVsplitRule>(-1)); },
         "Illegal splitting method"},
        {"bd-tree, split rule 6",
         [] {
             KIVbd_tree t(p.pts(), p.n(), 2, 1, static_cast<KIVsplitRule>(6), KIV_SHRINK_SIMPLE);
         },
         "Illegal splitting method"},
        {"bd-tree, shrink rule 4",
         [] {
             KIVbd_tree t(p.pts(), p.n(), 2, 1, KIV_SPLIT_SUGGEST, static_cast<KIVshrinkRule>(4));
         },
         "Illegal shrinking rule"},
        {"bd-tree, shrink rule -1",
         [] { KIVbd_tree t(p.pts(), p.n(), 2, 3, KIV_SPLIT_STD, static_cast<KIVshrinkRule>(-1)); },
         "Illegal shrinking rule"},
        // Reported before any thread starts, as on one thread.
        {"kd-tree on 4 threads, split rule 7",
         [] {
             KIVkd_tree t(many.pts(), many.n(), 2, 4, static_cast<KIVsplitRule>(7),
                          KIVbuildOptions{4});
         },
         "Illegal splitting method"},
        {"bd-tree on all cores, split rule -2",
         [] {
             KIVbd_tree t(many.pts(), many.n(), 2, 4, static_cast<KIVsplitRule>(-2),
                          KIV_SHRINK_SIMPLE, KIVbuildOptions{0, true});
         },
         "Illegal splitting method"},
        {"bd-tree on 4 threads, shrink rule 5",
         [] {
             KIVbd_tree t(many.pts(), many.n(), 2, 4, KIV_SPLIT_SUGGEST,
                          static_cast<KIVshrinkRule>(5), KIVbuildOptions{4});
         },
         "Illegal shrinking rule"},
        {"kivkSearch, k > n",
         [] {
             KIVkd_tree t(p.pts(), p.n(), 2);
             std::vector<KIVidx> idx(31);
             std::vector<KIVdist> dist(31);
             t.kivkSearch(p[0], 31, idx.data(), dist.data());
         },
         "Requesting more near neighbors than data points"},
        {"bd-tree kivkSearch, k > n",
         [] {
             KIVbd_tree t(p.pts(), p.n(), 2, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
             std::vector<KIVidx> idx(40);
             std::vector<KIVdist> dist(40);
             t.kivkSearch(p[0], 40, idx.data(), dist.data(), 0.5);
         },
         "Requesting more near neighbors than data points"},
        {"kivkSearch, NaN error bound",
         [] {
             KIVkd_tree t(p.pts(), p.n(), 2);
             KIVidx idx[2];
             KIVdist dist[2];
             t.kivkSearch(p[0], 2, idx, dist, std::nan(""));
         },
         "Negative or NaN error bound"},
        // The first query, answered on the caller's thread before any other
        // starts. (A fatal error on a helper thread ends the process while
        // the others still run, which ThreadSanitizer reports.)
        {"kivkFRSearchBatch, NaN query coordinate",
         [] {
             KIVbd_tree t(p.pts(), p.n(), 2, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
             std::vector<KIVcoord> bad = {0, static_cast<KIVcoord>(std::nan(""))};
             std::vector<KIVpoint> qs(400, p[0]);
             qs.front() = bad.data();
             std::vector<int> counts(400);
             t.kivkFRSearchBatch(qs.data(), 400, 1, 1, counts.data(), nullptr, nullptr, 0, 4);
         },
         "NaN coordinate in query point"},
        {"kivkPriSearch, negative error bound",
         [] {
             KIVkd_tree t(p.pts(), p.n(), 2);
             KIVidx idx[1];
             KIVdist dist[1];
             t.kivkPriSearch(p[0], 1, idx, dist, -0.5);
         },
         "Negative or NaN error bound"},
        {"kivkSearchBatch, k > n",
         [] {
             KIVkd_tree t(p.pts(), p.n(), 2);
             std::vector<KIVidx> idx(31 * 5);
             std::vector<KIVdist> dist(31 * 5);
             t.kivkSearchBatch(p.pts(), 5, 31, idx.data(), dist.data(), 0, 4);
         },
         "Requesting more near neighbors than data points"},
        // Every query has a NaN coordinate, on whichever thread answers it.
        {"kivkPriSearchBatch, NaN query coordinates",
         [] {
             KIVkd_tree t(p.pts(), p.n(), 2);
             std::vector<KIVcoord> bad(2, static_cast<KIVcoord>(std::nan("")));
             std::vector<KIVpoint> qs(400, bad.data());
             std::vector<KIVidx> idx(400);
             std::vector<KIVdist> dist(400);
             t.kivkPriSearchBatch(qs.data(), 400, 1, idx.data(), dist.data(), 0, 4);
         },
         "NaN coordinate in query point"},
    };
    struct Corrupt {
        const char* name;
        std::string text;
        bool bd;
        const char* message;
    };
    const std::vector<Corrupt> corrupt = {
        {"header", replace(kd, "#KIV", "#KIX"), false, "Incorrect header for dump file"},
        {"no points section", replace(kd, "points", "tree"), true,
         "Points must be supplied in the dump file"},
        {"point index n", replace(kd, "\n2 2 0.25", "\n3 2 0.25"), false,
         "Point index is out of range"},
        {"point index -1", replace(bd, "\n0 0 0", "\n-1 0 0"), true, "Point index is out of range"},
        {"section heading", replace(kd, "tree", "forest"), true,
         "Illegal dump format.\tExpecting section heading"},
        {"shrink in a kd-tree", bd, false, "Shrinking node not allowed in kd-tree"},
        {"node type", replace(bd, "shrink", "shrunk"), true, "Illegal node type in dump file"},
        {"node type after a split", replace(kd, "leaf 1 2", "leaves 1 2"), false,
         "Illegal node type in dump file"},
        {"leaves miss a point", replace(kd, "leaf 1 2", "leaf 0"), false,
         "Didn't see as many points as expected"},
        // Faults the reader reports in words of its own.
        {"file ends in the points", std::string(kDump).substr(0, 30), false, nullptr},
        {"file ends in the tree", replace(kd, "leaf 1 2\n", "leaf 1"), true, nullptr},
        {"text for a number", replace(kd, "0.5 1", "0.5 one"), false, nullptr},
        {"cutting dimension out of range", replace(kd, "split 0", "split 2"), false, nullptr},
        {"half-space dimension out of range", replace(bd, "\n0 1 -1", "\n-1 1 -1"), true, nullptr},
    };
    for (const Corrupt& c : corrupt) {
        const std::string text = c.text;
        const bool as_bd = c.bd;
        v.push_back({c.name, [text, as_bd] { readTree(text, as_bd); }, c.message});
    }
    return v;
}

TEST(FatalHandler, SettingReturnsThePreviousHandler) {
    auto h1 = [](const char*) {};
    auto h2 = [](const char*) {};
    KIVfatalHandler old = kivSetFatalHandler(h1);
    EXPECT_EQ(kivSetFatalHandler(h2), static_cast<KIVfatalHandler>(h1));
    EXPECT_EQ(kivSetFatalHandler(nullptr), static_cast<KIVfatalHandler>(h2));
    EXPECT_EQ(kivSetFatalHandler(old), nullptr);
}

// A handler that returns is followed by the default report and exit(1).
TEST(FatalHandlerDeathTest, AHandlerThatReturnsLeadsToTheDefaultReport) {
    auto noting = [](const char* msg) { std::fprintf(stderr, "handler saw: %s\n", msg); };
    EXPECT_EXIT(
        {
            kivSetFatalHandler(noting);
            kivError("Illegal splitting method", KIVabort);
        },
        testing::ExitedWithCode(1),
        kivtest::exactly("handler saw: Illegal splitting method\n" +
                         kivtest::kivErrorText("Illegal splitting method")));
}

TEST(FatalHandler, WarningsDoNotReachTheHandler) {
    Throwing t;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(kivError("a warning", KIVwarn));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kivtest::kivWarningText("a warning"));
}

// Each fatal error arrives as an exception carrying the very message the
// default report prints; nothing stays allocated, and the library works on.
TEST(FatalHandlerDeathTest, EveryFatalErrorArrivesAsAnExceptionWithItsMessage) {
    expectLibraryWorks(); // makes the shared empty leaf, which lives on
    for (const FatalCase& c : fatalCases()) {
        SCOPED_TRACE(c.name);
        const std::string msg = fatalMessageOf(c.call);
        ASSERT_FALSE(msg.empty()) << "no fatal error";
        if (c.message != nullptr) {
            EXPECT_EQ(msg, c.message);
        }
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1),
                    kivtest::exactly(kivtest::kivErrorText(msg)));
        expectLibraryWorks();
    }
    kivClose();
}

// The same fatal errors again and again: the process-wide state of the
// library (the shared empty leaf, the search state) stays usable.
TEST(FatalHandler, RepeatedFatalErrorsLeaveTheLibraryUsable) {
    expectLibraryWorks();
    const std::vector<FatalCase> cases = fatalCases();
    const long before = g_live.load();
    for (int round = 0; round < 3; round++)
        for (const FatalCase& c : cases) EXPECT_FALSE(fatalMessageOf(c.call).empty()) << c.name;
    EXPECT_EQ(g_live.load(), before);
    expectLibraryWorks();
    kivClose();
}

/// Runs op with only the n-th allocation failing, for n = 0, 1, ... until
/// op makes fewer allocations; a failure leaves nothing allocated, and a run
/// that gets through one must pass check(), which also releases what op
/// made.
void failEachAllocationAlone(const char* name, const std::function<void()>& op,
                             const std::function<void()>& check) {
    SCOPED_TRACE(name);
    for (long n = 0;; n++) {
        const long before = g_live.load();
        g_fail_once.store(n);
        bool made = false;
        try {
            op();
            made = true;
        } catch (const std::bad_alloc&) {
        }
        const bool failed = g_fail_once.load() < 0;
        g_fail_once.store(-1);
        if (made) check();
        ASSERT_EQ(g_live.load(), before)
            << "blocks left allocated when allocation " << n << " failed";
        if (!failed) break;
        ASSERT_LT(n, 100000) << "never succeeds";
    }
}

/// Runs op with the n-th allocation failing, for n = 0, 1, ... until op
/// succeeds; after each failure nothing may be left allocated.
void failEveryAllocation(const char* name, const std::function<void()>& op) {
    SCOPED_TRACE(name);
    for (long n = 0;; n++) {
        const long before = g_live.load();
        bool done = false;
        g_fail_in.store(n);
        try {
            op();
            done = true;
        } catch (const std::bad_alloc&) {
        }
        g_fail_in.store(-1);
        ASSERT_EQ(g_live.load(), before)
            << "blocks left allocated when allocation " << n << " failed";
        if (done) break;
        ASSERT_LT(n, 100000) << "never succeeds";
    }
}

TEST(FatalHandler, AllocationFailureAnywhereLeaksNothing) {
    expectLibraryWorks();
    kivtest::Rng rng(11);
    Points p(60, 3);
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    // Duplicates away from 0: the midpoint rules would otherwise halve cells
    // down to the smallest double, and failing each of those many
    // allocations in turn takes long.
    Points dup(40, 2);
    kivtest::fill(dup, kivtest::Shape::Duplicates, rng);
    for (int i = 0; i < dup.n(); i++)
        for (int d = 0; d < 2; d++) dup[i][d] += 1;
    for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++) {
        failEveryAllocation("kd-tree", [&] {
            KIVkd_tree t(p.pts(), p.n(), 3, 2, static_cast<KIVsplitRule>(rule));
            KIVkd_tree u(dup.pts(), dup.n(), 2, 1, static_cast<KIVsplitRule>(rule));
        });
        for (int shrink = 0; shrink < KIV_N_SHRINK_RULES; shrink++)
            failEveryAllocation("bd-tree", [&] {
                KIVbd_tree t(p.pts(), p.n(), 3, 1, static_cast<KIVsplitRule>(rule),
                             static_cast<KIVshrinkRule>(shrink));
                KIVbd_tree u(dup.pts(), dup.n(), 2, 2, static_cast<KIVsplitRule>(rule),
                             static_cast<KIVshrinkRule>(shrink));
            });
    }
    KIVbd_tree tree(p.pts(), p.n(), 3, 1, KIV_SPLIT_STD, KIV_SHRINK_CENTROID);
    KIVidx idx[70];
    KIVdist dist[70];
    failEveryAllocation("kivkSearch", [&] { tree.kivkSearch(p[0], 7, idx, dist, 0.1); });
    failEveryAllocation("kivkPriSearch", [&] { tree.kivkPriSearch(p[1], 70, idx, dist); });
    failEveryAllocation("kivkFRSearch", [&] { tree.kivkFRSearch(p[2], 2, 9, idx, dist); });
    // Batches on four threads (the queries are handed out 64 at a time): a
    // failure on any thread, or in starting one.
    const int m = 400;
    std::vector<KIVpoint> qs(m);
    for (int i = 0; i < m; i++) qs[i] = p[i % p.n()];
    std::vector<KIVidx> bidx(m * 70);
    std::vector<KIVdist> bdist(m * 70);
    std::vector<int> counts(m);
    failEveryAllocation("kivkSearchBatch", [&] {
        tree.kivkSearchBatch(qs.data(), m, 5, bidx.data(), bdist.data(), 0, 4);
    });
    failEveryAllocation("kivkPriSearchBatch", [&] {
        tree.kivkPriSearchBatch(qs.data(), m, 70, bidx.data(), bdist.data(), 0, 4);
    });
    failEveryAllocation("kivkFRSearchBatch", [&] {
        tree.kivkFRSearchBatch(qs.data(), m, 1, 5, counts.data(), bidx.data(), bdist.data(), 0, 4);
    });
    failEveryAllocation("getStats", [&] {
        KIVkdStats st;
        tree.getStats(st);
    });
    std::ostringstream out;
    tree.Dump(KIVtrue, out);
    const std::string text = out.str();
    for (bool bd : {false, true}) {
        const std::string source = bd ? text : std::string(kDump) + kKdNodes;
        // (Only reading: a stream swallows a failure of its own buffer.)
        failEveryAllocation(bd ? "bd-tree read" : "kd-tree read",
                            [&] { readTree(source, bd, false); });
    }
    expectLibraryWorks();
    kivClose();
}

// A build on several threads that fails (on the caller's thread, on a
// helper, in a pass shared by all or in a cell of one) stops every thread
// and leaves nothing behind; a helper that cannot start (the allocation of
// its state fails) leaves the others to build the very same tree.
TEST(FatalHandler, ParallelBuildFailuresLeakNothingAndHelpersThatCannotStartChangeNothing) {
    kivtest::Rng rng(17);
    Points p(40000, 3); // enough for two threads
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    // (A bd-tree takes two blocks for every cell it decides about: large
    // buckets keep their number, and the test's time, down.)
    for (int shrink : {-1, int(KIV_SHRINK_SIMPLE), int(KIV_SHRINK_CENTROID)}) {
        auto build = [&](int threads, bool leaf_order) -> std::unique_ptr<KIVkd_tree> {
            const KIVbuildOptions options{threads, leaf_order};
            if (shrink < 0)
                return std::make_unique<KIVkd_tree>(p.pts(), p.n(), 3, 32, KIV_SPLIT_SUGGEST,
                                                    options);
            return std::make_unique<KIVbd_tree>(p.pts(), p.n(), 3, 400, KIV_SPLIT_SUGGEST,
                                                static_cast<KIVshrinkRule>(shrink), options);
        };
        auto dumpOf = [](KIVkd_tree& t) {
            std::ostringstream out;
            t.DumpExact(KIVfalse, out);
            return out.str();
        };
        auto one = build(1, false);
        const std::string expected = dumpOf(*one);
        const std::string name =
            shrink < 0 ? "kd-tree" : "bd-tree, shrink " + std::to_string(shrink);
        failEveryAllocation(name.c_str(), [&] { auto t = build(2, true); });
        if (shrink >= 0) continue; // the rest once, on the kd-tree
        failEveryAllocation(name.c_str(), [&] {
            auto t = build(2, false);
            t->kivLeafOrder(true, 3);
        });
        std::unique_ptr<KIVkd_tree> t;
        failEachAllocationAlone(
            name.c_str(), [&] { t = build(2, false); },
            [&] {
                EXPECT_EQ(dumpOf(*t), expected);
                t.reset();
            });
    }
    expectLibraryWorks();
    kivClose();
}

} // namespace
