// The state of one search within a radius (the fixed-radius search and the
// ball searches), and the counters the fixed-radius search leaves for the
// caller. Internal.
#ifndef KIV_SEARCH_FIXED_RADIUS_SEARCH_H
#define KIV_SEARCH_FIXED_RADIUS_SEARCH_H

#include <limits>
#include <vector>

#include "kiv/kiv.h"
#include "search/k_best.h"
#include "search/search_state.h"
#include "search/sum_order.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// Points examined by this thread's last fixed-radius search (set when it ends).
extern thread_local int KIVkdFRPtsVisited;
/// Points it found within the radius (set when it ends).
extern thread_local int KIVkdFRPtsInRange;

/// What a search within a radius does with each point it finds: the ones
/// below are the k nearest of kivkFRSearch, nothing (a count), a list, and a
/// caller's visitor.
struct KIVbestSink {
    KIVkBest* best = nullptr; ///< the k nearest in range so far
    void operator()(KIVdist dist, KIVidx idx) { best->add(dist, idx); }
};
struct KIVcountSink {
    void operator()(KIVdist, KIVidx) {}
};
struct KIVcollectSink {
    std::vector<KIVidx>* idx;
    std::vector<KIVdist>* dist; ///< null when the distances are not wanted
    void operator()(KIVdist d, KIVidx i) {
        idx->push_back(i);
        if (dist != nullptr) dist->push_back(d);
    }
};
struct KIVvisitSink {
    KIVkd_tree::KIVballVisitor visit;
    void* ctx;
    void operator()(KIVdist d, KIVidx i) { visit(ctx, i, d); }
};

/// Made by kivkFRSearch and the ball searches for one query and handed down
/// the nodes: a cell is entered while it may reach into the sphere, and a
/// leaf counts the points within the radius and hands them to the sink.
/// Order is the order in which distances are summed (search/sum_order.h).
template <class OrderT, class Sink>
struct KIVfrSearchT : KIVsearchState {
    using Order = OrderT;
    Sink sink;        ///< what is done with each point in range
    KIVdist sq_rad;   ///< squared radius
    int in_range = 0; ///< points found within the radius so far

    KIVfrSearchT(KIVpoint qq, int dd, double eps, const KIVpointSource& src, int max_pts,
                 KIVdist r2)
        : KIVsearchState(qq, dd, eps, src, max_pts), sq_rad(r2) {}

    static constexpr bool kQueuesFarther = false;

    // Whether a cell at computed distance cell_dist may hold a point within
    // the radius. The cell distance is built up one cut at a time, and each
    // step c + (t^2 - g^2) may round up by half an ulp of c, while a point's
    // own distance is summed afresh over dim coordinates. When the radius is
    // itself a computed distance (a lattice, the k-th nearest distance of a
    // query) a cell holding a point exactly on the sphere can come out a few
    // ulps beyond the radius and would be skipped, losing that point from an
    // exact count. The slack, in units of half an ulp, covers the point's sum
    // (in either order) and the root's box distance (dim each) and 256 steps
    // that round by that much: far more than any balanced tree's depth. The
    // very deep chains the midpoint rules cut around repeated points have
    // increments that shrink geometrically, and a step rounds by at most its
    // increment, so they add little. The slack only lets the search enter
    // cells at most that fraction beyond the radius (about 1.6e-5 in single
    // precision, 3e-14 in double); points are still counted on their own
    // computed distance alone.
    bool admits(KIVdist cell_dist) const {
        const double slack =
            (128.0 + dim) * static_cast<double>(std::numeric_limits<KIVdist>::epsilon());
        // Written as "not beyond" so that a distance that overflowed into a
        // NaN (infinity minus infinity) enters the cell rather than losing it.
        return !(cell_dist * max_err > sq_rad * (1 + slack));
    }
    /// The farther side of a cut, entered when it may reach into the sphere.
    void enterFarther(KIVkd_ptr far, KIVdist cell_dist, int /*cd*/, KIVcoord /*gap*/) {
        if (admits(cell_dist)) kivEnter(far, cell_dist, *this);
    }
    /// A shrinking node's inner child, always entered.
    void enterInner(KIVkd_ptr in, KIVdist inner_dist, int /*n_bnds*/,
                    const KIVorthHSArray /*bnds*/) {
        kivEnter(in, inner_dist, *this);
    }
    void enter(KIVkd_ptr node, KIVdist d) { kivEnter(node, d, *this); }
    KIVdist leafBound() const { return sq_rad; }
    KIVdist offer(KIVdist dist, KIVidx idx) {
        sink(dist, idx);
        in_range++;
        return sq_rad;
    }
};

/// The search of kivkFRSearch: the k nearest in range, in the library's
/// order of summation.
using KIVfrSearch = KIVfrSearchT<KIVinOrder, KIVbestSink>;

} // inline namespace KIV_PRECISION_NS

#endif
