// State of the priority search in progress (one per thread). Internal.
#ifndef KIV_KD_PR_SEARCH_H
#define KIV_KD_PR_SEARCH_H

#include "kiv/box_queue.h"
#include "kiv/k_best.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

extern thread_local int KIVprDim;              ///< dimension of the tree searched
extern thread_local KIVpoint KIVprQ;           ///< the query
extern thread_local double KIVprMaxErr;        ///< (1 + eps)^2
extern thread_local KIVpointArray KIVprPts;    ///< the tree's points
extern thread_local const KIVcoord* KIVprBlock; ///< their block, or null
extern thread_local KIVboxQueue* KIVprBoxPQ;   ///< cells waiting to be visited
extern thread_local KIVkBest* KIVprPointMK;    ///< the k best so far

} // inline namespace KIV_PRECISION_NS

#endif
