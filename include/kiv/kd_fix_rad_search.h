// State of the fixed-radius search in progress (one per thread). Internal.
#ifndef KIV_KD_FIX_RAD_SEARCH_H
#define KIV_KD_FIX_RAD_SEARCH_H

#include "kiv/k_best.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

extern thread_local int KIVkdFRDim;             ///< dimension of the tree searched
extern thread_local KIVpoint KIVkdFRQ;          ///< the query
extern thread_local KIVdist KIVkdFRSqRad;       ///< squared radius
extern thread_local double KIVkdFRMaxErr;       ///< (1 + eps)^2
extern thread_local KIVpointArray KIVkdFRPts;   ///< the tree's points
extern thread_local const KIVcoord* KIVkdFRBlock; ///< their block, or null
extern thread_local KIVkBest* KIVkdFRPointMK;   ///< the k nearest in range so far
extern thread_local int KIVkdFRPtsVisited;      ///< points examined by this search
extern thread_local int KIVkdFRPtsInRange;      ///< points found within the radius
extern thread_local int KIVkdFRMaxPts;          ///< the visit limit read at the start

} // inline namespace KIV_PRECISION_NS

#endif
