// kiv-test: both precisions
// The error bound, the squared radius and the query point at their edges:
// NaN and negative values are fatal in every search (exact message and
// status), -0 is 0, and +infinity has its documented meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using kivtest::Points;
using kivtest::Rng;
using ::testing::ExitedWithCode;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The fixed seed gives the same 200 points each time; 201 is therefore the smallest neighbour
// count that is too large.
struct Data {
    Points p{200, 3};
    Data() {
        Rng rng(11);
        kivtest::fill(p, kivtest::Shape::Uniform, rng);
    }
};

} // namespace

// The calls are gathered as closures first and run in one loop at the end, where each must end its
// process with status 1 and its own message.
TEST(SearchArgsDeath, NaNOrNegativeArgumentsAreFatalInEverySearch) {
    const Data d;
    KIVkd_tree kd(d.p.pts(), d.p.n(), 3, 4, KIV_SPLIT_SUGGEST);
    KIVbd_tree bd(d.p.pts(), d.p.n(), 3, 4, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
    // No points, though the pointer array is a real one; the argument checks must not depend on
    // there being anything to search.
    KIVkd_tree empty(d.p.pts(), 0, 3, 1, KIV_SPLIT_SUGGEST);
    KIVcoord q[3] = {0.1f, 0.2f, 0.3f};
    // The NaN sits in the middle coordinate, so a check of only the first or the last one would
    // miss it.
    KIVcoord nan_q[3] = {0.1f, static_cast<KIVcoord>(kNaN), 0.3f};
    // Room for the largest calls, the batches of three queries with four neighbours each; the
    // single searches use only the front.
    std::vector<KIVidx> idx(3 * 4);
    std::vector<KIVdist> dist(3 * 4);
    int counts[3];
    // Only the last query is bad, so a batch has to look at more than its first query to refuse
    // it.
    KIVpoint qs[3] = {q, q, nan_q};
    const std::string eps_msg = "Negative or NaN error bound";
    const std::string rad_msg = "Negative or NaN squared radius";
    const std::string query_msg = "NaN coordinate in query point";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    std::vector<Case> cases;
    // The braced list needs a single element type, so the bd-tree's pointer is converted to its
    // base class. The same calls then run on both kinds of tree.
    for (KIVkd_tree* t : {static_cast<KIVkd_tree*>(&kd), static_cast<KIVkd_tree*>(&bd)}) {
        const std::string tree = t == &kd ? "kd " : "bd ";
        for (double eps : {kNaN, -3.0, -0.5, -kInf}) {
            const std::string e = " eps " + std::to_string(eps);
            // The closures run after these loops have ended, so t and eps are captured by value.
            // The query and the result arrays live until the end of the test and can be captured
            // by reference.
            cases.push_back({tree + "standard" + e,
                             [&, t, eps] { t->kivkSearch(q, 3, idx.data(), dist.data(), eps); },
                             eps_msg});
            cases.push_back({tree + "priority" + e,
                             [&, t, eps] { t->kivkPriSearch(q, 3, idx.data(), dist.data(), eps); },
                             eps_msg});
            cases.push_back(
                {tree + "fixed-radius" + e,
                 [&, t, eps] { t->kivkFRSearch(q, KIVdist(0.1), 3, idx.data(), dist.data(), eps); },
                 eps_msg});
        }
        // -1e-30 is still a nonzero negative number in single precision, so the cast to KIVdist
        // does not turn it into -0, which would be accepted.
        for (double r : {kNaN, -1.0, -1e-30}) {
            cases.push_back({tree + "fixed-radius sqRad " + std::to_string(r),
                             [&, t, r] {
                                 t->kivkFRSearch(q, static_cast<KIVdist>(r), 3, idx.data(),
                                                 dist.data());
                             },
                             rad_msg});
        }
        cases.push_back({tree + "standard NaN query",
                         [&, t] { t->kivkSearch(nan_q, 3, idx.data(), dist.data()); }, query_msg});
        cases.push_back({tree + "priority NaN query",
                         [&, t] { t->kivkPriSearch(nan_q, 3, idx.data(), dist.data()); },
                         query_msg});
        // With k = 0 the search only counts and needs no result arrays; the query is checked in
        // that form too.
        cases.push_back(
            {tree + "fixed-radius NaN query", [&, t] { t->kivkFRSearch(nan_q, 1, 0); }, query_msg});
        // The third query of a batch.
        cases.push_back({tree + "batch NaN query",
                         [&, t] { t->kivkSearchBatch(qs, 3, 4, idx.data(), dist.data(), 0, 2); },
                         query_msg});
        cases.push_back(
            {tree + "priority batch eps NaN",
             [&, t] { t->kivkPriSearchBatch(qs, 3, 4, idx.data(), dist.data(), kNaN, 2); },
             eps_msg});
        cases.push_back(
            {tree + "fixed-radius batch sqRad NaN",
             [&, t] { t->kivkFRSearchBatch(qs, 3, static_cast<KIVdist>(kNaN), 4, counts); },
             rad_msg});
    }
    // A tree without points still checks what it is given.
    cases.push_back({"empty priority eps -1",
                     [&] { empty.kivkPriSearch(q, 2, idx.data(), dist.data(), -1); }, eps_msg});
    cases.push_back(
        {"empty fixed-radius NaN query", [&] { empty.kivkFRSearch(nan_q, 1, 0); }, query_msg});
    // The neighbour count is checked first, as it always was.
    cases.push_back({"standard k > n before eps",
                     [&] { kd.kivkSearch(q, 201, idx.data(), dist.data(), kNaN); },
                     "Requesting more near neighbors than data points"});
    // Both arguments are bad here, and the message shows which check comes first.
    cases.push_back({"fixed-radius k < 0 before radius",
                     [&] { kd.kivkFRSearch(q, static_cast<KIVdist>(kNaN), -1); },
                     "Requesting a negative number of near neighbors"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call runs in a child process, so the fatal exit ends only that child and the loop
        // goes on with the trees intact.
        EXPECT_EXIT(c.call(), ExitedWithCode(1), exactly(kivErrorText(c.message)));
    }
}

// -0 is 0 and gives the exact answers; eps = +infinity gives any k distinct
// points with their true distances; a squared radius of -0 counts the points
// at distance 0, and +infinity counts every point.
TEST(SearchArgs, SignedZeroAndInfinity) {
    const Data d;
    KIVkd_tree kd(d.p.pts(), d.p.n(), 3, 4, KIV_SPLIT_SUGGEST);
    KIVbd_tree bd(d.p.pts(), d.p.n(), 3, 4, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
    const int k = 5;
    for (KIVkd_tree* t : {static_cast<KIVkd_tree*>(&kd), static_cast<KIVkd_tree*>(&bd)}) {
        // The queries are points of the tree, so the nearest distance is 0 and the edge case of a
        // zero radius has something to find.
        for (int qi : {0, 17, 99}) {
            SCOPED_TRACE(std::to_string(qi) + (t == &kd ? " kd" : " bd"));
            KIVpoint q = d.p[qi];
            // The distances from q to the points in ascending order; the first k are what an exact
            // search must return.
            const std::vector<KIVdist> all = kivtest::sortedDists(d.p, q);
            KIVidx idx[k];
            KIVdist dist[k];
            for (int pri = 0; pri < 2; pri++) {
                if (pri)
                    t->kivkPriSearch(q, k, idx, dist, -0.0);
                else
                    t->kivkSearch(q, k, idx, dist, -0.0);
                // Compared without a tolerance: with an error bound of -0 the search has to be
                // exact to the last bit.
                for (int i = 0; i < k; i++) EXPECT_EQ(dist[i], all[i]) << i;
                // An infinite error bound allows any k points, so the results are not compared
                // with the nearest ones. What still must hold is that the indices are in range,
                // that none comes twice, and that each distance belongs to its index.
                if (pri)
                    t->kivkPriSearch(q, k, idx, dist, kInf);
                else
                    t->kivkSearch(q, k, idx, dist, kInf);
                std::set<KIVidx> seen;
                for (int i = 0; i < k; i++) {
                    // These two are assertions because the index is used below to read the point.
                    ASSERT_GE(idx[i], 0);
                    ASSERT_LT(idx[i], d.p.n());
                    EXPECT_TRUE(seen.insert(idx[i]).second);
                    EXPECT_EQ(dist[i], kivtest::sqDist(d.p[idx[i]], q, 3));
                }
            }
            // Only the query's own point lies at distance 0, hence a count of 1. This relies on no
            // second point with the same coordinates among the 200.
            EXPECT_EQ(t->kivkFRSearch(q, -0.0f, 0), 1);
            EXPECT_EQ(t->kivkFRSearch(q, std::numeric_limits<KIVdist>::infinity(), 0), d.p.n());
            EXPECT_EQ(t->kivkFRSearch(q, KIVdist(0.25), 0, nullptr, nullptr, -0.0),
                      kivtest::countWithin(d.p, q, KIVdist(0.25)));
        }
    }
}
