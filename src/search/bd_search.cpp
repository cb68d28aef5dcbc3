// The shrinking node in the standard search.
#include "search/descent.h"
#include "search/standard_search.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

// The node never prunes: both children are entered, the nearer first (the
// inner one on a tie), and the cuts and leaves below do the pruning.
template <class Order>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVkdSearchT<Order>& s) {
    kivShrinkDescent(node, box_dist, s);
}

template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVkdSearchT<KIVinOrder>&);
template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVkdSearchT<KIVfourWay>&);

} // inline namespace KIV_PRECISION_NS
