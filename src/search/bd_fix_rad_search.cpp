// The shrinking node in the fixed-radius search.
#include "search/descent.h"
#include "tree/nodes.h"
#include "search/fixed_radius_search.h"

inline namespace KIV_PRECISION_NS {

// As in the standard search: no radius test here, both children entered,
// the nearer first (the inner one on a tie).
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVfrSearch& s) {
    kivShrinkDescent(node, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
