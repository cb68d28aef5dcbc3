// Fixed-radius search over kd-tree nodes.
#include "search/fixed_radius_search.h"

#include "search/descent.h"
#include "tree/nodes.h"
#include "search/search_args.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVkdFRPtsVisited = 0;
thread_local int KIVkdFRPtsInRange = 0;

int KIVkd_tree::kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, double eps) {
    return kivkFRSearch(q, sqRad, k, nbrIdx, nbrDist, eps, -1);
}

int KIVkd_tree::kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, double eps, int maxPts) {
    KIVfrSearch s(q, dim, eps, KIVpointSource(pts, pts_block, dim, leaf_copy, pt_idx), kivVisitLimit(maxPts),
                  sqRad);
    const KIVpublishVisits publish_visited(s.visited, KIVkdFRPtsVisited);
    const KIVpublishVisits publish_in_range(s.in_range, KIVkdFRPtsInRange);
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
    s.best = &best;
    kivEnter(root, kivBoxDistance(q, box_lo, box_hi, dim), s);
    for (int i = 0; i < k; i++) {
        if (nbrDist != nullptr) nbrDist[i] = best.keyAt(i);
        if (nbrIdx != nullptr) nbrIdx[i] = best.infoAt(i);
    }
    return s.in_range;
}

void KIVkd_split::kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) {
    kivSplitDescent(*this, box_dist, s);
}

void KIVkd_leaf::kiv_FR_search(KIVdist /*box_dist*/, KIVfrSearch& s) { kivLeafDescent(*this, s); }

} // inline namespace KIV_PRECISION_NS
