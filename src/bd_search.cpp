// The shrinking node in the search: kiv_search.
#include "kiv/bd_tree.h"

inline namespace KIV_PRECISION_NS {

void KIVbd_shrink::kiv_search(KIVdist) {}

} // inline namespace KIV_PRECISION_NS
