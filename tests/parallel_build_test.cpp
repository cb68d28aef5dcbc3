// kiv-test: both precisions
//
// Builds on several threads make the one-thread tree: the same index array,
// dump and statistics, for every splitting and shrinking rule, over uniform,
// clustered, duplicate, collinear, presorted, lattice and NaN-holding data,
// tiny sets and sets smaller than the team. The point-set primitives on a
// team give the one-thread results, permutation included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "build/kd_build.h"
#include "build/parallel_build.h"
#include "build/point_set.h"
#include "build/point_set_team.h"
#include "build/scratch.h"
#include "build/shrink_boxes.h"
#include "build/split_cell.h"
#include "core/point_source.h"
#include "core/thread_team.h"
#include "kivtest.h"
#include "tree/leaf_copy.h"
#include "tree/node_arena.h"
#include "tree/tree_view.h"

namespace {

using kivtest::Points;
using kivtest::Rng;

// ---------------------------------------------------------------------------
// Data sets
// ---------------------------------------------------------------------------

struct DataSet {
    std::string name;
    std::unique_ptr<Points> pts;
};

const KIVcoord kNaN = std::numeric_limits<KIVcoord>::quiet_NaN();

DataSet shaped(const std::string& name, int n, int dim, kivtest::Shape s, std::uint64_t seed) {
    Rng rng(seed);
    auto p = std::make_unique<Points>(n, dim);
    kivtest::fill(*p, s, rng);
    return {name, std::move(p)};
}

// Points on a line through space, at exact multiples of 1/16.
DataSet collinear(int n, int dim, std::uint64_t seed) {
    Rng rng(seed);
    auto p = std::make_unique<Points>(n, dim);
    for (int i = 0; i < n; i++) {
        const double t = rng.below(4096) / 16.0;
        for (int d = 0; d < dim; d++)
            (*p)[i][d] = static_cast<KIVcoord>(t * (d + 1) * (d % 2 ? -1 : 1));
    }
    return {"collinear " + std::to_string(dim) + "-D", std::move(p)};
}

// Uniform points sorted along dimension 0, as data read from a sorted file.
DataSet presorted(int n, int dim, std::uint64_t seed) {
    DataSet ds =
        shaped("presorted " + std::to_string(dim) + "-D", n, dim, kivtest::Shape::Uniform, seed);
    std::vector<std::vector<KIVcoord>> rows(n);
    for (int i = 0; i < n; i++) rows[i].assign((*ds.pts)[i], (*ds.pts)[i] + dim);
    std::sort(rows.begin(), rows.end());
    for (int i = 0; i < n; i++) std::copy(rows[i].begin(), rows[i].end(), (*ds.pts)[i]);
    return ds;
}

// Uniform points, some coordinates NaN (the first point's too): the builds
// take NaN where the one-thread scans decide the sides.
DataSet withNaN(int n, int dim, std::uint64_t seed) {
    DataSet ds = shaped("NaN coordinates " + std::to_string(dim) + "-D", n, dim,
                        kivtest::Shape::Uniform, seed);
    Rng rng(seed + 1);
    for (int i = 0; i < n; i++)
        if (i == 0 || rng.below(40) == 0) (*ds.pts)[i][rng.below(dim)] = kNaN;
    return ds;
}

std::vector<DataSet> dataSets() {
    std::vector<DataSet> v;
    // Enough points in the first sets for the team's shared passes.
    v.push_back(shaped("uniform 3-D", 3000, 3, kivtest::Shape::Uniform, 1));
    v.push_back(shaped("clustered 2-D", 1500, 2, kivtest::Shape::Clustered, 3));
    v.push_back(shaped("uniform 8-D", 800, 8, kivtest::Shape::Uniform, 2));
    v.push_back(shaped("duplicates 3-D", 600, 3, kivtest::Shape::Duplicates, 4));
    v.push_back(shaped("lattice 2-D", 800, 2, kivtest::Shape::Lattice, 5));
    v.push_back(shaped("uniform 1-D", 600, 1, kivtest::Shape::Uniform, 6));
    v.push_back(collinear(800, 3, 7));
    v.push_back(presorted(1000, 2, 8));
    v.push_back(withNaN(60, 3, 9));
    for (int n : {1, 2, 3, 7})
        v.push_back(shaped("tiny " + std::to_string(n), n, 2, kivtest::Shape::Uniform, 10 + n));
    v.push_back(shaped("no dimensions", 40, 0, kivtest::Shape::Uniform, 20));
    return v;
}

// ---------------------------------------------------------------------------
// Trees to compare
// ---------------------------------------------------------------------------

struct Probe {
    static const KIVidx* indices(const KIVkd_tree& t) { return t.theIndices(); }
    static const KIVcoord* leafCopy(const KIVkd_tree& t) { return KIVtreeView(t).leaf_copy; }
};

// A tree made by the team driver on `team` with a grain of the test's
// choosing, its fields set as the building constructors set them. (The
// teams are made once: the thread sanitizer keeps memory for every thread
// that ever ran deep recursions.)
template <class Base>
struct TeamBuilt : Base {
    TeamBuilt(KIVpointArray pa, int n, int dim, int bs, KIVsplitRule split, bool bd,
              KIVshrinkRule shrink, KIVthreadTeam& team, const KIVbuildGrain& grain)
        : Base(n, dim, bs) {
        this->pts = pa;
        this->pts_block = kivPointBlock(pa, n, dim);
        if (n == 0) return;
        const KIVpointSource src(pa, this->pts_block, dim);
        KIVpointSource shared = src;
        shared.team = &team;
        KIVorthRect box(dim);
        kivEnclRect(shared, this->pt_idx, n, dim, box);
        this->box_lo = kivCopyPt(dim, box.lo);
        this->box_hi = kivCopyPt(dim, box.hi);
        this->node_arena = new KIVnodeArena(1024);
        const KIVbuildRules rules{dim, this->bucket_size, kivSplitFuncOf(split), bd, shrink};
        this->root =
            kivBuildOnTeam(team, src, this->pt_idx, n, box, rules, *this->node_arena, grain);
    }
};

// The nodes with round-trip digits; the points are the caller's either way.
std::string dumpOf(KIVkd_tree& t) {
    std::ostringstream out;
    t.DumpExact(KIVfalse, out);
    return out.str();
}

std::string statsOf(KIVkd_tree& t) {
    KIVkdStats st;
    t.getStats(st);
    std::ostringstream out;
    out << st.dim << ' ' << st.n_pts << ' ' << st.bucket_size << ' ' << st.n_leaves << ' '
        << st.n_trivial << ' ' << st.n_splits << ' ' << st.n_shrinks << ' ' << st.depth << ' '
        << st.ar_sum << ' ' << st.ar_avg;
    return out.str();
}

// What tells two trees over the same points apart.
struct Shape {
    std::vector<KIVidx> indices;
    std::string dump, stats;
    explicit Shape(KIVkd_tree& t)
        : indices(Probe::indices(t), Probe::indices(t) + t.nPoints()),
          dump(dumpOf(t)),
          stats(statsOf(t)) {}
};

// The one-thread tree and another are the same tree.
void expectSameTree(const Shape& one, KIVkd_tree& other) {
    const Shape o(other);
    EXPECT_EQ(one.indices, o.indices) << "index arrays differ";
    EXPECT_EQ(one.dump, o.dump);
    EXPECT_EQ(one.stats, o.stats);
}

std::unique_ptr<KIVkd_tree> oneThread(const Points& p, int bs, int split, int shrink) {
    if (shrink < 0)
        return std::make_unique<KIVkd_tree>(p.pts(), p.n(), p.dim(), bs,
                                            static_cast<KIVsplitRule>(split));
    return std::make_unique<KIVbd_tree>(p.pts(), p.n(), p.dim(), bs,
                                        static_cast<KIVsplitRule>(split),
                                        static_cast<KIVshrinkRule>(shrink));
}

// ---------------------------------------------------------------------------
// The team driver over every data set, rule and a few team sizes
// ---------------------------------------------------------------------------

// Small grains, so that small sets go through every stage: cells cut by
// the whole team, cells cut by one thread and handed on (down to two points
// with five threads, through the deepest chains of degenerate data), cells
// built whole.
TEST(ParallelBuild, TeamDriverMakesTheOneThreadTreeForEveryRuleAndDataSet) {
    KIVthreadTeam two(2), five(5);
    for (const DataSet& ds : dataSets()) {
        const Points& p = *ds.pts;
        for (int split = 0; split < KIV_N_SPLIT_RULES; split++) {
            for (int shrink = -1; shrink < KIV_N_SHRINK_RULES; shrink++) {
                const int bs = 1 + (split + shrink + 1) % 4;
                const Shape one(*oneThread(p, bs, split, shrink));
                for (KIVthreadTeam* team : {&two, &five}) {
                    const int threads = team->size();
                    const KIVbuildGrain grain{2, 64, 400, threads == 2 ? 24 : 2};
                    SCOPED_TRACE(ds.name + ", split " + std::to_string(split) + ", shrink " +
                                 std::to_string(shrink) + ", bucket " + std::to_string(bs) + ", " +
                                 std::to_string(threads) + " threads");
                    const KIVsplitRule sr = static_cast<KIVsplitRule>(split);
                    if (shrink < 0) {
                        TeamBuilt<KIVkd_tree> t(p.pts(), p.n(), p.dim(), bs, sr, false,
                                                KIV_SHRINK_NONE, *team, grain);
                        expectSameTree(one, t);
                    } else {
                        TeamBuilt<KIVbd_tree> t(p.pts(), p.n(), p.dim(), bs, sr, true,
                                                static_cast<KIVshrinkRule>(shrink), *team, grain);
                        expectSameTree(one, t);
                    }
                }
            }
        }
    }
}

// NaN coordinates make the shrink rules cut a chain of cells down to the
// deepest level at which the builders still cut: the threads count the
// levels as one thread does, and stop where it stops.
TEST(ParallelBuild, DeepestChainsStopWhereTheOneThreadBuildStops) {
    const DataSet ds = withNaN(400, 3, 9);
    const Points& p = *ds.pts;
    KIVthreadTeam team(5);
    for (int split : {KIV_SPLIT_STD}) {
        SCOPED_TRACE("split " + std::to_string(split));
        KIVbd_tree one_tree(p.pts(), p.n(), 3, 1, static_cast<KIVsplitRule>(split),
                            KIV_SHRINK_SIMPLE);
        const Shape one(one_tree);
        KIVkdStats st;
        one_tree.getStats(st);
        ASSERT_EQ(st.depth, KIV_MAX_DEPTH);
        TeamBuilt<KIVbd_tree> t(p.pts(), p.n(), 3, 1, static_cast<KIVsplitRule>(split), true,
                                KIV_SHRINK_SIMPLE, team, KIVbuildGrain{2, 64, 400, 2});
        expectSameTree(one, t);
    }
}

// ---------------------------------------------------------------------------
// The public constructors on sets large enough for their threads
// ---------------------------------------------------------------------------

TEST(ParallelBuild, ConstructorsWithThreadsMakeTheOneThreadTree) {
    struct Case {
        DataSet ds;
        int bs, split, shrink;
    };
    std::vector<Case> cases;
    cases.push_back(
        {shaped("uniform 3-D", 120000, 3, kivtest::Shape::Uniform, 31), 16, KIV_SPLIT_SUGGEST, -1});
    cases.push_back({shaped("clustered 3-D", 90000, 3, kivtest::Shape::Clustered, 32), 8,
                     KIV_SPLIT_SL_MIDPT, KIV_SHRINK_SIMPLE});
    cases.push_back({shaped("duplicates 2-D", 70000, 2, kivtest::Shape::Duplicates, 33), 4,
                     KIV_SPLIT_FAIR, -1});
    cases.push_back({shaped("uniform 16-D", 40000, 16, kivtest::Shape::Uniform, 34), 16,
                     KIV_SPLIT_STD, KIV_SHRINK_CENTROID});
    cases.push_back({presorted(60000, 3, 35), 1, KIV_SPLIT_MIDPT, -1});
    // Large enough for local copies (16 MB and more of points), which fill
    // the leaf-ordered copy as they go.
    cases.push_back({shaped("clustered 16-D", 140000, 16, kivtest::Shape::Clustered, 36), 16,
                     KIV_SPLIT_SUGGEST, -1});
    for (Case& c : cases) {
        const Points& p = *c.ds.pts;
        auto one_tree = oneThread(p, c.bs, c.split, c.shrink);
        one_tree->kivLeafOrder(true);
        const Shape one(*one_tree);
        const std::size_t copy = kivLeafCopySize(p.n(), p.dim());
        for (int threads : {0, 1, 3}) {
            for (bool leaf_order : {false, true}) {
                SCOPED_TRACE(c.ds.name + ", " + std::to_string(threads) + " threads" +
                             (leaf_order ? ", copy made while building" : ""));
                std::unique_ptr<KIVkd_tree> t;
                const KIVsplitRule sr = static_cast<KIVsplitRule>(c.split);
                const KIVbuildOptions options{threads, leaf_order};
                if (c.shrink < 0)
                    t = std::make_unique<KIVkd_tree>(p.pts(), p.n(), p.dim(), c.bs, sr, options);
                else
                    t = std::make_unique<KIVbd_tree>(p.pts(), p.n(), p.dim(), c.bs, sr,
                                                     static_cast<KIVshrinkRule>(c.shrink), options);
                expectSameTree(one, *t);
                ASSERT_EQ(t->kivLeafOrdered(), leaf_order);
                if (!leaf_order) t->kivLeafOrder(true, threads);
                ASSERT_TRUE(t->kivLeafOrdered());
                EXPECT_EQ(std::memcmp(Probe::leafCopy(*one_tree), Probe::leafCopy(*t),
                                      copy * sizeof(KIVcoord)),
                          0)
                    << "leaf-ordered copies differ";
            }
        }
    }
}

// On a set large enough for local copies (18 MB of points), the builds fill
// the leaf-ordered copy as the leaves are made, inside the local copies and
// outside them, every position of it, on one thread and on a team: the copy
// its own pass makes, with no pass after.
TEST(ParallelBuild, LocalCopiesFillTheLeafOrderedCopyAsTheyGo) {
    const int points = static_cast<int>((std::size_t(18) << 20) / (16 * sizeof(KIVcoord)));
    const DataSet ds = shaped("clustered 16-D", points, 16, kivtest::Shape::Clustered, 37);
    const Points& p = *ds.pts;
    const int n = p.n(), dim = p.dim();
    ASSERT_GT(kivLocalBelow(n, dim), 0);
    KIVkd_tree one(p.pts(), n, dim, 16);
    one.kivLeafOrder(true);
    const std::size_t bytes = kivLeafCopySize(n, dim) * sizeof(KIVcoord);
    const KIVpointSource src(p.pts(), kivPointBlock(p.pts(), n, dim), dim);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<KIVidx> idx(n);
        for (int i = 0; i < n; i++) idx[i] = i;
        KIVorthRect box(dim);
        kivEnclRect(src, idx.data(), n, dim, box);
        KIVnodeArena arena(1024);
        KIVcoord* copy = kivNewLeafCopy(n, dim);
        std::size_t put = 0;
        if (threads == 1) {
            KIVbuildScratch scratch;
            scratch.local_below = kivLocalBelow(n, dim);
            scratch.leaf_copy = copy;
            scratch.leaf_base = idx.data();
            KIVpointSource own = src;
            own.scratch = &scratch;
            KIVarenaNodes nodes{arena};
            kivBuildKdTree(own, idx.data(), n, dim, 16, box, kivSplitFuncOf(KIV_SPLIT_SUGGEST),
                           nodes);
            put = scratch.leaf_put;
        } else {
            KIVthreadTeam team(threads);
            const KIVbuildRules rules{dim, 16, kivSplitFuncOf(KIV_SPLIT_SUGGEST), false,
                                      KIV_SHRINK_NONE};
            kivBuildOnTeam(team, src, idx.data(), n, box, rules, arena,
                           kivBuildGrain(n, team.size()), copy, &put);
        }
        EXPECT_EQ(put, static_cast<std::size_t>(n));
        EXPECT_TRUE(std::equal(idx.begin(), idx.end(), Probe::indices(one)));
        EXPECT_EQ(std::memcmp(copy, Probe::leafCopy(one), bytes), 0)
            << "leaf-ordered copies differ";
        kivFreeLeafCopy(copy);
    }
}

// Fewer points than threads, no points, and a bucket larger than the set.
TEST(ParallelBuild, SmallSetsAndManyThreads) {
    for (int n : {0, 1, 5, 63}) {
        DataSet ds = shaped("n " + std::to_string(n), n, 3, kivtest::Shape::Uniform, 40 + n);
        for (int bs : {1, 100}) {
            SCOPED_TRACE(ds.name + ", bucket " + std::to_string(bs));
            KIVkd_tree one(ds.pts->pts(), n, 3, bs);
            KIVkd_tree many(ds.pts->pts(), n, 3, bs, KIV_SPLIT_SUGGEST, KIVbuildOptions{64, true});
            expectSameTree(Shape(one), many);
            KIVbd_tree bd_one(ds.pts->pts(), n, 3, bs);
            KIVbd_tree bd_many(ds.pts->pts(), n, 3, bs, KIV_SPLIT_SUGGEST, KIV_SHRINK_SUGGEST,
                               KIVbuildOptions{64});
            expectSameTree(Shape(bd_one), bd_many);
        }
    }
}

// ---------------------------------------------------------------------------
// The primitives on a team against the same primitives on one thread
// ---------------------------------------------------------------------------

// pidx permuted by op on a team of `threads` and alone, from the same start.
template <class Op>
void expectSamePermutation(const Points& p, int threads, Op op, const std::string& what) {
    SCOPED_TRACE(what);
    const int n = p.n();
    std::vector<KIVidx> alone(n), shared(n);
    for (int i = 0; i < n; i++) alone[i] = shared[i] = (i * 7919) % n; // not in point order
    KIVthreadTeam team(threads);
    KIVpointSource one(p.pts(), kivPointBlock(p.pts(), n, p.dim()), p.dim());
    KIVpointSource many = one;
    many.team = &team;
    ASSERT_TRUE(kivShared(many, n)) << "too few points for the team";
    const std::string a = op(one, alone.data()), b = op(many, shared.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(alone, shared) << "permutations differ";
}

std::string str(double a, double b, int c = 0, int d = 0) {
    std::ostringstream out;
    out.precision(17);
    out << a << ' ' << b << ' ' << c << ' ' << d;
    return out.str();
}

TEST(ParallelBuild, TeamPrimitivesGiveTheOneThreadResults) {
    std::vector<DataSet> sets;
    sets.push_back(shaped("uniform", 5000, 3, kivtest::Shape::Uniform, 51));
    sets.push_back(shaped("duplicates", 5000, 3, kivtest::Shape::Duplicates, 52));
    sets.push_back(withNaN(5000, 3, 53));
    // Signed zeros: the first of equal extremes is the one kept.
    DataSet zeros = shaped("signed zeros", 5000, 3, kivtest::Shape::Duplicates, 54);
    for (int i = 0; i < 5000; i++)
        for (int d = 0; d < 3; d++)
            if ((*zeros.pts)[i][d] == 0 && i % 3 == 0) (*zeros.pts)[i][d] = -KIVcoord(0);
    sets.push_back(std::move(zeros));
    for (const DataSet& ds : sets) {
        const Points& p = *ds.pts;
        const int n = p.n();
        for (int threads : {2, 3, 7}) {
            const std::string at = ds.name + ", " + std::to_string(threads) + " threads, ";
            for (int d = 0; d < 3; d++) {
                for (KIVcoord cv :
                     {KIVcoord(0), KIVcoord(0.125), KIVcoord(-0.3), KIVcoord(2), kNaN}) {
                    expectSamePermutation(
                        p, threads,
                        [&](const KIVpointSource& s, KIVidxArray idx) {
                            int br1, br2;
                            kivPlaneSplit(s, idx, n, d, cv, br1, br2);
                            return str(0, 0, br1, br2);
                        },
                        at + "plane split along " + std::to_string(d) + " at " + str(cv, 0));
                    expectSamePermutation(
                        p, threads,
                        [&](const KIVpointSource& s, KIVidxArray idx) {
                            return str(0, kivSplitBalance(s, idx, n, d, cv));
                        },
                        at + "balance");
                }
                expectSamePermutation(
                    p, threads,
                    [&](const KIVpointSource& s, KIVidxArray idx) {
                        KIVcoord lo, hi;
                        kivMinMax(s, idx, n, d, lo, hi);
                        return str(lo, hi, std::signbit(lo), std::signbit(hi));
                    },
                    at + "min and max along " + std::to_string(d));
            }
            const int dims[2] = {0, 2};
            expectSamePermutation(
                p, threads,
                [&](const KIVpointSource& s, KIVidxArray idx) {
                    KIVcoord lo[3], hi[3];
                    kivExtents(s, idx, n, nullptr, 3, lo, hi);
                    std::string r;
                    for (int d = 0; d < 3; d++)
                        r += str(lo[d], hi[d], std::signbit(lo[d]), std::signbit(hi[d]));
                    std::vector<KIVcoord> cols(2 * static_cast<std::size_t>(n));
                    kivGatherExtents(s, idx, n, dims, 2, lo, hi, cols.data(), n);
                    for (int c = 0; c < 2; c++)
                        r += str(lo[c], hi[c], std::signbit(lo[c]), std::signbit(hi[c]));
                    for (int i = 0; i < n; i++)
                        if (!(cols[i] == p[idx[i]][0] ||
                              (cols[i] != cols[i] && p[idx[i]][0] != p[idx[i]][0])))
                            return std::string("gathered coordinate wrong");
                    // The gathered column serves the plane split, which then
                    // reads no point.
                    int br1, br2;
                    kivPlaneSplit(s, idx, n, 0, KIVcoord(0.1), cols.data(), br1, br2);
                    return r + str(0, 0, br1, br2);
                },
                at + "extents, gathered extents and the plane split over them");
            KIVorthRect box(3, KIVcoord(-0.5), KIVcoord(0.125));
            expectSamePermutation(
                p, threads,
                [&](const KIVpointSource& s, KIVidxArray idx) {
                    int n_in;
                    kivBoxSplit(s, idx, n, 3, box, n_in);
                    return str(0, 0, n_in);
                },
                at + "box split");
        }
    }
}

// The counts a plane split works from, made in vector lanes, against the
// plain comparisons: every length of tail, NaN, infinities, signed zeros.
TEST(ParallelBuild, CutCountsAreThePlainComparisons) {
    Rng rng(61);
    const KIVcoord inf = std::numeric_limits<KIVcoord>::infinity();
    const KIVcoord values[] = {-1, -0.5, -KIVcoord(0), 0, 0.5, 1, inf, -inf, kNaN};
    for (int n = 0; n < 40; n++) {
        std::vector<KIVcoord> xs(n);
        for (KIVcoord& x : xs) x = values[rng.below(9)];
        for (KIVcoord cv : {KIVcoord(0), -KIVcoord(0), KIVcoord(0.5), -inf, inf, kNaN}) {
            int lt = 0, le = 0, nan = 0;
            for (KIVcoord x : xs) {
                lt += x < cv;
                le += x <= cv;
                nan += x != x;
            }
            const KIVcutCounts k = kivCountCut(xs.data(), n, cv);
            EXPECT_EQ(k.lt, lt) << n << " values, cut " << cv;
            EXPECT_EQ(k.le, le) << n << " values, cut " << cv;
            EXPECT_EQ(k.nan, nan) << n << " values, cut " << cv;
        }
    }
}

// The team hands out every part once, whatever the number of parts, and
// passes on an exception after every member has left the pass.
TEST(ParallelBuild, TeamRunsEveryPartOnceAndPassesOnAFailure) {
    for (int threads : {1, 2, 6}) {
        KIVthreadTeam team(threads);
        EXPECT_EQ(team.size(), threads);
        for (int parts : {0, 1, 5, 64}) {
            std::vector<int> seen(static_cast<std::size_t>(parts));
            team.run(parts, [&](int p) { seen[p]++; });
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), parts) << parts << " parts";
        }
        std::vector<int> done(40);
        EXPECT_THROW(team.run(40,
                              [&](int p) {
                                  if (p == 3) throw std::bad_alloc();
                                  done[p] = 1;
                              }),
                     std::bad_alloc);
        EXPECT_EQ(done[3], 0);
        // The team is usable again.
        int sum = 0;
        team.run(1, [&](int) { sum = 7; });
        EXPECT_EQ(sum, 7);
    }
}

} // namespace
