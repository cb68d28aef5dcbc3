// The searches of one block of a dynamic tree: its base by the static
// tree's own searches with the block's removed points filtered out, its
// buffer by the trees' leaf scan, bin by bin. Every search of a dynamic tree
// meets the static searches here alone.
#include <algorithm>
#include <vector>

#include "dynamic/dyn_search.h"
#include "search/leaf_scan.h"
#include "search/sum_order.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The buffer's live points within the bound, bin by bin where the bin's box
// reaches it: offer(dist, slot) is handed each and returns the bound for the
// points after it. Returns how many were offered.
template <class Offer>
std::int64_t kivDynScanBins(const KIVdynBlock& blk, KIVdynQuery& s, KIVdist bound, Offer offer) {
    if (blk.nBuffer() == 0) return 0;
    std::int64_t in = 0;
    const int n_base = blk.nBase();
    const bool any_dead = blk.nDead() != 0;
    auto take = [&](KIVdist dist, KIVidx i) -> KIVdist {
        if (!(any_dead && blk.dead(n_base + i))) {
            in++;
            bound = offer(dist, n_base + i);
        }
        return bound;
    };
    kivWithOrder(s.opt.sum_order, [&](auto order) {
        for (int b = 0; b < KIVdynBlock::kBins; b++) {
            const int n = blk.binCount(b);
            if (n == 0 || !s.reaches(kivDynBoxDist(s.q, blk.binLo(b), blk.binHi(b), s.dim), bound))
                continue;
            s.visited += n;
            kivScanBucket<decltype(order)>(const_cast<KIVpoint>(s.q), blk.binSource(b),
                                           blk.binSlots(b), n, s.dim, bound, take);
        }
        return 0;
    });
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

// The bound of a k-nearest search as it stands: the options', or the k-th
// distance once best is full, whichever is smaller.
KIVdist kivDynBound(const KIVdynQuery& s, const KIVdynBest& best) {
    const KIVdist b = best.bound();
    return b < s.opt.max_sq_dist ? b : s.opt.max_sq_dist;
}

} // namespace

void kivDynBlockNearest(const KIVdynBlock& blk, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind) {
    blk.prefetchBuffer();
    KIVkd_tree* tree = blk.base();
    const int k = best.capacity();
    if (tree != nullptr && k > 0) {
        const int want = std::min(k, blk.nBase());
        KIVdynAnswers& a = kivDynScratch;
        a.fit(want);
        const KIVsearchOptions o =
            s.forBlock(kivDynBound(s, best), blk.nDead() != 0 ? blk.marks() : nullptr);
        if (kind == KIVdynKind::kPriority)
            tree->kivkPriSearch(s.q, want, a.idx.data(), a.dist.data(), o);
        else
            tree->kivkSearch(s.q, want, a.idx.data(), a.dist.data(), o);
        s.visited += KIVptsVisited;
        for (int i = 0; i < want && a.idx[static_cast<std::size_t>(i)] != KIV_NULL_IDX; i++)
            best.add(a.dist[static_cast<std::size_t>(i)], &blk, a.idx[static_cast<std::size_t>(i)]);
    }
    kivDynScanBins(blk, s, kivDynBound(s, best), [&](KIVdist dist, int slot) {
        best.add(dist, &blk, slot);
        return kivDynBound(s, best);
    });
}

std::int64_t kivDynBlockBall(const KIVdynBlock& blk, KIVdynQuery& s, KIVdist sqRad,
                             KIVdynSink& sink) {
    blk.prefetchBuffer();
    std::int64_t count = 0;
    KIVkd_tree* tree = blk.base();
    if (tree != nullptr) {
        const KIVsearchOptions o = s.forBlock(sqRad, blk.nDead() != 0 ? blk.marks() : nullptr);
        if (sink.lists()) {
            struct Relay {
                const KIVdynBlock* blk;
                KIVdynSink* sink;
            } relay{&blk, &sink};
            count += tree->kivBallVisit(
                s.q, sqRad,
                [](void* ctx, KIVidx idx, KIVdist dist) {
                    Relay* r = static_cast<Relay*>(ctx);
                    r->sink->found(*r->blk, idx, dist);
                },
                &relay, o);
        } else {
            count += tree->kivBallCount(s.q, sqRad, o);
        }
    }
    count += kivDynScanBins(blk, s, sqRad, [&](KIVdist dist, int slot) {
        if (sink.lists()) sink.found(blk, slot, dist);
        return sqRad;
    });
    return count;
}

} // inline namespace KIV_PRECISION_NS
