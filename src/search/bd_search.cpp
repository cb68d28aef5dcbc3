// The shrinking node in the standard search.
#include "search/descent.h"
#include "tree/nodes.h"
#include "search/standard_search.h"

inline namespace KIV_PRECISION_NS {

// The node never prunes: both children are entered, the nearer first (the
// inner one on a tie), and the cuts and leaves below do the pruning.
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVkdSearch& s) {
    kivShrinkDescent(node, box_dist, s);
}

} // inline namespace KIV_PRECISION_NS
