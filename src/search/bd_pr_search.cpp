// The shrinking node in the priority search.
#include "search/descent.h"
#include "search/priority_search.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

// The nearer child (the inner one on a tie) is searched at once, the other
// queued under its own distance; an empty leaf is never queued.
template <class Order>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVprSearchT<Order>& s) {
    kivShrinkDescent(node, box_dist, s);
}

template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVprSearchT<KIVinOrder>&);
template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVprSearchT<KIVfourWay>&);

} // inline namespace KIV_PRECISION_NS
