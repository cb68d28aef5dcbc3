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

inline namespace KIV_PRECISION_NS {

namespace {

// The checks every pair search makes first: the trees' dimensions and what
// of the options a walk can honour.
void kivCheckPairCall(const KIVkd_tree& a, const KIVkd_tree& b, const KIVsearchOptions& opt) {
    if (KIVtreeView(a).dim != KIVtreeView(b).dim)
        kivError("The trees of a pair search have different dimensions", KIVabort);
    kivCheckEps(opt.eps);
    kivCheckOptions(opt);
    if (opt.max_pts > 0) kivError("A pair search takes no visit limit", KIVabort);
    if (opt.max_sq_dist < std::numeric_limits<KIVdist>::infinity())
        kivError("A pair search takes no distance bound", KIVabort);
    if (opt.mask != nullptr || opt.exclude != KIV_NULL_IDX)
        kivError("A pair search takes no point filter", KIVabort);
}

// The two trees' shapes for a walk: one shape when they are the same tree.
struct KIVpairTrees {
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
    std::vector<KIVpairsFound> found;
    kivWithOrder(opt.sum_order, [&](auto order) {
        using Order = decltype(order);
        const std::vector<KIVpairPiece> tasks =
            kivCutWalk<Order>(A, B, self, static_cast<double>(r2));
        found.resize(tasks.size());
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
                            return;
                        }
                    }
                },
                opt.stop, opt.stop_ctx);
        });
    });
    return found;
}

// Appends the pieces' pairs to ij (and dist), in piece order.
template <class I>
std::size_t kivAppendPairs(std::vector<KIVpairsFound>& found, std::vector<I>& ij,
                           std::vector<KIVdist>* dist, int threads) {
    std::vector<std::size_t> start(found.size() + 1, 0);
    for (std::size_t t = 0; t < found.size(); t++) start[t + 1] = start[t] + found[t].size();
    const std::size_t total = start.back();
    const std::size_t ij0 = ij.size();
    const std::size_t d0 = dist != nullptr ? dist->size() : 0;
    ij.resize(ij0 + 2 * total);
    if (dist != nullptr) dist->resize(d0 + total);
    kivParallelFor(static_cast<int>(found.size()), threads, 1, [&](int lo, int hi, int) {
        for (int t = lo; t < hi; t++) {
            KIVpairsFound& f = found[static_cast<std::size_t>(t)];
            std::copy(f.ij.begin(), f.ij.end(), ij.begin() + ij0 + 2 * start[t]);
            if (dist != nullptr) std::copy(f.d2.begin(), f.d2.end(), dist->begin() + d0 + start[t]);
            KIVpairsFound().ij.swap(f.ij);
            KIVpairsFound().d2.swap(f.d2);
        }
    });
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
    if (t.empty()) return total;
    const bool weighted = wa_in != nullptr || wb_in != nullptr;
    const KIVpairWeights wa(A, wa_in), wb(B, wb_in);
    // Fewer pieces when each one's bins are many (weighted sums only: the
    // cut decides their order of addition).
    constexpr std::size_t kMaxBins = std::size_t(1) << 22;
    const int target = weighted ? static_cast<int>(std::max<std::size_t>(
                                      64, std::min<std::size_t>(kKivPairPieces, kMaxBins / nb / 4)))
                                : kKivPairPieces;
    kivWithOrder(opt.sum_order, [&](auto order) {
        using Order = decltype(order);
        const std::vector<KIVpairPiece> tasks =
            kivCutWalk<Order>(A, B, sym, static_cast<double>(t.back()), target);
        const std::size_t n_tasks = tasks.size();
        const std::size_t group = std::max<std::size_t>(1, std::min(n_tasks, kMaxBins / nb));
        std::vector<Count> bins(group * nb);
        kivPairByDim(A.dim(), [&](auto dc) {
            constexpr int D = decltype(dc)::value;
            for (std::size_t g0 = 0; g0 < n_tasks; g0 += group) {
                const int in_group = static_cast<int>(std::min(group, n_tasks - g0));
                std::fill(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(in_group * nb),
                          Count(0));
                const bool stopped = kivParallelFor(
                    in_group, threads, 1,
                    [&](int lo, int hi, int) {
                        for (int s = lo; s < hi; s++) {
                            const KIVpairPiece& p = tasks[g0 + static_cast<std::size_t>(s)];
                            try {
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
                for (std::size_t s = 0; s < static_cast<std::size_t>(in_group); s++)
                    for (std::size_t k = 0; k < nb; k++) total[k] += bins[s * nb + k];
                if (stopped) return;
            }
        });
    });
    return total;
}

// The checked squared radii of a count.
std::vector<KIVdist> kivRadii(const KIVdist* sqRadii, int nRadii) {
    if (nRadii < 0) kivError("Negative number of radii", KIVabort);
    std::vector<KIVdist> t(sqRadii, sqRadii + nRadii);
    for (int r = 0; r < nRadii; r++) {
        kivCheckSqRad(t[static_cast<std::size_t>(r)]);
        if (r > 0 && t[static_cast<std::size_t>(r)] < t[static_cast<std::size_t>(r) - 1])
            kivError("Radii must be non-decreasing", KIVabort);
    }
    return t;
}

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

template <class I>
std::size_t KIVkd_tree::kivPairSearch(const KIVkd_tree& other, KIVdist sqRad, std::vector<I>& ij,
                                      std::vector<KIVdist>* dist, const KIVsearchOptions& opt,
                                      int threads) const {
    kivCheckPairCall(*this, other, opt);
    kivCheckSqRad(sqRad);
    const KIVpairTrees trees(*this, other);
    std::vector<KIVpairsFound> found =
        kivCollect(trees.A(), trees.B(), false, sqRad, dist != nullptr, opt, threads);
    return kivAppendPairs(found, ij, dist, threads);
}

template <class I>
std::size_t KIVkd_tree::kivSelfPairs(KIVdist sqRad, std::vector<I>& ij, std::vector<KIVdist>* dist,
                                     const KIVsearchOptions& opt, int threads) const {
    kivCheckPairCall(*this, *this, opt);
    kivCheckSqRad(sqRad);
    const KIVpairTree A{KIVtreeView(*this)};
    std::vector<KIVpairsFound> found = kivCollect(A, A, true, sqRad, dist != nullptr, opt, threads);
    return kivAppendPairs(found, ij, dist, threads);
}

// The two forms of the indices the library holds.
template KIV_API std::size_t KIVkd_tree::kivPairSearch(const KIVkd_tree&, KIVdist,
                                                       std::vector<KIVidx>&, std::vector<KIVdist>*,
                                                       const KIVsearchOptions&, int) const;
template KIV_API std::size_t KIVkd_tree::kivPairSearch(const KIVkd_tree&, KIVdist,
                                                       std::vector<std::int64_t>&,
                                                       std::vector<KIVdist>*,
                                                       const KIVsearchOptions&, int) const;
template KIV_API std::size_t KIVkd_tree::kivSelfPairs(KIVdist, std::vector<KIVidx>&,
                                                      std::vector<KIVdist>*,
                                                      const KIVsearchOptions&, int) const;
template KIV_API std::size_t KIVkd_tree::kivSelfPairs(KIVdist, std::vector<std::int64_t>&,
                                                      std::vector<KIVdist>*,
                                                      const KIVsearchOptions&, int) const;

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
    offsets.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (const KIVpairsFound& f : found)
        for (std::size_t k = 0; k < f.ij.size(); k += 2)
            offsets[static_cast<std::size_t>(f.ij[k]) + 1]++;
    for (int i = 0; i < rows; i++)
        offsets[static_cast<std::size_t>(i) + 1] += offsets[static_cast<std::size_t>(i)];
    js.assign(offsets.back(), 0);
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (KIVpairsFound& f : found) {
        for (std::size_t k = 0; k < f.ij.size(); k += 2)
            js[fill[static_cast<std::size_t>(f.ij[k])]++] = f.ij[k + 1];
        KIVpairsFound().ij.swap(f.ij);
    }
    const int blocks = std::min(rows, 4 * kKivPairPieces);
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
        std::vector<long long> c(static_cast<std::size_t>(nRadii > 0 ? nRadii : 0));
        kivCount<long long>(*this, other, sqRadii, nRadii, nullptr, nullptr, c.data(), cumulative,
                            opt, threads);
        for (int r = 0; r < nRadii; r++)
            counts[r] = static_cast<double>(c[static_cast<std::size_t>(r)]);
        return;
    }
    kivCount<double>(*this, other, sqRadii, nRadii, wSelf, wOther, counts, cumulative, opt,
                     threads);
}

} // inline namespace KIV_PRECISION_NS
