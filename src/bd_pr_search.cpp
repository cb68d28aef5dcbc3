// The shrinking node in the priority search: kiv_pri_search.
#include "kiv/bd_tree.h"
#include "kiv/cell_bound.h"
#include "kiv/kd_pr_search.h"

inline namespace KIV_PRECISION_NS {

// The nearer child (the inner one on a tie) is searched at once, the other
// queued under its own distance; an empty leaf is never queued.
void KIVbd_shrink::kiv_pri_search(KIVdist box_dist) {
    KIVdist inner_dist = kivInnerDist(KIVprQ, n_halfspaces, halfspaces);
    // The inner box's gaps: the faces the query lies outside of.
    int in_rec = KIVprRecs.cur;
    for (int i = 0; i < n_halfspaces; i++) {
        const KIVcoord g = kivHalfSpaceGap(KIVprQ, halfspaces[i]);
        if (g > 0) in_rec = kivPrPushRec(in_rec, halfspaces[i].cd, g);
    }
    if (inner_dist <= box_dist) {
        if (out_child != KD_TRIVIAL) KIVprBoxPQ->insert(box_dist, out_child, KIVprRecs.cur);
        KIVprRecs.cur = in_rec;
        in_child->kiv_pri_search(inner_dist);
    } else {
        if (in_child != KD_TRIVIAL) KIVprBoxPQ->insert(inner_dist, in_child, in_rec);
        out_child->kiv_pri_search(box_dist);
    }
}

} // inline namespace KIV_PRECISION_NS
