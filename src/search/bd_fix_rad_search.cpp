// The shrinking node in the fixed-radius search: kiv_FR_search.
#include "build/bd_build.h"
#include "search/descent.h"
#include "search/fixed_radius_search.h"

inline namespace KIV_PRECISION_NS {

// As in the standard search: no radius test here, both children entered,
// the nearer first (the inner one on a tie).
void KIVbd_shrink::kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) {
    kivShrinkDescent(*this, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
