// kiv-test: both precisions
// Standard search: against brute force on every rule, shape, dimension and
// bucket size; the error bound; the order of ties; the visit limit; the
// k-best list; and the fatal paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"
#include "search/k_best.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using ::testing::ExitedWithCode;

namespace {

const kivtest::Shape kShapes[] = {kivtest::Shape::Uniform, kivtest::Shape::Clustered,
                                  kivtest::Shape::Duplicates, kivtest::Shape::Lattice};

// Builds a point set from literal rows, narrowing each double to KIVcoord. Each row needs at least
// dim entries; the row count becomes n.
std::unique_ptr<kivtest::Points> points(int dim, const std::vector<std::vector<double>>& rows) {
    auto p = std::make_unique<kivtest::Points>(static_cast<int>(rows.size()), dim);
    for (int i = 0; i < p->n(); i++)
        for (int d = 0; d < dim; d++) (*p)[i][d] = static_cast<KIVcoord>(rows[i][d]);
    return p;
}

struct Result {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
};

// Runs one standard search and returns exactly k slots. k must lie between 0 and the tree's number
// of points, because the library exits the process on other counts, as the death test below shows.
Result search(KIVkd_tree& t, KIVpoint q, int k, double eps = 0.0) {
    Result r;
    // -7 can be neither an index nor a squared distance, so a stray write into the guard shows up,
    // and so does a slot that the search left unwritten.
    r.idx.assign(k + 1, -7); // one guard entry past k
    r.dist.assign(k + 1, -7);
    t.kivkSearch(q, k, r.idx.data(), r.dist.data(), eps);
    EXPECT_EQ(r.idx[k], -7) << "wrote past k";
    EXPECT_EQ(r.dist[k], -7) << "wrote past k";
    // Without the guard the vectors hold k entries, so tests can compare them whole with an
    // expected list.
    r.idx.pop_back();
    r.dist.pop_back();
    return r;
}

// Each reported distance is the true squared distance of the reported point,
// distances ascend and no point is reported twice.
void expectConsistent(const kivtest::Points& p, KIVpoint q, const Result& r) {
    std::vector<KIVidx> seen;
    for (size_t i = 0; i < r.idx.size(); i++) {
        // These two are ASSERTs because the index subscripts p just below. A failed one leaves
        // this helper but not the calling test, which goes on until its own HasFailure check.
        ASSERT_GE(r.idx[i], 0);
        ASSERT_LT(r.idx[i], p.n());
        // The comparison is exact, so the tree has to sum and round the squares just as sqDist
        // does, in either precision.
        EXPECT_EQ(r.dist[i], kivtest::sqDist(p[r.idx[i]], q, p.dim()));
        if (i > 0) {
            EXPECT_LE(r.dist[i - 1], r.dist[i]);
        }
        seen.push_back(r.idx[i]);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "duplicate index";
}

// Query points: inside the data's spread, on data points, and far away.
std::vector<std::vector<KIVcoord>> queries(const kivtest::Points& p, kivtest::Rng& rng, int m) {
    std::vector<std::vector<KIVcoord>> qs;
    for (int j = 0; j < m; j++) {
        std::vector<KIVcoord> q(p.dim());
        const KIVpoint base = p[rng.below(p.n())];
        for (int d = 0; d < p.dim(); d++) {
            // The kind of query depends on j alone, so all coordinates of a query are of one kind.
            // Case 1 moves a data point by -0.25 to 0.25 in steps of 0.125 per coordinate, which
            // makes equal distances likely on regular data. Cases 2 and 3 ignore base.
            switch (j % 4) {
                case 0: q[d] = base[d]; break;
                case 1: q[d] = static_cast<KIVcoord>(base[d] + 0.125 * (rng.below(5) - 2)); break;
                case 2: q[d] = static_cast<KIVcoord>(rng.uniform(-12, 12)); break;
                default: q[d] = static_cast<KIVcoord>(rng.uniform(40, 60)); break;
            }
        }
        qs.push_back(q);
    }
    return qs;
}

// Sets the library's visit limit for one scope. The limit is not part of any tree, so it would
// carry over into later searches and tests; the destructor puts back 0, which means no limit, even
// when an ASSERT leaves the test early.
struct VisitLimit {
    explicit VisitLimit(int m) { kivMaxPtsVisit(m); }
    ~VisitLimit() { kivMaxPtsVisit(0); }
};

} // namespace

TEST(StdSearch, MatchesBruteForce) {
    std::uint64_t seed = 100;
    for (kivtest::Shape shape : kShapes)
        for (int dim = 1; dim <= 8; dim++) {
            // Every pair of shape and dimension has its own seed, 101 to 132, and the trace prints
            // it. A failing case can thus be rebuilt without running the ones before it.
            kivtest::Rng rng(++seed);
            const int n = 150;
            kivtest::Points p(n, dim);
            kivtest::fill(p, shape, rng);
            const auto qs = queries(p, rng, 8);
            for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++)
                for (int bs = 1; bs <= 8; bs++) {
                    // The cast relies on the split rules being numbered from 0 without gaps up to
                    // KIV_N_SPLIT_RULES - 1.
                    KIVkd_tree t(p.pts(), n, dim, bs, static_cast<KIVsplitRule>(rule));
                    for (size_t j = 0; j < qs.size(); j++) {
                        KIVpoint q = const_cast<KIVcoord*>(qs[j].data());
                        const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
                        // k goes round in threes while the kind of query goes round in fours, so
                        // the eight queries pair them differently. For example, queries 0 and 4
                        // both sit on data points but ask for 1 and 7 neighbours, and queries 2
                        // and 5 ask for all n.
                        const int k = j % 3 == 0 ? 1 : j % 3 == 1 ? 7 : n;
                        SCOPED_TRACE(testing::Message()
                                     << kivtest::shapeName(shape) << " seed " << seed << " dim "
                                     << dim << " rule " << rule << " bucket " << bs << " query "
                                     << j << " k " << k);
                        Result r = search(t, q, k);
                        expectConsistent(p, q, r);
                        // Distances are compared but not indices: among equal distances the tree
                        // may list other points than a sorted scan would. expectConsistent has
                        // already tied each index to its distance.
                        for (int i = 0; i < k; i++) ASSERT_EQ(r.dist[i], truth[i]) << "slot " << i;
                        // With k = n every leaf is reached and every point counted once.
                        if (k == n) {
                            EXPECT_EQ(KIVptsVisited, n);
                        }
                    }
                    // Stops at the first bad combination, so that one broken rule does not flood
                    // the log with the failures of all later trees.
                    if (testing::Test::HasFailure()) return;
                }
        }
}

TEST(StdSearch, ApproximateSearchKeepsTheErrorBound) {
    std::uint64_t seed = 500;
    for (kivtest::Shape shape : kShapes)
        for (int dim : {2, 4, 8}) {
            kivtest::Rng rng(++seed);
            const int n = 400;
            kivtest::Points p(n, dim);
            kivtest::fill(p, shape, rng);
            const auto qs = queries(p, rng, 12);
            for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++)
                for (double eps : {0.1, 0.5, 3.0}) {
                    KIVkd_tree t(p.pts(), n, dim, 1 + rule % 3, static_cast<KIVsplitRule>(rule));
                    // eps bounds the ratio of true distances, while the search reports squared
                    // ones, so the factor is squared too: eps 0.5 allows 2.25 times the true value
                    // and eps 3 allows 16 times.
                    const double bound = (1 + eps) * (1 + eps);
                    for (size_t j = 0; j < qs.size(); j++) {
                        KIVpoint q = const_cast<KIVcoord*>(qs[j].data());
                        const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
                        // k takes the values 1, 4, 7, 10 and 13. Query 0 lies on a data point and
                        // has k = 1, so its true distance is 0 and the bound leaves no room for
                        // error.
                        const int k = 1 + static_cast<int>(j % 5) * 3;
                        SCOPED_TRACE(testing::Message()
                                     << kivtest::shapeName(shape) << " seed " << seed << " dim "
                                     << dim << " rule " << rule << " eps " << eps << " query " << j
                                     << " k " << k);
                        Result r = search(t, q, k, eps);
                        expectConsistent(p, q, r);
                        // An approximate answer may be farther than the true one, but slot i
                        // cannot be nearer than the i-th smallest distance, since the reported
                        // points are distinct.
                        for (int i = 0; i < k; i++) EXPECT_GE(r.dist[i], truth[i]);
                        EXPECT_LE(r.dist[k - 1], bound * truth[k - 1]);
                    }
                    if (testing::Test::HasFailure()) return;
                }
        }
}

TEST(StdSearch, SmallTreesAndAllPoints) {
    kivtest::Rng rng(8);
    for (int n : {1, 2, 3, 5}) {
        kivtest::Points p(n, 2);
        kivtest::fill(p, kivtest::Shape::Uniform, rng);
        for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++) {
            // Bucket size 1 forces a split wherever more than one point is left, and n = 1 gives a
            // tree with nothing to split. Asking for all n points means that no subtree holding
            // points may be skipped.
            KIVkd_tree t(p.pts(), n, 2, 1, static_cast<KIVsplitRule>(rule));
            KIVcoord q[2] = {0.25, -0.5};
            Result r = search(t, q, n);
            expectConsistent(p, q, r);
            const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
            for (int i = 0; i < n; i++) EXPECT_EQ(r.dist[i], truth[i]);
        }
    }
}

TEST(StdSearch, QueryAtADataPointFindsItFirst) {
    kivtest::Rng rng(9);
    kivtest::Points p(50, 3);
    kivtest::fill(p, kivtest::Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), 50, 3, 2, KIV_SPLIT_SUGGEST);
    for (int i = 0; i < 50; i += 7) {
        Result r = search(t, p[i], 3);
        // Expecting the index i itself relies on the random points being distinct; a duplicate
        // would also be at distance 0 and could come first.
        EXPECT_EQ(r.idx[0], i);
        EXPECT_EQ(r.dist[0], 0);
    }
}

TEST(StdSearch, TiesComeInDiscoveryOrder) {
    // Point 1 = (0, 0) lies below the root's cut x = 1, point 0 = (2, 1)
    // above it; both queries are at squared distance 5/2 from each point.
    auto p = points(2, {{2, 1}, {0, 0}});
    KIVkd_tree t(p->pts(), 2, 2, 1, KIV_SPLIT_STD);
    // All coordinates are multiples of 1/2, so the squares are exact and the ties hold in both
    // precisions: 0.25 + 2.25 from one point and 2.25 + 0.25 from the other.
    KIVcoord below[2] = {0.5, 1.5}, above[2] = {1.5, -0.5};
    Result r = search(t, below, 2); // below the cut: the low side first
    EXPECT_EQ(r.idx, (std::vector<KIVidx>{1, 0}));
    EXPECT_EQ(r.dist, (std::vector<KIVdist>{2.5, 2.5}));
    // With one slot, the point found first keeps it; a later point at the same distance does not
    // push it out.
    EXPECT_EQ(search(t, below, 1).idx, (std::vector<KIVidx>{1}));
    r = search(t, above, 2); // above it: the high side first
    EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, 1}));
    EXPECT_EQ(search(t, above, 1).idx, (std::vector<KIVidx>{0}));
    // A query exactly on the cut searches the high side first.
    auto line = points(1, {{0}, {2}});
    KIVkd_tree t1(line->pts(), 2, 1, 1, KIV_SPLIT_STD);
    KIVcoord on[1] = {1};
    EXPECT_EQ(search(t1, on, 2).idx, (std::vector<KIVidx>{1, 0}));
    EXPECT_EQ(search(t1, on, 1).idx, (std::vector<KIVidx>{1}));
    // Within a leaf, the bucket's order.
    auto same = points(1, {{1}, {-1}, {1}, {-1}});
    // Four points fit into a bucket of 8, so the root is a single leaf. All four are at squared
    // distance 1, which leaves the order to the bucket alone.
    KIVkd_tree leaf(same->pts(), 4, 1, 8, KIV_SPLIT_STD);
    KIVcoord zero[1] = {0};
    EXPECT_EQ(search(leaf, zero, 4).idx, (std::vector<KIVidx>{0, 1, 2, 3}));
    EXPECT_EQ(search(leaf, zero, 2).idx, (std::vector<KIVidx>{0, 1}));
}

TEST(StdSearch, VisitLimitStopsAtTheNextSplit) {
    auto p = points(1, {{0}, {1}, {2}, {3}});
    KIVkd_tree t(p->pts(), 4, 1, 1, KIV_SPLIT_STD);
    KIVcoord q[1] = {0};
    {
        VisitLimit limit(1);
        Result r = search(t, q, 4);
        // The root has points 0 and 1 on its low side and 2 and 3 on its high side. Both low
        // leaves are read before another split node is reached, so the count ends at 2 although
        // the limit is 1, and the high side is left out.
        EXPECT_EQ(KIVptsVisited, 2);
        EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, 1, KIV_NULL_IDX, KIV_NULL_IDX}));
        // Slots that a stopped search could not fill hold the null index and infinite distance, so
        // a caller who sets a limit must expect them.
        EXPECT_EQ(r.dist, (std::vector<KIVdist>{0, 1, KIV_DIST_INF, KIV_DIST_INF}));
    }
    // Without the limit the same search fills every slot.
    Result r = search(t, q, 4);
    EXPECT_EQ(KIVptsVisited, 4);
    EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, 1, 2, 3}));
    // A single leaf is searched whole whatever the limit.
    KIVkd_tree one_leaf(p->pts(), 4, 1, 4, KIV_SPLIT_STD);
    VisitLimit limit(1);
    r = search(one_leaf, q, 4);
    EXPECT_EQ(KIVptsVisited, 4);
    EXPECT_EQ(r.idx, (std::vector<KIVidx>{0, 1, 2, 3}));
}

TEST(StdSearch, NoNeighboursAndNoPoints) {
    auto p = points(2, {{0, 0}, {1, 1}, {2, 2}});
    KIVkd_tree t(p->pts(), 3, 2, 1, KIV_SPLIT_MIDPT);
    KIVcoord q[2] = {0.5, 0.5};
    KIVidx idx[1] = {-7};
    KIVdist dist[1] = {-7};
    // k = 0 is a valid request that leaves the output arrays untouched. It is also the one count
    // that an empty tree accepts.
    t.kivkSearch(q, 0, idx, dist, 0.0);
    EXPECT_EQ(idx[0], -7);
    EXPECT_EQ(dist[0], -7);
    kivtest::Points none(0, 2);
    KIVkd_tree empty(none.pts(), 0, 2, 1, KIV_SPLIT_STD);
    empty.kivkSearch(q, 0, idx, dist, 0.0);
    EXPECT_EQ(idx[0], -7);
    EXPECT_EQ(KIVptsVisited, 0);
}

TEST(StdSearch, TrivialChildrenAddNothing) {
    // Midpoint cells [0, 0.5] and [0, 0.25] have empty upper halves.
    auto p = points(1, {{0}, {0.1}, {0.2}, {1}});
    KIVkd_tree t(p->pts(), 4, 1, 1, KIV_SPLIT_MIDPT);
    // The query lies in the empty half [0.25, 0.5], so the search meets a leaf without points on
    // its near side and has to go on to the others. The distances 0.175, 0.275, 0.375 and 0.625
    // give the order 2, 1, 0, 3, and the empty leaf adds nothing to the count.
    KIVcoord q[1] = {0.375};
    Result r = search(t, q, 4);
    EXPECT_EQ(r.idx, (std::vector<KIVidx>{2, 1, 0, 3}));
    EXPECT_EQ(KIVptsVisited, 4);
}

TEST(StdSearch, ThreadsSearchIndependently) {
    kivtest::Rng rng(31);
    kivtest::Points p(2000, 4);
    kivtest::fill(p, kivtest::Shape::Clustered, rng);
    KIVkd_tree t(p.pts(), p.n(), 4, 2, KIV_SPLIT_SUGGEST);
    const auto qs = queries(p, rng, 64);
    // Sized before the threads start, so the outer vector does not move while they run. Each
    // thread then changes just its own elements.
    std::vector<std::vector<KIVdist>> got(qs.size());
    std::vector<std::thread> pool;
    for (int w = 0; w < 4; w++) {
        // w is captured by value because the loop changes it while the threads run. Worker w takes
        // queries w, w + 4, w + 8 and so on, so no two threads write the same slot and no lock is
        // needed.
        pool.emplace_back([&, w] {
            for (size_t j = w; j < qs.size(); j += 4) {
                std::vector<KIVidx> idx(5);
                got[j].resize(5);
                // eps is left at its default, which has to mean an exact search for the comparison
                // below to hold.
                t.kivkSearch(const_cast<KIVcoord*>(qs[j].data()), 5, idx.data(), got[j].data());
            }
        });
    }
    for (auto& th : pool) th.join();
    for (size_t j = 0; j < qs.size(); j++) {
        const std::vector<KIVdist> truth =
            kivtest::sortedDists(p, const_cast<KIVcoord*>(qs[j].data()));
        for (int i = 0; i < 5; i++) EXPECT_EQ(got[j][i], truth[i]) << "query " << j;
    }
}

TEST(KBest, KeepsTheSmallestInOfferOrder) {
    KIVkBest best(3);
    EXPECT_EQ(best.maxKey(), KIV_DIST_INF);
    // The first three keys fill the list as 1, 5, 5 with infos 11, 10, 12. Key 3 pushes out info
    // 12, the later of the two fives. The second 1 goes behind the first and pushes out info 10,
    // leaving 11, 14, 13.
    const KIVdist keys[] = {5, 1, 5, 3, 1};
    for (int i = 0; i < 5; i++) {
        best.add(keys[i], 10 + i);
        if (i < 2) {
            // Until the list is full the largest key reads as infinite, so a search that prunes by
            // it cannot discard points it still needs.
            EXPECT_EQ(best.maxKey(), KIV_DIST_INF) << "not full after " << i + 1;
        }
    }
    EXPECT_EQ(best.count, 3);
    EXPECT_EQ(best.maxKey(), 3);
    EXPECT_EQ(best.keyAt(0), 1);
    EXPECT_EQ(best.infoAt(0), 11);
    EXPECT_EQ(best.keyAt(1), 1);
    EXPECT_EQ(best.infoAt(1), 14);
    EXPECT_EQ(best.keyAt(2), 3);
    EXPECT_EQ(best.infoAt(2), 13);
    // A slot past the last entry reads as empty, so callers can copy out k slots without checking
    // the count.
    EXPECT_EQ(best.keyAt(3), KIV_DIST_INF);
    EXPECT_EQ(best.infoAt(3), KIV_NULL_IDX);

    // A list of capacity 0 ignores what it is offered and still reads as empty.
    KIVkBest none(0);
    none.add(1, 1);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.maxKey(), KIV_DIST_INF);
    EXPECT_EQ(none.infoAt(0), KIV_NULL_IDX);
}

// The insertion-sorted array of the k-best list, written out plainly: what
// the list keeps at every size, the heap of large k included.
struct PlainList {
    int k;
    std::vector<std::pair<KIVdist, KIVidx>> e;
    void add(KIVdist key, KIVidx info) {
        std::size_t j = e.size();
        e.push_back({key, info});
        // The strict comparison puts a new key behind equal ones, which keeps ties in offer order.
        // A NaN in e[j - 1] also compares false, so a smaller key stays behind it: adding 0 to 1,
        // NaN gives 1, NaN, 0.
        while (j > 0 && e[j - 1].first > key) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = {key, info};
        // The list grows to k + 1 for a moment and then drops its last entry, which is the new one
        // if its key ties with or exceeds the last key of a full list.
        if (static_cast<int>(e.size()) > k) e.pop_back();
    }
};

// Large k keeps the pairs in a heap: the same pairs as the array, in the same
// order, ties in the order of offering, at every step, also when read in the
// middle, under a cap, and once a NaN key (which stops the array's shifting
// where it stands) arrives.
TEST(KBest, HeapOfLargeKKeepsTheArraysPairsAndTies) {
    kivtest::Rng rng(77);
    const int kh = KIVkBest::kivHeapFrom;
    for (int k : {1, 7, kh - 1, kh, kh + 1, 1000}) {
        for (int values : {3, 40, 100000}) { // many ties, some, almost none
            for (bool nan : {false, true}) {
                const KIVdist inf = std::numeric_limits<KIVdist>::infinity();
                // The second cap is about the middle of the key range, by integer division: for 3
                // values it is 1, which admits keys 0 and 1 and turns away 2.
                for (KIVdist cap : {inf, KIVdist(values / 2)}) {
                    KIVkBest best(k, cap);
                    PlainList want{k, {}};
                    // Enough offers to fill the list and then keep replacing entries. For k = 7
                    // there are 85, and the NaN comes at offer 42.
                    const int offers = 5 * k + 50;
                    for (int i = 0; i < offers; i++) {
                        KIVdist key = KIVdist(rng.below(values));
                        if (nan && i == offers / 2) key = std::numeric_limits<KIVdist>::quiet_NaN();
                        // The searches offer only what the bound lets in.
                        if (!(key <= best.bound()) && key == key) continue;
                        // NaN differs from itself, so it gets past the skip above. A key equal to
                        // the bound is offered too and must lose to the earlier ties. Once a full
                        // list's bound is NaN, ordinary keys are skipped.
                        best.add(key, i);
                        want.add(key, i);
                        const bool full = static_cast<int>(want.e.size()) == k;
                        const std::string what =
                            "k=" + std::to_string(k) + " values=" + std::to_string(values) +
                            " nan=" + std::to_string(nan) + " offer " + std::to_string(i);
                        ASSERT_EQ(best.count, static_cast<int>(want.e.size())) << what;
                        ASSERT_EQ(best.full(), full) << what;
                        if (full) {
                            const KIVdist last = want.e.back().first;
                            const KIVdist b = best.bound();
                            // NaN does not equal itself, so a plain comparison would fail where
                            // both sides are rightly NaN; the second half accepts that case.
                            ASSERT_TRUE(b == last || (last != last && b != b)) << what;
                        }
                        // Reading now and then, with more offers to follow, checks that a read in
                        // the middle does not disturb what the list keeps later.
                        if (i % 97 == 0 || i == offers - 1) {
                            // j runs up to k itself, one slot past the capacity, which must read
                            // as empty.
                            for (int j = 0; j <= k; j++) {
                                const bool held = j < static_cast<int>(want.e.size());
                                const KIVdist wk = held ? want.e[j].first : KIV_DIST_INF;
                                const KIVdist gk = best.keyAt(j);
                                ASSERT_TRUE(gk == wk || (gk != gk && wk != wk))
                                    << what << " slot " << j;
                                ASSERT_EQ(best.infoAt(j), held ? want.e[j].second : KIV_NULL_IDX)
                                    << what << " slot " << j;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The searches with k on both sides of the heap's threshold, on data with
// many equal distances: the k nearest of the brute force, in the order the
// array gives (the same indices as a k below the threshold where both reach).
TEST(KBest, SearchesWithLargeKAnswerAsWithSmall) {
    kivtest::Rng rng(78);
    kivtest::Points p(3000, 2);
    for (int i = 0; i < p.n(); i++)
        for (int d = 0; d < 2; d++) p[i][d] = KIVcoord(rng.below(12)); // a lattice of duplicates
    for (int bucket : {1, 16}) {
        KIVkd_tree t(p.pts(), p.n(), 2, bucket);
        const int kh = KIVkBest::kivHeapFrom;
        for (int j = 0; j < 20; j++) {
            KIVcoord q[2] = {KIVcoord(rng.uniform(-1, 12)), KIVcoord(rng.uniform(-1, 12))};
            const std::vector<KIVdist> truth = kivtest::sortedDists(p, q);
            // Each k must stay within the 3000 points, or the search ends the process; 3 * kh
            // therefore limits kivHeapFrom to 1000 for this data.
            for (int k : {kh - 1, kh, 3 * kh, 700}) {
                std::vector<KIVidx> idx(k), pidx(k);
                std::vector<KIVdist> dist(k), pdist(k);
                t.kivkSearch(q, k, idx.data(), dist.data(), 0.0);
                // The priority search is held to the distances alone; pidx is not compared, as the
                // order of ties checked below belongs to the standard search.
                t.kivkPriSearch(q, k, pidx.data(), pdist.data(), 0.0);
                for (int i = 0; i < k; i++) {
                    ASSERT_EQ(dist[i], truth[i]) << "k=" << k << " slot " << i;
                    ASSERT_EQ(pdist[i], truth[i]) << "k=" << k << " slot " << i;
                }
                // The array's order of ties: a heap of k' > k keeps the first k
                // slots a list of k would have where the k-th distance is unique.
                if (k >= kh && truth[kh - 2] < truth[kh - 1]) {
                    // The condition means that no tie crosses the end of the smaller list, so both
                    // lists must hold the same first kh - 1 points. With distances 1, 2, 2, 5 and
                    // kh = 4 the check runs; with kh = 3 the two 2s straddle the end and it is
                    // skipped.
                    std::vector<KIVidx> small(kh - 1);
                    std::vector<KIVdist> sd(kh - 1);
                    t.kivkSearch(q, kh - 1, small.data(), sd.data(), 0.0);
                    for (int i = 0; i < kh - 1; i++) ASSERT_EQ(small[i], idx[i]) << "k=" << k;
                }
            }
        }
    }
}

TEST(StdSearchDeath, BadNeighbourCounts) {
    auto p = points(2, {{0, 0}, {1, 1}, {2, 2}});
    KIVkd_tree t(p->pts(), 3, 2, 1, KIV_SPLIT_STD);
    KIVcoord q[2] = {0, 0};
    // The arrays have room for the 4 neighbours requested next, so the count is the one thing
    // wrong with that call.
    KIVidx idx[4];
    KIVdist dist[4];
    // EXPECT_EXIT runs the call in a child process, so the exit does not end this test and the
    // same tree can serve the next check.
    EXPECT_EXIT(t.kivkSearch(q, 4, idx, dist, 0.0), ExitedWithCode(1),
                exactly(kivErrorText("Requesting more near neighbors than data points")));
    EXPECT_EXIT(t.kivkSearch(q, -1, idx, dist, 0.0), ExitedWithCode(1),
                exactly(kivErrorText("Requesting a negative number of near neighbors")));
    kivtest::Points none(0, 2);
    KIVkd_tree empty(none.pts(), 0, 2, 1, KIV_SPLIT_STD);
    // In an empty tree even one neighbour is more than there are points, so it gives the same
    // message as 4 out of 3.
    EXPECT_EXIT(empty.kivkSearch(q, 1, idx, dist, 0.0), ExitedWithCode(1),
                exactly(kivErrorText("Requesting more near neighbors than data points")));
}
