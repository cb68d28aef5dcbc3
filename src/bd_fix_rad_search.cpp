// The shrinking node in the search: kiv_FR_search.
#include "kiv/bd_tree.h"

inline namespace KIV_PRECISION_NS {

void KIVbd_shrink::kiv_FR_search(KIVdist) {}

} // inline namespace KIV_PRECISION_NS
