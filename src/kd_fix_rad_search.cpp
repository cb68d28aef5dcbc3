// Fixed-radius search over kd-tree nodes.
#include "kiv/kd_fix_rad_search.h"

#include "kiv/kd_tree.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVkdFRDim = 0;
thread_local KIVpoint KIVkdFRQ = nullptr;
thread_local KIVdist KIVkdFRSqRad = 0;
thread_local double KIVkdFRMaxErr = 0;
thread_local KIVpointArray KIVkdFRPts = nullptr;
thread_local KIVkBest* KIVkdFRPointMK = nullptr;
thread_local int KIVkdFRPtsVisited = 0;
thread_local int KIVkdFRPtsInRange = 0;

int KIVkd_tree::kivkFRSearch(KIVpoint, KIVdist, int, KIVidxArray, KIVdistArray, double) { return 0; }
void KIVkd_split::kiv_FR_search(KIVdist) {}
void KIVkd_leaf::kiv_FR_search(KIVdist) {}

} // inline namespace KIV_PRECISION_NS
