// Priority search: the best-first descent of the nodes.
#include "search/priority_search.h"

#include <limits>

#include "search/cell_bound.h"
#include "search/descent.h"
#include "search/search_args.h"
#include "search/search_entry.h"
#include "tree/nodes.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

namespace {

template <class Order>
void kivPrioritySearch(const KIVtreeView& t, const KIVcoord* qc, int k, KIVidxArray nbrIdx,
                       KIVdistArray nbrDist, const KIVsearchOptions& opt) {
    KIVpoint q = const_cast<KIVpoint>(qc);
    KIVprSearchT<Order> s(q, t.dim, opt.eps, t.source(), kivVisitLimit(opt.max_pts));
    s.takeFilter(opt);
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    kivCheckEps(opt.eps);
    kivCheckQuery(q, t.dim);
    kivCheckOptions(opt);

    // The list never holds more than the tree's points, so a k beyond them
    // needs no room (and a full list of all n points leaves no cell to visit).
    KIVkBest best(k < t.n_pts ? k : t.n_pts, opt.max_sq_dist);
    s.best = &best;
    // A tree without points has no root or box to start from.
    if (!t.searchable()) {
        kivWriteAnswer(best, k, nbrIdx, nbrDist);
        return;
    }
    const KIVdist root_dist = kivBoxDistance(q, t.box_lo, t.box_hi, t.dim);
    // Each node is queued at most once, so the queue never holds more cells
    // than the tree has nodes. It grows as cells arrive, and no cap tied to
    // the points is set: a tree read from a dump may have many more nodes
    // than points, and whatever the reader accepts must be answered.
    KIVboxQueue queue(std::numeric_limits<int>::max());
    s.queue = &queue;

    const double margin = 1 + kivPruneMargin(t.dim);
    queue.insert(root_dist, t.root, -1);
    while (!queue.empty()) {
        // The limit is tested only here, so the leaf a descent reaches is
        // always searched to its end.
        if (s.overLimit()) break;
        KIVdist box_dist;
        KIVkd_ptr node;
        int rec;
        queue.extractMin(box_dist, node, rec);
        // Until the list is full no cell is too far (but one beyond the
        // distance bound), also not one whose distance has overflowed. A
        // cell just beyond the k-th distance (or the bound) is decided by its
        // gaps (see cell_bound.h), and a later one may still hold a nearer
        // point; past the margin no cell does.
        const double scaled = box_dist * s.max_err;
        if (best.beyond(scaled)) {
            if (!(scaled <= best.limit() * margin)) break;
            if (!best.admits(s.gapSum(rec, t.box_lo, t.box_hi) * s.max_err)) continue;
        }
        s.cur = rec;
        kivEnter(node, box_dist, s);
    }

    kivWriteAnswer(best, k, nbrIdx, nbrDist);
}

} // namespace

void KIVkd_tree::kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               double eps) {
    kivkPriSearch(q, k, nbrIdx, nbrDist, eps, -1);
}

void KIVkd_tree::kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               double eps, int maxPts) {
    kivPrioritySearch<KIVinOrder>(KIVtreeView(*this), q, k, nbrIdx, nbrDist,
                                  kivOptionsOf(eps, maxPts));
}

void KIVkd_tree::kivkPriSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               const KIVsearchOptions& opt) {
    kivWithOrder(opt.sum_order, [&](auto order) {
        kivPrioritySearch<decltype(order)>(KIVtreeView(*this), q, k, nbrIdx, nbrDist, opt);
    });
}

} // inline namespace KIV_PRECISION_NS
