// Standard search: depth-first, the nearer side of every cut first.
#include "kiv/kd_search.h"

#include <vector>

#include "kiv/cell_bound.h"
#include "kiv/kd_leaf_scan.h"
#include "kiv/kd_tree.h"
#include "kiv/search_args.h"

// Answers a k-nearest-neighbor query with one state object that lives for the call. The tree's
// search measures the query point against the root box, then enters the root. Split and leaf nodes
// hand themselves and that state to the shared descent routines, and the results are copied out
// last.
inline namespace KIV_PRECISION_NS {

thread_local int KIVkdDim = 0;
thread_local KIVpoint KIVkdQ = nullptr;
thread_local double KIVkdMaxErr = 0;
thread_local KIVpointArray KIVkdPts = nullptr;
thread_local const KIVcoord* KIVkdBlock = nullptr;
thread_local KIVkBest* KIVkdPointMK = nullptr;
thread_local int KIVkdMaxPts = 0;
thread_local KIVcoord* KIVkdGap = nullptr;

namespace {
thread_local std::vector<KIVcoord> kd_gaps;
thread_local double kd_margin = 1;  // 1 + kivPruneMargin(dim)

// Whether the farther child's gaps, the current cell's with the one along cd
// raised to gap, allow a point nearer than the k-th (see cell_bound.h).
__attribute__((noinline)) bool kivkdGapsAdmit(int cd, KIVcoord gap) {
    KIVdist sum = 0;
    for (int d = 0; d < KIVkdDim; d++) {
        const KIVcoord g = d == cd && gap > KIVkdGap[d] ? gap : KIVkdGap[d];
        sum = sum + g * g;
    }
    return sum * KIVkdMaxErr < KIVkdPointMK->maxKey();
}

// Searches the farther child at box_dist, whose gap along cd is gap, unless
// no point in it can be nearer than the k-th found.
inline void kivkdSearchFar(KIVkd_ptr far, KIVdist box_dist, int cd, KIVcoord gap) {
    const double scaled = box_dist * KIVkdMaxErr;
    if (!KIVkdPointMK->admits(scaled)) {
        // Just beyond the k-th, the gaps decide; farther, nothing is nearer.
        if (!(scaled <= KIVkdPointMK->maxKey() * kd_margin)) return;
        if (!kivkdGapsAdmit(cd, gap)) return;
    }
    KIVcoord& g = KIVkdGap[cd];
    const KIVcoord old = g;
    if (gap > old) g = gap;
    far->kiv_search(box_dist);
    g = old;
}
}  // namespace

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps) {
    KIVptsVisited = 0;
    KIVkdMaxPts = KIVmaxPtsVisited.load(std::memory_order_relaxed);
    KIVkdDim = dim;
    KIVkdQ = q;
    KIVkdPts = pts;
    KIVkdBlock = pts_block;
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    if (n_pts < k) kivError("Requesting more near neighbors than data points", KIVabort);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);
    KIVkdMaxErr = (eps + 1) * (eps + 1);
    KIVkBest best(k);
    KIVkdPointMK = &best;
    if (root != nullptr) {
        kd_gaps.resize(static_cast<std::size_t>(dim));
        KIVkdGap = kd_gaps.data();
        kd_margin = 1 + kivPruneMargin(dim);
        kivBoxGaps(q, box_lo, box_hi, dim, KIVkdGap);
        root->kiv_search(kivBoxDistance(q, box_lo, box_hi, dim));
    }
    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.keyAt(i);
        nbrIdx[i] = best.infoAt(i);
    }
    KIVkdPointMK = nullptr;
}

void KIVkd_split::kiv_search(KIVdist box_dist) {
    if (KIVkdMaxPts != 0 && KIVptsVisited > KIVkdMaxPts) return;
    KIVcoord cut_diff = KIVkdQ[cd] - cv;
    // The farther child is often visited after the nearer one returns; its
    // node is asked for now so that the visit does not wait for memory.
    if (cut_diff < 0) {
        __builtin_prefetch(hi_child);
        lo_child->kiv_search(box_dist);
        KIVcoord box_diff = lbnd - KIVkdQ[cd];
        if (box_diff < 0) box_diff = 0;
        box_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
        kivkdSearchFar(hi_child, box_dist, cd, -cut_diff);
    } else {
        __builtin_prefetch(lo_child);
        hi_child->kiv_search(box_dist);
        KIVcoord box_diff = KIVkdQ[cd] - hbnd;
        if (box_diff < 0) box_diff = 0;
        box_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
        kivkdSearchFar(lo_child, box_dist, cd, cut_diff);
    }
}

void KIVkd_leaf::kiv_search(KIVdist /*box_dist*/) {
    KIVkBest* const best = KIVkdPointMK;
    kivScanBucket(KIVkdQ, KIVkdPts, KIVkdBlock, bucket, n_pts, KIVkdDim, best->bound(),
                  [best](KIVdist dist, KIVidx idx) {
                      best->add(dist, idx);
                      return best->bound();
                  });
    KIVptsVisited += n_pts;
}

} // inline namespace KIV_PRECISION_NS
