// The dynamic tree against a fresh static tree over the points it holds,
// after random runs of additions and removals; its cells and blocks; its
// errors and edge cases; searches while another thread updates.
// kiv-test: both precisions
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dynamic/dyn_index.h"
#include "kivtest.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using ::testing::ExitedWithCode;

namespace {

// Used both for a single point and for a whole batch laid out point after point.
typedef std::vector<KIVcoord> Coords;

// A type of its own, so that EXPECT_THROW tells the library's fatal error from other exceptions.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throwing leaves the library call without ending the process, so a test can look at the tree
// after a refused update.
void throwingHandler(const char* msg) { throw FatalError(msg); }

/// Sets the fatal handler to throw for the life of the object.
struct Throwing {
    Throwing() { kivSetFatalHandler(throwingHandler); }
    // Sets the handler to null and not to whichever was there before, so two of these should not
    // be nested.
    ~Throwing() { kivSetFatalHandler(nullptr); }
};

/// Gives an empty tree small blocks and buffers, so that few points make
/// many rebuilds, cuts and joins.
void tune(KIVdyn_tree& dt, int block_max, int buffer_cap) {
    kivDynIndexOf(dt).tuning.block_max = block_max;
    kivDynIndexOf(dt).tuning.buffer_cap = buffer_cap;
}

// The library's sum, over const points.
KIVdist sqDist(const KIVcoord* a, const KIVcoord* b, int dim) {
    // Floating-point sums depend on the order of the terms. Distances are compared for exact
    // equality below, so they must be summed in the same order as the searches sum by default.
    return kivtest::sqDistIn(a, b, dim, KIV_SUM_IN_ORDER);
}

/// A point of the given shape; lattice and duplicate coordinates are small
/// multiples of 1/8, exact in both precisions, so that ties abound.
Coords point(kivtest::Shape s, int dim, kivtest::Rng& rng) {
    Coords p(static_cast<std::size_t>(dim));
    // Drawn once for the whole point, so that all its coordinates lie near the same centre: 0, 4
    // or 8 in every dimension. Drawing it per dimension would give many more clusters.
    const int cluster = rng.below(3);
    for (int d = 0; d < dim; d++) {
        double v = 0;
        switch (s) {
            case kivtest::Shape::Uniform: v = rng.uniform(-1, 1); break;
            case kivtest::Shape::Clustered: v = 4.0 * cluster + 0.01 * rng.normal(); break;
            // Three values per coordinate, 0, 0.125 and 0.25, so there are just 27 different
            // points in three dimensions and batches are full of copies.
            case kivtest::Shape::Duplicates: v = rng.below(3) * 0.125; break;
            // Six values per coordinate, 0 to 1.25 in steps of 0.25: 36 different points in two
            // dimensions, with many equal distances between them.
            case kivtest::Shape::Lattice: v = rng.below(6) * 0.25; break;
        }
        p[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(v);
    }
    return p;
}

/// What the dynamic tree should hold: the live points by id.
struct Model {
    int dim;
    // Ordered by id, which several checks count on: the fresh tree's indices rise with the ids,
    // and a walk over the map can be compared directly with the list that kivIds gives.
    std::map<KIVid, Coords> live;
};

/// A static tree over the model's points in increasing order of id, and the
/// id of each of its indices.
struct Fresh {
    // `n` is declared before `pts` and so is set first, as the size of `pts` needs it. The static
    // tree is made in the body, once the points are filled in.
    Fresh(const Model& m) : n(static_cast<int>(m.live.size())), pts(n, m.dim) {
        int i = 0;
        for (const auto& e : m.live) {
            std::copy(e.second.begin(), e.second.end(), pts[i]);
            // Keeps the two numberings in step: the point at index i of the static tree has the id
            // ids[i].
            ids.push_back(e.first);
            i++;
        }
        tree.reset(new KIVkd_tree(pts.pts(), n, m.dim, 3));
    }
    int n;
    kivtest::Points pts;
    std::vector<KIVid> ids;
    // Declared last and so destroyed first, before the points it was built over.
    std::unique_ptr<KIVkd_tree> tree;
};

/// The answers of a k-nearest search: each id held at the reported distance,
/// no id twice, distances ascending and ids ascending among equal distances,
/// unfilled slots past the points held.
void expectWellFormed(const Model& m, const KIVcoord* q, int k, const std::vector<KIVid>& ids,
                      const std::vector<KIVdist>& dist, int filled) {
    std::vector<KIVid> seen;
    for (int i = 0; i < k; i++) {
        // With k = 7 and 4 points held, `filled` is 4, and slots 4 to 6 must hold the null id at
        // an infinite distance.
        if (i >= filled) {
            EXPECT_EQ(ids[i], KIV_NULL_ID) << "slot " << i;
            EXPECT_EQ(dist[i], KIV_DIST_INF) << "slot " << i;
            continue;
        }
        auto it = m.live.find(ids[i]);
        // Has to stop the check here, since the next line reads through the iterator. The
        // assertion returns from this function but not from its caller.
        ASSERT_TRUE(it != m.live.end()) << "slot " << i << " id " << ids[i] << " is not held";
        EXPECT_EQ(dist[i], sqDist(q, it->second.data(), m.dim)) << "slot " << i;
        if (i > 0) {
            EXPECT_LE(dist[i - 1], dist[i]) << "slot " << i;
            // Equal distances must come in increasing order of id. The strict comparison also
            // catches the same id in two neighbouring slots.
            if (dist[i - 1] == dist[i]) {
                EXPECT_LT(ids[i - 1], ids[i]) << "slot " << i;
            }
        }
        seen.push_back(ids[i]);
    }
    // After sorting, an id reported twice lies next to itself, however far apart its two slots
    // were.
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
}

/// Every search of the dynamic tree at q against the fresh tree's.
void expectSearchesAgree(const KIVdyn_tree& dt, const Model& m, Fresh& f, const KIVcoord* q) {
    const int n = f.n;
    // Asks for one, for a few, and for three more than are held, so that unfilled slots are
    // checked at every state of the tree. For an empty tree the last k is 3.
    for (const int k : {1, 4, n + 3}) {
        std::vector<KIVid> ids(static_cast<std::size_t>(k));
        std::vector<KIVdist> dist(static_cast<std::size_t>(k));
        // The static tree is asked for no more neighbours than it has points, while the dynamic
        // tree gets the full k and must fill up the rest itself.
        const int kk = std::min(k, n);
        // At least one slot, so that there is an array to point to even when no points are held.
        std::vector<KIVidx> sidx(static_cast<std::size_t>(std::max(kk, 1)));
        std::vector<KIVdist> sdist(static_cast<std::size_t>(std::max(kk, 1)));
        f.tree->kivkSearch(q, kk, sidx.data(), sdist.data());
        for (const bool priority : {false, true}) {
            SCOPED_TRACE(std::string(priority ? "priority" : "standard") +
                         " k=" + std::to_string(k));
            if (priority)
                dt.kivkPriSearch(q, k, ids.data(), dist.data());
            else
                dt.kivkSearch(q, k, ids.data(), dist.data());
            expectWellFormed(m, q, k, ids, dist, kk);
            // Distances are compared with the static tree but ids are not, as the two trees may
            // choose differently among ties. The ids were already checked against the model in
            // expectWellFormed.
            for (int i = 0; i < kk; i++) EXPECT_EQ(dist[i], sdist[i]) << "slot " << i;
        }
    }
    // Radii at point distances (points exactly on the sphere) and between.
    std::vector<KIVdist> all;
    // Brute force over the model, so the radius searches are checked without any tree's help.
    for (const auto& e : m.live) all.push_back(sqDist(q, e.second.data(), m.dim));
    std::sort(all.begin(), all.end());
    // Three radii: 0, which finds only points equal to q; the middle distance, which puts a point
    // exactly on the sphere; and one and a half times the largest, which normally takes in
    // everything.
    std::vector<KIVdist> radii = {0};
    if (n > 0) radii.push_back(all[static_cast<std::size_t>(n / 2)]);
    if (n > 0) radii.push_back(all.back() * KIVdist(1.5));
    for (const KIVdist r2 : radii) {
        SCOPED_TRACE("radius^2 " + std::to_string(r2));
        const int k = 3;
        std::vector<KIVid> ids(k);
        std::vector<KIVdist> dist(k);
        const std::int64_t c = dt.kivkFRSearch(q, r2, k, ids.data(), dist.data());
        // Counts the distances up to and including r2, since a point on the sphere belongs to the
        // ball. For distances 1, 2, 2, 5 and r2 = 2 the count is 3.
        const std::int64_t expect = std::upper_bound(all.begin(), all.end(), r2) - all.begin();
        EXPECT_EQ(c, expect);
        // The search returns the count of all points in the ball but can report at most k of them,
        // so the slots filled are the smaller of the two.
        const int filled = static_cast<int>(std::min<std::int64_t>(k, c));
        expectWellFormed(m, q, k, ids, dist, filled);
        for (int i = 0; i < filled; i++) EXPECT_EQ(dist[i], all[static_cast<std::size_t>(i)]);
        // With k = 0 the same search is a plain count and needs no arrays.
        EXPECT_EQ(dt.kivkFRSearch(q, r2, 0), expect);
    }
}

/// The cells and blocks: every cell's box holds its children's and its
/// block's points, the blocks' ids increase by slot, the table of ids names
/// each held id's block, and the counts add up.
void expectSound(const KIVdyn_tree& dt, const Model& m) {
    const KIVdynIndex& ix = kivDynIndexOf(dt);
    ASSERT_EQ(ix.n_live, static_cast<std::int64_t>(m.live.size()));
    ASSERT_EQ(dt.nPoints(), static_cast<std::int64_t>(m.live.size()));
    // An empty tree has no root cell at all, and there is nothing further to walk.
    if (m.live.empty()) {
        EXPECT_EQ(ix.root, -1);
        return;
    }
    ASSERT_GE(ix.root, 0);
    std::int64_t live = 0;
    // Walks the cells from the root with a stack of its own instead of recursion. Only cells that
    // can be reached are visited, so the sum at the end also shows whether points have been cut
    // off from the root.
    std::vector<int> stack = {ix.root};
    while (!stack.empty()) {
        const int node = stack.back();
        stack.pop_back();
        const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(node)];
        // Checks that a box lies within this cell's box. The cell's box may be larger than its
        // contents, since it need not shrink when points go.
        auto inside = [&](const KIVcoord* lo, const KIVcoord* hi) {
            for (int d = 0; d < m.dim; d++) {
                EXPECT_LE(ix.lo(node)[d], lo[d]) << "cell " << node;
                EXPECT_GE(ix.hi(node)[d], hi[d]) << "cell " << node;
            }
        };
        if (!nd.leaf()) {
            for (const int kid : nd.kid) {
                // The links must agree in both directions: a kid reached from this cell has to
                // name it as its parent.
                EXPECT_EQ(ix.nodes[static_cast<std::size_t>(kid)].parent, node);
                inside(ix.lo(kid), ix.hi(kid));
                stack.push_back(kid);
            }
            continue;
        }
        // The way back from a block to its cell must agree with the way here.
        EXPECT_EQ(ix.block_leaf[static_cast<std::size_t>(nd.block)], node);
        const KIVdynBlock& blk = *ix.blocks[static_cast<std::size_t>(nd.block)];
        // A block whose last live point is removed has to go away together with its cell, so the
        // walk must not meet one.
        EXPECT_GT(blk.nLive(), 0) << "an empty block stays";
        int dead = 0;
        for (int s = 0; s < blk.nHeld(); s++) {
            // Passes the point as both corners. Removed points that still take up a slot are
            // checked too, so the boxes must go on covering them.
            inside(blk.coords(s), blk.coords(s));
            if (s > 0) {
                EXPECT_LT(blk.id(s - 1), blk.id(s));
            }
            // A removed point may keep its slot until the block is rebuilt, but the table of ids
            // must have forgotten it. It is counted, to be compared with the block's own number,
            // and skipped by the checks for live points.
            if (blk.dead(s)) {
                dead++;
                EXPECT_EQ(ix.where.find(blk.id(s)).block, KIVdynIdTable::kNoBlock);
                continue;
            }
            EXPECT_EQ(ix.where.find(blk.id(s)).block, static_cast<std::uint32_t>(nd.block));
            // The table names the slot as well as the block, so it must be brought up to date
            // whenever a rebuild moves points within a block.
            EXPECT_EQ(ix.where.find(blk.id(s)).slot, static_cast<std::uint32_t>(s));
            auto it = m.live.find(blk.id(s));
            ASSERT_TRUE(it != m.live.end());
            for (int d = 0; d < m.dim; d++)
                EXPECT_EQ(blk.coords(s)[d], it->second[static_cast<std::size_t>(d)]);
        }
        EXPECT_EQ(dead, blk.nDead());
        live += blk.nLive();
    }
    // If a block were lost from the tree or reached twice, this sum would differ from the count
    // the index keeps.
    EXPECT_EQ(live, ix.n_live);
}

// One line of the parameter list: which points to draw, and how small to make the blocks and
// buffers.
struct Scenario {
    const char* name;
    kivtest::Shape shape;
    int dim;
    int block_max; // 0: the tree's own tuning
    int buffer_cap;
};

// GoogleTest finds this function by the type of its argument and prints the name in its messages,
// where it would otherwise show the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Holds no state. Each test makes its own tree, so one instance leaves nothing behind for the
// next.
class DynTreeRandom : public ::testing::TestWithParam<Scenario> {};

// Any run of additions and removals leaves answers a fresh tree over the
// live points gives, with eps = 0.
TEST_P(DynTreeRandom, AgreesWithAFreshTreeAfterAnyRun) {
    const Scenario sc = GetParam();
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::string(sc.name) + " seed " + std::to_string(seed));
        // Mixes the seed with the dimension, so that scenarios of different dimension draw
        // different numbers: seed 1 gives 7922 in three dimensions and 7921 in two.
        kivtest::Rng rng(seed * 7919 + static_cast<std::uint64_t>(sc.dim));
        KIVdyn_tree dt(sc.dim, 4);
        if (sc.block_max > 0) {
            tune(dt, sc.block_max, sc.buffer_cap);
        }
        Model m{sc.dim, {}};
        // The id the test expects for the next point. It goes up with each addition and stays put
        // on removals, since ids are not used again.
        KIVid next = 0;
        for (int step = 0; step < 40; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int what = rng.below(10);
            // Six steps in ten add points, and so does each step that finds fewer than five left.
            // The tree thus grows, shrinks and recovers from being emptied in one run.
            if (what < 6 || m.live.size() < 5) {
                // A batch of 0 to 120 points, one block of coordinates or pointers.
                const int n = rng.below(4) == 0 ? rng.below(2) : rng.below(121);
                // One batch in four has at most one point, which brings empty and single additions
                // in among the large ones.
                Coords block;
                for (int i = 0; i < n; i++) {
                    const Coords p = point(sc.shape, sc.dim, rng);
                    block.insert(block.end(), p.begin(), p.end());
                    m.live[next + i] = p;
                }
                KIVid first;
                // Both ways of adding must lead to the same tree, so each batch picks one at
                // random.
                if (rng.below(2) == 0) {
                    first = dt.kivAddBlock(block.data(), n);
                } else {
                    // These pointers lead into `block`, which is complete by now. Growing it
                    // further could move its storage and leave them dangling.
                    std::vector<const KIVcoord*> ptrs;
                    for (int i = 0; i < n; i++)
                        ptrs.push_back(block.data() + static_cast<std::size_t>(i) * sc.dim);
                    first = dt.kivAdd(ptrs.data(), n);
                }
                // The call returns the id of the first new point. For an empty batch it still
                // returns the next id, and `next` then does not move.
                ASSERT_EQ(first, next);
                next += n;
            } else {
                // Remove up to 60% of the points, or all of them now and then.
                std::vector<KIVid> held;
                for (const auto& e : m.live) held.push_back(e.first);
                // A random shuffle from the back: each position swaps with one at or before it.
                // The first n ids are then a random choice in random order, so removals do not
                // come sorted.
                for (std::size_t i = held.size(); i > 1; i--)
                    std::swap(held[i - 1],
                              held[static_cast<std::size_t>(rng.below(static_cast<int>(i)))]);
                // Otherwise the number is drawn from 0 up to 60% of those held: with 50 points, 50
                // * 6 / 10 + 1 = 31 gives 0 to 30. Removing everything takes a 9 drawn above and
                // then one chance in three.
                const std::size_t n = what == 9 && rng.below(3) == 0
                                          ? held.size()
                                          : static_cast<std::size_t>(rng.below(
                                                static_cast<int>(held.size() * 6 / 10) + 1));
                held.resize(n);
                dt.kivRemove(held.data(), static_cast<std::int64_t>(n));
                for (const KIVid id : held) m.live.erase(id);
            }
            ASSERT_EQ(dt.nextId(), next);
            // Looks at the cells and blocks after every step, before any search, so that a broken
            // structure is reported as such and not just as a wrong answer.
            expectSound(dt, m);
            // A failed ASSERT inside a helper leaves only the helper, so the test has to ask and
            // stop by itself.
            if (HasFatalFailure()) return;
            Fresh f(m);
            for (int qi = 0; qi < 4; qi++) {
                // The first two queries are drawn afresh. The other two sit on points that are
                // held, where the nearest distance is 0 and copies tie. An empty tree has no such
                // point, so all four are then fresh.
                Coords q =
                    qi < 2 || m.live.empty()
                        ? point(sc.shape, sc.dim, rng)
                        : std::next(m.live.begin(), rng.below(static_cast<int>(m.live.size())))
                              ->second;
                SCOPED_TRACE("query " + std::to_string(qi));
                expectSearchesAgree(dt, m, f, q.data());
            }
            // Stops at the first step that fails. The steps after it would work on the same broken
            // tree and bury the useful message.
            if (HasFailure()) return;
        }
    }
}

// The dimensions run from 1 to 17. All scenarios but the last use blocks far smaller than the runs
// are long, so cuts and joins happen often; the last one checks the tuning that users get. The
// names contain only letters, digits and underscores, as GoogleTest requires of test names.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DynTreeRandom,
    ::testing::Values(Scenario{"uniform_3d_small_blocks", kivtest::Shape::Uniform, 3, 16, 6},
                      Scenario{"clustered_2d_small_blocks", kivtest::Shape::Clustered, 2, 12, 4},
                      Scenario{"duplicates_3d_small_blocks", kivtest::Shape::Duplicates, 3, 16, 8},
                      Scenario{"lattice_2d_small_blocks", kivtest::Shape::Lattice, 2, 8, 2},
                      Scenario{"uniform_1d_small_blocks", kivtest::Shape::Uniform, 1, 10, 4},
                      Scenario{"uniform_6d_small_blocks", kivtest::Shape::Uniform, 6, 24, 8},
                      Scenario{"clustered_17d_small_blocks", kivtest::Shape::Clustered, 17, 32, 8},
                      Scenario{"uniform_3d_own_tuning", kivtest::Shape::Uniform, 3, 0, 0}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// Points arriving in sorted order keep cutting the block at one end; the
// cells stay shallow and the answers right.
TEST(DynTree, SortedArrivalsKeepTheCellsShallow) {
    KIVdyn_tree dt(2, 4);
    tune(dt, 16, 4);
    Model m{2, {}};
    // One point per call, with x rising each time, so each new point lands at the far right end.
    // This is the worst order for a tree that would just cut and not rebalance.
    for (int i = 0; i < 3000; i++) {
        const KIVcoord p[2] = {static_cast<KIVcoord>(i), static_cast<KIVcoord>(i % 7)};
        dt.kivAddBlock(p, 1);
        m.live[i] = Coords(p, p + 2);
    }
    const KIVdynIndex& ix = kivDynIndexOf(dt);
    int blocks = 0;
    // Entries below zero belong to block numbers not in use, so they are not counted.
    for (const int leaf : ix.block_leaf) blocks += leaf >= 0;
    const int height = ix.nodes[static_cast<std::size_t>(ix.root)].height;
    // The height may grow with the logarithm of the number of blocks. For 256 blocks the bound is
    // 2 * 8 + 4 = 20, whereas a chain that got longer with each cut would be over 200 high.
    EXPECT_LE(height, 2 * static_cast<int>(std::log2(blocks)) + 4) << blocks << " blocks";
    expectSound(dt, m);
    Fresh f(m);
    // Halfway between two values of x, in the middle of the run and away from the end where the
    // cuts were made.
    const KIVcoord q[2] = {1500.5, 3};
    expectSearchesAgree(dt, m, f, q);
}

// Ids name their points for the life of the tree, through every rebuild,
// cut and join of blocks; the ids listed are the ones held, in order.
TEST(DynTree, IdsKeepTheirPointsThroughEveryChange) {
    kivtest::Rng rng(11);
    KIVdyn_tree dt(3, 2);
    // Very small blocks, so that 50 points in and about a third out, 30 times over, move the
    // points from block to block many times.
    tune(dt, 8, 2);
    Model m{3, {}};
    KIVid next = 0;
    for (int round = 0; round < 30; round++) {
        Coords block;
        for (int i = 0; i < 50; i++) {
            const Coords p = point(kivtest::Shape::Uniform, 3, rng);
            block.insert(block.end(), p.begin(), p.end());
            m.live[next++] = p;
        }
        dt.kivAddBlock(block.data(), 50);
        std::vector<KIVid> gone;
        // The ids are collected first and erased afterwards, because erasing the entry a loop
        // stands on would break the walk over the map.
        for (const auto& e : m.live)
            if (rng.below(3) == 0) gone.push_back(e.first);
        dt.kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
        for (const KIVid id : gone) {
            m.live.erase(id);
            // Must hold at once after the removal, even while the point's slot still waits for a
            // rebuild.
            EXPECT_FALSE(dt.kivHas(id));
        }
    }
    std::vector<KIVid> ids;
    Coords coords;
    dt.kivIds(ids, &coords);
    // The sizes must match before the loop below uses the model's positions as indices into `ids`
    // and `coords`.
    ASSERT_EQ(ids.size(), m.live.size());
    std::size_t i = 0;
    for (const auto& e : m.live) {
        // The model is walked in increasing order of id, so this also requires kivIds to list the
        // ids in that order.
        EXPECT_EQ(ids[i], e.first);
        EXPECT_TRUE(dt.kivHas(e.first));
        KIVcoord p[3];
        // Looks the point up by its id, a different way to the same coordinates as the list below,
        // and both must give what was first added.
        dt.kivPoint(e.first, p);
        for (int d = 0; d < 3; d++) {
            EXPECT_EQ(p[d], e.second[static_cast<std::size_t>(d)]);
            EXPECT_EQ(coords[i * 3 + static_cast<std::size_t>(d)],
                      e.second[static_cast<std::size_t>(d)]);
        }
        i++;
    }
    // Asking about an id that was not given out, negative or too large, is a plain no and not a
    // fatal error.
    EXPECT_FALSE(dt.kivHas(-1));
    EXPECT_FALSE(dt.kivHas(next));
    expectSound(dt, m);
}

// Removing most points leaves few blocks: a block left small joins its
// neighbours, so the blocks do not stay as many as before.
TEST(DynTree, BlocksLeftSmallJoinTheirNeighbours) {
    kivtest::Rng rng(13);
    KIVdyn_tree dt(2, 2);
    tune(dt, 16, 4);
    Model m{2, {}};
    Coords block;
    for (int i = 0; i < 4000; i++) {
        const Coords p = point(kivtest::Shape::Uniform, 2, rng);
        block.insert(block.end(), p.begin(), p.end());
        m.live[i] = p;
    }
    // Adds 40 batches of 100 points, so that blocks are cut while the tree grows and not all laid
    // out by one build.
    for (int i = 0; i < 4000; i += 100)
        dt.kivAddBlock(block.data() + static_cast<std::size_t>(i) * 2, 100);
    // Counts the block numbers in use each time it is called, once before the removals and once
    // after them.
    auto blocks = [&dt]() {
        int n = 0;
        for (const int leaf : kivDynIndexOf(dt).block_leaf) n += leaf >= 0;
        return n;
    };
    const int before = blocks();
    // Each pass leaves about four fifths of the points, so it takes around 13 passes from 4000 to
    // 250 or fewer. Since the removals are random, nearly all blocks thin out together instead of
    // some emptying completely.
    while (m.live.size() > 250) { // a fifth of them at a time
        std::vector<KIVid> gone;
        for (const auto& e : m.live)
            if (rng.below(5) == 0) gone.push_back(e.first);
        dt.kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
        for (const KIVid id : gone) m.live.erase(id);
    }
    expectSound(dt, m);
    // 4000 points at 16 to a block need 250 blocks even if all are full, so there must be more.
    // This shows that the tree really was in many pieces.
    EXPECT_GT(before, 250);
    // Dropping empty blocks would not be enough to get here: up to 250 points scattered over the
    // old blocks could keep many more than 60 alive. The bound holds only if small blocks are
    // joined.
    EXPECT_LE(blocks(), 60) << "of " << before;
    Fresh f(m);
    const KIVcoord q[2] = {0.1f, -0.2f};
    expectSearchesAgree(dt, m, f, q);
}

// An empty tree, one emptied by removals or by kivClear: no answers, counts
// of 0, and ids going on where they were.
TEST(DynTree, EmptyTreesAnswerWithTheSentinels) {
    KIVdyn_tree dt(2);
    const KIVcoord q[2] = {0, 0};
    // Starts at 7, which is neither a sentinel nor expected here, so a slot the search leaves
    // unwritten shows up.
    KIVid ids[3] = {7, 7, 7};
    KIVdist dist[3] = {7, 7, 7};
    auto expectEmpty = [&]() {
        dt.kivkSearch(q, 3, ids, dist);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(ids[i], KIV_NULL_ID);
            EXPECT_EQ(dist[i], KIV_DIST_INF);
        }
        dt.kivkPriSearch(q, 3, ids, dist);
        EXPECT_EQ(ids[0], KIV_NULL_ID);
        // A huge radius that still fits in single precision: nothing must be found however far the
        // ball reaches.
        EXPECT_EQ(dt.kivkFRSearch(q, 1e30f, 3, ids, dist), 0);
        EXPECT_EQ(ids[2], KIV_NULL_ID);
        EXPECT_EQ(dt.nPoints(), 0);
    };
    expectEmpty();
    // Adding no points returns the next id, still 0, and uses none up, as the next addition shows.
    EXPECT_EQ(dt.kivAddBlock(q, 0), 0);
    const KIVcoord pts[6] = {1, 1, 2, 2, 3, 3};
    EXPECT_EQ(dt.kivAddBlock(pts, 3), 0);
    // All three ids in mixed order, so this single call takes the last point out of the tree.
    const KIVid all[3] = {2, 0, 1};
    dt.kivRemove(all, 3);
    expectEmpty();
    // Numbering goes on at 3 after removals have emptied the tree. After another three points and
    // kivClear the next id is 6.
    EXPECT_EQ(dt.kivAddBlock(pts, 3), 3);
    dt.kivClear();
    expectEmpty();
    EXPECT_EQ(dt.nextId(), 6);
    EXPECT_EQ(dt.kivAddBlock(pts, 1), 6);
    dt.kivkSearch(q, 3, ids, dist);
    EXPECT_EQ(ids[0], 6);
    // The one point held is (1, 1) and the query is the origin: 1 + 1 = 2, as distances are
    // squared.
    EXPECT_EQ(dist[0], 2);
    EXPECT_EQ(ids[1], KIV_NULL_ID);
    dt.kivkSearch(q, 0, ids, dist); // k = 0 writes nothing
    // Still the answer of the search before, which shows that the call with k = 0 left the array
    // alone.
    EXPECT_EQ(ids[0], 6);
}

// Many copies of one point: every distance ties; the answers are distinct
// points held, in increasing order of id, and the counts are exact.
TEST(DynTree, DuplicatePointsTieInOrderOfId) {
    KIVdyn_tree dt(2, 1);
    // Blocks of at most 8 with 100 equal points: no cut can tell the points apart by position, yet
    // the tree has to split them up somehow and stay searchable.
    tune(dt, 8, 3);
    Model m{2, {}};
    const KIVcoord p[2] = {0.5, 0.5};
    for (int i = 0; i < 100; i++) {
        dt.kivAddBlock(p, 1);
        m.live[i] = Coords(p, p + 2);
    }
    // Five ids with gaps between them, so 95 points stay and the lowest ids are no longer in one
    // unbroken run.
    const KIVid odd[5] = {1, 3, 5, 7, 9};
    dt.kivRemove(odd, 5);
    for (const KIVid id : odd) m.live.erase(id);
    // One unit above the points in the second dimension, so each of them is at squared distance
    // exactly 1.
    const KIVcoord q[2] = {0.5, 1.5};
    std::vector<KIVid> ids(6);
    std::vector<KIVdist> dist(6);
    dt.kivkSearch(q, 6, ids.data(), dist.data());
    expectWellFormed(m, q, 6, ids, dist, 6);
    dt.kivkPriSearch(q, 6, ids.data(), dist.data());
    expectWellFormed(m, q, 6, ids, dist, 6);
    // The radius equals the common distance, and points on the boundary count: all 95 are in the
    // ball though only 6 are reported. Just below that, at 0.999, none are.
    EXPECT_EQ(dt.kivkFRSearch(q, 1, 6, ids.data(), dist.data()), 95);
    expectWellFormed(m, q, 6, ids, dist, 6);
    EXPECT_EQ(dt.kivkFRSearch(q, KIVdist(0.999), 6, ids.data(), dist.data()), 0);
}

// Approximate searches stay within the error bound; a visit limit still
// reports real points at their distances.
TEST(DynTree, ApproximateAndLimitedSearchesReportRealPoints) {
    kivtest::Rng rng(5);
    KIVdyn_tree dt(3, 4);
    tune(dt, 32, 8);
    Model m{3, {}};
    Coords block;
    for (int i = 0; i < 3000; i++) {
        const Coords p = point(kivtest::Shape::Clustered, 3, rng);
        block.insert(block.end(), p.begin(), p.end());
        m.live[i] = p;
    }
    // Two batches, so that the second one goes into a tree that already has cells and blocks.
    dt.kivAddBlock(block.data(), 1500);
    dt.kivAddBlock(block.data() + 1500 * 3, 1500);
    Fresh f(m);
    const int k = 8;
    std::vector<KIVid> ids(k);
    std::vector<KIVdist> dist(k);
    std::vector<KIVidx> sidx(k);
    std::vector<KIVdist> sdist(k);
    for (int qi = 0; qi < 50; qi++) {
        const Coords q = point(kivtest::Shape::Clustered, 3, rng);
        f.tree->kivkSearch(q.data(), k, sidx.data(), sdist.data());
        for (const double eps : {0.5, 3.0}) {
            dt.kivkSearch(q.data(), k, ids.data(), dist.data(), eps);
            expectWellFormed(m, q.data(), k, ids, dist, k);
            // The error bound applies to distances, and these are squared, so the factor is
            // squared as well: 2.25 for eps = 0.5 and 16 for eps = 3. The ids and distances must
            // still be those of real points, however rough the choice.
            EXPECT_LE(dist[k - 1], sdist[k - 1] * (1 + eps) * (1 + eps));
            dt.kivkPriSearch(q.data(), k, ids.data(), dist.data(), eps);
            expectWellFormed(m, q.data(), k, ids, dist, k);
            EXPECT_LE(dist[k - 1], sdist[k - 1] * (1 + eps) * (1 + eps));
        }
        for (const int limit : {1, 20}) {
            dt.kivkSearch(q.data(), k, ids.data(), dist.data(), 0.0, limit);
            // Counts the slots up to the first null id. The check that follows then requires the
            // filled slots to be right and all the others to be empty.
            int filled = 0;
            while (filled < k && ids[filled] != KIV_NULL_ID) filled++;
            EXPECT_GT(filled, 0);
            expectWellFormed(m, q.data(), k, ids, dist, filled);
            // The search may finish the block it is in once the limit is reached, so it can go
            // over by a block's 32 points and the 8 in its buffer: up to 41 for a limit of 1, and
            // 60 for 20.
            EXPECT_LE(KIVptsVisited, limit + 32 + 8)
                << "a block's leaf and bins past the limit at most";
        }
    }
}

// The searches with options, the ball searches and the batches, against
// brute force over the points held, with removals and buffered points among
// them: a bound confines every answer, each order of summation decides the
// ball's boundary as it sums, and a batch row is the single search's.
TEST(DynTree, OptionsBallsAndBatchesAgreeWithBruteForce) {
    for (const int dim : {3, 6}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        kivtest::Rng rng(17 + static_cast<std::uint64_t>(dim));
        KIVdyn_tree dt(dim, 3);
        // 300 points per round against blocks of 40 and buffers of 12 give many blocks, and the
        // removals after each round leave gaps for the searches to step over.
        tune(dt, 40, 12);
        Model m{dim, {}};
        KIVid next = 0;
        // Rounds alternate between spread-out points and lattice points full of ties. With about a
        // sixth removed each time, about 1000 of the 1800 points are left, which leaves ample room
        // for the 201st distance used below.
        for (int round = 0; round < 6; round++) {
            Coords block;
            for (int i = 0; i < 300; i++) {
                const Coords p =
                    point(round % 2 ? kivtest::Shape::Lattice : kivtest::Shape::Uniform, dim, rng);
                block.insert(block.end(), p.begin(), p.end());
                m.live[next++] = p;
            }
            dt.kivAddBlock(block.data(), 300);
            std::vector<KIVid> gone;
            for (const auto& e : m.live)
                if (rng.below(6) == 0) gone.push_back(e.first);
            dt.kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
            for (const KIVid id : gone) m.live.erase(id);
        }
        std::vector<Coords> qs;
        // Every third query is a point the tree holds. The rest are lattice points, which tend to
        // have many neighbours at equal distances.
        for (int i = 0; i < 30; i++)
            qs.push_back(i % 3
                             ? point(kivtest::Shape::Lattice, dim, rng)
                             : std::next(m.live.begin(), rng.below(static_cast<int>(m.live.size())))
                                   ->second);
        // Holds pointers into `qs`, which must not change from here on.
        std::vector<const KIVcoord*> rows;
        for (const Coords& q : qs) rows.push_back(q.data());
        const int k = 6, mq = static_cast<int>(qs.size());
        // The two orders can round the same sum differently and so put a point on the sphere just
        // inside or just outside. The brute force therefore sums in the order the search is asked
        // for.
        for (const KIVsumOrder order : {KIV_SUM_IN_ORDER, KIV_SUM_FOUR_WAY}) {
            SCOPED_TRACE(order == KIV_SUM_IN_ORDER ? "in order" : "four way");
            auto sum = [&](const KIVcoord* a, const KIVcoord* b) {
                return kivtest::sqDistIn(a, b, dim, order);
            };
            for (const Coords& q : qs) {
                std::vector<KIVdist> all;
                for (const auto& e : m.live) all.push_back(sum(q.data(), e.second.data()));
                std::sort(all.begin(), all.end());
                // Radius 0 and the 4th, 41st and 201st smallest distances, so that in the last
                // three at least one point lies exactly on the boundary and is lost if the sums
                // differ in their last bit.
                for (const KIVdist r2 : {KIVdist(0), all[3], all[40], all[200]}) {
                    KIVsearchOptions opt;
                    opt.sum_order = order;
                    const std::int64_t want =
                        std::upper_bound(all.begin(), all.end(), r2) - all.begin();
                    std::vector<KIVid> ids;
                    std::vector<KIVdist> dd;
                    // The ids and distances are filled in side by side, in no promised order. They
                    // are therefore checked pair by pair first, and sorted only afterwards, since
                    // sorting `ids` breaks its link with `dd`.
                    EXPECT_EQ(dt.kivBallSearch(q.data(), r2, ids, &dd, opt), want);
                    ASSERT_EQ(ids.size(), static_cast<std::size_t>(want));
                    for (std::size_t i = 0; i < ids.size(); i++) {
                        ASSERT_TRUE(m.live.count(ids[i]));
                        EXPECT_EQ(dd[i], sum(q.data(), m.live[ids[i]].data()));
                    }
                    std::sort(ids.begin(), ids.end());
                    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
                    EXPECT_EQ(dt.kivBallCount(q.data(), r2, opt), want);
                    // The visitor is a plain function without captures, so the counter reaches it
                    // through the context pointer. It must be called once for each point counted.
                    std::int64_t visited = 0;
                    EXPECT_EQ(dt.kivBallVisit(
                                  q.data(), r2,
                                  [](void* c, KIVid, KIVdist) { ++*static_cast<std::int64_t*>(c); },
                                  &visited, opt),
                              want);
                    EXPECT_EQ(visited, want);
                    // A bound confines the k nearest, and the count, to it.
                    opt.max_sq_dist = r2;
                    std::vector<KIVid> nn(k);
                    std::vector<KIVdist> nd(k);
                    dt.kivkSearch(q.data(), k, nn.data(), nd.data(), opt);
                    // The bound can leave fewer than k answers: with r2 at the 4th smallest
                    // distance and no ties there, 4 of the 6 slots are filled.
                    const int filled = static_cast<int>(std::min<std::int64_t>(k, want));
                    // expectWellFormed works out its distances in order, so its exact comparison
                    // fits this order of summation only.
                    if (order == KIV_SUM_IN_ORDER) {
                        expectWellFormed(m, q.data(), k, nn, nd, filled);
                        for (int i = 0; i < filled; i++)
                            EXPECT_EQ(nd[i], all[static_cast<std::size_t>(i)]);
                    }
                    // The radius alone would take in every point, so the count can equal `want`
                    // only if the bound is what cuts it off.
                    EXPECT_EQ(dt.kivkFRSearch(q.data(), all.back(), 0, nullptr, nullptr, opt),
                              want);
                }
            }
            // Batches give the single searches' rows.
            KIVsearchOptions opt;
            opt.sum_order = order;
            // The answers for all queries lie in one array: row i starts at i * k, so with k = 6
            // the third query has positions 12 to 17.
            std::vector<KIVid> bi(static_cast<std::size_t>(mq * k)), si(k);
            std::vector<KIVdist> bd(static_cast<std::size_t>(mq * k)), sd(k);
            std::vector<std::int64_t> counts(static_cast<std::size_t>(mq));
            // One thread and several must give the same rows, so how the queries are shared out
            // must not show in the results.
            for (const int threads : {1, 3}) {
                dt.kivkSearchBatch(rows.data(), mq, k, bi.data(), bd.data(), opt, threads);
                for (int i = 0; i < mq; i++) {
                    dt.kivkSearch(rows[static_cast<std::size_t>(i)], k, si.data(), sd.data(), opt);
                    for (int j = 0; j < k; j++) {
                        EXPECT_EQ(bi[static_cast<std::size_t>(i * k + j)],
                                  si[static_cast<std::size_t>(j)]);
                        EXPECT_EQ(bd[static_cast<std::size_t>(i * k + j)],
                                  sd[static_cast<std::size_t>(j)]);
                    }
                }
                dt.kivkPriSearchBatch(rows.data(), mq, k, bi.data(), bd.data(), opt, threads);
                for (int i = 0; i < mq; i++) {
                    dt.kivkPriSearch(rows[static_cast<std::size_t>(i)], k, si.data(), sd.data(),
                                     opt);
                    // Only distances are compared for the priority search, while the two other
                    // batches are also compared by id.
                    for (int j = 0; j < k; j++)
                        EXPECT_EQ(bd[static_cast<std::size_t>(i * k + j)],
                                  sd[static_cast<std::size_t>(j)]);
                }
                dt.kivkFRSearchBatch(rows.data(), mq, KIVdist(0.3), k, counts.data(), bi.data(),
                                     bd.data(), opt, threads);
                for (int i = 0; i < mq; i++) {
                    // The count is that of the whole ball and may be larger than the k answers
                    // kept in the row.
                    EXPECT_EQ(counts[static_cast<std::size_t>(i)],
                              dt.kivkFRSearch(rows[static_cast<std::size_t>(i)], KIVdist(0.3), k,
                                              si.data(), sd.data(), opt));
                    for (int j = 0; j < k; j++)
                        EXPECT_EQ(bi[static_cast<std::size_t>(i * k + j)],
                                  si[static_cast<std::size_t>(j)]);
                }
            }
        }
    }
}

// A batch asked to stop ends early: the rows not reached stay as they were.
TEST(DynTree, ABatchStopsWhenAsked) {
    KIVdyn_tree dt(2);
    const KIVcoord pts[4] = {0, 0, 1, 1};
    dt.kivAddBlock(pts, 2);
    std::vector<KIVcoord> qs(2 * 1000, 0);
    std::vector<const KIVcoord*> rows;
    for (int i = 0; i < 1000; i++) rows.push_back(qs.data() + 2 * i);
    // Both arrays start at 7, a value no search here would write in the last row: the only ids are
    // 0 and 1.
    std::vector<KIVid> ids(1000, 7);
    std::vector<KIVdist> dist(1000, 7);
    KIVsearchOptions opt;
    // Asks to stop whenever it is called. How soon the batch looks is left open, so the test
    // checks just the last of the 1000 rows.
    opt.stop = [](void*) { return true; };
    dt.kivkSearchBatch(rows.data(), 1000, 1, ids.data(), dist.data(), opt, 1);
    EXPECT_EQ(ids[999], 7) << "the last row was answered";
}

TEST(DynTreeDeathTest, BadArgumentsAreFatal) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each of these runs in a child process that must exit with code 1 and print exactly this
    // text. The tree in this process is not touched by them and can be used again and again.
    EXPECT_EXIT(KIVdyn_tree(0), ExitedWithCode(1),
                exactly(kivErrorText("A dynamic tree needs a dimension of at least 1")));
    EXPECT_EXIT(KIVdyn_tree(2, 4, static_cast<KIVsplitRule>(9)), ExitedWithCode(1),
                exactly(kivErrorText("Illegal splitting method")));
    KIVdyn_tree dt(2);
    const KIVcoord pts[4] = {0, 0, 1, 1};
    dt.kivAddBlock(pts, 2);
    const KIVcoord q[2] = {0, 0};
    const KIVcoord nan_q[2] = {0, std::numeric_limits<KIVcoord>::quiet_NaN()};
    KIVid ids[2];
    KIVdist dist[2];
    EXPECT_EXIT(dt.kivAddBlock(pts, -1), ExitedWithCode(1),
                exactly(kivErrorText("Negative number of points")));
    EXPECT_EXIT(dt.kivAddBlock(nan_q, 1), ExitedWithCode(1),
                exactly(kivErrorText("NaN or infinite coordinate in a point added")));
    // The tree holds ids 0 and 1, so 2 is the first id it has not given out.
    const KIVid unknown = 2;
    EXPECT_EXIT(dt.kivRemove(&unknown, 1), ExitedWithCode(1),
                exactly(kivErrorText("Removing a point id that the tree does not hold")));
    // The id is held, so the second mention is what is wrong. It gets a message of its own,
    // different from that for an unknown id.
    const KIVid twice[2] = {1, 1};
    EXPECT_EXIT(dt.kivRemove(twice, 2), ExitedWithCode(1),
                exactly(kivErrorText("Removing a point id twice")));
    EXPECT_EXIT(dt.kivRemove(twice, -1), ExitedWithCode(1),
                exactly(kivErrorText("Negative number of points")));
    KIVcoord out[2];
    EXPECT_EXIT(dt.kivPoint(5, out), ExitedWithCode(1),
                exactly(kivErrorText("No point with this id in the dynamic tree")));
    EXPECT_EXIT(dt.kivkSearch(q, -1, ids, dist), ExitedWithCode(1),
                exactly(kivErrorText("Requesting a negative number of near neighbors")));
    EXPECT_EXIT(dt.kivkPriSearch(q, 1, ids, dist, -0.5), ExitedWithCode(1),
                exactly(kivErrorText("Negative or NaN error bound")));
    EXPECT_EXIT(dt.kivkSearch(nan_q, 1, ids, dist), ExitedWithCode(1),
                exactly(kivErrorText("NaN coordinate in query point")));
    EXPECT_EXIT(dt.kivkFRSearch(q, -1, 1, ids, dist), ExitedWithCode(1),
                exactly(kivErrorText("Negative or NaN squared radius")));
    KIVsearchOptions opt;
    const unsigned char mask[2] = {0, 0};
    // It is the presence of a mask that is refused, whatever its bytes say.
    opt.mask = mask;
    EXPECT_EXIT(dt.kivkSearch(q, 1, ids, dist, opt), ExitedWithCode(1),
                exactly(kivErrorText("A point filter is not taken by the dynamic tree")));
    // Cleared so that the next call gets past the check on filters and fails on the negative bound
    // instead.
    opt.mask = nullptr;
    opt.max_sq_dist = -1;
    std::vector<KIVid> found;
    EXPECT_EXIT(dt.kivBallSearch(q, 1, found, nullptr, opt), ExitedWithCode(1),
                exactly(kivErrorText("Negative or NaN distance bound")));
    // The first row is valid and the second is not: one bad query makes the whole batch fatal.
    const KIVcoord* rows[2] = {q, nan_q};
    EXPECT_EXIT(dt.kivkSearchBatch(rows, 2, 1, ids, dist), ExitedWithCode(1),
                exactly(kivErrorText("NaN coordinate in query point")));
}

// A refused update changes nothing: not the points held, not the next id.
TEST(DynTree, ARefusedUpdateChangesNothing) {
    KIVdyn_tree dt(2, 1);
    // The smallest blocks used in this file, so that an update which began its work before
    // checking would very likely have moved points already.
    tune(dt, 4, 2);
    Coords pts;
    for (int i = 0; i < 40; i++) {
        pts.push_back(static_cast<KIVcoord>(i));
        pts.push_back(static_cast<KIVcoord>(i % 5));
    }
    dt.kivAddBlock(pts.data(), 40);
    const KIVid gone[2] = {3, 4};
    dt.kivRemove(gone, 2);
    // From here to the end of the test a fatal error is thrown, so the tree can be examined after
    // each refusal.
    Throwing throwing;
    // The second coordinate of the point at index 30. The 30 points before it are valid, so the
    // test fails if points are taken in before the whole batch has been checked.
    pts[2 * 30 + 1] = std::numeric_limits<KIVcoord>::infinity();
    EXPECT_THROW(dt.kivAddBlock(pts.data(), 40), FatalError);
    EXPECT_EQ(dt.nextId(), 40);
    // 40 points less the two removed. The refused batch must not have used up ids either, or the
    // next one would no longer be 40.
    EXPECT_EQ(dt.nPoints(), 38);
    // Each list starts with ids that are held and goes wrong later: 3 is already removed, 40 was
    // not given out, 8 comes twice, and -1 is no id. The good ids in front must still be there
    // afterwards.
    const std::vector<std::vector<KIVid>> bad = {
        {0, 1, 2, 3}, {5, 6, 7, 40}, {8, 9, 10, 8}, {11, -1}};
    for (const auto& ids : bad) {
        EXPECT_THROW(dt.kivRemove(ids.data(), static_cast<std::int64_t>(ids.size())), FatalError);
        EXPECT_EQ(dt.nPoints(), 38);
        for (KIVid id = 0; id < 40; id++) EXPECT_EQ(dt.kivHas(id), id != 3 && id != 4) << id;
    }
    // The expected points are written out again from their ids, since `pts` has had one coordinate
    // overwritten.
    Model m{2, {}};
    for (KIVid id = 0; id < 40; id++)
        if (id != 3 && id != 4)
            m.live[id] = Coords{static_cast<KIVcoord>(id), static_cast<KIVcoord>(id % 5)};
    expectSound(dt, m);
}

// Searches on several threads while another adds and removes: each search
// sees a whole state (every answer a real point at its distance, in order),
// and the tree ends as a fresh tree over what is left.
TEST(DynTreeConcurrency, SearchesRunWhileAnotherThreadUpdates) {
    const int dim = 3, total = 6000;
    kivtest::Rng rng(21);
    // Every point is drawn before the threads start and not changed afterwards, so the searching
    // threads can read them without a lock. The batches go in in this order, so an id is also the
    // index of its point here.
    std::vector<Coords> all;
    for (int i = 0; i < total; i++) all.push_back(point(kivtest::Shape::Uniform, dim, rng));
    KIVdyn_tree dt(dim, 4);
    tune(dt, 64, 16);
    std::atomic<bool> done{false};
    // The searching threads only count what is wrong. The total is checked once, after they have
    // ended.
    std::atomic<int> bad{0};
    auto searcher = [&](int seed) {
        // Each thread has a generator of its own, as sharing one would be a data race.
        kivtest::Rng r(static_cast<std::uint64_t>(seed));
        KIVid ids[5];
        KIVdist dist[5];
        while (!done.load()) {
            const Coords q = point(kivtest::Shape::Uniform, dim, r);
            if (r.below(2) == 0)
                dt.kivkSearch(q.data(), 5, ids, dist);
            else
                dt.kivkPriSearch(q.data(), 5, ids, dist);
            for (int i = 0; i < 5; i++) {
                // Empty slots are in order here, since the tree may hold fewer than five points,
                // or none, when the search runs.
                if (ids[i] == KIV_NULL_ID) continue;
                // The id's range is tested first, because the next part uses it as an index. The
                // distance is compared with the full list and not with the points held now: an
                // answer may have been removed since the search ran and still be right.
                if (ids[i] < 0 || ids[i] >= total ||
                    dist[i] !=
                        sqDist(q.data(), all[static_cast<std::size_t>(ids[i])].data(), dim) ||
                    (i > 0 && dist[i] < dist[i - 1]))
                    bad++;
            }
            // The result is not looked at, as the right count depends on timing. The call is there
            // to run the counting search alongside the updates.
            dt.kivkFRSearch(q.data(), KIVdist(0.01), 2, ids, dist);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) threads.emplace_back(searcher, 100 + t);
    Model m{dim, {}};
    // 60 rounds of 100 points in and about a quarter of those held out. The model belongs to this
    // thread alone, so it needs no lock.
    for (int i = 0; i < total; i += 100) {
        Coords block;
        for (int j = i; j < i + 100; j++) {
            block.insert(block.end(), all[static_cast<std::size_t>(j)].begin(),
                         all[static_cast<std::size_t>(j)].end());
            m.live[j] = all[static_cast<std::size_t>(j)];
        }
        dt.kivAddBlock(block.data(), 100);
        std::vector<KIVid> gone;
        for (const auto& e : m.live)
            if (rng.below(4) == 0) gone.push_back(e.first);
        dt.kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
        for (const KIVid id : gone) m.live.erase(id);
    }
    // Has to come before the joins: the searching threads loop until they see it.
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    // All other threads have ended by now, so the cells and blocks can be read directly without an
    // update or a search running beside it.
    expectSound(dt, m);
    Fresh f(m);
    const Coords q = point(kivtest::Shape::Uniform, dim, rng);
    expectSearchesAgree(dt, m, f, q.data());
}

} // namespace
