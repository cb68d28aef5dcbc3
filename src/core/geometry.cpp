// The public box utilities: the enclosing box and cube of points, the
// distance to a box, and the check of the usable range.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "build/point_set.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

void kivEnclRect(KIVpointArray pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds) {
    kivEnclRect(KIVpointSource(pa), pidx, n, dim, bnds);
}

void kivEnclCube(KIVpointArray pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds) {
    kivEnclRect(pa, pidx, n, dim, bnds);
    KIVcoord max_len = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord len = bnds.hi[d] - bnds.lo[d];
        if (len > max_len) max_len = len;
    }
    for (int d = 0; d < dim; d++) {
        KIVcoord half_diff = (max_len - (bnds.hi[d] - bnds.lo[d])) * KIVcoord(0.5);
        bnds.lo[d] -= half_diff;
        bnds.hi[d] += half_diff;
    }
}

KIVbool kivDistInRange(KIVpointArray pa, int n, int dim, KIVpointArray qa, int m) {
    if (dim <= 0) return KIVtrue;
    const std::size_t dd = static_cast<std::size_t>(dim);
    std::vector<KIVcoord> lo(dd, std::numeric_limits<KIVcoord>::infinity());
    std::vector<KIVcoord> hi(dd, -std::numeric_limits<KIVcoord>::infinity());
    const KIVpointArray sets[2] = {pa, qa};
    const int counts[2] = {n, m};
    for (int s = 0; s < 2; s++) {
        for (int i = 0; i < counts[s]; i++) {
            for (std::size_t d = 0; d < dd; d++) {
                const KIVcoord c = sets[s][i][d];
                if (!std::isfinite(c)) return KIVfalse;
                if (c < lo[d]) lo[d] = c;
                if (c > hi[d]) hi[d] = c;
            }
        }
    }
    // Half the largest value leaves room for the rounding of any order of
    // summation: a pair's sum is then below the largest value itself.
    KIVdist diag = 0;
    for (std::size_t d = 0; d < dd; d++) {
        if (!(lo[d] <= hi[d])) continue; // no coordinates at all
        const KIVdist t = hi[d] - lo[d];
        diag = diag + t * t;
    }
    return diag < std::numeric_limits<KIVdist>::max() / 2 ? KIVtrue : KIVfalse;
}

KIVdist kivBoxDistance(const KIVpoint q, const KIVpoint lo, const KIVpoint hi, int dim) {
    KIVdist dist = 0;
    for (int d = 0; d < dim; d++) {
        if (q[d] < lo[d]) {
            KIVdist t = lo[d] - q[d];
            dist = dist + t * t;
        } else if (q[d] > hi[d]) {
            KIVdist t = q[d] - hi[d];
            dist = dist + t * t;
        }
    }
    return dist;
}

} // inline namespace KIV_PRECISION_NS
