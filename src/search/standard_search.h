// The state of one standard search. Internal.
#ifndef KIV_SEARCH_STANDARD_SEARCH_H
#define KIV_SEARCH_STANDARD_SEARCH_H

#include <cstddef>

#include "core/small_buffer.h"
#include "kiv/kiv.h"
#include "search/cell_bound.h"
#include "search/k_best.h"
#include "search/search_state.h"
#include "search/sum_order.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// Made by kivkSearch for one query and handed down the nodes: a cell is
/// entered while the k-best list admits it, the farther side of a cut after
/// the nearer one, and a leaf offers its points to the list. Alongside its
/// distance the search keeps the current cell's gap along each dimension
/// (see cell_bound.h), which decides the cells the rounded distance would
/// prune by a small margin.
/// Order is the order in which distances are summed (search/sum_order.h).
template <class OrderT>
struct KIVkdSearchT : KIVsearchState {
    using Order = OrderT;
    KIVkBest* best = nullptr; ///< the k best so far
    KIVcoord* gap = nullptr;  ///< the current cell's gaps, dim of them
    double margin;            ///< 1 + kivPruneMargin(dim)

    KIVkdSearchT(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : KIVsearchState(qq, dd, eps, src, max_pts), margin(1 + kivPruneMargin(dd)) {}

    /// Room for the gaps, dim of them, for the caller to fill.
    KIVcoord* startGaps() { return gap = gaps_.get(dim > 0 ? static_cast<std::size_t>(dim) : 1); }

    static constexpr bool kQueuesFarther = false;
    /// The farther side of a cut along cd, at cell_dist and with the gap
    /// there raised to g, unless no point in it can be nearer than the k-th
    /// (or within the distance bound, before the list is full).
    void enterFarther(KIVkd_ptr far, KIVdist cell_dist, int cd, KIVcoord g) {
        const double scaled = cell_dist * max_err;
        if (!best->admits(scaled)) {
            // Just beyond the k-th the gaps decide; farther, nothing is nearer.
            if (!(scaled <= best->limit() * margin)) return;
            if (!gapsAdmit(cd, g)) return;
        }
        KIVcoord& slot = gap[cd];
        const KIVcoord old = slot;
        if (g > old) slot = g;
        kivEnter(far, cell_dist, *this);
        slot = old;
    }
    /// A shrinking node's inner child, with the gaps of the faces the query
    /// lies outside of, restored afterwards.
    void enterInner(KIVkd_ptr in, KIVdist inner_dist, int n_bnds, const KIVorthHSArray bnds) {
        KIVsmallBuffer<KIVcoord, 32> room;
        KIVcoord* saved = room.get(static_cast<std::size_t>(n_bnds));
        for (int i = 0; i < n_bnds; i++) {
            KIVcoord& g = gap[bnds[i].cd];
            saved[i] = g;
            const KIVcoord h = kivHalfSpaceGap(q, bnds[i]);
            if (h > g) g = h;
        }
        kivEnter(in, inner_dist, *this);
        for (int i = n_bnds - 1; i >= 0; i--) gap[bnds[i].cd] = saved[i];
    }
    void enter(KIVkd_ptr node, KIVdist d) { kivEnter(node, d, *this); }
    KIVdist leafBound() const { return best->bound(); }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        best->add(dist, idx);
        return best->bound();
    }
    /// Whether the root, at cell distance root_dist with the gaps started,
    /// may hold an answer: always, but under a distance bound.
    bool rootAdmits(KIVdist root_dist) const {
        const double scaled = root_dist * max_err;
        if (best->admits(scaled)) return true;
        return scaled <= best->limit() * margin && gapsAdmit(0, 0);
    }

private:
    // Whether the farther child's gaps, the current cell's with the one along
    // cd raised to g, allow a point nearer than the k-th (or within the
    // bound), summed in a point's order.
    __attribute__((noinline)) bool gapsAdmit(int cd, KIVcoord g) const {
        const KIVdist sum = Order::full(
            dim, [this, cd, g](int d) -> KIVdist { return d == cd && g > gap[d] ? g : gap[d]; });
        return best->admits(sum * max_err);
    }
    KIVsmallBuffer<KIVcoord, 16> gaps_;
};

/// The standard search in the library's order of summation.
using KIVkdSearch = KIVkdSearchT<KIVinOrder>;

} // inline namespace KIV_PRECISION_NS

#endif
