// The shrinking node in the fixed-radius search.
#include "search/descent.h"
#include "search/fixed_radius_search.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

// As in the standard search: no radius test here, both children entered,
// the nearer first (the inner one on a tie). One form per sink and order.
template <class Order, class Sink>
void kivEnterShrink(const KIVbd_shrink& node, KIVdist box_dist, KIVfrSearchT<Order, Sink>& s) {
    kivShrinkDescent(node, box_dist, s);
}

#define KIV_SHRINK_FORMS(Order)                                                                    \
    template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVfrSearchT<Order, KIVbestSink>&); \
    template void kivEnterShrink(const KIVbd_shrink&, KIVdist,                                     \
                                 KIVfrSearchT<Order, KIVcountSink>&);                              \
    template void kivEnterShrink(const KIVbd_shrink&, KIVdist,                                     \
                                 KIVfrSearchT<Order, KIVcollectSink>&);                            \
    template void kivEnterShrink(const KIVbd_shrink&, KIVdist, KIVfrSearchT<Order, KIVvisitSink>&);
KIV_SHRINK_FORMS(KIVinOrder)
KIV_SHRINK_FORMS(KIVfourWay)
#undef KIV_SHRINK_FORMS

} // inline namespace KIV_PRECISION_NS
