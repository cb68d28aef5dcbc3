// Checks of the arguments the searches share, made before a search changes
// anything. Internal to the library.
#ifndef KIV_SEARCH_SEARCH_ARGS_H
#define KIV_SEARCH_SEARCH_ARGS_H

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// eps must be 0 or more. A NaN would make every cell test fail and the
/// search approximate; a negative one prunes too much, or below -1 acts as
/// the positive one of the same (1 + eps)^2.
/// -0 is 0 (exact); +infinity accepts any k points as the nearest.
inline void kivCheckEps(double eps) {
    if (!(eps >= 0)) kivError("Negative or NaN error bound", KIVabort);
}

/// Whether a point has a NaN coordinate.
inline bool kivHasNaN(const KIVcoord* q, int dim) {
    for (int d = 0; d < dim; d++)
        if (q[d] != q[d]) return true;
    return false;
}

/// A NaN coordinate makes every distance NaN, which no bound rejects.
/// (Infinite coordinates are left alone: their distances are infinite.)
inline void kivCheckQuery(const KIVcoord* q, int dim) {
    if (kivHasNaN(q, dim)) kivError("NaN coordinate in query point", KIVabort);
}

/// The squared radius must be 0 or more: a NaN would count every point.
/// -0 is 0; +infinity counts every point.
inline void kivCheckSqRad(KIVdist sqRad) {
    if (!(sqRad >= 0)) kivError("Negative or NaN squared radius", KIVabort);
}

/// The options besides eps, which each search checks in its own place: the
/// distance bound (0 or more, +infinity for none) and the order of summation.
inline void kivCheckOptions(const KIVsearchOptions& opt) {
    if (!(opt.max_sq_dist >= 0)) kivError("Negative or NaN distance bound", KIVabort);
    if (opt.sum_order != KIV_SUM_IN_ORDER && opt.sum_order != KIV_SUM_FOUR_WAY)
        kivError("Unknown order of summation", KIVabort);
}

/// The options of the calls that take eps and a visit limit as arguments.
inline KIVsearchOptions kivOptionsOf(double eps, int maxPts) {
    KIVsearchOptions opt;
    opt.eps = eps;
    opt.max_pts = maxPts;
    return opt;
}

} // inline namespace KIV_PRECISION_NS

#endif
