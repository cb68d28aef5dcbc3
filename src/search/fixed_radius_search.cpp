// Fixed-radius search: the number of points within a radius, and the k
// nearest of them.
#include "search/fixed_radius_search.h"

#include "search/radius_entry.h"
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
    return kivkFRSearch(q, sqRad, k, nbrIdx, nbrDist, kivOptionsOf(eps, maxPts));
}

int KIVkd_tree::kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                             KIVdistArray nbrDist, const KIVsearchOptions& opt) {
    // At most the tree's points are ever in range, so a larger k needs no room.
    KIVkBest best(k < 0 ? 0 : k < n_pts ? k : n_pts);
    const KIVbestSink sink{&best};
    const int in_range = kivWithOrder(opt.sum_order, [&](auto order) {
        return kivRadiusSearch<decltype(order)>(
            KIVtreeView(*this), q, sqRad, sink, opt, &KIVkdFRPtsVisited, &KIVkdFRPtsInRange, [k] {
                if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
            });
    });
    kivWriteAnswer(best, k, nbrIdx, nbrDist);
    return in_range;
}

} // inline namespace KIV_PRECISION_NS
