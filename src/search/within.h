// The rule by which every search decides whether a point is within a bound.
// Internal.
#ifndef KIV_SEARCH_WITHIN_H
#define KIV_SEARCH_WITHIN_H

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Whether pp lies within `bound` of q by the rule of every search: the sum
/// of squared differences from coordinate 0 upward, abandoned as soon as it
/// exceeds the bound. On success dist holds the sum.
inline bool kivWithin(const KIVcoord* q, const KIVcoord* pp, int dim, KIVdist bound,
                      KIVdist& dist) {
    KIVdist sum = 0;
    for (int d = 0; d < dim; d++) {
        const KIVcoord t = q[d] - pp[d];
        sum = sum + t * t;
        if (sum > bound) return false;
    }
    dist = sum;
    return true;
}

} // inline namespace KIV_PRECISION_NS

#endif
