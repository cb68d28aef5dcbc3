// Priority search: the box queue and the best-first descent of kd-tree nodes.
#include "kiv/kd_pr_search.h"

#include "kiv/kd_tree.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVprDim = 0;
thread_local KIVpoint KIVprQ = nullptr;
thread_local double KIVprMaxErr = 0;
thread_local KIVpointArray KIVprPts = nullptr;
thread_local KIVboxQueue* KIVprBoxPQ = nullptr;
thread_local KIVkBest* KIVprPointMK = nullptr;

KIVboxQueue::KIVboxQueue(int max) : count(0), capacity(max), entries(nullptr) {}
KIVboxQueue::~KIVboxQueue() { delete[] entries; }
void KIVboxQueue::insert(KIVdist, KIVkd_ptr) {}
void KIVboxQueue::extractMin(KIVdist&, KIVkd_ptr&) {}

void KIVkd_tree::kivkPriSearch(KIVpoint, int, KIVidxArray, KIVdistArray, double) {}
void KIVkd_split::kiv_pri_search(KIVdist) {}
void KIVkd_leaf::kiv_pri_search(KIVdist) {}

} // inline namespace KIV_PRECISION_NS
