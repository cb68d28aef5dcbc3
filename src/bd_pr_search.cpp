// The shrinking node in the priority search: kiv_pri_search.
#include "kiv/bd_tree.h"
#include "kiv/kd_descent.h"
#include "kiv/kd_pr_search.h"

inline namespace KIV_PRECISION_NS {

// The nearer child (the inner one on a tie) is searched at once, the other
// queued under its own distance; an empty leaf is never queued.
void KIVbd_shrink::kiv_pri_search(KIVdist box_dist, KIVprSearch& s) {
    kivShrinkDescent(*this, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
