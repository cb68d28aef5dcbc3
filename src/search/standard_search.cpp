// Standard search: depth-first, the nearer side of every cut first.
#include "search/standard_search.h"

#include "search/cell_bound.h"
#include "search/descent.h"
#include "tree/nodes.h"
#include "search/search_args.h"
#include "search/search_entry.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps) {
    kivkSearch(q, k, nbrIdx, nbrDist, eps, -1);
}

void KIVkd_tree::kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                            int maxPts) {
    const KIVtreeView t(*this);
    KIVkdSearch s(q, dim, eps, t.source(), kivVisitLimit(maxPts));
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    if (n_pts < k) kivError("Requesting more near neighbors than data points", KIVabort);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);
    KIVkBest best(k);
    s.best = &best;
    if (t.searchable()) {
        kivBoxGaps(q, box_lo, box_hi, dim, s.startGaps());
        kivEnter(root, kivBoxDistance(q, box_lo, box_hi, dim), s);
    }
    kivWriteAnswer(best, k, nbrIdx, nbrDist);
}

} // inline namespace KIV_PRECISION_NS
