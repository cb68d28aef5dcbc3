// Priority search: the best-first descent of the nodes.
#include "search/priority_search.h"

#include <algorithm>
#include <limits>

#include "search/cell_bound.h"
#include "search/descent.h"
#include "tree/nodes.h"
#include "search/search_args.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               double eps) {
    kivkPriSearch(q, k, nbrIdx, nbrDist, eps, -1);
}

void KIVkd_tree::kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               double eps, int maxPts) {
    KIVprSearch s(q, dim, eps, KIVpointSource(pts, pts_block, dim, leaf_copy, pt_idx), kivVisitLimit(maxPts));
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);

    // A tree without points has no root or box to start from.
    if (root == nullptr || box_lo == nullptr || box_hi == nullptr || n_pts <= 0) {
        for (int i = 0; i < k; i++) {
            nbrDist[i] = KIV_DIST_INF;
            nbrIdx[i] = KIV_NULL_IDX;
        }
        return;
    }

    // The list never holds more than the tree's points, so a k beyond them
    // needs no room (and a full list of all n points leaves no cell to visit).
    KIVkBest best(k < n_pts ? k : n_pts);
    s.best = &best;
    const KIVdist root_dist = kivBoxDistance(q, box_lo, box_hi, dim);
    // Each node is queued at most once, so the queue never holds more cells
    // than the tree has nodes. It grows as cells arrive, and no cap tied to
    // the points is set: a tree read from a dump may have many more nodes
    // than points, and whatever the reader accepts must be answered.
    KIVboxQueue queue(std::numeric_limits<int>::max());
    s.queue = &queue;

    const double margin = 1 + kivPruneMargin(dim);
    queue.insert(root_dist, root, -1);
    while (!queue.empty()) {
        // The limit is tested only here, so the leaf a descent reaches is
        // always searched to its end.
        if (s.overLimit()) break;
        KIVdist box_dist;
        KIVkd_ptr node;
        int rec;
        queue.extractMin(box_dist, node, rec);
        // Until the list is full no cell is too far, also not one whose
        // distance has overflowed. A cell just beyond the k-th distance is
        // decided by its gaps (see cell_bound.h), and a later one may still
        // hold a nearer point; past the margin no cell does.
        if (best.full() && box_dist * s.max_err >= best.maxKey()) {
            if (!(box_dist * s.max_err <= best.maxKey() * margin)) break;
            if (!(s.gapSum(rec, box_lo, box_hi) * s.max_err < best.maxKey())) continue;
        }
        s.cur = rec;
        kivEnter(node, box_dist, s);
    }

    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.keyAt(i);
        nbrIdx[i] = best.infoAt(i);
    }
}

// The farther child is queued with the parent's distance, this dimension's
// share replaced; the closer one is searched at once with the same distance.
void KIVkd_split::kiv_pri_search(KIVdist box_dist, KIVprSearch& s) {
    kivSplitDescent(*this, box_dist, s);
}

void KIVkd_leaf::kiv_pri_search(KIVdist /*box_dist*/, KIVprSearch& s) { kivLeafDescent(*this, s); }

} // inline namespace KIV_PRECISION_NS
