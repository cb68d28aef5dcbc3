// The pair searches of the tree: every pair within a radius, the rows of
// the ball-tree search, and the pairs counted by distance.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kiv/kiv.h"
#include "pairs/pair_tree.h"
#include "pairs/pair_walk.h"
#include "search/search_args.h"
#include "search/sum_order.h"
#include "tree/tree_view.h"

// Answers pair queries between two kd-trees, or one tree and itself, by walking both at once.
// Every query checks its options, copies each tree into a KIVpairTree, cuts the walk into node
// pairs with kivCutWalk and runs those pieces through kivParallelFor. Each piece writes only to
// its own list or bins, and the results are joined in piece order, so a completed answer does not
// depend on the thread count. The pair lists are then appended to the caller's vectors, kept by
// piece in a KIVpairs for later copying, or regrouped into one sorted row per point; the counts
// are added up bin by bin.
inline namespace KIV_PRECISION_NS {

namespace {

// The checks every pair search makes first: the trees' dimensions and what
// of the options a walk can honour.
void kivCheckPairCall(const KIVkd_tree& a, const KIVkd_tree& b, const KIVsearchOptions& opt) {
    // The walks read the boxes and points of both trees with the first tree's dimension, so
    // unequal dimensions would index past the smaller tree's coordinates.
    if (KIVtreeView(a).dim != KIVtreeView(b).dim)
        kivError("The trees of a pair search have different dimensions", KIVabort);
    kivCheckEps(opt.eps);
    kivCheckOptions(opt);
    // The walks have no visit counter, distance cap or mask to apply, so these options are refused
    // here; ignoring them would return pairs the caller meant to leave out.
    if (opt.max_pts > 0) kivError("A pair search takes no visit limit", KIVabort);
    if (opt.max_sq_dist < std::numeric_limits<KIVdist>::infinity())
        kivError("A pair search takes no distance bound", KIVabort);
    if (opt.mask != nullptr || opt.exclude != KIV_NULL_IDX)
        kivError("A pair search takes no point filter", KIVabort);
}

// The two trees' shapes for a walk: one shape when they are the same tree.
struct KIVpairTrees {
    // b stays null when both arguments are the same object, and B() then hands out a's shape. The
    // test is by address: two separate trees with equal points get two shapes.
    std::unique_ptr<KIVpairTree> a, b;
    KIVpairTrees(const KIVkd_tree& ta, const KIVkd_tree& tb)
        : a(new KIVpairTree(KIVtreeView(ta))),
          b(&ta == &tb ? nullptr : new KIVpairTree(KIVtreeView(tb))) {}
    const KIVpairTree& A() const { return *a; }
    const KIVpairTree& B() const { return b ? *b : *a; }
};

// The pairs within r2, one list per piece of the walk, in piece order.
std::vector<KIVpairsFound> kivCollect(const KIVpairTree& A, const KIVpairTree& B, bool self,
                                      KIVdist r2, bool dist, const KIVsearchOptions& opt,
                                      int threads) {
    // Sized once the cut is known and not resized while the threads run, because each piece holds
    // a reference to its own element.
    std::vector<KIVpairsFound> found;
    kivWithOrder(opt.sum_order, [&](auto order) {
        using Order = decltype(order);
        // The cut drops node pairs farther apart than r2 itself, without regard to eps; the
        // allowance for eps is applied only inside KIVpairCollect.
        const std::vector<KIVpairPiece> tasks =
            kivCutWalk<Order>(A, B, self, static_cast<double>(r2));
        found.resize(tasks.size());
        // Dimensions 1 to 3 get a walk with the dimension fixed at compile time; others arrive as
        // D = 0 and read it from the tree.
        kivPairByDim(A.dim(), [&](auto dc) {
            constexpr int D = decltype(dc)::value;
            kivParallelFor(
                static_cast<int>(tasks.size()), threads, 1,
                [&](int lo, int hi, int) {
                    for (int t = lo; t < hi; t++) {
                        const KIVpairPiece& p = tasks[static_cast<std::size_t>(t)];
                        try {
                            KIVpairCollect<Order, D>(A, B, self, r2, opt.eps, dist,
                                                     found[static_cast<std::size_t>(t)])
                                .walk(p.a, p.b);
                        } catch (const KIVwalkStopped&) {
                            // The stop is caught here, inside the loop body, and ends this
                            // thread's current range. The piece keeps the pairs it had found so
                            // far, so after a stop the lists are partial.
                            return;
                        }
                    }
                },
                opt.stop, opt.stop_ctx);
        });
    });
    return found;
}

// Appends the pieces' pairs to ij (and dist), in piece order: one pass,
// each piece's pairs inserted as they are (a vector made to the full size
// first would be written twice).
std::size_t kivAppendPairs(std::vector<KIVpairsFound>& found, std::vector<KIVidx>& ij,
                           std::vector<KIVdist>* dist) {
    // Only the new pairs are totalled and returned. Whatever the caller already had in ij and dist
    // stays in front of them.
    std::size_t total = 0;
    for (const KIVpairsFound& f : found) total += f.size();
    ij.reserve(ij.size() + 2 * total);
    if (dist != nullptr) dist->reserve(dist->size() + total);
    for (KIVpairsFound& f : found) {
        ij.insert(ij.end(), f.ij.begin(), f.ij.end());
        if (dist != nullptr) dist->insert(dist->end(), f.d2.begin(), f.d2.end());
        // Swapping with a temporary releases the piece's memory at once, which clear() would not
        // do, so the lists and the joined copy do not all stay in memory until the end.
        KIVpairsFound().ij.swap(f.ij);
        KIVpairsFound().d2.swap(f.d2);
    }
    return total;
}

// The walk's bins of squared radius t[0..R-1] (t sorted), R + 1 of them, the
// pairs past the last radius in bin R. Every piece counts into bins of its
// own, added into the total in piece order, so weighted sums do not depend
// on the thread count; the pieces run in groups, so that the bins in use stay
// within a bound however many radii there are.
template <class Count>
std::vector<Count> kivCountBins(const KIVpairTree& A, const KIVpairTree& B,
                                const std::vector<KIVdist>& t, const double* wa_in,
                                const double* wb_in, bool sym, const KIVsearchOptions& opt,
                                int threads) {
    const std::size_t nb = t.size() + 1;
    std::vector<Count> total(nb, 0);
    // The walk reads t[hi - 1] with hi = t.size(), so it must not start without a radius.
    if (t.empty()) return total;
    const bool weighted = wa_in != nullptr || wb_in != nullptr;
    // Built once and only read by the pieces. A null array leaves its weights empty, and each
    // point on that side then counts as 1.
    const KIVpairWeights wa(A, wa_in), wb(B, wb_in);
    // Fewer pieces when each one's bins are many (weighted sums only: the
    // cut decides their order of addition).
    constexpr std::size_t kMaxBins = std::size_t(1) << 22;
    // With 1024 radii nb is 1025, and 4194304 / 1025 / 4 gives 1023 pieces; with 10 radii the
    // quotient passes 2048 and the usual number is kept. The target depends on nb alone, never on
    // threads, since another cut would add the weights in another order.
    const int target = weighted ? static_cast<int>(std::max<std::size_t>(
                                      64, std::min<std::size_t>(kKivPairPieces, kMaxBins / nb / 4)))
                                : kKivPairPieces;
    kivWithOrder(opt.sum_order, [&](auto order) {
        using Order = decltype(order);
        // Node pairs beyond the last radius are dropped by the cut and never reach a bin. Bin R
        // therefore holds only those far pairs that shared a piece with nearer ones, and it must
        // not be read as a full count; kivCount stops before it.
        const std::vector<KIVpairPiece> tasks =
            kivCutWalk<Order>(A, B, sym, static_cast<double>(t.back()), target);
        const std::size_t n_tasks = tasks.size();
        // With nb = 100001 a group has 4194304 / 100001 = 41 pieces. The outer max keeps the group
        // at one piece when a single set of bins exceeds the bound, and keeps the loop's step
        // above zero when the cut returns no pieces.
        const std::size_t group = std::max<std::size_t>(1, std::min(n_tasks, kMaxBins / nb));
        std::vector<Count> bins(group * nb);
        kivPairByDim(A.dim(), [&](auto dc) {
            constexpr int D = decltype(dc)::value;
            for (std::size_t g0 = 0; g0 < n_tasks; g0 += group) {
                const int in_group = static_cast<int>(std::min(group, n_tasks - g0));
                // The bins are reused from group to group, so the last group's counts must be
                // cleared before the pieces add to them.
                std::fill(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(in_group * nb),
                          Count(0));
                const bool stopped = kivParallelFor(
                    in_group, threads, 1,
                    [&](int lo, int hi, int) {
                        for (int s = lo; s < hi; s++) {
                            const KIVpairPiece& p = tasks[g0 + static_cast<std::size_t>(s)];
                            try {
                                // opt.eps is not passed on: counting places every pair it walks by
                                // its distance, so the counts are the same for any eps.
                                KIVpairCount<Order, Count, D>(
                                    A, B, t.data(), wa, wb, weighted, sym,
                                    &bins[static_cast<std::size_t>(s) * nb])
                                    .walk(p.a, p.b, 0, static_cast<int>(t.size()));
                            } catch (const KIVwalkStopped&) {
                                return;
                            }
                        }
                    },
                    opt.stop, opt.stop_ctx);
                // Runs after the group's threads have finished, on the calling thread, so total
                // needs no lock. Pieces are added in ascending order across groups too, so the
                // group size does not change a floating-point sum.
                for (std::size_t s = 0; s < static_cast<std::size_t>(in_group); s++)
                    for (std::size_t k = 0; k < nb; k++) total[k] += bins[s * nb + k];
                // After a stop the groups not yet run are left out, and total holds only what was
                // counted until then.
                if (stopped) return;
            }
        });
    });
    return total;
}

// The checked squared radii of a count.
std::vector<KIVdist> kivRadii(const KIVdist* sqRadii, int nRadii) {
    // Must come before the vector is built, since a negative count would give it a reversed range.
    if (nRadii < 0) kivError("Negative number of radii", KIVabort);
    std::vector<KIVdist> t(sqRadii, sqRadii + nRadii);
    for (int r = 0; r < nRadii; r++) {
        kivCheckSqRad(t[static_cast<std::size_t>(r)]);
        // The walk finds bins by binary search, which needs sorted radii. Equal radii are allowed:
        // a pair goes to the first of them, and the later ones get an empty bin.
        if (r > 0 && t[static_cast<std::size_t>(r)] < t[static_cast<std::size_t>(r) - 1])
            kivError("Radii must be non-decreasing", KIVabort);
    }
    return t;
}

// Bin r holds the pairs with t[r-1] < d2 <= t[r]. For squared radii 1, 4, 4 and squared distances
// 0.5, 3 and 4 the bins are 1, 2, 0; cumulative gives 1, 3, 3. A tree counted against itself
// includes each point paired with itself and both orders of every other pair, whether or not sym
// holds.
template <class Count>
void kivCount(const KIVkd_tree& self_tree, const KIVkd_tree& other, const KIVdist* sqRadii,
              int nRadii, const double* wSelf, const double* wOther, Count* counts, bool cumulative,
              const KIVsearchOptions& opt, int threads) {
    kivCheckPairCall(self_tree, other, opt);
    const std::vector<KIVdist> t = kivRadii(sqRadii, nRadii);
    const KIVpairTrees trees(self_tree, other);
    // One tree against itself with one set of weights: each pair of distinct
    // nodes is walked once and counted twice.
    const bool sym = &self_tree == &other && wSelf == wOther;
    const std::vector<Count> bins =
        kivCountBins<Count>(trees.A(), trees.B(), t, wSelf, wOther, sym, opt, threads);
    Count run = 0;
    for (int r = 0; r < nRadii; r++) {
        run = cumulative ? run + bins[static_cast<std::size_t>(r)]
                         : bins[static_cast<std::size_t>(r)];
        counts[r] = run;
    }
}

} // namespace

// The result behind a KIVpairs. start has one entry more than found and is a running sum: pieces
// of 3, 0 and 2 pairs give 0, 3, 3, 5. It is never empty once filled by kivPairList, which size()
// relies on when it takes the last entry.
struct KIVpairs::Pieces {
    std::vector<KIVpairsFound> found;
    std::vector<std::size_t> start; // the first pair of each piece, and the total
    bool distances = false;
};

KIVpairs::KIVpairs() : pieces_(nullptr) {}
KIVpairs::KIVpairs(Pieces* p) : pieces_(p) {}
KIVpairs::~KIVpairs() { delete pieces_; }
// Ownership moves with the pointer. The source is left with null, which every member here treats
// as an empty result, so its destructor does not delete the pieces a second time.
KIVpairs::KIVpairs(KIVpairs&& other) noexcept : pieces_(other.pieces_) { other.pieces_ = nullptr; }
KIVpairs& KIVpairs::operator=(KIVpairs&& other) noexcept {
    if (this != &other) {
        delete pieces_;
        pieces_ = other.pieces_;
        other.pieces_ = nullptr;
    }
    return *this;
}

std::size_t KIVpairs::size() const { return pieces_ == nullptr ? 0 : pieces_->start.back(); }
bool KIVpairs::hasDistances() const { return pieces_ != nullptr && pieces_->distances; }

namespace {

// Copies each piece to its place, on the threads: pair k of piece t goes to
// place(start[t] + k, i, j, d2).
template <class Place>
void kivPlacePairs(const KIVpairs::Pieces* p, int threads, Place place) {
    // The ranges start[t] to start[t + 1] do not overlap, so the threads write to the caller's
    // arrays without locking. With starts 0, 3, 3, 5, pair 1 of piece 2 lands at position 4.
    if (p == nullptr) return;
    kivParallelFor(static_cast<int>(p->found.size()), threads, 1, [&](int lo, int hi, int) {
        for (int t = lo; t < hi; t++) {
            const KIVpairsFound& f = p->found[static_cast<std::size_t>(t)];
            const std::size_t at = p->start[static_cast<std::size_t>(t)];
            const std::size_t n = f.size();
            for (std::size_t k = 0; k < n; k++)
                place(at + k, f.ij[2 * k], f.ij[2 * k + 1], p->distances ? f.d2[k] : KIVdist(0));
        }
    });
}

// Without this check a caller asking for distances that were not kept would get an array of zeros,
// since kivPlacePairs passes 0 in that case.
void kivCheckDistances(const KIVpairs::Pieces* p, const KIVdist* dist) {
    if (dist != nullptr && p != nullptr && !p->distances)
        kivError("The pair search kept no distances", KIVabort);
}

// Interleaved pairs of either index type.
template <class I>
void kivCopyInterleaved(const KIVpairs::Pieces* p, I* ij, KIVdist* dist, int threads) {
    kivCheckDistances(p, dist);
    kivPlacePairs(p, threads, [ij, dist](std::size_t k, KIVidx i, KIVidx j, KIVdist d) {
        ij[2 * k] = i;
        ij[2 * k + 1] = j;
        if (dist != nullptr) dist[k] = d;
    });
}

} // namespace

// The callback runs on the loop's threads, so calls may overlap and come in any order; the start
// position it receives tells where the piece belongs. Empty pieces are passed too, with a count of
// 0, and the distance pointer is null when none were kept.
void KIVpairs::forEachPiece(KIVpairPiece piece, void* ctx, int threads) const {
    const Pieces* p = pieces_;
    if (p == nullptr) return;
    kivParallelFor(static_cast<int>(p->found.size()), threads, 1, [&](int lo, int hi, int) {
        for (int t = lo; t < hi; t++) {
            const KIVpairsFound& f = p->found[static_cast<std::size_t>(t)];
            piece(ctx, p->start[static_cast<std::size_t>(t)], f.ij.data(),
                  p->distances ? f.d2.data() : nullptr, f.size());
        }
    });
}

void KIVpairs::copy(std::int64_t* ij, KIVdist* dist, int threads) const {
    kivCopyInterleaved(pieces_, ij, dist, threads);
}

void KIVpairs::copy(KIVidx* ij, KIVdist* dist, int threads) const {
    kivCopyInterleaved(pieces_, ij, dist, threads);
}

void KIVpairs::copy(std::int64_t* i, std::int64_t* j, KIVdist* dist, int threads) const {
    kivCheckDistances(pieces_, dist);
    kivPlacePairs(pieces_, threads, [i, j, dist](std::size_t k, KIVidx a, KIVidx b, KIVdist d) {
        i[k] = a;
        j[k] = b;
        if (dist != nullptr) dist[k] = d;
    });
}

KIVpairs KIVkd_tree::kivPairList(const KIVkd_tree& other, KIVdist sqRad, bool self, bool distances,
                                 const KIVsearchOptions& opt, int threads) const {
    kivCheckPairCall(*this, other, opt);
    kivCheckSqRad(sqRad);
    // The self walk recognises a node paired with itself by equal node numbers, which means
    // something only when both sides are the same tree.
    if (self && &other != this) kivError("Self pairs are the pairs of one tree", KIVabort);
    const KIVpairTrees trees(*this, other);
    // Held by a unique_ptr until the KIVpairs takes it over, so an exception during the walk or
    // the allocation of start does not leak it.
    std::unique_ptr<KIVpairs::Pieces> p(new KIVpairs::Pieces);
    p->found = kivCollect(trees.A(), trees.B(), self, sqRad, distances, opt, threads);
    p->distances = distances;
    p->start.assign(p->found.size() + 1, 0);
    for (std::size_t t = 0; t < p->found.size(); t++)
        p->start[t + 1] = p->start[t] + p->found[t].size();
    return KIVpairs(p.release());
}

std::size_t KIVkd_tree::kivPairSearch(const KIVkd_tree& other, KIVdist sqRad,
                                      std::vector<KIVidx>& ij, std::vector<KIVdist>* dist,
                                      const KIVsearchOptions& opt, int threads) const {
    kivCheckPairCall(*this, other, opt);
    kivCheckSqRad(sqRad);
    const KIVpairTrees trees(*this, other);
    // The walk runs with self false, so searching a tree against itself here reports both (i, j)
    // and (j, i), and each point with itself; kivSelfPairs reports each unordered pair once.
    // Leaving dist null is also faster, as the walk may then take all pairs of two close nodes
    // without testing them singly.
    std::vector<KIVpairsFound> found =
        kivCollect(trees.A(), trees.B(), false, sqRad, dist != nullptr, opt, threads);
    return kivAppendPairs(found, ij, dist);
}

std::size_t KIVkd_tree::kivSelfPairs(KIVdist sqRad, std::vector<KIVidx>& ij,
                                     std::vector<KIVdist>* dist, const KIVsearchOptions& opt,
                                     int threads) const {
    kivCheckPairCall(*this, *this, opt);
    kivCheckSqRad(sqRad);
    const KIVpairTree A{KIVtreeView(*this)};
    std::vector<KIVpairsFound> found = kivCollect(A, A, true, sqRad, dist != nullptr, opt, threads);
    return kivAppendPairs(found, ij, dist);
}

void KIVkd_tree::kivBallTree(const KIVkd_tree& other, KIVdist sqRad,
                             std::vector<std::size_t>& offsets, std::vector<KIVidx>& js,
                             const KIVsearchOptions& opt, int threads) const {
    kivCheckPairCall(*this, other, opt);
    kivCheckSqRad(sqRad);
    const KIVpairTrees trees(*this, other);
    std::vector<KIVpairsFound> found =
        kivCollect(trees.A(), trees.B(), false, sqRad, false, opt, threads);
    // Grouped by i: counted, then each piece's j put in place, then each row
    // sorted.
    const int rows = n_pts;
    // Counts are stored one place to the right so that the running sum turns them into row starts.
    // For three rows and pairs with i = 0, 2, 2 the counts are 0, 1, 0, 2 and the offsets 0, 1, 1,
    // 3: row 1 is empty and row 2 spans 1 to 3.
    offsets.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (const KIVpairsFound& f : found)
        for (std::size_t k = 0; k < f.ij.size(); k += 2)
            offsets[static_cast<std::size_t>(f.ij[k]) + 1]++;
    for (int i = 0; i < rows; i++)
        offsets[static_cast<std::size_t>(i) + 1] += offsets[static_cast<std::size_t>(i)];
    js.assign(offsets.back(), 0);
    // The next free slot of each row, advanced as its pairs are placed. It is a copy because
    // offsets must keep the row starts for the sort and for the caller.
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (KIVpairsFound& f : found) {
        for (std::size_t k = 0; k < f.ij.size(); k += 2)
            js[fill[static_cast<std::size_t>(f.ij[k])]++] = f.ij[k + 1];
        KIVpairsFound().ij.swap(f.ij);
    }
    const int blocks = std::min(rows, 4 * kKivPairPieces);
    // Pairs arrive in walk order, so each row still has to be sorted; rows do not overlap in js
    // and can be sorted in parallel. The blocks tile the rows exactly, each ending where the next
    // begins. The product is taken in long long because a million rows times a block number in the
    // thousands overflows an int.
    kivParallelFor(blocks, threads, 1, [&](int b0, int b1, int) {
        for (int blk = b0; blk < b1; blk++) {
            const int lo = static_cast<int>(static_cast<long long>(rows) * blk / blocks);
            const int hi = static_cast<int>(static_cast<long long>(rows) * (blk + 1) / blocks);
            for (int i = lo; i < hi; i++)
                std::sort(
                    js.begin() + static_cast<std::ptrdiff_t>(offsets[static_cast<std::size_t>(i)]),
                    js.begin() +
                        static_cast<std::ptrdiff_t>(offsets[static_cast<std::size_t>(i) + 1]));
        }
    });
}

void KIVkd_tree::kivCountPairs(const KIVkd_tree& other, const KIVdist* sqRadii, int nRadii,
                               long long* counts, bool cumulative, const KIVsearchOptions& opt,
                               int threads) const {
    kivCount<long long>(*this, other, sqRadii, nRadii, nullptr, nullptr, counts, cumulative, opt,
                        threads);
}

void KIVkd_tree::kivCountPairs(const KIVkd_tree& other, const KIVdist* sqRadii, int nRadii,
                               const double* wSelf, const double* wOther, double* counts,
                               bool cumulative, const KIVsearchOptions& opt, int threads) const {
    // Without weights on either side the sums are the counts.
    if (wSelf == nullptr && wOther == nullptr) {
        // The size is clamped because kivCount checks for a negative nRadii only later, and a
        // negative value converted to size_t would ask for an enormous vector.
        std::vector<long long> c(static_cast<std::size_t>(nRadii > 0 ? nRadii : 0));
        kivCount<long long>(*this, other, sqRadii, nRadii, nullptr, nullptr, c.data(), cumulative,
                            opt, threads);
        // Counting in integers and converting at the end keeps each result exact up to 2^53.
        for (int r = 0; r < nRadii; r++)
            counts[r] = static_cast<double>(c[static_cast<std::size_t>(r)]);
        return;
    }
    // Reached when at least one side has weights. A side given as null weighs 1 per point, so a
    // pair then contributes the other side's weight alone.
    kivCount<double>(*this, other, sqRadii, nRadii, wSelf, wOther, counts, cumulative, opt,
                     threads);
}

} // inline namespace KIV_PRECISION_NS
