// kiv-test: both precisions
// The leaf scan's rule for abandoning a point, at the values where the order
// of the tests shows: a sum that passes the bound before a NaN coordinate is
// abandoned, a sum that is NaN from the start never passes it. Each dimension
// takes one of the scan's paths (2 and 3 written out, whole blocks of four,
// blocks and a tail).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

namespace {

const KIVcoord kNaN = std::numeric_limits<KIVcoord>::quiet_NaN();
const KIVcoord kInf = std::numeric_limits<KIVcoord>::infinity();

// One leaf over the query's neighbours, in this order (q is the origin):
//   0  A = (1, 0, ...)          squared distance 1
//   1  B = (10, 0, ..., NaN)    100 after its first coordinate, NaN at the end
//   2  C = (NaN, 10, 0, ...)    NaN from the first coordinate on
//   3  E = (1, 1, ..., 1)       squared distance dim
//   4  G = (inf, 0, ..., NaN)   infinite after its first coordinate
struct Leaf {
    explicit Leaf(int dim) : pts(5, dim) {
        for (int i = 0; i < 5; i++)
            for (int d = 0; d < dim; d++) pts[i][d] = 0;
        pts[0][0] = 1;
        pts[1][0] = 10;
        pts[1][dim - 1] = kNaN;
        pts[2][0] = kNaN;
        pts[2][1] = 10;
        for (int d = 0; d < dim; d++) pts[3][d] = 1;
        pts[4][0] = kInf;
        pts[4][dim - 1] = kNaN;
        for (int d = 0; d < dim; d++) q.push_back(0);
    }
    kivtest::Points pts;
    std::vector<KIVcoord> q;
};

TEST(LeafScan, PointsAreAbandonedWhereTheirSumFirstPassesTheBound) {
    for (int dim : {2, 3, 4, 5, 8, 9}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        Leaf leaf(dim);
        KIVkd_tree tree(leaf.pts.pts(), 5, dim, 8); // one leaf, bucket order 0..4

        // Radius 4: A is in; B and G passed it at their first coordinate; C's
        // NaN sum never passes it, so C is counted; E is in up to 4 dims.
        KIVidx idx[5];
        KIVdist dist[5];
        const int count = tree.kivkFRSearch(leaf.q.data(), 4, 5, idx, dist, 0.0);
        const bool e_in = dim <= 4;
        EXPECT_EQ(count, e_in ? 3 : 2);
        // A NaN key goes behind every key already held and stops every later
        // one from passing it.
        EXPECT_EQ(idx[0], 0);
        EXPECT_EQ(dist[0], 1);
        EXPECT_EQ(idx[1], 2);
        EXPECT_TRUE(std::isnan(dist[1]));
        EXPECT_EQ(idx[2], e_in ? 3 : KIV_NULL_IDX);
        EXPECT_EQ(idx[3], KIV_NULL_IDX);

        // The k-th distance stays KIV_DIST_INF while the list fills, so every
        // point is offered until it is full: A, then B and C with NaN sums.
        // Once a NaN is the k-th key nothing passes it and E is dropped.
        for (int priority = 0; priority < 2; priority++) {
            SCOPED_TRACE(priority ? "priority" : "standard");
            KIVidx nn[3];
            KIVdist dd[3];
            if (priority)
                tree.kivkPriSearch(leaf.q.data(), 3, nn, dd, 0.0);
            else
                tree.kivkSearch(leaf.q.data(), 3, nn, dd, 0.0);
            EXPECT_EQ(nn[0], 0);
            EXPECT_EQ(dd[0], 1);
            EXPECT_EQ(nn[1], 1);
            EXPECT_TRUE(std::isnan(dd[1]));
            EXPECT_EQ(nn[2], 2);
            EXPECT_TRUE(std::isnan(dd[2]));
            EXPECT_EQ(KIVptsVisited, 5);
        }
    }
}

// The same rule for the nearest neighbour: after A the bound is 1, B, E and G
// pass it and C's NaN does not, so C is offered but cannot displace A.
TEST(LeafScan, NearestNeighbourAmongAwkwardValues) {
    for (int dim : {2, 3, 4, 5, 8, 9}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        Leaf leaf(dim);
        KIVkd_tree tree(leaf.pts.pts(), 5, dim, 8);
        KIVidx nn[1];
        KIVdist dd[1];
        tree.kivkSearch(leaf.q.data(), 1, nn, dd, 0.0);
        EXPECT_EQ(nn[0], 0);
        EXPECT_EQ(dd[0], 1);
        // Within radius 1 (a point on the sphere counts): A and C.
        EXPECT_EQ(tree.kivkFRSearch(leaf.q.data(), 1, 0), 2);
        EXPECT_EQ(tree.kivkFRSearch(leaf.q.data(), KIVdist(0.5), 0), 1);
    }
}

} // namespace
