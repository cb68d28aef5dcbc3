// The two orders in which a squared distance may be summed over the
// coordinates, as policies of the leaf scans, the cell bounds and the pair
// walks. Internal to the library.
//
// A sum of squares in floating point depends on its order. The library's own
// order (KIVinOrder) runs from coordinate 0 upward in one sum, the order every
// search has always used. scipy's cKDTree sums four running sums over the
// coordinates taken four at a time, adds them up, then adds the rest one by
// one (KIVfourWay); below four coordinates the two are the same. A caller
// who must find exactly the points scipy finds at the boundary of a ball
// asks for scipy's order.
//
// Each policy gives
//   sum(dim, t, bound)  the sum of t(d)^2 over d < dim, in its order, which
//                       may stop early with a value above `bound` once a
//                       partial sum passes it (every term is non-negative and
//                       rounding is monotone, so the full sum would be above
//                       it too): every test against the bound comes out as it
//                       would on the full sum;
//   full(dim, t)        the same sum without stopping early.
//   cutUpdate(c, g, old) the distance of the cell beyond a cut, from the
//                       cell's distance c and the gap along the cut's
//                       dimension before (old) and after (g).
// A later norm policy (other Minkowski norms, periodic space) takes the same
// shape: the term of one coordinate, the way the terms combine (a sum of
// |t|^p, or the largest), and the cell update that keeps the incremental
// distance a lower bound (c + (|g|^p - |old|^p), or the larger of c and |g|).
#ifndef KIV_SEARCH_SUM_ORDER_H
#define KIV_SEARCH_SUM_ORDER_H

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

// sum and full of an order from its sumOf<stop early>, and what both orders
// share as sums of squares: the incremental cell distance.
template <class Order>
struct KIVsumOrderBase {
    /// The distance of the cell on the far side of a cut, from the cell's,
    /// this dimension's share replaced: the gap old before the cut, g after
    /// (c + (g^2 - old^2) for a sum of squares).
    static KIVdist cutUpdate(KIVdist cell, KIVcoord g, KIVcoord old) {
        return cell + (g * g - old * old);
    }
    template <class Diff>
    static KIVdist sum(int dim, Diff t, KIVdist bound) {
        return Order::template sumOf<true>(dim, t, bound);
    }
    template <class Diff>
    static KIVdist full(int dim, Diff t) {
        return Order::template sumOf<false>(dim, t, 0);
    }
};

struct KIVinOrder : KIVsumOrderBase<KIVinOrder> {
    static constexpr KIVsumOrder kOrder = KIV_SUM_IN_ORDER;
    template <bool kEarly, class Diff>
    static KIVdist sumOf(int dim, Diff t, KIVdist bound) {
        KIVdist s = 0;
        for (int d = 0; d < dim; d++) {
            const KIVdist x = t(d);
            s = s + x * x;
            if (kEarly && s > bound) return s;
        }
        return s;
    }
};

struct KIVfourWay : KIVsumOrderBase<KIVfourWay> {
    static constexpr KIVsumOrder kOrder = KIV_SUM_FOUR_WAY;
    // Without stopping early the four sums are added once, after the loop.
    template <bool kEarly, class Diff>
    static KIVdist sumOf(int dim, Diff t, KIVdist bound) {
        int d = 0;
        KIVdist s = 0;
        if (dim >= 4) {
            KIVdist a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (; d + 4 <= dim; d += 4) {
                const KIVdist t0 = t(d), t1 = t(d + 1), t2 = t(d + 2), t3 = t(d + 3);
                a0 = a0 + t0 * t0;
                a1 = a1 + t1 * t1;
                a2 = a2 + t2 * t2;
                a3 = a3 + t3 * t3;
                if (kEarly) {
                    s = a0 + a1 + a2 + a3;
                    if (s > bound) return s;
                }
            }
            s = a0 + a1 + a2 + a3;
        }
        for (; d < dim; d++) {
            const KIVdist x = t(d);
            s = s + x * x;
        }
        return s;
    }
};

/// Calls body(KIVinOrder()) or body(KIVfourWay()) for the order, and returns
/// what it returns.
template <class Body>
inline auto kivWithOrder(KIVsumOrder order, Body body) {
    if (order == KIV_SUM_FOUR_WAY) return body(KIVfourWay());
    return body(KIVinOrder());
}

} // inline namespace KIV_PRECISION_NS

#endif
