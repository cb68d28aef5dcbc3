// The shrinking node in the standard search: kiv_search.
#include "kiv/bd_tree.h"
#include "kiv/kd_search.h"

inline namespace KIV_PRECISION_NS {

// The node never prunes: both children are entered, the nearer first (the
// inner one on a tie), and the cuts and leaves below do the pruning.
void KIVbd_shrink::kiv_search(KIVdist box_dist) {
    if (KIVkdMaxPts != 0 && KIVptsVisited > KIVkdMaxPts) return;
    KIVdist inner_dist = kivInnerDist(KIVkdQ, n_halfspaces, halfspaces);
    if (inner_dist <= box_dist) {
        in_child->kiv_search(inner_dist);
        out_child->kiv_search(box_dist);
    } else {
        out_child->kiv_search(box_dist);
        in_child->kiv_search(inner_dist);
    }
}

} // inline namespace KIV_PRECISION_NS
