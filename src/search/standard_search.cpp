// Standard search: depth-first, the nearer side of every cut first.
#include "search/standard_search.h"

#include "search/cell_bound.h"
#include "search/descent.h"
#include "tree/nodes.h"
#include "search/search_args.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps) {
    kivkSearch(q, k, nbrIdx, nbrDist, eps, -1);
}

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                            int maxPts) {
    KIVkdSearch s(q, dim, eps, KIVpointSource(pts, pts_block, dim, leaf_copy, pt_idx), kivVisitLimit(maxPts));
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    if (n_pts < k) kivError("Requesting more near neighbors than data points", KIVabort);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);
    KIVkBest best(k);
    s.best = &best;
    if (root != nullptr) {
        kivBoxGaps(q, box_lo, box_hi, dim, s.startGaps());
        kivEnter(root, kivBoxDistance(q, box_lo, box_hi, dim), s);
    }
    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.keyAt(i);
        nbrIdx[i] = best.infoAt(i);
    }
}

void KIVkd_split::kiv_search(KIVdist box_dist, KIVkdSearch& s) {
    kivSplitDescent(*this, box_dist, s);
}

void KIVkd_leaf::kiv_search(KIVdist /*box_dist*/, KIVkdSearch& s) { kivLeafDescent(*this, s); }

} // inline namespace KIV_PRECISION_NS
