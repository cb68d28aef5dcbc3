// The shrinking node in the standard search: kiv_search.
#include "build/bd_build.h"
#include "search/descent.h"
#include "search/standard_search.h"

inline namespace KIV_PRECISION_NS {

// The node never prunes: both children are entered, the nearer first (the
// inner one on a tie), and the cuts and leaves below do the pruning.
void KIVbd_shrink::kiv_search(KIVdist box_dist, KIVkdSearch& s) {
    kivShrinkDescent(*this, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
