// The state of one standard search. Internal.
#ifndef KIV_KD_SEARCH_H
#define KIV_KD_SEARCH_H

#include "kiv/k_best.h"
#include "kiv/kd_search_state.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Made by kivkSearch for one query and handed down the nodes: a cell is
/// entered while the k-best list admits it, the farther side of a cut after
/// the nearer one, and a leaf offers its points to the list.
struct KIVkdSearch : KIVsearchState {
    KIVkBest* best = nullptr; ///< the k best so far

    KIVkdSearch(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : KIVsearchState(qq, dd, eps, src, max_pts) {}

    static constexpr bool kQueuesFarther = false;
    bool admits(KIVdist cell_dist) const { return best->admits(cell_dist * max_err); }
    KIVdist leafBound() const { return best->bound(); }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        best->add(dist, idx);
        return best->bound();
    }
};

} // inline namespace KIV_PRECISION_NS

#endif
