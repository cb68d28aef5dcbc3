// The state of one priority search. Internal.
#ifndef KIV_SEARCH_PRIORITY_SEARCH_H
#define KIV_SEARCH_PRIORITY_SEARCH_H

#include "core/small_buffer.h"
#include "kiv/kiv.h"
#include "search/box_queue.h"
#include "search/cell_bound.h"
#include "search/k_best.h"
#include "search/search_state.h"
#include "search/sum_order.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// Made by kivkPriSearch for one query and handed down the nodes: a descent
/// goes to the nearer side of every node and queues the farther one, and a
/// leaf offers its points to the k-best list. The visit limit is tested by
/// the loop over the queue, not by the nodes.
template <class OrderT>
struct KIVprSearchT : KIVsearchState {
    using Order = OrderT;
    KIVkBest* best = nullptr;     ///< the k best so far
    KIVboxQueue* queue = nullptr; ///< cells waiting to be visited
    /// The record of the cell being descended, -1 for the tree's box.
    int cur = -1;

    KIVprSearchT(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : KIVsearchState(qq, dd, eps, src, max_pts) {}

    static constexpr bool kQueuesFarther = true;
    /// Queues node at cell_dist with the gap record rec.
    void defer(KIVkd_ptr node, KIVdist cell_dist, int rec) { queue->insert(cell_dist, node, rec); }
    /// Queues the farther side of a cut along cd, whose gap there is gap.
    void deferCut(KIVkd_ptr node, KIVdist cell_dist, int cd, KIVcoord gap) {
        queue->insert(cell_dist, node, pushRec(cur, cd, gap));
    }
    /// The record of a shrinking node's inner box: the current cell's, with
    /// the gap raised along each face that the query lies outside of.
    int innerRec(int n_bnds, const KIVorthHSArray bnds) {
        int rec = cur;
        for (int i = 0; i < n_bnds; i++) {
            const KIVcoord g = kivHalfSpaceGap(q, bnds[i]);
            if (g > 0) rec = pushRec(rec, bnds[i].cd, g);
        }
        return rec;
    }
    /// The gap sum (see cell_bound.h) of the cell of record rec in a tree
    /// whose box is [lo, hi].
    KIVdist gapSum(int rec, const KIVcoord* lo, const KIVcoord* hi) {
        KIVcoord* gap = gaps_.get(static_cast<std::size_t>(dim));
        kivBoxGaps(q, lo, hi, dim, gap);
        for (int r = rec; r >= 0; r = recAt(r).parent) {
            const GapRec& g = recAt(r);
            if (g.gap > gap[g.cd]) gap[g.cd] = g.gap;
        }
        return Order::full(dim, [gap](int d) -> KIVdist { return gap[d]; });
    }
    void enter(KIVkd_ptr node, KIVdist d) { kivEnter(node, d, *this); }
    KIVdist leafBound() const { return best->bound(); }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        best->add(dist, idx);
        return best->bound();
    }

private:
    // A queued cell's gaps as a chain of records: those of the cell of
    // record `parent` (-1: the tree's box) with the gap along cd raised to
    // gap. A cell queued by a cut adds one record, a shrink's inner box one
    // per face that the query lies outside of.
    struct GapRec {
        int parent;
        int cd;
        KIVcoord gap;
    };
    // The first 256 records live in the object: a search that queues few
    // cells makes no heap call for them.
    int pushRec(int parent, int cd, KIVcoord gap) {
        const std::size_t at = static_cast<std::size_t>(n_recs_);
        if (at == recs_.room()) recs_.grow(2 * at, at);
        recs_.data()[at] = GapRec{parent, cd, gap};
        return n_recs_++;
    }
    const GapRec& recAt(int i) const { return recs_.data()[i]; }
    int n_recs_ = 0;
    KIVsmallBuffer<GapRec, 256> recs_;
    KIVsmallBuffer<KIVcoord, 16> gaps_;
};

/// The priority search in the library's order of summation.
using KIVprSearch = KIVprSearchT<KIVinOrder>;

} // inline namespace KIV_PRECISION_NS

#endif
