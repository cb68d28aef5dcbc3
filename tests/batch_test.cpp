// kiv-test: both precisions
// Searches from several threads at once and the batch entry points: every
// answer must be exactly the one a single thread gets from the single-query
// search, whatever the thread count, the tree or the search kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// The answer of one single-query search.
struct Answer {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    int count = 0;   // fixed-radius count
    int visited = 0; // KIVptsVisited after a standard or priority search

    bool operator==(const Answer& o) const {
        // Distances bit for bit: equal values computed differently would pass
        // a numeric comparison.
        return idx == o.idx && dist.size() == o.dist.size() && count == o.count &&
               visited == o.visited &&
               (dist.empty() ||
                std::memcmp(dist.data(), o.dist.data(), dist.size() * sizeof(KIVdist)) == 0);
    }
};

enum class Kind { Standard, Priority, FixedRadius };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Standard: return "standard";
        case Kind::Priority: return "priority";
        case Kind::FixedRadius: return "fixed-radius";
    }
    return "?";
}

struct Query {
    Kind kind;
    int k;
    double eps;
    KIVdist sq_rad; // fixed-radius only
};

// With max_pts >= 0 the search is given that visit limit of its own.
Answer single(KIVkd_tree& tree, Kind kind, KIVpoint q, const Query& s, int max_pts = -1) {
    Answer a;
    a.idx.assign(static_cast<std::size_t>(s.k), -7);
    a.dist.assign(static_cast<std::size_t>(s.k), KIVdist(-7));
    const bool own = max_pts >= 0;
    switch (kind) {
        case Kind::Standard:
            if (own)
                tree.kivkSearch(q, s.k, a.idx.data(), a.dist.data(), s.eps, max_pts);
            else
                tree.kivkSearch(q, s.k, a.idx.data(), a.dist.data(), s.eps);
            a.visited = KIVptsVisited;
            break;
        case Kind::Priority:
            if (own)
                tree.kivkPriSearch(q, s.k, a.idx.data(), a.dist.data(), s.eps, max_pts);
            else
                tree.kivkPriSearch(q, s.k, a.idx.data(), a.dist.data(), s.eps);
            a.visited = KIVptsVisited;
            break;
        case Kind::FixedRadius:
            a.count = own ? tree.kivkFRSearch(q, s.sq_rad, s.k, a.idx.data(), a.dist.data(), s.eps,
                                              max_pts)
                          : tree.kivkFRSearch(q, s.sq_rad, s.k, a.idx.data(), a.dist.data(), s.eps);
            break;
    }
    return a;
}

// A data set, its queries and the trees over it.
struct Fixture {
    std::string name;
    std::unique_ptr<Points> data;
    std::unique_ptr<Points> queries;
    std::vector<std::unique_ptr<KIVkd_tree>> trees;
    std::vector<std::string> tree_names;
    KIVdist sq_rad = 0; // about 8 points within it for a typical query
};

// Queries: points of the same shape, a few data points themselves (distance
// 0, ties), and a few far outside the bounding box.
std::unique_ptr<Fixture> makeFixture(Shape shape, int n, int dim, int m, std::uint64_t seed) {
    auto f = std::make_unique<Fixture>();
    f->name = std::string(kivtest::shapeName(shape)) + " n=" + std::to_string(n) +
              " d=" + std::to_string(dim) + " seed=" + std::to_string(seed);
    Rng rng(seed);
    // One fill for both, so that the queries come from the same clusters.
    Points all(n + m, dim);
    kivtest::fill(all, shape, rng);
    f->data = std::make_unique<Points>(n, dim);
    f->queries = std::make_unique<Points>(m, dim);
    for (int d = 0; d < dim; d++) {
        for (int i = 0; i < n; i++) (*f->data)[i][d] = all[i][d];
        for (int i = 0; i < m; i++) (*f->queries)[i][d] = all[n + i][d];
    }
    for (int i = 0; i < m; i += 11)
        for (int d = 0; d < dim; d++) (*f->queries)[i][d] = (*f->data)[rng.below(n)][d];
    for (int i = 5; i < m; i += 97)
        for (int d = 0; d < dim; d++) (*f->queries)[i][d] = KIVcoord(rng.uniform(-60, 60));

    KIVpointArray pa = f->data->pts();
    f->trees.emplace_back(new KIVkd_tree(pa, n, dim, 1, KIV_SPLIT_SUGGEST));
    f->tree_names.push_back("kd bucket 1 suggest");
    f->trees.emplace_back(new KIVkd_tree(pa, n, dim, 8, KIV_SPLIT_STD));
    f->tree_names.push_back("kd bucket 8 standard");
    f->trees.emplace_back(new KIVkd_tree(pa, n, dim, 3, KIV_SPLIT_MIDPT));
    f->tree_names.push_back("kd bucket 3 midpoint");
    f->trees.emplace_back(new KIVbd_tree(pa, n, dim, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE));
    f->tree_names.push_back("bd bucket 1 simple");
    f->trees.emplace_back(new KIVbd_tree(pa, n, dim, 5, KIV_SPLIT_SL_FAIR, KIV_SHRINK_CENTROID));
    f->tree_names.push_back("bd bucket 5 centroid");

    // The radius from the data itself: the median 8th-nearest squared
    // distance of a few queries, by brute force (the median, so that a far
    // query among them does not make it cover everything).
    std::vector<KIVdist> eighth;
    for (int i = 0; i < 21; i++)
        eighth.push_back(kivtest::sortedDists(*f->data, (*f->queries)[i])[7]);
    std::sort(eighth.begin(), eighth.end());
    f->sq_rad = eighth[10];
    return f;
}

std::vector<Query> searchTable(const Fixture& f) {
    return {
        {Kind::Standard, 1, 0.0, 0},           {Kind::Standard, 7, 0.0, 0},
        {Kind::Standard, 7, 0.5, 0},           {Kind::Priority, 1, 0.0, 0},
        {Kind::Priority, 7, 0.0, 0},           {Kind::Priority, 7, 0.5, 0},
        {Kind::FixedRadius, 0, 0.0, f.sq_rad}, {Kind::FixedRadius, 5, 0.0, f.sq_rad},
        {Kind::FixedRadius, 5, 0.5, f.sq_rad},
    };
}

std::string describe(const Fixture& f, std::size_t t, const Query& s) {
    return f.name + ", " + f.tree_names[t] + ", " + kindName(s.kind) + " k=" + std::to_string(s.k) +
           " eps=" + std::to_string(s.eps);
}

// The whole batch through the batch entry point; rows split into Answers.
// Fixed-radius rows are asked for with both arrays, with one, or with none.
// With max_pts >= 0 the batch is given that visit limit of its own.
std::vector<Answer> batch(KIVkd_tree& tree, const Points& qs, const Query& s, int threads,
                          int fr_arrays = 2, int max_pts = -1) {
    const int m = qs.n(), k = s.k;
    const std::size_t cells = static_cast<std::size_t>(m) * static_cast<std::size_t>(k);
    std::vector<KIVidx> idx(cells, -7);
    std::vector<KIVdist> dist(cells, KIVdist(-7));
    std::vector<int> counts(static_cast<std::size_t>(m), -7);
    KIVidx* const fr_idx = fr_arrays >= 1 ? idx.data() : nullptr;
    KIVdist* const fr_dist = fr_arrays >= 2 ? dist.data() : nullptr;
    const bool own = max_pts >= 0;
    switch (s.kind) {
        case Kind::Standard:
            if (own)
                tree.kivkSearchBatch(qs.pts(), m, k, idx.data(), dist.data(), s.eps, threads,
                                     max_pts);
            else
                tree.kivkSearchBatch(qs.pts(), m, k, idx.data(), dist.data(), s.eps, threads);
            break;
        case Kind::Priority:
            if (own)
                tree.kivkPriSearchBatch(qs.pts(), m, k, idx.data(), dist.data(), s.eps, threads,
                                        max_pts);
            else
                tree.kivkPriSearchBatch(qs.pts(), m, k, idx.data(), dist.data(), s.eps, threads);
            break;
        case Kind::FixedRadius:
            if (own)
                tree.kivkFRSearchBatch(qs.pts(), m, s.sq_rad, k, counts.data(), fr_idx, fr_dist,
                                       s.eps, threads, max_pts);
            else
                tree.kivkFRSearchBatch(qs.pts(), m, s.sq_rad, k, counts.data(), fr_idx, fr_dist,
                                       s.eps, threads);
            break;
    }
    std::vector<Answer> rows(static_cast<std::size_t>(m));
    for (int i = 0; i < m; i++) {
        Answer& a = rows[static_cast<std::size_t>(i)];
        a.idx.assign(idx.begin() + i * k, idx.begin() + (i + 1) * k);
        a.dist.assign(dist.begin() + i * k, dist.begin() + (i + 1) * k);
        if (s.kind == Kind::FixedRadius) a.count = counts[static_cast<std::size_t>(i)];
    }
    return rows;
}

std::vector<Answer> expectedRows(KIVkd_tree& tree, const Points& qs, const Query& s) {
    std::vector<Answer> rows;
    for (int i = 0; i < qs.n(); i++) {
        rows.push_back(single(tree, s.kind, qs[i], s));
        rows.back().visited = 0; // a batch reports no visit counts
    }
    return rows;
}

void expectSameRows(const std::vector<Answer>& want, const std::vector<Answer>& got,
                    const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    int bad = 0;
    for (std::size_t i = 0; i < want.size() && bad < 3; i++) {
        if (!(want[i] == got[i])) {
            ADD_FAILURE() << what << ": row " << i << " differs from the single search";
            bad++;
        }
    }
}

class BatchTest : public ::testing::Test {
protected:
    void TearDown() override { kivMaxPtsVisit(0); }
};

// m = 517 is not a multiple of any block size a batch might use.
TEST_F(BatchTest, EveryRowIsTheSingleSearchAnswer) {
    const Shape shapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates};
    const int dims[] = {2, 5};
    std::uint64_t seed = 9001;
    for (Shape shape : shapes) {
        for (int dim : dims) {
            auto f = makeFixture(shape, 1000, dim, 517, seed++);
            for (std::size_t t = 0; t < f->trees.size(); t++) {
                KIVkd_tree& tree = *f->trees[t];
                for (const Query& s : searchTable(*f)) {
                    std::vector<Answer> want = expectedRows(tree, *f->queries, s);
                    for (int threads : {1, 3, 0}) {
                        expectSameRows(want, batch(tree, *f->queries, s, threads),
                                       describe(*f, t, s) + " threads=" + std::to_string(threads));
                    }
                }
            }
        }
    }
}

// Batches of kivQueryOrderMin queries and more are answered in the order of
// a space-filling curve: every row is still the caller's, and the single
// search's, also for queries outside the box, duplicates and data points.
TEST_F(BatchTest, OrderedBatchesKeepEveryRow) {
    const int m = KIVkd_tree::kivQueryOrderMin + 517;
    std::uint64_t seed = 9101;
    for (Shape shape : {Shape::Uniform, Shape::Duplicates}) {
        auto f = makeFixture(shape, 1500, 3, m, seed++);
        for (std::size_t t : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            KIVkd_tree& tree = *f->trees[t];
            for (const Query& s : searchTable(*f)) {
                std::vector<Answer> want = expectedRows(tree, *f->queries, s);
                for (int threads : {1, 0})
                    expectSameRows(want, batch(tree, *f->queries, s, threads),
                                   describe(*f, t, s) + " threads=" + std::to_string(threads));
            }
        }
    }
}

// Over a tree whose points take kivQueryOrderBytes the batch is ordered on
// several threads too: the threads meet their queries out of the caller's
// order (which thread gets how many is the scheduler's, so the order is
// judged over every thread's share), and every row, visit count included, is
// the single search's.
TEST(BatchOrder, ALargeTreeOrdersOnSeveralThreadsAndKeepsEveryRow) {
    const int n = static_cast<int>(KIVkd_tree::kivQueryOrderBytes / (3 * sizeof(KIVcoord))) + 100;
    const int m = KIVkd_tree::kivQueryOrderMin + 77;
    Rng rng(2828);
    Points data(n, 3), queries(m, 3);
    kivtest::fill(data, Shape::Uniform, rng);
    kivtest::fill(queries, Shape::Uniform, rng);
    KIVkd_tree tree(data.pts(), n, 3, 16);
    std::mutex seen_lock;
    std::map<int, std::vector<int>> seen; // the queries each thread met, in its order
    std::vector<KIVidx> idx(static_cast<std::size_t>(m) * 4), one(4);
    std::vector<KIVdist> dist(static_cast<std::size_t>(m) * 4), d1(4);
    std::vector<int> visits(static_cast<std::size_t>(m));
    tree.kivForEachQuery(queries.pts(), m, 4, [&](int i, const KIVcoord* q, int thread) {
        {
            const std::lock_guard<std::mutex> hold(seen_lock);
            seen[thread].push_back(i);
        }
        const std::size_t row = static_cast<std::size_t>(i) * 4;
        tree.kivkSearch(q, 4, idx.data() + row, dist.data() + row, 0.0);
        visits[static_cast<std::size_t>(i)] = KIVptsVisited;
    });
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& share) {
        return !std::is_sorted(share.second.begin(), share.second.end());
    }));
    for (int i = 0; i < m; i++) {
        tree.kivkSearch(queries[i], 4, one.data(), d1.data(), 0.0);
        const std::size_t row = static_cast<std::size_t>(i) * 4;
        ASSERT_EQ(visits[static_cast<std::size_t>(i)], KIVptsVisited) << "query " << i;
        for (int j = 0; j < 4; j++) {
            ASSERT_EQ(idx[row + j], one[j]) << "query " << i;
            ASSERT_EQ(std::memcmp(&dist[row + j], &d1[j], sizeof(KIVdist)), 0) << "query " << i;
        }
    }
}

// The loop under the batches: each query once, with its own coordinates,
// searched there exactly as alone (visit counts included), on any number of
// threads; from kivQueryOrderMin queries on, on one thread (the tree is
// small), in an order that keeps queries near one another together.
TEST_F(BatchTest, QueryLoopHandsEachQueryOnceInALocalOrder) {
    const int small = KIVkd_tree::kivQueryOrderMin - 1;
    const int large = KIVkd_tree::kivQueryOrderMin + 333;
    auto f = makeFixture(Shape::Clustered, 3000, 3, large, 515);
    (*f->queries)[17][2] = std::numeric_limits<KIVcoord>::quiet_NaN();
    KIVkd_tree& tree = *f->trees[1];
    for (int m : {small, large}) {
        for (int threads : {1, 4}) {
            std::vector<int> seen(static_cast<std::size_t>(m), 0);
            std::vector<int> visits(static_cast<std::size_t>(m), -1);
            std::vector<int> sequence; // on thread 0
            std::atomic<int> wrong{0};
            tree.kivForEachQuery(f->queries->pts(), m, threads,
                                 [&](int i, const KIVcoord* q, int thread) {
                                     seen[static_cast<std::size_t>(i)]++;
                                     const KIVcoord* own = (*f->queries)[i];
                                     if (std::memcmp(q, own, 3 * sizeof(KIVcoord)) != 0) wrong++;
                                     if (thread == 0) sequence.push_back(i);
                                     if (i == 17) return;
                                     KIVidx idx[3];
                                     KIVdist dist[3];
                                     tree.kivkSearch(q, 3, idx, dist, 0.0);
                                     visits[static_cast<std::size_t>(i)] = KIVptsVisited;
                                 });
            const std::string what =
                "m=" + std::to_string(m) + " threads=" + std::to_string(threads);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), m) << what;
            EXPECT_EQ(wrong.load(), 0) << what;
            for (int i = 0; i < m; i += 7) {
                if (i == 17) continue;
                KIVidx idx[3];
                KIVdist dist[3];
                tree.kivkSearch((*f->queries)[i], 3, idx, dist, 0.0);
                EXPECT_EQ(visits[static_cast<std::size_t>(i)], KIVptsVisited)
                    << what << " query " << i;
            }
            // On several threads over a tree the caches hold, the caller's
            // order: blocks of it, each in order.
            if (threads != 1) {
                EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end())) << what;
                continue;
            }
            // On one thread: the caller's order below the threshold, and
            // from it on steps between consecutive queries far shorter than
            // those of the caller's (random) order.
            auto path = [&](const std::vector<int>& seq) {
                double sum = 0;
                for (std::size_t j = 1; j < seq.size(); j++)
                    if (seq[j] != 17 && seq[j - 1] != 17)
                        sum +=
                            std::sqrt(kivDist(3, (*f->queries)[seq[j]], (*f->queries)[seq[j - 1]]));
                return sum;
            };
            std::vector<int> given(static_cast<std::size_t>(m));
            for (int i = 0; i < m; i++) given[static_cast<std::size_t>(i)] = i;
            if (m == small)
                EXPECT_EQ(sequence, given);
            else
                EXPECT_LT(path(sequence), 0.2 * path(given));
        }
    }
    // No queries, and a tree without points: nothing, and everything in order.
    bool called = false;
    tree.kivForEachQuery(f->queries->pts(), 0, 0,
                         [&](int, const KIVcoord*, int) { called = true; });
    EXPECT_FALSE(called);
    KIVkd_tree empty(0, 3);
    std::vector<int> sequence;
    empty.kivForEachQuery(f->queries->pts(), large, 1,
                          [&](int i, const KIVcoord*, int) { sequence.push_back(i); });
    ASSERT_EQ(static_cast<int>(sequence.size()), large);
    EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
}

TEST_F(BatchTest, ThreadCountsAndSizesAtTheEdges) {
    auto f = makeFixture(Shape::Clustered, 800, 3, 130, 77);
    KIVkd_tree& tree = *f->trees[0];
    const Query s{Kind::Standard, 4, 0.0, 0};
    std::vector<Answer> want = expectedRows(tree, *f->queries, s);
    // More threads than cores, than blocks, than queries; a negative count
    // means all cores like 0.
    for (int threads : {2, 64, 1000, -3})
        expectSameRows(want, batch(tree, *f->queries, s, threads),
                       "threads=" + std::to_string(threads));

    // One query, and none: nothing beyond the rows asked for is written.
    std::vector<KIVidx> idx(8, -7);
    std::vector<KIVdist> dist(8, KIVdist(-7));
    tree.kivkSearchBatch(f->queries->pts(), 1, 4, idx.data(), dist.data(), 0.0, 0);
    EXPECT_EQ(std::vector<KIVidx>(idx.begin(), idx.begin() + 4), want[0].idx);
    EXPECT_EQ(std::vector<KIVidx>(idx.begin() + 4, idx.end()), std::vector<KIVidx>(4, -7));
    tree.kivkSearchBatch(f->queries->pts(), 0, 4, idx.data() + 4, dist.data() + 4, 0.0, 0);
    tree.kivkPriSearchBatch(f->queries->pts(), 0, 4, idx.data() + 4, dist.data() + 4, 0.0, 0);
    int count = -7;
    tree.kivkFRSearchBatch(f->queries->pts(), 0, f->sq_rad, 4, &count, idx.data() + 4,
                           dist.data() + 4, 0.0, 0);
    EXPECT_EQ(std::vector<KIVidx>(idx.begin() + 4, idx.end()), std::vector<KIVidx>(4, -7));
    EXPECT_EQ(count, -7);
}

TEST_F(BatchTest, FixedRadiusFillsOnlyTheArraysGiven) {
    auto f = makeFixture(Shape::Uniform, 900, 3, 300, 12);
    KIVkd_tree& tree = *f->trees[1];
    const Query s{Kind::FixedRadius, 5, 0.0, f->sq_rad};
    std::vector<Answer> want = expectedRows(tree, *f->queries, s);
    std::vector<Answer> idx_only = batch(tree, *f->queries, s, 0, 1);
    std::vector<Answer> none = batch(tree, *f->queries, s, 0, 0);
    for (std::size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(idx_only[i].count, want[i].count) << "row " << i;
        EXPECT_EQ(idx_only[i].idx, want[i].idx) << "row " << i;
        EXPECT_EQ(idx_only[i].dist, std::vector<KIVdist>(5, KIVdist(-7))) << "row " << i;
        EXPECT_EQ(none[i].count, want[i].count) << "row " << i;
        EXPECT_EQ(none[i].idx, std::vector<KIVidx>(5, -7)) << "row " << i;
    }
}

// The visit limit is one setting for the process and applies to each query
// of a batch as it does to a single search.
TEST_F(BatchTest, VisitLimitAppliesToEachQuery) {
    auto f = makeFixture(Shape::Uniform, 1200, 4, 400, 31);
    kivMaxPtsVisit(20);
    for (std::size_t t = 0; t < f->trees.size(); t++) {
        KIVkd_tree& tree = *f->trees[t];
        for (const Query& s : searchTable(*f)) {
            std::vector<Answer> want = expectedRows(tree, *f->queries, s);
            expectSameRows(want, batch(tree, *f->queries, s, 0), describe(*f, t, s) + " limit 20");
        }
    }
}

// A limit given to the call is the process-wide limit for that call alone:
// searches with different limits run at once on different threads, single
// and batched, each answering (visit counts included) as a search under the
// process-wide setting of that limit does, whatever the setting is meanwhile.
// A negative limit stands for the process-wide setting.
TEST_F(BatchTest, PerCallVisitLimitsRunSideBySide) {
    auto f = makeFixture(Shape::Clustered, 1500, 4, 300, 63);
    const int setting = 2; // the process-wide limit while the jobs run
    const int limits[] = {0, 1, 7, 40, 150, -1};
    const std::size_t trees[] = {0, 1, 3};
    struct Job {
        KIVkd_tree* tree;
        Query s;
        int limit;
        std::vector<Answer> want;
        std::vector<Answer> got_single, got_batch;
        std::string what;
    };
    std::vector<Job> jobs;
    for (std::size_t t : trees) {
        for (const Query& s : searchTable(*f)) {
            for (int limit : limits) {
                kivMaxPtsVisit(limit < 0 ? setting : limit);
                Job j{f->trees[t].get(), s, limit, {}, {}, {}, describe(*f, t, s)};
                for (int i = 0; i < f->queries->n(); i++)
                    j.want.push_back(single(*j.tree, s.kind, (*f->queries)[i], s));
                j.what += " limit " + std::to_string(limit);
                jobs.push_back(std::move(j));
            }
        }
    }
    kivMaxPtsVisit(setting);
    std::vector<std::thread> threads;
    for (Job& j : jobs) {
        threads.emplace_back([&j, &f] {
            for (int i = 0; i < f->queries->n(); i++)
                j.got_single.push_back(single(*j.tree, j.s.kind, (*f->queries)[i], j.s, j.limit));
            j.got_batch = batch(*j.tree, *f->queries, j.s, 2, 2, j.limit);
        });
    }
    for (auto& th : threads) th.join();
    for (Job& j : jobs) {
        expectSameRows(j.want, j.got_single, j.what + " single");
        for (Answer& a : j.want) a.visited = 0; // a batch reports no visit counts
        expectSameRows(j.want, j.got_batch, j.what + " batch");
    }
}

// Plain threads calling the single-query searches, all kinds mixed, over one
// tree and over different trees at once; each thread also checks its own
// visit count after every standard and priority search.
TEST_F(BatchTest, ConcurrentSingleSearchesMatchOneThread) {
    std::vector<std::unique_ptr<Fixture>> fixtures;
    fixtures.push_back(makeFixture(Shape::Uniform, 2000, 3, 600, 5));
    fixtures.push_back(makeFixture(Shape::Clustered, 1700, 6, 600, 6));

    struct Job {
        KIVkd_tree* tree;
        const Points* queries;
        Query s;
        std::vector<Answer> want; // visit counts included
        std::string what;
    };
    std::vector<Job> jobs;
    for (auto& f : fixtures) {
        for (std::size_t t = 0; t < f->trees.size(); t++) {
            for (const Query& s : searchTable(*f)) {
                Job j{f->trees[t].get(), f->queries.get(), s, {}, describe(*f, t, s)};
                for (int i = 0; i < f->queries->n(); i++)
                    j.want.push_back(single(*j.tree, s.kind, (*f->queries)[i], s));
                jobs.push_back(std::move(j));
            }
        }
    }

    const int n_threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::string> first_bad(n_threads);
    auto run = [&](int t) {
        // Thread t starts at a different job and query, so at any moment the
        // threads are in different trees, different kinds or different
        // queries of one tree.
        for (std::size_t r = 0; r < jobs.size(); r++) {
            const Job& j = jobs[(r + static_cast<std::size_t>(t) * 5) % jobs.size()];
            const int m = j.queries->n();
            for (int c = 0; c < m; c++) {
                const int i = (c + t * 37) % m;
                Answer got = single(*j.tree, j.s.kind, (*j.queries)[i], j.s);
                if (!(got == j.want[static_cast<std::size_t>(i)])) {
                    mismatches++;
                    if (first_bad[t].empty()) first_bad[t] = j.what + " query " + std::to_string(i);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) threads.emplace_back(run, t);
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (const std::string& s : first_bad) EXPECT_EQ(s, "") << "first mismatch of a thread";
}

// Batches started from several threads at once, each spreading its own
// queries over several more threads.
TEST_F(BatchTest, ConcurrentBatchesMatchOneThread) {
    auto a = makeFixture(Shape::Uniform, 1500, 2, 700, 41);
    auto b = makeFixture(Shape::Clustered, 1500, 8, 700, 42);
    struct Job {
        KIVkd_tree* tree;
        const Points* queries;
        Query s;
        std::vector<Answer> want;
        std::vector<Answer> got;
    };
    std::vector<Job> jobs;
    for (Fixture* f : {a.get(), b.get()})
        for (std::size_t t : {std::size_t(0), std::size_t(3)})
            for (const Query& s : searchTable(*f))
                jobs.push_back({f->trees[t].get(),
                                f->queries.get(),
                                s,
                                expectedRows(*f->trees[t], *f->queries, s),
                                {}});
    std::vector<std::thread> threads;
    for (Job& j : jobs) threads.emplace_back([&j] { j.got = batch(*j.tree, *j.queries, j.s, 3); });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < jobs.size(); i++)
        expectSameRows(jobs[i].want, jobs[i].got, "job " + std::to_string(i));
}

// Trees built from several threads at once, the shared empty leaf created by
// whichever comes first, are the trees one thread builds.
TEST_F(BatchTest, TreesBuiltConcurrentlyAreTheSame) {
    Rng rng(404);
    Points data(1000, 3);
    kivtest::fill(data, Shape::Lattice, rng); // many empty cells with the midpoint rule
    Points qs(200, 3);
    kivtest::fill(qs, Shape::Uniform, rng);
    const Query s{Kind::Standard, 3, 0.0, 0};

    kivClose(); // no tree is alive here: the first constructor must create the leaf
    const int n_threads = 8;
    std::vector<std::unique_ptr<KIVkd_tree>> kd(n_threads), bd(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([&, t] {
            kd[t].reset(new KIVkd_tree(data.pts(), data.n(), 3, 2, KIV_SPLIT_MIDPT));
            bd[t].reset(
                new KIVbd_tree(data.pts(), data.n(), 3, 1, KIV_SPLIT_MIDPT, KIV_SHRINK_CENTROID));
        });
    }
    for (auto& th : threads) th.join();

    KIVkd_tree kd_ref(data.pts(), data.n(), 3, 2, KIV_SPLIT_MIDPT);
    KIVbd_tree bd_ref(data.pts(), data.n(), 3, 1, KIV_SPLIT_MIDPT, KIV_SHRINK_CENTROID);
    std::vector<Answer> kd_want = expectedRows(kd_ref, qs, s);
    std::vector<Answer> bd_want = expectedRows(bd_ref, qs, s);
    KIVkdStats ref_kd_st, ref_bd_st;
    kd_ref.getStats(ref_kd_st);
    bd_ref.getStats(ref_bd_st);
    for (int t = 0; t < n_threads; t++) {
        expectSameRows(kd_want, expectedRows(*kd[t], qs, s),
                       "kd tree of thread " + std::to_string(t));
        expectSameRows(bd_want, expectedRows(*bd[t], qs, s),
                       "bd tree of thread " + std::to_string(t));
        KIVkdStats st;
        kd[t]->getStats(st);
        EXPECT_EQ(st.n_trivial, ref_kd_st.n_trivial);
        EXPECT_EQ(st.n_leaves, ref_kd_st.n_leaves);
        bd[t]->getStats(st);
        EXPECT_EQ(st.n_shrinks, ref_bd_st.n_shrinks);
        EXPECT_EQ(st.n_leaves, ref_bd_st.n_leaves);
    }
}

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwingHandler(const char* msg) { throw FatalError(msg); }

// A fatal error in a batch reaches the caller as a single search's would: the
// framed message and status 1 by default, the handler's exception otherwise,
// with nothing written.
TEST(BatchDeathTest, FatalErrorEndsTheProcessFromTheCaller) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto f = makeFixture(Shape::Uniform, 50, 2, 300, 3);
    KIVkd_tree& tree = *f->trees[0];
    std::vector<KIVidx> idx(300 * 51, -7);
    std::vector<KIVdist> dist(300 * 51, KIVdist(-7));
    EXPECT_EXIT(tree.kivkSearchBatch(f->queries->pts(), 300, 51, idx.data(), dist.data(), 0.0, 0),
                ::testing::ExitedWithCode(1),
                exactly(kivErrorText("Requesting more near neighbors than data points")));
    EXPECT_EXIT(tree.kivkSearchBatch(f->queries->pts(), 300, -1, idx.data(), dist.data(), 0.0, 0),
                ::testing::ExitedWithCode(1),
                exactly(kivErrorText("Requesting a negative number of near neighbors")));
}

// A query with a NaN coordinate in the middle of a batch is reported from the
// caller's thread once every query before it is answered, with no helper
// thread left running: by default the framed message and status 1 (before,
// a helper thread ended the process under the others' searches), with a
// throwing handler the exception, every earlier row being the single
// search's.
TEST(BatchDeathTest, NaNQueryInTheMiddleIsReportedFromTheCaller) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto f = makeFixture(Shape::Uniform, 2000, 3, 3000, 5);
    (*f->queries)[1700][1] = std::numeric_limits<KIVcoord>::quiet_NaN();
    std::vector<KIVidx> idx(3000 * 4);
    std::vector<KIVdist> dist(3000 * 4);
    std::vector<int> counts(3000);
    for (KIVkd_tree* tree : {f->trees[0].get(), f->trees[1].get()}) {
        EXPECT_EXIT(
            tree->kivkSearchBatch(f->queries->pts(), 3000, 4, idx.data(), dist.data(), 0.0, 0),
            ::testing::ExitedWithCode(1), exactly(kivErrorText("NaN coordinate in query point")));
        EXPECT_EXIT(
            tree->kivkPriSearchBatch(f->queries->pts(), 3000, 4, idx.data(), dist.data(), 0.0, 0),
            ::testing::ExitedWithCode(1), exactly(kivErrorText("NaN coordinate in query point")));
        EXPECT_EXIT(tree->kivkFRSearchBatch(f->queries->pts(), 3000, KIVdist(0.01), 4,
                                            counts.data(), idx.data(), dist.data(), 0.0, 0),
                    ::testing::ExitedWithCode(1),
                    exactly(kivErrorText("NaN coordinate in query point")));
    }
    KIVkd_tree& tree = *f->trees[0];
    kivSetFatalHandler(throwingHandler);
    try {
        tree.kivkSearchBatch(f->queries->pts(), 3000, 4, idx.data(), dist.data(), 0.0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "NaN coordinate in query point");
    }
    kivSetFatalHandler(nullptr);
    for (int i = 0; i < 1700; i++) {
        KIVidx want_idx[4];
        KIVdist want_dist[4];
        tree.kivkSearch((*f->queries)[i], 4, want_idx, want_dist, 0.0);
        for (int j = 0; j < 4; j++) {
            ASSERT_EQ(idx[static_cast<std::size_t>(i) * 4 + j], want_idx[j]) << "row " << i;
            ASSERT_EQ(dist[static_cast<std::size_t>(i) * 4 + j], want_dist[j]) << "row " << i;
        }
    }
}

TEST_F(BatchTest, FatalErrorThrownByTheHandlerReachesTheCaller) {
    auto f = makeFixture(Shape::Uniform, 50, 2, 300, 3);
    KIVkd_tree& tree = *f->trees[0];
    std::vector<KIVidx> idx(300 * 51, -7);
    std::vector<KIVdist> dist(300 * 51, KIVdist(-7));
    kivSetFatalHandler(throwingHandler);
    try {
        tree.kivkSearchBatch(f->queries->pts(), 300, 51, idx.data(), dist.data(), 0.0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Requesting more near neighbors than data points");
    }
    kivSetFatalHandler(nullptr);
    EXPECT_EQ(idx, std::vector<KIVidx>(300 * 51, -7));
    EXPECT_EQ(dist, std::vector<KIVdist>(300 * 51, KIVdist(-7)));

    // The tree and the searches still work afterwards, on every thread.
    const Query s{Kind::Standard, 2, 0.0, 0};
    expectSameRows(expectedRows(tree, *f->queries, s), batch(tree, *f->queries, s, 0),
                   "after the error");
}

} // namespace
