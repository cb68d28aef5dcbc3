// Batch searches: many queries over one tree.
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nn_idx,
                                 KIVdistArray dd, double eps, int /*threads*/) {
    for (int i = 0; i < m; i++)
        kivkSearch(qs[i], k, nn_idx + static_cast<long>(i) * k, dd + static_cast<long>(i) * k, eps);
}

void KIVkd_tree::kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nn_idx,
                                    KIVdistArray dd, double eps, int /*threads*/) {
    for (int i = 0; i < m; i++)
        kivkPriSearch(qs[i], k, nn_idx + static_cast<long>(i) * k, dd + static_cast<long>(i) * k,
                      eps);
}

void KIVkd_tree::kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                                   KIVidxArray nn_idx, KIVdistArray dd, double eps,
                                   int /*threads*/) {
    for (int i = 0; i < m; i++)
        counts[i] = kivkFRSearch(qs[i], sqRad, k,
                                 nn_idx ? nn_idx + static_cast<long>(i) * k : nullptr,
                                 dd ? dd + static_cast<long>(i) * k : nullptr, eps);
}

} // inline namespace KIV_PRECISION_NS
