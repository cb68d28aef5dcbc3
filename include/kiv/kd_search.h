// State of the standard search in progress (one per thread). Internal.
#ifndef KIV_KD_SEARCH_H
#define KIV_KD_SEARCH_H

#include "kiv/k_best.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

extern thread_local int KIVkdDim;              ///< dimension of the tree searched
extern thread_local KIVpoint KIVkdQ;           ///< the query
extern thread_local double KIVkdMaxErr;        ///< (1 + eps)^2
extern thread_local KIVpointArray KIVkdPts;    ///< the tree's points
extern thread_local const KIVcoord* KIVkdBlock; ///< their block, or null
extern thread_local KIVkBest* KIVkdPointMK;    ///< the k best so far
extern thread_local int KIVkdMaxPts;           ///< the visit limit read at the start
/// The current cell's gap along each dimension (see cell_bound.h).
extern thread_local KIVcoord* KIVkdGap;

} // inline namespace KIV_PRECISION_NS

#endif
