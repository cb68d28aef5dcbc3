// bd-tree construction: the shrink decision, the recursive builder and the
// shrinking node's life cycle, statistics and printing.
#include "kiv/bd_tree.h"

#include "kiv/kd_util.h"

inline namespace KIV_PRECISION_NS {

KIVbd_shrink::~KIVbd_shrink() {
    if (in_child != nullptr && in_child != KD_TRIVIAL) delete in_child;
    if (out_child != nullptr && out_child != KD_TRIVIAL) delete out_child;
    delete[] halfspaces;
}

KIVbd_tree::KIVbd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule, KIVshrinkRule)
    : KIVkd_tree(n, dd, bs) {
    pts = pa;
}

KIVbd_tree::~KIVbd_tree() {}

void KIVbd_shrink::getStats(int, KIVkdStats&, KIVorthRect&) {}
void KIVbd_shrink::print(int, std::ostream&) {}

} // inline namespace KIV_PRECISION_NS
