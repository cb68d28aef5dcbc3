// The searches taking a const query: the same answers as the KIVpoint forms
// (and brute force), through the tree, through the KIVpointSet interface and
// in the batch forms, for kd- and bd-trees. kiv-test: both precisions
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivtest.h"

namespace {

using kivtest::Points;

// Result arrays are flat, kM rows of kK entries, so neighbour i of query q sits at q * kK + i. The
// checks also read the first kK entries of each brute-force list, so kK must not exceed kN.
const int kDim = 3, kN = 500, kM = 40, kK = 5;

// Everything one way of asking reports for the kM queries. An empty counts marks a search that
// returns no count, and the test relies on this to tell fixed-radius results from the others.
struct Answers {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    std::vector<int> counts;
    // Compares without a tolerance: the two forms must agree on the exact distances and also on
    // which point is named where distances tie.
    bool operator==(const Answers& o) const {
        return idx == o.idx && dist == o.dist && counts == o.counts;
    }
};

// One way of asking: the queries as const rows, or as KIVpoints.
using Ask = std::function<Answers(KIVkd_tree&, const std::vector<const KIVcoord*>&,
                                  const std::vector<KIVpoint>&)>;

// The answers of one query at a time; a search that returns no count
// returns -1 and leaves counts empty.
Answers rowByRow(const std::vector<const KIVcoord*>& cq,
                 const std::function<int(int, KIVidx*, KIVdist*)>& one) {
    // Both arrays get their full size before the loop, and each call writes straight into its own
    // row: query 2 fills entries 10 to 14.
    Answers a;
    a.idx.resize(cq.size() * kK);
    a.dist.resize(a.idx.size());
    for (std::size_t q = 0; q < cq.size(); q++) {
        const int count = one(static_cast<int>(q), &a.idx[q * kK], &a.dist[q * kK]);
        // A count of 0 is kept, so a fixed-radius query that finds nothing still takes its place
        // and counts[q] stays in step with q.
        if (count >= 0) a.counts.push_back(count);
    }
    return a;
}

// Compared directly with distances that are sums of squares, so 0.09 stands for a radius of 0.3.
// The cast rounds it once to KIVdist, so that the search and the brute-force check use the same
// value in either precision.
const KIVdist kRadius = static_cast<KIVdist>(0.09);

// Both callables get the same tree and the same queries in both forms; each uses the form it
// stands for.
struct Case {
    std::string name;
    Ask with_const;
    Ask with_point;
    bool exact; // eps = 0: the distances are brute force's
};

// Four cases ask row by row and three more, added by the loop at the end, use the batch calls.
std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back(
        {"kivkSearch",
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq, const std::vector<KIVpoint>&) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 // The element type of cq picks the const overload. In the partner below, the
                 // const vector makes only the pointer const, not the coordinates, so pq[q] still
                 // picks the KIVpoint form.
                 t.kivkSearch(cq[q], kK, i, d);
                 return -1;
             });
         },
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq,
            const std::vector<KIVpoint>& pq) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 t.kivkSearch(pq[q], kK, i, d);
                 return -1;
             });
         },
         true});
    c.push_back(
        {"kivkSearch through KIVpointSet",
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq, const std::vector<KIVpoint>&) {
             // The base reference sends the call through the KIVpointSet interface. The partner
             // calls the tree directly, so this case compares the two routes as well as the two
             // query types.
             KIVpointSet& s = t;
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 // With eps = 0.5 the neighbours may be approximate, hence exact is false below:
                 // the two forms must still agree with each other, but not with brute force.
                 s.kivkSearch(cq[q], kK, i, d, 0.5);
                 return -1;
             });
         },
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq,
            const std::vector<KIVpoint>& pq) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 t.kivkSearch(pq[q], kK, i, d, 0.5);
                 return -1;
             });
         },
         false});
    c.push_back(
        {"kivkPriSearch",
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq, const std::vector<KIVpoint>&) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 t.kivkPriSearch(cq[q], kK, i, d);
                 return -1;
             });
         },
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq,
            const std::vector<KIVpoint>& pq) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 t.kivkPriSearch(pq[q], kK, i, d);
                 return -1;
             });
         },
         true});
    c.push_back(
        {"kivkFRSearch through KIVpointSet",
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq, const std::vector<KIVpoint>&) {
             KIVpointSet& s = t;
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 // The return value is passed on here instead of -1, so rowByRow records a count
                 // for each query.
                 return s.kivkFRSearch(cq[q], kRadius, kK, i, d);
             });
         },
         [](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq,
            const std::vector<KIVpoint>& pq) {
             return rowByRow(cq, [&](int q, KIVidx* i, KIVdist* d) {
                 return t.kivkFRSearch(pq[q], kRadius, kK, i, d);
             });
         },
         true});
    // Exactly one of cq and pq is non-null, and that choice selects the overload. The lambda
    // captures nothing, so copies of it can be kept in the cases.
    auto batch = [](int which, KIVkd_tree& t, const KIVcoord* const* cq, KIVpointArray pq) {
        Answers a;
        a.idx.resize(kM * kK);
        a.dist.resize(a.idx.size());
        KIVidx* i = a.idx.data();
        KIVdist* d = a.dist.data();
        if (which == 0) {
            if (cq) {
                t.kivkSearchBatch(cq, kM, kK, i, d, 0.0, 3);
            } else {
                t.kivkSearchBatch(pq, kM, kK, i, d, 0.0, 3);
            }
        } else if (which == 1) {
            if (cq) {
                t.kivkPriSearchBatch(cq, kM, kK, i, d, 0.0, 3);
            } else {
                t.kivkPriSearchBatch(pq, kM, kK, i, d, 0.0, 3);
            }
        } else {
            // Sized in this branch only; the other two searches leave counts empty, as Answers
            // requires.
            a.counts.resize(kM);
            if (cq) {
                t.kivkFRSearchBatch(cq, kM, kRadius, kK, a.counts.data(), i, d, 0.0, 3);
            } else {
                t.kivkFRSearchBatch(pq, kM, kRadius, kK, a.counts.data(), i, d, 0.0, 3);
            }
        }
        return a;
    };
    // The order must match the values of which that batch tests: 0, 1, and anything else for the
    // fixed-radius search.
    const char* names[] = {"kivkSearchBatch", "kivkPriSearchBatch", "kivkFRSearchBatch"};
    for (int w = 0; w < 3; w++) {
        // Captures by value, because batch and w are gone by the time the stored case runs.
        c.push_back({names[w],
                     [=](KIVkd_tree& t, const std::vector<const KIVcoord*>& cq,
                         const std::vector<KIVpoint>&) { return batch(w, t, cq.data(), nullptr); },
                     [=](KIVkd_tree& t, const std::vector<const KIVcoord*>&,
                         const std::vector<KIVpoint>& pq) {
                         // The vector arrives as const, so data() points to const entries, which
                         // the KIVpoint overload does not take.
                         return batch(w, t, nullptr, const_cast<KIVpointArray>(pq.data()));
                     },
                     true});
    }
    return c;
}

TEST(ConstQuery, EverySearchAnswersAsForAPointAndAsBruteForce) {
    kivtest::Rng rng(20261220);
    Points data(kN, kDim), queries(kM, kDim);
    kivtest::fill(data, kivtest::Shape::Uniform, rng);
    kivtest::fill(queries, kivtest::Shape::Uniform, rng);
    // Copies row pointers, not coordinates. pq and cq point into queries, which must therefore
    // outlive both.
    std::vector<KIVpoint> pq(queries.pts(), queries.pts() + kM);
    std::vector<const KIVcoord*> cq(pq.begin(), pq.end());
    KIVkd_tree kd(data.pts(), kN, kDim, 4);
    KIVbd_tree bd(data.pts(), kN, kDim, 4, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID);
    // The casts give both list elements one type, which the range needs, and let the same cases
    // run on either tree.
    for (KIVkd_tree* tree : {static_cast<KIVkd_tree*>(&kd), static_cast<KIVkd_tree*>(&bd)}) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(c.name + (tree == &kd ? " on the kd-tree" : " on the bd-tree"));
            Answers got = c.with_const(*tree, cq, pq);
            EXPECT_TRUE(got == c.with_point(*tree, cq, pq));
            if (!c.exact) continue;
            for (int q = 0; q < kM; q++) {
                std::vector<KIVdist> all = kivtest::sortedDists(data, pq[q]);
                const bool fixed_radius = !got.counts.empty();
                if (fixed_radius) {
                    // The expected count takes no account of kK: the search must count every point
                    // within the radius, even if that is more than the kK it can store.
                    EXPECT_EQ(got.counts[q], kivtest::countWithin(data, pq[q], kRadius));
                }
                for (int i = 0; i < kK; i++) {
                    // Places with no point in range must hold KIV_DIST_INF, while a distance equal
                    // to kRadius still counts as in range. Sorted distances 0.01, 0.05, 0.12 give
                    // 0.01, 0.05 and KIV_DIST_INF.
                    const KIVdist want = fixed_radius && all[i] > kRadius ? KIV_DIST_INF : all[i];
                    // Only distances are held against brute force, since points at equal distances
                    // could be named in another order.
                    EXPECT_EQ(got.dist[q * kK + i], want) << "query " << q << " neighbour " << i;
                }
            }
        }
    }
}

} // namespace
