// The shrinking node in the fixed-radius search: kiv_FR_search.
#include "kiv/bd_tree.h"
#include "kiv/kd_fix_rad_search.h"

inline namespace KIV_PRECISION_NS {

// As in the standard search: no radius test here, both children entered,
// the nearer first (the inner one on a tie).
void KIVbd_shrink::kiv_FR_search(KIVdist box_dist) {
    if (KIVkdFRMaxPts != 0 && KIVkdFRPtsVisited > KIVkdFRMaxPts) return;
    KIVdist inner_dist = kivInnerDist(KIVkdFRQ, n_halfspaces, halfspaces);
    if (inner_dist <= box_dist) {
        in_child->kiv_FR_search(inner_dist);
        out_child->kiv_FR_search(box_dist);
    } else {
        out_child->kiv_FR_search(box_dist);
        in_child->kiv_FR_search(inner_dist);
    }
}

} // inline namespace KIV_PRECISION_NS
