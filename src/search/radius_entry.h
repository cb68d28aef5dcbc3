// The entry shared by the searches within a radius: kivkFRSearch and the
// ball searches. Internal to the library.
#ifndef KIV_SEARCH_RADIUS_ENTRY_H
#define KIV_SEARCH_RADIUS_ENTRY_H

#include <algorithm>

#include "kiv/kiv.h"
#include "search/descent.h"
#include "search/fixed_radius_search.h"
#include "search/search_args.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

/// Searches t for the points within the smaller of sqRad and opt.max_sq_dist
/// of q, handing each to sink, and returns how many it found. first() makes
/// the checks of the caller's own arguments, before the common ones; the
/// counts of visited and found points are copied into *visits and *found
/// (when not null) as the search ends, also when a fatal-error handler
/// throws out of it.
template <class Order, class Sink, class First>
int kivRadiusSearch(const KIVtreeView& t, const KIVcoord* qc, KIVdist sqRad, const Sink& sink,
                    const KIVsearchOptions& opt, int* visits, int* found, First first) {
    KIVpoint q = const_cast<KIVpoint>(qc);
    KIVfrSearchT<Order, Sink> s(q, t.dim, opt.eps, t.source(), kivVisitLimit(opt.max_pts),
                                std::min(sqRad, opt.max_sq_dist));
    s.sink = sink;
    s.takeFilter(opt);
    int unused_visits = 0, unused_found = 0;
    const KIVpublishVisits publish_visited(s.visited, visits ? *visits : unused_visits);
    const KIVpublishVisits publish_in_range(s.in_range, found ? *found : unused_found);
    first();
    kivCheckSqRad(sqRad);
    kivCheckEps(opt.eps);
    kivCheckQuery(q, t.dim);
    kivCheckOptions(opt);
    if (t.searchable()) kivEnter(t.root, kivBoxDistance(q, t.box_lo, t.box_hi, t.dim), s);
    return s.in_range;
}

} // inline namespace KIV_PRECISION_NS

#endif
