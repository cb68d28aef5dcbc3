// The searches of one block of a dynamic tree: its base by the static
// tree's own searches, its buffer point by point, its removed points left
// out. Every search of a dynamic tree meets the static searches here alone.
#include <algorithm>
#include <vector>

#include "dynamic/dyn_search.h"
#include "search/fixed_radius_search.h"
#include "search/leaf_copy_scan.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The buffer's live points within the bound, by the leaf scan of the
// trees, bin by bin where the bin's box is within it: best's bound as it
// shrinks, or a fixed one (bound not null). Returns how many were offered.
std::int64_t kivDynScanBuffer(const KIVdynBlock& blk, KIVdynQuery& s, KIVdynBest* best,
                              const KIVdist* bound) {
    if (blk.nBuffer() == 0) return 0;
    std::int64_t in = 0;
    const int n_base = blk.nBase();
    const bool any_dead = blk.nDead() != 0;
    auto current = [&]() { return bound != nullptr ? *bound : best->bound(); };
    auto offer = [&](KIVdist dist, KIVidx i) -> KIVdist {
        if (!(any_dead && blk.dead(n_base + i))) {
            in++;
            if (best != nullptr) best->add(dist, &blk, n_base + i);
        }
        return current();
    };
    for (int b = 0; b < KIVdynBlock::kBins; b++) {
        const int n = blk.binCount(b);
        if (n == 0) continue;
        const KIVdist d = kivDynBoxDist(s.q, blk.binLo(b), blk.binHi(b), s.dim);
        // The bin's box is no farther than any of its points (as the cells'
        // boxes are): beyond the bound, so are they.
        if (d * s.max_err > current()) continue;
        s.visited += n;
        kivScanLeafCopy(const_cast<KIVpoint>(s.q), blk.binSource(b), blk.binSlots(b), n, s.dim, current(),
                        offer);
    }
    return in;
}

// Room for the answers of one search of a block's base.
struct KIVdynAnswers {
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    void fit(int k) {
        if (static_cast<int>(idx.size()) < k) {
            idx.resize(static_cast<std::size_t>(k));
            dist.resize(static_cast<std::size_t>(k));
        }
    }
};

thread_local KIVdynAnswers kivDynScratch;

}  // namespace

// The base's search asks for more neighbours than best needs when the block
// holds removed points, which the tree still returns, and asks again for
// twice as many while the removed ones leave best short.
void kivDynBlockNearest(const KIVdynBlock& blk, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind) {
    blk.prefetchBuffer();
    KIVkd_tree* tree = blk.base();
    const int k = best.capacity();
    if (tree != nullptr && k > 0) {
        const int n = blk.nBase();
        KIVdynAnswers& a = kivDynScratch;
        int want = std::min(n, k + std::min(blk.nDead(), k));
        for (;;) {
            a.fit(want);
            int got;
            int visits;
            if (!best.full()) {
                if (kind == KIVdynKind::kPriority)
                    tree->kivkPriSearch(const_cast<KIVpoint>(s.q), want, a.idx.data(), a.dist.data(), s.eps,
                                        s.blockLimit());
                else
                    tree->kivkSearch(const_cast<KIVpoint>(s.q), want, a.idx.data(), a.dist.data(), s.eps,
                                     s.blockLimit());
                visits = KIVptsVisited;
                got = want;
            } else {
                const int c = tree->kivkFRSearch(const_cast<KIVpoint>(s.q), best.bound(), want, a.idx.data(),
                                                 a.dist.data(), s.eps, s.blockLimit());
                visits = KIVkdFRPtsVisited;
                got = std::min(c, want);
                if (c > want && want < n) {
                    // Too many in range to list: list them all.
                    s.visited += visits;
                    want = std::min(n, c);
                    continue;
                }
            }
            s.visited += visits;
            const bool any_dead = blk.nDead() != 0;
            int live = 0;
            for (int i = 0; i < got; i++) {
                const KIVidx j = a.idx[static_cast<std::size_t>(i)];
                if (j != KIV_NULL_IDX && !(any_dead && blk.dead(j))) live++;
            }
            if (live >= k || want == n || got < want || s.overLimit() || best.full()) {
                for (int i = 0; i < got; i++) {
                    const KIVidx j = a.idx[static_cast<std::size_t>(i)];
                    if (j == KIV_NULL_IDX || (any_dead && blk.dead(j))) continue;
                    best.add(a.dist[static_cast<std::size_t>(i)], &blk, j);
                }
                break;
            }
            want = std::min(n, 2 * want);
        }
    }
    kivDynScanBuffer(blk, s, &best, nullptr);
}

std::int64_t kivDynBlockInRange(const KIVdynBlock& blk, KIVdynQuery& s, KIVdist sqRad,
                                KIVdynBest* best) {
    blk.prefetchBuffer();
    std::int64_t count = 0;
    KIVkd_tree* tree = blk.base();
    if (tree != nullptr) {
        KIVdynAnswers& a = kivDynScratch;
        const int k = best != nullptr ? std::min(best->capacity(), blk.nBase()) : 0;
        int want = blk.nDead() == 0 ? k : 0;
        a.fit(std::max(want, 1));
        int c = tree->kivkFRSearch(const_cast<KIVpoint>(s.q), sqRad, want, a.idx.data(), a.dist.data(), s.eps,
                                   s.blockLimit());
        s.visited += KIVkdFRPtsVisited;
        if (blk.nDead() != 0 && c > 0) {
            // The count holds removed points: list all that were counted.
            want = c;
            a.fit(want);
            c = tree->kivkFRSearch(const_cast<KIVpoint>(s.q), sqRad, want, a.idx.data(), a.dist.data(), s.eps,
                                   s.blockLimit());
            s.visited += KIVkdFRPtsVisited;
            int live = 0;
            for (int i = 0; i < std::min(c, want); i++) {
                const KIVidx j = a.idx[static_cast<std::size_t>(i)];
                if (blk.dead(j)) continue;
                live++;
                if (best != nullptr) best->add(a.dist[static_cast<std::size_t>(i)], &blk, j);
            }
            c = live;
        } else if (best != nullptr) {
            for (int i = 0; i < std::min(c, want); i++)
                best->add(a.dist[static_cast<std::size_t>(i)], &blk, a.idx[static_cast<std::size_t>(i)]);
        }
        count += c;
    }
    count += kivDynScanBuffer(blk, s, best, &sqRad);
    return count;
}

} // inline namespace KIV_PRECISION_NS
