// Fixed-radius search over kd-tree nodes.
#include "kiv/kd_fix_rad_search.h"

#include <limits>

#include "kiv/kd_leaf_scan.h"
#include "kiv/kd_tree.h"
#include "kiv/search_args.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVkdFRDim = 0;
thread_local KIVpoint KIVkdFRQ = nullptr;
thread_local KIVdist KIVkdFRSqRad = 0;
thread_local double KIVkdFRMaxErr = 0;
thread_local KIVpointArray KIVkdFRPts = nullptr;
thread_local const KIVcoord* KIVkdFRBlock = nullptr;
thread_local KIVkBest* KIVkdFRPointMK = nullptr;
thread_local int KIVkdFRPtsVisited = 0;
thread_local int KIVkdFRPtsInRange = 0;
thread_local int KIVkdFRMaxPts = 0;

int KIVkd_tree::kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, double eps) {
    KIVkdFRSqRad = sqRad;
    KIVkdFRMaxErr = (1 + eps) * (1 + eps);
    KIVkdFRPtsVisited = 0;
    KIVkdFRMaxPts = KIVmaxPtsVisited.load(std::memory_order_relaxed);
    KIVkdFRDim = dim;
    KIVkdFRPtsInRange = 0;
    KIVkdFRQ = q;
    KIVkdFRPts = pts;
    KIVkdFRBlock = pts_block;
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    kivCheckSqRad(sqRad);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);

    // A tree without points has no root or box to start from.
    if (root == nullptr || box_lo == nullptr || box_hi == nullptr || n_pts <= 0) {
        for (int i = 0; i < k; i++) {
            if (nbrDist != nullptr) nbrDist[i] = KIV_DIST_INF;
            if (nbrIdx != nullptr) nbrIdx[i] = KIV_NULL_IDX;
        }
        return 0;
    }

    // At most the tree's points are ever in range, so a larger k needs no room.
    KIVkBest best(k < n_pts ? k : n_pts);
    KIVkdFRPointMK = &best;
    root->kiv_FR_search(kivBoxDistance(q, box_lo, box_hi, dim));
    for (int i = 0; i < k; i++) {
        if (nbrDist != nullptr) nbrDist[i] = best.keyAt(i);
        if (nbrIdx != nullptr) nbrIdx[i] = best.infoAt(i);
    }
    KIVkdFRPointMK = nullptr;
    return KIVkdFRPtsInRange;
}

// Whether a cell at computed distance cell_dist may hold a point within the
// radius. The cell distance is built up one cut at a time, and each step
// c + (t^2 - g^2) may round up by half an ulp of c, while a point's own
// distance is summed afresh over dim coordinates. When the radius is itself
// a computed distance (a lattice, the k-th nearest distance of a query) a
// cell holding a point exactly on the sphere can come out a few ulps beyond
// the radius and would be skipped, losing that point from an exact count.
// The slack, in units of half an ulp, covers the point's sum and the root's
// box distance (dim each) and 256 steps that round by that much: far more
// than any balanced tree's depth. The very deep chains the midpoint rules
// cut around repeated points have increments that shrink geometrically, and
// a step rounds by at most its increment, so they add little. The slack only
// lets the search enter cells at most that fraction beyond the radius (about
// 1.6e-5 in single precision, 3e-14 in double); points are still counted on
// their own computed distance alone.
static inline bool kivFRCellInRange(KIVdist cell_dist) {
    const double slack =
        (128.0 + KIVkdFRDim) * static_cast<double>(std::numeric_limits<KIVdist>::epsilon());
    // Written as "not beyond" so that a distance that overflowed into a NaN
    // (infinity minus infinity) enters the cell rather than losing it.
    return !(cell_dist * KIVkdFRMaxErr > KIVkdFRSqRad * (1 + slack));
}

void KIVkd_split::kiv_FR_search(KIVdist box_dist) {
    if (KIVkdFRMaxPts != 0 && KIVkdFRPtsVisited > KIVkdFRMaxPts) return;
    const KIVcoord cut_diff = KIVkdFRQ[cd] - cv;
    if (cut_diff < 0) {
        __builtin_prefetch(hi_child);
        lo_child->kiv_FR_search(box_dist);
        KIVcoord box_diff = lbnd - KIVkdFRQ[cd];
        if (box_diff < 0) box_diff = 0;
        box_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
        if (kivFRCellInRange(box_dist)) hi_child->kiv_FR_search(box_dist);
    } else {
        __builtin_prefetch(lo_child);
        hi_child->kiv_FR_search(box_dist);
        KIVcoord box_diff = KIVkdFRQ[cd] - hbnd;
        if (box_diff < 0) box_diff = 0;
        box_dist = box_dist + (cut_diff * cut_diff - box_diff * box_diff);
        if (kivFRCellInRange(box_dist)) lo_child->kiv_FR_search(box_dist);
    }
}

void KIVkd_leaf::kiv_FR_search(KIVdist /*box_dist*/) {
    KIVkBest* const best = KIVkdFRPointMK;
    const KIVdist sq_rad = KIVkdFRSqRad;
    int in_range = 0;
    kivScanBucket(KIVkdFRQ, KIVkdFRPts, KIVkdFRBlock, bucket, n_pts, KIVkdFRDim, sq_rad,
                  [best, sq_rad, &in_range](KIVdist dist, KIVidx idx) {
                      best->add(dist, idx);
                      in_range++;
                      return sq_rad;
                  });
    KIVkdFRPtsInRange += in_range;
    KIVkdFRPtsVisited += n_pts;
}

} // inline namespace KIV_PRECISION_NS
