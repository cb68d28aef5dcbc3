// The shrinking node in the priority search: kiv_pri_search.
#include "build/bd_build.h"
#include "search/descent.h"
#include "search/priority_search.h"

inline namespace KIV_PRECISION_NS {

// The nearer child (the inner one on a tie) is searched at once, the other
// queued under its own distance; an empty leaf is never queued.
void KIVbd_shrink::kiv_pri_search(KIVdist box_dist, KIVprSearch& s) {
    kivShrinkDescent(*this, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
