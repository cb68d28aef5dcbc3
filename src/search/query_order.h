// The order in which the batch searches answer their queries. Internal.
#ifndef KIV_SEARCH_QUERY_ORDER_H
#define KIV_SEARCH_QUERY_ORDER_H

#include "kiv/kiv.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

/// Fills order[0..m-1] with a permutation of 0..m-1 that puts queries near
/// one another in space next to one another: the queries qs[order[0]],
/// qs[order[1]], ... follow a Z-order curve over the tree's bounding box
/// (a query outside it counts as on its nearest face, a NaN coordinate as
/// the box's lower side). The identity for a tree without points.
void kivQueryOrder(const KIVtreeView& t, const KIVcoord* const* qs, int m, int* order);

} // inline namespace KIV_PRECISION_NS

#endif
