// The shrinking node in the standard search: kiv_search.
#include <cstddef>
#include <vector>

#include "kiv/bd_tree.h"
#include "kiv/cell_bound.h"
#include "kiv/kd_search.h"

inline namespace KIV_PRECISION_NS {

namespace {
thread_local std::vector<KIVcoord> saved_gaps;

// Searches the inner child with the inner box's gaps, restored afterwards.
void kivkdSearchInner(KIVkd_ptr in, KIVdist inner_dist, int n, const KIVorthHSArray hs) {
    const std::size_t base = saved_gaps.size();
    for (int i = 0; i < n; i++) {
        KIVcoord& g = KIVkdGap[hs[i].cd];
        saved_gaps.push_back(g);
        const KIVcoord h = kivHalfSpaceGap(KIVkdQ, hs[i]);
        if (h > g) g = h;
    }
    in->kiv_search(inner_dist);
    for (int i = n - 1; i >= 0; i--) KIVkdGap[hs[i].cd] = saved_gaps[base + static_cast<std::size_t>(i)];
    saved_gaps.resize(base);
}
}  // namespace

// The node never prunes: both children are entered, the nearer first (the
// inner one on a tie), and the cuts and leaves below do the pruning.
void KIVbd_shrink::kiv_search(KIVdist box_dist) {
    if (KIVkdMaxPts != 0 && KIVptsVisited > KIVkdMaxPts) return;
    KIVdist inner_dist = kivInnerDist(KIVkdQ, n_halfspaces, halfspaces);
    if (inner_dist <= box_dist) {
        kivkdSearchInner(in_child, inner_dist, n_halfspaces, halfspaces);
        out_child->kiv_search(box_dist);
    } else {
        out_child->kiv_search(box_dist);
        kivkdSearchInner(in_child, inner_dist, n_halfspaces, halfspaces);
    }
}

} // inline namespace KIV_PRECISION_NS
