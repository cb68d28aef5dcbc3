// kiv-test: both precisions
// The pair searches: every pair within a radius of two trees or of one, the
// ball-tree rows and the counts by radius, weighted or not, against the brute
// force in either order of summation; the same answers, in the same order,
// on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// Holding pairs in a set makes comparisons independent of the order they were reported in, but it
// also hides repeats, so the tests check the reported counts separately.
typedef std::set<std::pair<KIVidx, KIVidx>> PairSet;

// Tests every pair directly. With self set, j starts at i + 1, so each unordered pair appears
// once, smaller index first, and no point is paired with itself. The comparison is <=, so a pair
// lying exactly on the radius belongs to the answer.
PairSet bruteForce(const Points& a, const Points& b, KIVdist r2, KIVsumOrder order, bool self) {
    PairSet out;
    for (int i = 0; i < a.n(); i++)
        for (int j = self ? i + 1 : 0; j < b.n(); j++)
            if (kivtest::sqDistIn(a[i], b[j], a.dim(), order) <= r2) out.insert({i, j});
    return out;
}

// Reads the flat list the searches fill, where entries 2k and 2k + 1 are one pair: {0, 4, 1, 2}
// becomes (0, 4) and (1, 2). Testing k + 1 against the size keeps an empty list, or a last
// unpaired entry, from being read past its end.
PairSet asSet(const std::vector<KIVidx>& ij) {
    PairSet out;
    for (std::size_t k = 0; k + 1 < ij.size(); k += 2) out.insert({ij[k], ij[k + 1]});
    return out;
}

// One input for the brute-force tests: the two point counts, the dimension and the bucket size of
// a's tree. The first test gives b's tree one more than this bucket size.
struct Fixture {
    Shape shape;
    int na, nb, dim, bucket;
};
// The dimensions run from 1 to 9, and the sizes stay near 150 because the expected answers visit
// every pair, for each tree kind, order and radius.
const Fixture kFixtures[] = {{Shape::Lattice, 150, 120, 3, 4},   {Shape::Lattice, 120, 100, 8, 2},
                             {Shape::Duplicates, 100, 90, 2, 1}, {Shape::Clustered, 150, 130, 9, 8},
                             {Shape::Uniform, 160, 140, 1, 3},   {Shape::Uniform, 150, 150, 5, 16}};

} // namespace

// Runs the pair search with and without distances, the self pairs and the ball-tree rows on the
// same trees and radii, each against its own direct count over the points.
TEST(PairSearch, PairsAndRowsAreTheBruteForces) {
    Rng rng(31);
    for (const Fixture& f : kFixtures) {
        Points a(f.na, f.dim), b(f.nb, f.dim);
        kivtest::fill(a, f.shape, rng);
        kivtest::fill(b, f.shape, rng);
        for (bool bd : {false, true}) {
            auto ta = kivtest::makeTree(a, f.bucket, bd);
            // The second tree gets the other kind and another bucket size, so the two trees walked
            // together do not share a structure even where the points are alike.
            auto tb = kivtest::makeTree(b, f.bucket + 1, !bd);
            for (KIVsumOrder order : {KIV_SUM_IN_ORDER, KIV_SUM_FOUR_WAY}) {
                KIVsearchOptions opt;
                // The radii, the search and the brute force must all sum in this one order. The
                // two orders can round differently, and a pair exactly on the radius could then be
                // in for one and out for the other.
                opt.sum_order = order;
                // Radii: a pair's distance exactly (pairs on the boundary), and 0.
                for (KIVdist r2 : {kivtest::sqDistIn(a[3], b[5], f.dim, order), KIVdist(0),
                                   kivtest::sqDistIn(a[1], a[7], f.dim, order)}) {
                    const std::string what = std::string(kivtest::shapeName(f.shape)) + " dim " +
                                             std::to_string(f.dim) + " bd " + std::to_string(bd) +
                                             " order " + std::to_string(order);
                    std::vector<KIVidx> ij;
                    std::vector<KIVdist> d2;
                    const std::size_t n = ta->kivPairSearch(*tb, r2, ij, &d2, opt, 2);
                    const PairSet want = bruteForce(a, b, r2, order, false);
                    // Together with the set comparison below, this catches a pair reported twice:
                    // the set would swallow the repeat, but n would then exceed want.size().
                    EXPECT_EQ(n, want.size()) << what;
                    EXPECT_EQ(asSet(ij), want) << what;
                    // A fatal check, since the loop below indexes d2 up to n.
                    ASSERT_EQ(d2.size(), n) << what;
                    for (std::size_t k = 0; k < n; k++) {
                        EXPECT_EQ(d2[k],
                                  kivtest::sqDistIn(a[ij[2 * k]], b[ij[2 * k + 1]], f.dim, order));
                    }
                    // Without distances the walk takes whole node pairs at once.
                    std::vector<KIVidx> bulk;
                    ta->kivPairSearch(*tb, r2, bulk, nullptr, opt, 1);
                    EXPECT_EQ(asSet(bulk), want) << what;
                    EXPECT_EQ(bulk.size(), 2 * n) << what;

                    std::vector<KIVidx> self;
                    // The expected set holds only pairs with i < j, so the search must report the
                    // smaller index first as well as each pair once; (7, 3) in place of (3, 7)
                    // would fail.
                    ta->kivSelfPairs(r2, self, nullptr, opt, 3);
                    const PairSet want_self = bruteForce(a, a, r2, order, true);
                    EXPECT_EQ(asSet(self), want_self) << what;
                    EXPECT_EQ(self.size(), 2 * want_self.size()) << what;

                    std::vector<std::size_t> offsets;
                    std::vector<KIVidx> js;
                    ta->kivBallTree(*tb, r2, offsets, js, opt, 2);
                    // Row i is js from offsets[i] up to, but not including, offsets[i + 1], so na
                    // rows need na + 1 offsets. The check is fatal because the loop reads
                    // offsets[na].
                    ASSERT_EQ(offsets.size(), static_cast<std::size_t>(f.na) + 1) << what;
                    for (int i = 0; i < f.na; i++) {
                        std::vector<KIVidx> row;
                        for (int j = 0; j < f.nb; j++)
                            if (kivtest::sqDistIn(a[i], b[j], f.dim, order) <= r2) row.push_back(j);
                        // Rows are compared as vectors, not sets: each must list its neighbours in
                        // ascending index order, which is how the loop over j builds the expected
                        // row.
                        EXPECT_EQ(
                            std::vector<KIVidx>(js.begin() + static_cast<long>(offsets[i]),
                                                js.begin() + static_cast<long>(offsets[i + 1])),
                            row)
                            << what << " row " << i;
                    }
                }
            }
        }
    }
}

// Each radius gets three results from the same walk over pairs: a plain count, a sum of products
// of weights, and a sum with weights on one side only.
TEST(PairSearch, CountsByRadiusAreTheBruteForces) {
    Rng rng(32);
    for (const Fixture& f : kFixtures) {
        Points a(f.na, f.dim), b(f.nb, f.dim);
        kivtest::fill(a, f.shape, rng);
        kivtest::fill(b, f.shape, rng);
        // Small whole weights, whose products and sums are exact.
        std::vector<double> wa(static_cast<std::size_t>(f.na)), wb(static_cast<std::size_t>(f.nb));
        for (double& w : wa) w = rng.below(5);
        for (double& w : wb) w = rng.below(3) + 1;
        auto ta = kivtest::makeTree(a, f.bucket, false);
        auto tb = kivtest::makeTree(b, f.bucket, true);
        for (KIVsumOrder order : {KIV_SUM_IN_ORDER, KIV_SUM_FOUR_WAY}) {
            KIVsearchOptions opt;
            opt.sum_order = order;
            std::vector<KIVdist> all;
            for (int i = 0; i < f.na; i++)
                for (int j = 0; j < f.nb; j++)
                    all.push_back(kivtest::sqDistIn(a[i], b[j], f.dim, order));
            // Sorting lets a radius be picked by rank. With 150 and 120 points there are 18000
            // distances, so the radii are entries 1800 (twice), 6000 and the largest, which takes
            // in every pair between a and b.
            std::sort(all.begin(), all.end());
            // Radii on pairs' distances (so on the boundaries), repeated ones too.
            const std::vector<KIVdist> radii = {0, all[all.size() / 10], all[all.size() / 10],
                                                all[all.size() / 3], all.back()};
            const int R = static_cast<int>(radii.size());
            // A tree counted against itself gives ordered pairs: (i, j), (j, i) and each point
            // with itself all count, as the loops below do. This differs from kivSelfPairs, which
            // gives each unordered pair once.
            for (bool self : {false, true}) {
                const KIVkd_tree& other = self ? *ta : *tb;
                const Points& pb = self ? a : b;
                const std::vector<double>& wo = self ? wa : wb;
                for (bool cumulative : {true, false}) {
                    std::vector<long long> counts(static_cast<std::size_t>(R));
                    std::vector<double> weighted(static_cast<std::size_t>(R));
                    std::vector<double> one_side(static_cast<std::size_t>(R));
                    ta->kivCountPairs(other, radii.data(), R, counts.data(), cumulative, opt, 2);
                    ta->kivCountPairs(other, radii.data(), R, wa.data(), wo.data(), weighted.data(),
                                      cumulative, opt, 3);
                    // A null weight array makes every point on that side weigh 1, so the expected
                    // value w1 adds up only the other side's weights.
                    ta->kivCountPairs(other, radii.data(), R, nullptr, wo.data(), one_side.data(),
                                      cumulative, opt, 1);
                    for (int r = 0; r < R; r++) {
                        long long c = 0;
                        double w = 0, w1 = 0;
                        for (int i = 0; i < f.na; i++)
                            for (int j = 0; j < pb.n(); j++) {
                                const KIVdist d = kivtest::sqDistIn(a[i], pb[j], f.dim, order);
                                // Without cumulative, result r covers the distances above radii[r
                                // - 1] up to and including radii[r], and the first covers
                                // everything up to radii[0]. The radius repeated at places 1 and 2
                                // leaves nothing between them, so result 2 must be 0 there, while
                                // its cumulative count equals result 1.
                                const bool in = cumulative
                                                    ? d <= radii[r]
                                                    : d <= radii[r] && (r == 0 || d > radii[r - 1]);
                                if (!in) continue;
                                c++;
                                w += wa[i] * wo[j];
                                w1 += wo[j];
                            }
                        const std::string what = std::string(kivtest::shapeName(f.shape)) +
                                                 " self " + std::to_string(self) + " cumulative " +
                                                 std::to_string(cumulative) + " radius " +
                                                 std::to_string(r);
                        EXPECT_EQ(counts[r], c) << what;
                        // Exact equality of doubles holds whatever the order of addition: a
                        // product is at most 4 * 4 = 16, and 160 * 160 pairs sum to at most
                        // 409600, far within the whole numbers a double represents exactly.
                        EXPECT_EQ(weighted[r], w) << what;
                        EXPECT_EQ(one_side[r], w1) << what;
                    }
                }
            }
        }
    }
}

// The weights here are fractions, whose sum depends on the order and grouping of the additions.
// Equal sums therefore require the work to be divided and combined the same way however many
// threads run it, and the reference is the run on one thread.
TEST(PairSearch, AnswersAndSumsDoNotDependOnTheThreads) {
    Rng rng(33);
    Points a(4000, 3), b(3000, 3);
    kivtest::fill(a, Shape::Clustered, rng);
    // b near a's clusters (each fill draws clusters of its own).
    for (int j = 0; j < b.n(); j++)
        for (int d = 0; d < 3; d++) b[j][d] = a[j][d] + static_cast<KIVcoord>(0.01 * rng.normal());
    std::vector<double> wa(4000), wb(3000);
    for (double& w : wa) w = rng.uniform();
    for (double& w : wb) w = rng.uniform();
    KIVkd_tree ta(a.pts(), a.n(), 3, 8), tb(b.pts(), b.n(), 3, 8);
    const KIVdist r2 = 0.0004f;
    const KIVdist radii[] = {0.0001f, 0.0004f, 0.001f};
    std::vector<KIVidx> first;
    std::vector<double> first_sums(3);
    ta.kivPairSearch(tb, r2, first, nullptr, KIVsearchOptions(), 1);
    ta.kivCountPairs(tb, radii, 3, wa.data(), wb.data(), first_sums.data(), false,
                     KIVsearchOptions(), 1);
    // Without any pairs the comparisons below would hold trivially.
    ASSERT_FALSE(first.empty());
    for (int threads : {2, 5, 0}) {
        std::vector<KIVidx> ij;
        std::vector<double> sums(3);
        ta.kivPairSearch(tb, r2, ij, nullptr, KIVsearchOptions(), threads);
        ta.kivCountPairs(tb, radii, 3, wa.data(), wb.data(), sums.data(), false, KIVsearchOptions(),
                         threads);
        // Compares the raw lists, so the order of the pairs must match the one-thread run too, not
        // just their set.
        EXPECT_EQ(ij, first) << threads;
        EXPECT_EQ(sums, first_sums) << threads;
    }
}

// With eps = 1 the radius may shrink by a factor of 1 + eps = 2, so the squared radius shrinks by
// 4, here from 0.002 to 0.0005. No reported pair may lie beyond r2 and every pair within r2 / 4
// must be there; those in between may be found or missed, so they are not checked.
TEST(PairSearch, EpsMissesOnlyPairsBeyondTheShrunkRadius) {
    Rng rng(34);
    Points a(2000, 2);
    kivtest::fill(a, Shape::Uniform, rng);
    KIVkd_tree t(a.pts(), a.n(), 2, 4);
    KIVsearchOptions opt;
    opt.eps = 1;
    const KIVdist r2 = 0.002f;
    std::vector<KIVidx> ij;
    t.kivSelfPairs(r2, ij, nullptr, opt);
    const PairSet got = asSet(ij);
    for (const auto& pr : got) EXPECT_LE(kivtest::sqDist(a[pr.first], a[pr.second], 2), r2);
    for (const auto& pr : bruteForce(a, a, r2 / 4, KIV_SUM_IN_ORDER, true)) {
        EXPECT_EQ(got.count(pr), 1u);
    }
}

TEST(PairSearch, StopEndsTheWalkEarly) {
    Rng rng(35);
    Points a(20000, 3);
    kivtest::fill(a, Shape::Uniform, rng);
    KIVkd_tree t(a.pts(), a.n(), 3, 8);
    int asked = 0;
    KIVsearchOptions opt;
    // The callback answers true on its third call. It captures nothing, so that it converts to a
    // plain function pointer, and its counter comes through stop_ctx. The search using it runs on
    // one thread, so the plain int is not shared.
    opt.stop = [](void* c) { return ++*static_cast<int*>(c) >= 3; };
    opt.stop_ctx = &asked;
    std::vector<KIVidx> all, some;
    t.kivSelfPairs(0.01f, all, nullptr, KIVsearchOptions(), 1);
    t.kivSelfPairs(0.01f, some, nullptr, opt, 1);
    // Exactly 3 means that the walk does not ask again once it has been told to stop. The pairs
    // found by then stay in the list, which must be shorter than the full one.
    EXPECT_EQ(asked, 3);
    EXPECT_LT(some.size(), all.size());
}

TEST(PairSearch, EmptyTrees) {
    Points a(5, 2);
    Rng rng(36);
    kivtest::fill(a, Shape::Uniform, rng);
    KIVkd_tree t(a.pts(), 5, 2), empty(nullptr, 0, 2);
    std::vector<KIVidx> ij;
    EXPECT_EQ(t.kivPairSearch(empty, 10, ij), 0u);
    EXPECT_EQ(empty.kivSelfPairs(10, ij), 0u);
    std::vector<std::size_t> offsets;
    std::vector<KIVidx> js;
    empty.kivBallTree(t, 10, offsets, js);
    // A tree without points has no rows but still gets the closing offset, following the rule of
    // one offset more than rows.
    EXPECT_EQ(offsets, std::vector<std::size_t>{0});
    const KIVdist r[] = {1};
    // Starts at -1 so that the check fails unless the search itself writes the 0.
    long long c = -1;
    t.kivCountPairs(empty, r, 1, &c);
    EXPECT_EQ(c, 0);
}

// EXPECT_EXIT runs each call in a child process, so an exit there leaves the trees usable for the
// next check. Each call must end with status 1 and the exact error text.
TEST(PairSearchDeath, BadCallsAreFatal) {
    Points a(5, 2), b(5, 3);
    Rng rng(37);
    kivtest::fill(a, Shape::Uniform, rng);
    kivtest::fill(b, Shape::Uniform, rng);
    KIVkd_tree ta(a.pts(), 5, 2), tb(b.pts(), 5, 3);
    std::vector<KIVidx> ij;
    auto fatal = [](const std::string& msg) {
        return kivtest::exactly(kivtest::kivErrorText(msg));
    };
    EXPECT_EXIT(ta.kivPairSearch(tb, 1, ij), ::testing::ExitedWithCode(1),
                fatal("The trees of a pair search have different dimensions"));
    EXPECT_EXIT(ta.kivSelfPairs(-1, ij), ::testing::ExitedWithCode(1),
                fatal("Negative or NaN squared radius"));
    // Only a decrease is refused; equal neighbouring radii are valid, as the counting test uses
    // them.
    const KIVdist unsorted[] = {2, 1};
    long long c[2];
    EXPECT_EXIT(ta.kivCountPairs(ta, unsorted, 2, c), ::testing::ExitedWithCode(1),
                fatal("Radii must be non-decreasing"));
    // Each of these sets a single field, so each error can be traced to that option alone.
    KIVsearchOptions limit, bound, mask;
    limit.max_pts = 10;
    bound.max_sq_dist = 1;
    unsigned char m[5] = {0, 0, 0, 0, 0};
    mask.mask = m;
    EXPECT_EXIT(ta.kivSelfPairs(1, ij, nullptr, limit), ::testing::ExitedWithCode(1),
                fatal("A pair search takes no visit limit"));
    EXPECT_EXIT(ta.kivSelfPairs(1, ij, nullptr, bound), ::testing::ExitedWithCode(1),
                fatal("A pair search takes no distance bound"));
    EXPECT_EXIT(ta.kivSelfPairs(1, ij, nullptr, mask), ::testing::ExitedWithCode(1),
                fatal("A pair search takes no point filter"));
    KIVsearchOptions exclude;
    // Excluding one point counts as a point filter as well, and gives the same message as the
    // mask.
    exclude.exclude = 2;
    EXPECT_EXIT(ta.kivPairSearch(ta, 1, ij, nullptr, exclude), ::testing::ExitedWithCode(1),
                fatal("A pair search takes no point filter"));
}

// Takes the vector forms as the reference and requires the list to give the same pairs and
// distances in the same order, for one and several threads and through every way of reading it.
TEST(PairSearch, TheListCopiesWhatTheVectorsHoldInEveryForm) {
    Rng rng(38);
    Points a(3000, 3), b(2000, 3);
    kivtest::fill(a, Shape::Uniform, rng);
    kivtest::fill(b, Shape::Uniform, rng);
    KIVkd_tree ta(a.pts(), a.n(), 3, 8), tb(b.pts(), b.n(), 3, 8);
    const KIVdist r2 = 0.003f;
    for (bool self : {false, true}) {
        std::vector<KIVidx> ij;
        std::vector<KIVdist> d2;
        if (self)
            ta.kivSelfPairs(r2, ij, &d2, KIVsearchOptions(), 2);
        else
            ta.kivPairSearch(tb, r2, ij, &d2, KIVsearchOptions(), 2);
        ASSERT_FALSE(ij.empty());
        for (int threads : {1, 4}) {
            const KIVpairs list =
                ta.kivPairList(self ? ta : tb, r2, self, true, KIVsearchOptions(), threads);
            ASSERT_EQ(list.size(), d2.size());
            EXPECT_TRUE(list.hasDistances());
            const std::size_t n = list.size();
            std::vector<std::int64_t> ij64(2 * n), i64(n), j64(n);
            std::vector<KIVidx> ij32(2 * n);
            std::vector<KIVdist> da(n), db(n);
            // The three forms are interleaved pairs in 64-bit indices with distances, interleaved
            // pairs in KIVidx with the distances left out by a null pointer, and separate i and j
            // columns with distances.
            list.copy(ij64.data(), da.data(), threads);
            list.copy(ij32.data(), nullptr, threads);
            list.copy(i64.data(), j64.data(), db.data(), threads);
            EXPECT_EQ(ij32, ij);
            EXPECT_EQ(da, d2);
            EXPECT_EQ(db, d2);
            // Each piece once, at its place: the same pairs and distances.
            struct Seen {
                std::vector<KIVidx> ij;
                std::vector<KIVdist> d;
                std::vector<int> times;
            } seen{std::vector<KIVidx>(2 * n), std::vector<KIVdist>(n), std::vector<int>(n)};
            list.forEachPiece(
                [](void* c, std::size_t at, const KIVidx* pij, const KIVdist* pd, std::size_t m) {
                    // The position at counts pairs, so pair k of a piece goes to entries 2 * (at +
                    // k) and 2 * (at + k) + 1: with at = 10 and k = 1, entries 22 and 23. Pieces
                    // may arrive on several threads; writing needs no lock as long as they do not
                    // overlap.
                    Seen& s = *static_cast<Seen*>(c);
                    for (std::size_t k = 0; k < m; k++) {
                        s.ij[2 * (at + k)] = pij[2 * k];
                        s.ij[2 * (at + k) + 1] = pij[2 * k + 1];
                        s.d[at + k] = pd[k];
                        s.times[at + k]++;
                    }
                },
                &seen, threads);
            EXPECT_EQ(seen.ij, ij);
            EXPECT_EQ(seen.d, d2);
            // A count of 1 everywhere shows that the pieces cover the list without gaps or
            // overlaps. A piece delivered twice would write the same values again and pass the two
            // checks above.
            EXPECT_EQ(seen.times, std::vector<int>(n, 1));
            for (std::size_t k = 0; k < n; k++) {
                ASSERT_EQ(ij64[2 * k], ij[2 * k]);
                ASSERT_EQ(i64[k], ij[2 * k]);
                ASSERT_EQ(j64[k], ij[2 * k + 1]);
            }
        }
    }
    KIVpairs moved = ta.kivPairList(tb, r2, false, false);
    const KIVpairs empty;
    EXPECT_EQ(empty.size(), 0u);
    KIVpairs taken(std::move(moved));
    // Reading the source after the move is deliberate: the move constructor must leave it as an
    // empty list.
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_FALSE(taken.hasDistances());
}

TEST(PairSearchDeath, TheListRefusesWhatItCannotGive) {
    Points a(50, 2);
    Rng rng(39);
    kivtest::fill(a, Shape::Uniform, rng);
    // Two separate trees over the same points. The last check relies on this: self pairs need the
    // very same tree object, and equal points are not enough.
    KIVkd_tree ta(a.pts(), a.n(), 2), tb(a.pts(), a.n(), 2);
    const KIVpairs list = ta.kivPairList(ta, 1, false, false);
    // The spare entries keep both buffers from being empty, so data() would point at real storage
    // even for a list without pairs, and the refusal can only concern the distances.
    std::vector<KIVidx> ij(2 * list.size() + 2);
    std::vector<KIVdist> d(list.size() + 1);
    auto fatal = [](const std::string& msg) {
        return kivtest::exactly(kivtest::kivErrorText(msg));
    };
    EXPECT_EXIT(list.copy(ij.data(), d.data()), ::testing::ExitedWithCode(1),
                fatal("The pair search kept no distances"));
    EXPECT_EXIT(ta.kivPairList(tb, 1, true, false), ::testing::ExitedWithCode(1),
                fatal("Self pairs are the pairs of one tree"));
}
