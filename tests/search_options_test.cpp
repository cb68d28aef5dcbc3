// kiv-test: both precisions
// The search options: the defaults change nothing, the distance bound and
// the point filter give the brute force's answers over the points they let
// through, scipy's order of summation gives its sums, and bad options are
// fatal with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

/// The k smallest squared distances from q among the points the bound and
/// the mask let through, ascending.
std::vector<KIVdist> oracle(const Points& p, const KIVcoord* q, int k, KIVdist bound,
                            const unsigned char* mask, KIVsumOrder order) {
    // The distances are summed in the order the caller names, so they can be compared with the
    // tree's exactly and not just within rounding.
    std::vector<KIVdist> d;
    for (int i = 0; i < p.n(); i++) {
        // A nonzero mask byte leaves the point out; a null mask lets them all through.
        if (mask != nullptr && mask[i]) continue;
        const KIVdist v = kivtest::sqDistIn(p[i], q, p.dim(), order);
        // The bound is inclusive: a point exactly at the bound counts as found.
        if (v <= bound) d.push_back(v);
    }
    std::sort(d.begin(), d.end());
    // Only shortens. When fewer than k points pass, the result stays shorter than k, and the
    // callers read its size as the number of slots that must be filled.
    if (static_cast<int>(d.size()) > k) d.resize(static_cast<std::size_t>(k));
    return d;
}

struct Fixture {
    Shape shape;
    int n, dim, bucket;
};
// The dimensions lie below four (2 and 3), at a multiple of four (8) and one past a multiple (5
// and 9). Bucket sizes run from single points to 16.
const Fixture kFixtures[] = {{Shape::Uniform, 300, 3, 4},
                             {Shape::Clustered, 300, 8, 8},
                             {Shape::Duplicates, 200, 2, 1},
                             {Shape::Lattice, 250, 5, 3},
                             {Shape::Uniform, 150, 9, 16}};

} // namespace

// Each search runs twice, in its plain form and with default options, and both runs must agree in
// indices, distances and counts, ties included.
TEST(SearchOptions, DefaultsAreThePlainSearches) {
    Rng rng(11);
    for (const Fixture& f : kFixtures) {
        Points p(f.n, f.dim), qs(20, f.dim);
        kivtest::fill(p, f.shape, rng);
        kivtest::fill(qs, Shape::Uniform, rng);
        for (bool bd : {false, true}) {
            auto t = kivtest::makeTree(p, f.bucket, bd);
            const KIVsearchOptions opt;
            const int k = 7;
            for (int i = 0; i < qs.n(); i++) {
                std::vector<KIVidx> ia(k), ib(k);
                std::vector<KIVdist> da(k), db(k);
                t->kivkSearch(qs[i], k, ia.data(), da.data());
                // KIVptsVisited is overwritten by the next search, so the plain search's count is
                // saved before the second call.
                const int va = KIVptsVisited;
                t->kivkSearch(static_cast<const KIVcoord*>(qs[i]), k, ib.data(), db.data(), opt);
                EXPECT_EQ(ia, ib);
                EXPECT_EQ(da, db);
                EXPECT_EQ(va, KIVptsVisited);
                t->kivkPriSearch(qs[i], k, ia.data(), da.data());
                t->kivkPriSearch(static_cast<const KIVcoord*>(qs[i]), k, ib.data(), db.data(), opt);
                EXPECT_EQ(ia, ib);
                EXPECT_EQ(da, db);
                // The fourth smallest distance, taken as a copy because the next call writes its
                // own results into da. At least four of the seven slots get a point; the slots
                // left over must agree between the two forms as well.
                const KIVdist r2 = da[3];
                const int ca = t->kivkFRSearch(qs[i], r2, k, ia.data(), da.data());
                const int cb = t->kivkFRSearch(qs[i], r2, k, ib.data(), db.data(), opt);
                EXPECT_EQ(ca, cb);
                EXPECT_EQ(ia, ib);
                EXPECT_EQ(da, db);
            }
        }
    }
}

// The bound and the filter, in each k-nearest search, single and batched,
// in both orders of summation, against the brute force over what they let
// through; distances exactly (the k smallest of the oracle's sums).
TEST(SearchOptions, BoundAndFilterGiveTheBruteForceOverWhatTheyLetThrough) {
    Rng rng(12);
    for (const Fixture& f : kFixtures) {
        Points p(f.n, f.dim), qs(12, f.dim);
        kivtest::fill(p, f.shape, rng);
        kivtest::fill(qs, f.shape, rng);
        std::vector<unsigned char> mask(static_cast<std::size_t>(f.n));
        // About one point in three gets a 1 and is filtered out.
        for (auto& m : mask) m = rng.below(3) == 0;
        for (bool bd : {false, true}) {
            auto t = kivtest::makeTree(p, f.bucket, bd);
            for (KIVsumOrder order : {KIV_SUM_IN_ORDER, KIV_SUM_FOUR_WAY}) {
                for (bool masked : {false, true}) {
                    for (int i = 0; i < qs.n(); i++) {
                        const int k = 5;
                        // Bounds: none, nothing, a point's distance exactly
                        // (the boundary is inside), and a middling one.
                        const std::vector<KIVdist> all =
                            oracle(p, qs[i], f.n, std::numeric_limits<KIVdist>::infinity(), nullptr,
                                   order);
                        // The list all holds every point's distance, unfiltered, so these
                        // positions exist for every fixture. With k = 5 and no ties, the bound
                        // all[3] lets four points through and the fifth slot must stay empty;
                        // all[1] leaves three empty. The middle distance lets far more than k
                        // through, so without the filter every slot is filled.
                        const KIVdist bounds[] = {std::numeric_limits<KIVdist>::infinity(), 0,
                                                  all[3], all[static_cast<std::size_t>(f.n / 2)],
                                                  all[1]};
                        for (KIVdist b : bounds) {
                            KIVsearchOptions opt;
                            opt.max_sq_dist = b;
                            opt.sum_order = order;
                            opt.mask = masked ? mask.data() : nullptr;
                            // The oracle gets the same bound, mask and order as the options, so
                            // its size says how many slots the search has to fill.
                            const std::vector<KIVdist> want =
                                oracle(p, qs[i], k, b, opt.mask, order);
                            std::vector<KIVidx> idx(k);
                            std::vector<KIVdist> dist(k);
                            // The three kinds are the standard search, the priority search and a
                            // batch of a single query; all three must give the same distances.
                            for (int kind = 0; kind < 3; kind++) {
                                const KIVcoord* q = qs[i];
                                if (kind == 0) t->kivkSearch(q, k, idx.data(), dist.data(), opt);
                                if (kind == 1) t->kivkPriSearch(q, k, idx.data(), dist.data(), opt);
                                if (kind == 2)
                                    t->kivkSearchBatch(&q, 1, k, idx.data(), dist.data(), opt, 1);
                                const std::string what = std::string(kivtest::shapeName(f.shape)) +
                                                         " bd=" + std::to_string(bd) +
                                                         " order=" + std::to_string(order) +
                                                         " masked=" + std::to_string(masked) +
                                                         " kind=" + std::to_string(kind) +
                                                         " q=" + std::to_string(i);
                                for (int j = 0; j < k; j++) {
                                    if (j < static_cast<int>(want.size())) {
                                        // Slots below the size of the oracle's list hold its
                                        // distances in ascending order.
                                        EXPECT_EQ(dist[j], want[static_cast<std::size_t>(j)])
                                            << what << " slot " << j;
                                        // An assertion, because the index is used next to read the
                                        // mask and the point, and the null index names neither.
                                        ASSERT_NE(idx[j], KIV_NULL_IDX) << what;
                                        EXPECT_FALSE(masked && mask[idx[j]]) << what;
                                        // Points at equal distance may come back in either order,
                                        // so the index is not compared with the oracle's. Instead
                                        // the distance is computed again from the point returned.
                                        EXPECT_EQ(kivtest::sqDistIn(p[idx[j]], q, f.dim, order),
                                                  dist[j])
                                            << what;
                                    } else {
                                        // With fewer than k points let through, the remaining
                                        // slots are marked with the null index and an infinite
                                        // distance, not left with old contents.
                                        EXPECT_EQ(idx[j], KIV_NULL_IDX) << what << " slot " << j;
                                        EXPECT_EQ(dist[j], KIV_DIST_INF) << what;
                                    }
                                }
                            }
                            // The fixed-radius search: the smaller of its radius and the bound.
                            const KIVdist r2 = all[static_cast<std::size_t>(f.n / 3)];
                            // k = 0 and null arrays ask for the count alone, which is not capped
                            // by a number of neighbours.
                            const int count = t->kivkFRSearch(qs[i], r2, 0, nullptr, nullptr, opt);
                            // When b is all[1], the bound is no larger than the radius all[n / 3]
                            // and decides; when b is infinite, the radius does.
                            EXPECT_EQ(count, static_cast<int>(oracle(p, qs[i], f.n, std::min(r2, b),
                                                                     opt.mask, order)
                                                                  .size()));
                        }
                    }
                }
            }
        }
    }
}

TEST(SearchOptions, ABoundBeyondTheDataVisitsNothing) {
    Rng rng(13);
    Points p(2000, 3);
    kivtest::fill(p, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), p.n(), 3, 8);
    const KIVcoord far[3] = {5, 5, 5}; // 4^2 * 3 = 48 from the box at least
    KIVsearchOptions opt;
    // 40 is less than the 48 that separate the query from the box, so the search can give up on
    // the box alone, before it reads a point.
    opt.max_sq_dist = 40;
    std::vector<KIVidx> idx(3);
    std::vector<KIVdist> dist(3);
    t.kivkSearch(far, 3, idx.data(), dist.data(), opt);
    EXPECT_EQ(KIVptsVisited, 0);
    EXPECT_EQ(idx[0], KIV_NULL_IDX);
    t.kivkPriSearch(far, 3, idx.data(), dist.data(), opt);
    EXPECT_EQ(KIVptsVisited, 0);
    // A query inside the data with a tiny bound reads about one leaf, where
    // the unbounded search reads several.
    const KIVcoord mid[3] = {0.1f, -0.2f, 0.3f};
    // The unbounded run comes first and its count is saved, as the reference for the bounded one.
    // It has to find three points before their distances can rule out any cell.
    t.kivkSearch(mid, 3, idx.data(), dist.data());
    const int unbounded = KIVptsVisited;
    // The same options are used again with a new bound; it rules out cells from the start, without
    // waiting for candidates.
    opt.max_sq_dist = 1e-12f;
    t.kivkSearch(mid, 3, idx.data(), dist.data(), opt);
    EXPECT_LT(KIVptsVisited, unbounded);
}

// The tree has 100 points and the mask 100 ones, so a search has to come to its end without ever
// finding a candidate.
TEST(SearchOptions, FilterOfEveryPointLeavesEverySlotEmpty) {
    Rng rng(14);
    Points p(100, 2);
    kivtest::fill(p, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), p.n(), 2, 4);
    t.kivLeafOrder(true); // the leaf-ordered scan filters alike
    std::vector<unsigned char> mask(100, 1);
    KIVsearchOptions opt;
    opt.mask = mask.data();
    std::vector<KIVidx> idx(4);
    std::vector<KIVdist> dist(4);
    t.kivkSearch(p[0], 4, idx.data(), dist.data(), opt);
    EXPECT_EQ(idx, std::vector<KIVidx>(4, KIV_NULL_IDX));
    // A squared radius of 100 reaches across the whole data, so the count of 0 comes from the
    // filter and not from the distance.
    EXPECT_EQ(t.kivkFRSearch(p[0], 100, 0, nullptr, nullptr, opt), 0);
    // Every point but one: that one, whatever the query.
    mask[37] = 0;
    // The options hold a pointer to the mask's bytes, so the change to entry 37 takes effect
    // without setting the options again.
    t.kivkSearch(p[5], 4, idx.data(), dist.data(), opt);
    // The query is point 5, which is filtered out itself; the only point left is found however far
    // away it is, and the slots after it stay empty.
    EXPECT_EQ(idx[0], 37);
    EXPECT_EQ(idx[1], KIV_NULL_IDX);
}

// exclude keeps one index out, the query's own when it is a point of the
// tree: its duplicates (other points at distance 0) are still found, in every
// search, with or without the filter and the leaf-ordered copy, also by the
// blocked scan of a one-leaf batch. An index that names no point keeps none
// out.
TEST(SearchOptions, ExcludeKeepsOnlyThatIndexOut) {
    Rng rng(16);
    Points p(240, 3);
    kivtest::fill(p, Shape::Duplicates, rng);
    std::vector<unsigned char> mask(240);
    for (auto& m : mask) m = rng.below(4) == 0;
    // Bucket 1 gives a deep tree, 6 is the size used for the bd-tree, and 240 puts all the points
    // into a single leaf, the case of the blocked scan.
    for (int bucket : {1, 6, 240}) {
        for (bool copy : {false, true}) {
            auto t = kivtest::makeTree(p, bucket, bucket == 6);
            if (copy) t->kivLeafOrder(true);
            for (bool masked : {false, true}) {
                // Every seventh point serves as a query, from 0 to 238, which makes 35 queries for
                // each setting.
                for (int i = 0; i < p.n(); i += 7) {
                    KIVsearchOptions opt;
                    opt.exclude = i;
                    opt.mask = masked ? mask.data() : nullptr;
                    // The oracle knows only a mask, so the exclusion is written into one: the
                    // filter's bytes, or zeros when no filter is set, plus a 1 for the query's own
                    // index. The tree gets the two separately and must come to the same result.
                    std::vector<unsigned char> out = mask;
                    if (!masked) std::fill(out.begin(), out.end(), 0);
                    out[static_cast<std::size_t>(i)] = 1;
                    const int k = 4;
                    const std::vector<KIVdist> want =
                        oracle(p, p[i], k, std::numeric_limits<KIVdist>::infinity(), out.data(),
                               KIV_SUM_IN_ORDER);
                    const std::string what = "bucket " + std::to_string(bucket) + " copy " +
                                             std::to_string(copy) + " masked " +
                                             std::to_string(masked) + " point " + std::to_string(i);
                    std::vector<KIVidx> idx(k);
                    std::vector<KIVdist> dist(k);
                    const KIVcoord* q = p[i];
                    for (int kind = 0; kind < 3; kind++) {
                        if (kind == 0) t->kivkSearch(q, k, idx.data(), dist.data(), opt);
                        if (kind == 1) t->kivkPriSearch(q, k, idx.data(), dist.data(), opt);
                        if (kind == 2)
                            t->kivkSearchBatch(&q, 1, k, idx.data(), dist.data(), opt, 1);
                        // The vectors are compared whole, so all four slots must be filled and a
                        // duplicate at distance 0 has to appear as often as the oracle finds it.
                        EXPECT_EQ(dist, want) << what << " kind " << kind;
                        for (KIVidx j : idx)
                            EXPECT_FALSE(j == i || out[static_cast<std::size_t>(j)]) << what;
                    }
                    // Within a radius: every point of the oracle's there.
                    const KIVdist r2 = want[2];
                    // The oracle's k is the number of points here, so its list is not cut short
                    // and its size is the full count.
                    const std::size_t within =
                        oracle(p, q, p.n(), r2, out.data(), KIV_SUM_IN_ORDER).size();
                    EXPECT_EQ(t->kivkFRSearch(q, r2, 0, nullptr, nullptr, opt),
                              static_cast<int>(within))
                        << what;
                    std::vector<KIVidx> ball;
                    // The ball search returns both the indices and their number; the null pointer
                    // says that no distances are wanted.
                    EXPECT_EQ(t->kivBallSearch(q, r2, ball, nullptr, opt), static_cast<int>(within))
                        << what;
                    // A count that is right could still include the excluded point in place of
                    // another, so the list itself is searched for it.
                    EXPECT_EQ(std::count(ball.begin(), ball.end(), i), 0) << what;
                    EXPECT_EQ(t->kivBallCount(q, r2, opt), static_cast<int>(within)) << what;
                }
            }
            // An index of no point.
            for (KIVidx none : {-5, 240, 100000}) {
                KIVsearchOptions opt;
                opt.exclude = none;
                std::vector<KIVidx> a(3), b(3);
                std::vector<KIVdist> da(3), db(3);
                // The query is point 3, so its own index is among the candidates of both searches,
                // and the results must match index for index.
                t->kivkSearch(p[3], 3, a.data(), da.data(), opt);
                t->kivkSearch(p[3], 3, b.data(), db.data());
                EXPECT_EQ(a, b);
            }
        }
    }
}

TEST(SearchOptionsDeath, BadOptionsAreFatal) {
    Points p(10, 2);
    Rng rng(15);
    kivtest::fill(p, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), p.n(), 2);
    std::vector<KIVidx> idx(2);
    std::vector<KIVdist> dist(2);
    const KIVcoord q[2] = {0, 0};
    KIVsearchOptions neg;
    neg.max_sq_dist = -1;
    // NaN has an entry of its own because every ordered comparison with it is false: a check that
    // only asks whether the bound is below zero would let it pass.
    KIVsearchOptions nan;
    nan.max_sq_dist = std::numeric_limits<KIVdist>::quiet_NaN();
    KIVsearchOptions order;
    // The cast makes a value that the search must refuse as an order of summation.
    order.sum_order = static_cast<KIVsumOrder>(2);
    KIVsearchOptions eps;
    // The error bound inside the options is held to the same rule, and gives the same message, as
    // the one passed as a plain argument.
    eps.eps = -0.5;
    const std::string bound = kivtest::kivErrorText("Negative or NaN distance bound");
    // Each call ends a child process, not this one, so the same tree and arrays serve all the
    // cases. The bad bounds are spread over the three searches, so each of them has to make the
    // check.
    EXPECT_EXIT(t.kivkSearch(q, 2, idx.data(), dist.data(), neg), ::testing::ExitedWithCode(1),
                kivtest::exactly(bound));
    EXPECT_EXIT(t.kivkPriSearch(q, 2, idx.data(), dist.data(), nan), ::testing::ExitedWithCode(1),
                kivtest::exactly(bound));
    EXPECT_EXIT(t.kivkFRSearch(q, 1, 0, nullptr, nullptr, neg), ::testing::ExitedWithCode(1),
                kivtest::exactly(bound));
    EXPECT_EXIT(t.kivkSearch(q, 2, idx.data(), dist.data(), order), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Unknown order of summation")));
    EXPECT_EXIT(t.kivkSearch(q, 2, idx.data(), dist.data(), eps), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Negative or NaN error bound")));
    // The search's own arguments are checked first, as the plain forms check them.
    EXPECT_EXIT(
        t.kivkSearch(q, 11, idx.data(), dist.data(), neg), ::testing::ExitedWithCode(1),
        kivtest::exactly(kivtest::kivErrorText("Requesting more near neighbors than data points")));
}
