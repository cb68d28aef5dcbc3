// The state of one priority search. Internal.
#ifndef KIV_KD_PR_SEARCH_H
#define KIV_KD_PR_SEARCH_H

#include "kiv/box_queue.h"
#include "kiv/k_best.h"
#include "kiv/kd_search_state.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Made by kivkPriSearch for one query and handed down the nodes: a descent
/// goes to the nearer side of every node and queues the farther one, and a
/// leaf offers its points to the k-best list. The visit limit is tested by
/// the loop over the queue, not by the nodes.
struct KIVprSearch : KIVsearchState {
    KIVkBest* best = nullptr;      ///< the k best so far
    KIVboxQueue* queue = nullptr;  ///< cells waiting to be visited

    KIVprSearch(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : KIVsearchState(qq, dd, eps, src, max_pts) {}

    static constexpr bool kQueuesFarther = true;
    void defer(KIVkd_ptr node, KIVdist cell_dist) { queue->insert(cell_dist, node); }
    KIVdist leafBound() const { return best->bound(); }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        best->add(dist, idx);
        return best->bound();
    }
};

} // inline namespace KIV_PRECISION_NS

#endif
