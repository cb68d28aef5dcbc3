// kiv-test: both precisions
//
// Point layouts: the trees read points through the caller's pointer array, or
// straight from the block when the array lays the points out as kivAllocPts
// does. Both ways must build the same trees and answer every search alike, so
// each case is built over the same coordinates in a block, point by point in
// separate allocations, and in a block whose stride is not the dimension.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "build/point_set.h"
#include "kivtest.h"
#include "search/fixed_radius_search.h"

namespace {

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

// The same coordinates as `src`, each point in an allocation of its own.
struct Scattered {
    std::vector<std::unique_ptr<KIVcoord[]>> owned;
    std::vector<KIVpoint> ptrs;
    Scattered(const Points& src) {
        for (int i = 0; i < src.n(); i++) {
            owned.emplace_back(new KIVcoord[src.dim() + 1]);
            for (int d = 0; d < src.dim(); d++) owned.back()[d] = src[i][d];
            ptrs.push_back(owned.back().get());
        }
        ptrs.push_back(nullptr); // never empty, so data() is an array
    }
    KIVpointArray pts() { return ptrs.data(); }
};

// The same coordinates in one block with one unused coordinate after each
// point: one block, but not the one the fast path assumes.
struct Strided {
    std::vector<KIVcoord> block;
    std::vector<KIVpoint> ptrs;
    Strided(const Points& src) : block(static_cast<std::size_t>(src.n()) * (src.dim() + 1) + 1) {
        for (int i = 0; i < src.n(); i++) {
            KIVcoord* p = block.data() + static_cast<std::size_t>(i) * (src.dim() + 1);
            for (int d = 0; d < src.dim(); d++) p[d] = src[i][d];
            p[src.dim()] = 1e6; // would move every point if it were read
            ptrs.push_back(p);
        }
        ptrs.push_back(nullptr);
    }
    KIVpointArray pts() { return ptrs.data(); }
};

std::string dumpOf(KIVkd_tree& t) {
    std::ostringstream out;
    t.Dump(KIVfalse, out);
    return out.str();
}

// Every search's answer and counts, as text.
std::string answersOf(KIVkd_tree& t, const Points& qs, int k) {
    std::ostringstream out;
    out.precision(17);
    std::vector<KIVidx> idx(static_cast<std::size_t>(k));
    std::vector<KIVdist> dist(static_cast<std::size_t>(k));
    for (int i = 0; i < qs.n(); i++) {
        t.kivkSearch(qs[i], k, idx.data(), dist.data(), i % 3 == 0 ? 0.5 : 0.0);
        out << "s " << KIVptsVisited;
        for (int j = 0; j < k; j++) out << " " << idx[j] << ":" << dist[j];
        t.kivkPriSearch(qs[i], k, idx.data(), dist.data(), i % 3 == 1 ? 0.5 : 0.0);
        out << "\np " << KIVptsVisited;
        for (int j = 0; j < k; j++) out << " " << idx[j] << ":" << dist[j];
        const int c = t.kivkFRSearch(qs[i], dist[k - 1], k, idx.data(), dist.data());
        out << "\nf " << c << " " << KIVkdFRPtsVisited;
        for (int j = 0; j < k; j++) out << " " << idx[j] << ":" << dist[j];
        out << "\n";
    }
    return out.str();
}

TEST(PointLayout, PointBlockIsFoundOnlyForTheBlockLayout) {
    Points block(5, 3);
    EXPECT_EQ(kivPointBlock(block.pts(), 5, 3), block[0]);
    EXPECT_EQ(kivPointBlock(block.pts(), 1, 3), block[0]);
    EXPECT_EQ(kivPointBlock(block.pts(), 0, 3), nullptr);
    EXPECT_EQ(kivPointBlock(block.pts(), 5, 0), nullptr);
    EXPECT_EQ(kivPointBlock(nullptr, 5, 3), nullptr);
    // Read with a larger dimension the same block no longer has that layout.
    EXPECT_EQ(kivPointBlock(block.pts(), 2, 4), nullptr);

    Scattered scattered(block);
    EXPECT_EQ(kivPointBlock(scattered.pts(), 5, 3), nullptr);
    Strided strided(block);
    EXPECT_EQ(kivPointBlock(strided.pts(), 5, 3), nullptr);

    // The block's points in another order.
    std::vector<KIVpoint> swapped(block.pts(), block.pts() + 5);
    std::swap(swapped[1], swapped[3]);
    EXPECT_EQ(kivPointBlock(swapped.data(), 5, 3), nullptr);
}

TEST(PointLayout, EveryLayoutBuildsTheSameTreesAndAnswers) {
    const Shape shapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice};
    const int dims[] = {1, 2, 3, 5};
    Rng rng(20261220);
    for (Shape shape : shapes) {
        for (int dim : dims) {
            Points data(300, dim), qs(40, dim);
            kivtest::fill(data, shape, rng);
            kivtest::fill(qs, Shape::Uniform, rng);
            Scattered scattered(data);
            Strided strided(data);
            for (int rule = 0; rule <= 5; rule++) {
                for (int bucket : {1, 5}) {
                    for (int bd = 0; bd < 2; bd++) {
                        SCOPED_TRACE(std::string(kivtest::shapeName(shape)) + " dim " +
                                     std::to_string(dim) + " rule " + std::to_string(rule) +
                                     " bucket " + std::to_string(bucket) + (bd ? " bd" : " kd"));
                        const auto split = static_cast<KIVsplitRule>(rule);
                        auto make = [&](KIVpointArray pa) -> std::unique_ptr<KIVkd_tree> {
                            if (bd)
                                return std::unique_ptr<KIVkd_tree>(
                                    new KIVbd_tree(pa, data.n(), dim, bucket, split,
                                                   static_cast<KIVshrinkRule>(rule % 4)));
                            return std::unique_ptr<KIVkd_tree>(
                                new KIVkd_tree(pa, data.n(), dim, bucket, split));
                        };
                        auto t_block = make(data.pts());
                        auto t_scattered = make(scattered.pts());
                        auto t_strided = make(strided.pts());
                        const std::string dump = dumpOf(*t_block);
                        EXPECT_EQ(dumpOf(*t_scattered), dump);
                        EXPECT_EQ(dumpOf(*t_strided), dump);
                        const std::string answers = answersOf(*t_block, qs, 4);
                        EXPECT_EQ(answersOf(*t_scattered, qs, 4), answers);
                        EXPECT_EQ(answersOf(*t_strided, qs, 4), answers);
                    }
                }
            }
        }
    }
}

// A tree read back from a dump with its points owns a block of its own and
// must answer as the tree it was written from.
TEST(PointLayout, TreeReadFromDumpAnswersAsTheOriginal) {
    Rng rng(7);
    Points data(500, 3), qs(50, 3);
    kivtest::fill(data, Shape::Lattice, rng);
    kivtest::fill(qs, Shape::Uniform, rng);
    Scattered scattered(data);
    KIVkd_tree original(scattered.pts(), data.n(), 3, 2);
    std::stringstream dump;
    original.Dump(KIVtrue, dump);
    KIVpointArray loaded_pts = nullptr;
    {
        KIVkd_tree loaded(dump);
        EXPECT_EQ(answersOf(loaded, qs, 5), answersOf(original, qs, 5));
        loaded_pts = loaded.thePoints();
    }
    // The reader's point array is the caller's to release, after the tree.
    kivDeallocPts(loaded_pts);
}

} // namespace
