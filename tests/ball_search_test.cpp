// kiv-test: both precisions
// The ball searches: the points within a radius, collected, visited and
// counted, exactly the brute force's at the boundary in either order of
// summation, and the fixed-radius search's count.
#include <gtest/gtest.h>

#include <algorithm>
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

/// (index, squared distance) of every point within r2 of q that the mask
/// lets through, by index.
std::vector<std::pair<KIVidx, KIVdist>> within(const Points& p, const KIVcoord* q, KIVdist r2,
                                               KIVsumOrder order,
                                               const unsigned char* mask = nullptr) {
    // The plain scan the trees are judged against. The test d <= r2 keeps points exactly on the
    // sphere, and a nonzero mask byte drops a point. Indices rise with i, so the list already has
    // the order sorted() gives.
    std::vector<std::pair<KIVidx, KIVdist>> out;
    for (int i = 0; i < p.n(); i++) {
        const KIVdist d = kivtest::sqDistIn(p[i], q, p.dim(), order);
        if (d <= r2 && !(mask != nullptr && mask[i])) out.push_back({i, d});
    }
    return out;
}

// Pairs up the two parallel arrays and orders them by index, as the tests expect no particular
// order from a search. d must be at least as long as idx.
std::vector<std::pair<KIVidx, KIVdist>> sorted(std::vector<KIVidx> idx, std::vector<KIVdist> d) {
    std::vector<std::pair<KIVidx, KIVdist>> out;
    for (std::size_t i = 0; i < idx.size(); i++) out.push_back({idx[i], d[i]});
    std::sort(out.begin(), out.end());
    return out;
}

// Visitor for kivBallVisit; ctx must point to a vector of such pairs, which gains one entry a
// call.
void collectVisit(void* ctx, KIVidx i, KIVdist d) {
    static_cast<std::vector<std::pair<KIVidx, KIVdist>>*>(ctx)->push_back({i, d});
}

struct Fixture {
    Shape shape;
    int n, dim, bucket;
};
// Lattice and duplicate points put many points exactly on the spheres of
// radius a data point's distance; 8 and 9 dimensions tell the orders apart.
const Fixture kFixtures[] = {{Shape::Lattice, 400, 3, 4},    {Shape::Lattice, 300, 8, 2},
                             {Shape::Duplicates, 200, 2, 1}, {Shape::Clustered, 300, 9, 8},
                             {Shape::Uniform, 300, 4, 16},   {Shape::Lattice, 200, 1, 3}};

} // namespace

// Demands the same set of points from the appending search, the visitor and the count, for kd and
// bd trees, with and without the leaf-ordered copy, masked and not. The brute force sums in the
// order asked of the tree, so distances are compared for equality, not within a tolerance.
TEST(BallSearch, FindsExactlyTheBruteForcesPointsInEitherOrder) {
    // One generator serves the fixtures in turn, so adding or moving one changes the data and
    // queries of those after it.
    Rng rng(21);
    for (const Fixture& f : kFixtures) {
        Points p(f.n, f.dim), qs(15, f.dim);
        kivtest::fill(p, f.shape, rng);
        kivtest::fill(qs, f.shape, rng);
        std::vector<unsigned char> mask(static_cast<std::size_t>(f.n));
        for (auto& m : mask) m = rng.below(4) == 0;
        for (bool bd : {false, true}) {
            std::unique_ptr<KIVkd_tree> t(bd ? new KIVbd_tree(p.pts(), f.n, f.dim, f.bucket,
                                                              KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE)
                                             : new KIVkd_tree(p.pts(), f.n, f.dim, f.bucket));
            for (bool copy : {false, true}) {
                t->kivLeafOrder(copy);
                for (KIVsumOrder order : {KIV_SUM_IN_ORDER, KIV_SUM_FOUR_WAY}) {
                    for (int i = 0; i < qs.n(); i++) {
                        // Radii: a data point's distance exactly, and none.
                        const KIVdist r2s[] = {
                            kivtest::sqDistIn(p[rng.below(f.n)], qs[i], f.dim, order), 0,
                            std::numeric_limits<KIVdist>::infinity()};
                        // The first radius is summed in the same order as the search, so without
                        // the mask the chosen point lies exactly on the sphere; summed the other
                        // way, rounding could leave that point just outside. Zero admits only
                        // points at squared distance 0, infinity every unmasked point.
                        for (KIVdist r2 : r2s) {
                            for (bool masked : {false, true}) {
                                KIVsearchOptions opt;
                                opt.sum_order = order;
                                opt.mask = masked ? mask.data() : nullptr;
                                const auto want = within(p, qs[i], r2, order, opt.mask);
                                const std::string what =
                                    std::string(kivtest::shapeName(f.shape)) + " dim " +
                                    std::to_string(f.dim) + " bd " + std::to_string(bd) + " copy " +
                                    std::to_string(copy) + " order " + std::to_string(order) +
                                    " masked " + std::to_string(masked);
                                // The returned count leaves this entry out: with 3 hits got is 3
                                // while idx holds 4. Both vectors lose it before they are paired
                                // up.
                                std::vector<KIVidx> idx = {-7}; // appended to
                                std::vector<KIVdist> dist = {-7};
                                const int got = t->kivBallSearch(qs[i], r2, idx, &dist, opt);
                                ASSERT_EQ(got, static_cast<int>(want.size())) << what;
                                ASSERT_EQ(idx.front(), -7) << what;
                                idx.erase(idx.begin());
                                dist.erase(dist.begin());
                                EXPECT_EQ(sorted(idx, dist), want) << what;
                                std::vector<std::pair<KIVidx, KIVdist>> seen;
                                EXPECT_EQ(t->kivBallVisit(qs[i], r2, collectVisit, &seen, opt),
                                          got);
                                std::sort(seen.begin(), seen.end());
                                EXPECT_EQ(seen, want) << what;
                                EXPECT_EQ(t->kivBallCount(qs[i], r2, opt), got) << what;
                                if (order == KIV_SUM_IN_ORDER) {
                                    // With k = 0 and no arrays, the count is all that is asked of
                                    // the fixed-radius search.
                                    EXPECT_EQ(t->kivkFRSearch(qs[i], r2, 0, nullptr, nullptr, opt),
                                              got)
                                        << what;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// With eps = 0.5 the search may miss points farther than the radius divided by 1.5, but may report
// none outside the radius. In squares, r2 = 0.04 (radius 0.2) makes points up to 0.04 / 2.25,
// about 0.0178, certain to be found; those in between may go either way.
TEST(BallSearch, ApproximateSearchKeepsItsBoundsAndTheDistanceBoundCuts) {
    Rng rng(22);
    Points p(3000, 3), qs(40, 3);
    kivtest::fill(p, Shape::Uniform, rng);
    kivtest::fill(qs, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), p.n(), 3, 8);
    for (int i = 0; i < qs.n(); i++) {
        const KIVdist r2 = 0.04f;
        KIVsearchOptions opt;
        opt.eps = 0.5;
        std::vector<KIVidx> idx;
        t.kivBallSearch(qs[i], r2, idx, nullptr, opt);
        std::vector<bool> found(static_cast<std::size_t>(p.n()), false);
        for (KIVidx j : idx) {
            EXPECT_LE(kivtest::sqDist(p[j], qs[i], 3), r2);
            found[static_cast<std::size_t>(j)] = true;
        }
        for (int j = 0; j < p.n(); j++) {
            if (kivtest::sqDist(p[j], qs[i], 3) <= r2 / (1.5 * 1.5)) {
                EXPECT_TRUE(found[j]) << j;
            }
        }
        KIVsearchOptions cut;
        // A cap of 0.01 on a search of squared radius 0.04 must count what squared radius 0.01
        // alone does: the smaller bound decides.
        cut.max_sq_dist = r2 / 4;
        EXPECT_EQ(t.kivBallCount(qs[i], r2, cut), t.kivBallCount(qs[i], r2 / 4));
    }
}

TEST(BallSearch, EmptyTreesAndOnePoint) {
    KIVkd_tree empty(nullptr, 0, 2);
    const KIVcoord q[2] = {0, 0};
    std::vector<KIVidx> idx;
    EXPECT_EQ(empty.kivBallSearch(q, 1, idx), 0);
    EXPECT_EQ(empty.kivBallCount(q, std::numeric_limits<KIVdist>::infinity()), 0);
    Points one(1, 2);
    one[0][0] = 1;
    one[0][1] = 0;
    KIVkd_tree t(one.pts(), 1, 2);
    EXPECT_EQ(t.kivBallCount(q, 1), 1); // exactly on the sphere
    // One representable step below 1 already leaves the point out, so the boundary has no slack.
    EXPECT_EQ(t.kivBallCount(q, std::nextafter(KIVdist(1), KIVdist(0))), 0);
}

// EXPECT_EXIT runs each call in a child process, so an exit with status 1 leaves this process, its
// tree and idx as they were.
TEST(BallSearchDeath, BadArgumentsAreFatal) {
    Points p(5, 2);
    Rng rng(23);
    kivtest::fill(p, Shape::Uniform, rng);
    KIVkd_tree t(p.pts(), p.n(), 2);
    const KIVcoord q[2] = {0, 0};
    // Just the second coordinate is NaN, so a check of the first alone would not notice it.
    const KIVcoord nan_q[2] = {0, std::numeric_limits<KIVcoord>::quiet_NaN()};
    std::vector<KIVidx> idx;
    EXPECT_EXIT(t.kivBallSearch(q, -1, idx), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Negative or NaN squared radius")));
    EXPECT_EXIT(t.kivBallCount(nan_q, 1), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("NaN coordinate in query point")));
    KIVsearchOptions order;
    order.sum_order = static_cast<KIVsumOrder>(-1);
    EXPECT_EXIT(t.kivBallCount(q, 1, order), ::testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText("Unknown order of summation")));
}
