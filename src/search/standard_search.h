// The state of one standard search. Internal.
#ifndef KIV_SEARCH_STANDARD_SEARCH_H
#define KIV_SEARCH_STANDARD_SEARCH_H

#include <cstddef>
#include <vector>

#include "build/bd_build.h"
#include "search/cell_bound.h"
#include "search/k_best.h"
#include "search/search_state.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Made by kivkSearch for one query and handed down the nodes: a cell is
/// entered while the k-best list admits it, the farther side of a cut after
/// the nearer one, and a leaf offers its points to the list. Alongside its
/// distance the search keeps the current cell's gap along each dimension
/// (see cell_bound.h), which decides the cells the rounded distance would
/// prune by a small margin.
struct KIVkdSearch : KIVsearchState {
    KIVkBest* best = nullptr; ///< the k best so far
    KIVcoord* gap = nullptr;  ///< the current cell's gaps, dim of them
    double margin;            ///< 1 + kivPruneMargin(dim)

    KIVkdSearch(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts)
        : KIVsearchState(qq, dd, eps, src, max_pts), margin(1 + kivPruneMargin(dd)) {}

    /// Room for the gaps, dim of them, for the caller to fill.
    KIVcoord* startGaps() { return gap = gaps_.get(dim > 0 ? static_cast<std::size_t>(dim) : 1); }

    static constexpr bool kQueuesFarther = false;
    /// The farther side of a cut along cd, at cell_dist and with the gap
    /// there raised to g, unless no point in it can be nearer than the k-th.
    void enterFarther(KIVkd_ptr far, KIVdist cell_dist, int cd, KIVcoord g) {
        const double scaled = cell_dist * max_err;
        if (!best->admits(scaled)) {
            // Just beyond the k-th the gaps decide; farther, nothing is nearer.
            if (!(scaled <= best->maxKey() * margin)) return;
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
        constexpr int kOnStack = 32;
        KIVcoord saved_local[kOnStack];
        std::vector<KIVcoord> saved_more;
        KIVcoord* saved = saved_local;
        if (n_bnds > kOnStack) {
            saved_more.resize(static_cast<std::size_t>(n_bnds));
            saved = saved_more.data();
        }
        for (int i = 0; i < n_bnds; i++) {
            KIVcoord& g = gap[bnds[i].cd];
            saved[i] = g;
            const KIVcoord h = kivHalfSpaceGap(q, bnds[i]);
            if (h > g) g = h;
        }
        kivEnter(in, inner_dist, *this);
        for (int i = n_bnds - 1; i >= 0; i--) gap[bnds[i].cd] = saved[i];
    }
    KIVdist leafBound() const { return best->bound(); }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        best->add(dist, idx);
        return best->bound();
    }

private:
    // Whether the farther child's gaps, the current cell's with the one along
    // cd raised to g, allow a point nearer than the k-th.
    __attribute__((noinline)) bool gapsAdmit(int cd, KIVcoord g) const {
        KIVdist sum = 0;
        for (int d = 0; d < dim; d++) {
            const KIVcoord v = d == cd && g > gap[d] ? g : gap[d];
            sum = sum + v * v;
        }
        return sum * max_err < best->maxKey();
    }
    KIVscratch<KIVcoord, 16> gaps_;
};

} // inline namespace KIV_PRECISION_NS

#endif
