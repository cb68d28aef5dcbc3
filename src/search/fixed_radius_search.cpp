// Fixed-radius search over kd-tree nodes.
#include "search/fixed_radius_search.h"

#include "search/descent.h"
#include "tree/nodes.h"
#include "search/search_args.h"
#include "search/search_entry.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVkdFRPtsVisited = 0;
thread_local int KIVkdFRPtsInRange = 0;

int KIVkd_tree::kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, double eps) {
    return kivkFRSearch(q, sqRad, k, nbrIdx, nbrDist, eps, -1);
}

int KIVkd_tree::kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, double eps, int maxPts) {
    const KIVtreeView t(*this);
    KIVfrSearch s(q, dim, eps, t.source(), kivVisitLimit(maxPts), sqRad);
    const KIVpublishVisits publish_visited(s.visited, KIVkdFRPtsVisited);
    const KIVpublishVisits publish_in_range(s.in_range, KIVkdFRPtsInRange);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    kivCheckSqRad(sqRad);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);

    // At most the tree's points are ever in range, so a larger k needs no room.
    KIVkBest best(k < n_pts ? k : n_pts);
    s.best = &best;
    if (t.searchable()) kivEnter(root, kivBoxDistance(q, box_lo, box_hi, dim), s);
    kivWriteAnswer(best, k, nbrIdx, nbrDist);
    return s.in_range;
}

} // inline namespace KIV_PRECISION_NS
