// Point-set primitives over runs of an index array.
#include "build/point_set.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/point_set_team.h"
#include "build/scratch.h"
#include "core/small_buffer.h"

inline namespace KIV_PRECISION_NS {

// Points a scan over scattered points asks for in advance.
constexpr int kAhead = 16;

// In the bodies below, pt is a fetch (KIVpointFetch or KIVblockFetch).
#define PA(i, d) (pt(pidx[(i)])[(d)])
#define PASWAP(a, b) std::swap(pidx[(a)], pidx[(b)])

// Point by point rather than dimension by dimension: each point is fetched
// once. dim_of(c) is the c-th dimension measured.
template <class Fetch, class DimOf>
static void extentsAlong(Fetch pt, KIVidxArray pidx, int n, DimOf dim_of, int nd, KIVcoord* mins,
                         KIVcoord* maxs) {
    const KIVcoord* const first = pt(pidx[0]);
    for (int c = 0; c < nd; c++) mins[c] = maxs[c] = first[dim_of(c)];
    // Each point costs a few instructions per dimension, so in many
    // dimensions the processor keeps only a point or two of these scattered
    // loads in flight on its own: ask for points further on in advance (both
    // ends, as the dimensions may span cache lines).
    const int ahead = 16;
    for (int i = 1; i < n; i++) {
        if (i + ahead < n) {
            const KIVcoord* const f = pt(pidx[i + ahead]);
            __builtin_prefetch(f + dim_of(0));
            __builtin_prefetch(f + dim_of(nd - 1));
        }
        const KIVcoord* const p = pt(pidx[i]);
        for (int c = 0; c < nd; c++) {
            const KIVcoord v = p[dim_of(c)];
            if (v < mins[c])
                mins[c] = v;
            else if (v > maxs[c])
                maxs[c] = v;
        }
    }
}

// The extents along the contiguous dimensions d0..d0+w-1 (w <= kSpanMax),
// kept in local arrays and updated without branches so that the compiler
// runs the dimensions in vector lanes. Each lane meets the values in point
// order under extentsAlong's comparisons (v < lo, v > hi), so its result is
// the same, NaN and signed zeros included: lo <= hi holds throughout (or
// both are NaN), so a value below lo is never above hi.
constexpr int kSpanMax = 16;
template <class Fetch>
static void extentsSpan(Fetch pt, KIVidxArray pidx, int n, int d0, int w, KIVcoord* lo,
                        KIVcoord* hi) {
    const KIVcoord* const first = pt(pidx[0]) + d0;
    for (int c = 0; c < w; c++) lo[c] = hi[c] = first[c];
    const int ahead = 16;
    for (int i = 1; i < n; i++) {
        if (i + ahead < n) {
            const KIVcoord* const f = pt(pidx[i + ahead]) + d0;
            __builtin_prefetch(f);
            __builtin_prefetch(f + (w - 1));
        }
        const KIVcoord* const p = pt(pidx[i]) + d0;
        for (int c = 0; c < w; c++) {
            const KIVcoord v = p[c];
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
        }
    }
}

void kivExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                KIVcoord* mins, KIVcoord* maxs) {
    if (nd <= 0) return;
    if (kivShared(pa, n)) {
        kivTeamExtents(pa, pidx, n, dims, nd, mins, maxs);
        return;
    }
    if (nd == 1) {
        kivMinMax(pa, pidx, n, dims == nullptr ? 0 : dims[0], mins[0], maxs[0]);
        return;
    }
    // Dimensions listed in increasing order whose span is at most twice
    // their number are measured together with the ones between them: the
    // extra lanes cost less than picking the dimensions one by one.
    const int d0 = dims == nullptr ? 0 : dims[0];
    const int w = dims == nullptr ? nd : dims[nd - 1] - d0 + 1;
    bool span = w <= kSpanMax && w <= 2 * nd;
    for (int c = 1; span && dims != nullptr && c < nd; c++) span = dims[c] > dims[c - 1];
    kivWithFetch(pa, [&](auto pt) {
        if (span) {
            KIVcoord lo[kSpanMax], hi[kSpanMax];
            extentsSpan(pt, pidx, n, d0, w, lo, hi);
            for (int c = 0; c < nd; c++) {
                const int j = (dims == nullptr ? c : dims[c]) - d0;
                mins[c] = lo[j];
                maxs[c] = hi[j];
            }
        } else if (dims == nullptr) {
            extentsAlong(
                pt, pidx, n, [](int c) { return c; }, nd, mins, maxs);
        } else {
            extentsAlong(
                pt, pidx, n, [dims](int c) { return dims[c]; }, nd, mins, maxs);
        }
    });
}

void kivEnclRect(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds) {
    kivExtents(pa, pidx, n, nullptr, dim, bnds.lo, bnds.hi);
}

KIVcoord kivSpread(const KIVpointSource& pa, KIVidxArray pidx, int n, int d) {
    KIVcoord min, max;
    kivMinMax(pa, pidx, n, d, min, max);
    return max - min;
}

void kivMinMax(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& min,
               KIVcoord& max) {
    if (kivShared(pa, n)) {
        kivTeamMinMax(pa, pidx, n, d, min, max);
        return;
    }
    kivWithFetch(pa, [&](auto pt) {
        KIVcoord lo = PA(0, d);
        KIVcoord hi = lo;
        for (int i = 1; i < n; i++) {
            if (i + kAhead < n) __builtin_prefetch(&PA(i + kAhead, d));
            const KIVcoord c = PA(i, d);
            if (c < lo)
                lo = c;
            else if (c > hi)
                hi = c;
        }
        min = lo;
        max = hi;
    });
}

int kivMaxSpread(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim) {
    int max_dim = 0;
    if (n == 0 || dim <= 0) return max_dim;
    KIVcoord max_spr = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord spr = kivSpread(pa, pidx, n, d);
        if (spr > max_spr) {
            max_spr = spr;
            max_dim = d;
        }
    }
    return max_dim;
}

void kivMedianSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& cv,
                    int n_lo) {
    kivWithFetch(pa, [&](auto pt) {
        int l = 0;
        int r = n - 1;
        while (l < r) {
            int i = (r + l) / 2;
            if (PA(i, d) > PA(r, d)) PASWAP(i, r);
            PASWAP(l, i);
            KIVcoord c = PA(l, d);
            i = l;
            int k = r;
            for (;;) {
                while (PA(++i, d) < c) {
                }
                while (PA(--k, d) > c) {
                }
                if (i < k)
                    PASWAP(i, k);
                else
                    break;
            }
            PASWAP(l, k);
            if (k > n_lo)
                r = k - 1;
            else if (k < n_lo)
                l = k + 1;
            else
                break;
        }
        if (n_lo > 0) {
            KIVcoord c = PA(0, d);
            int k = 0;
            for (int i = 1; i < n_lo; i++) {
                if (PA(i, d) > c) {
                    c = PA(i, d);
                    k = i;
                }
            }
            PASWAP(n_lo - 1, k);
        }
        cv = kivMidpoint(PA(n_lo - 1, d), PA(n_lo, d));
    });
}

// The two scans of a plane split swap the i-th point from the left that
// belongs on the right with the i-th point from the right that belongs on the
// left, for as long as the two lie in that order. Where a point belongs on
// exactly one side (no NaN coordinate), those pairs are the misplaced points
// of [lo, c) and of [c, hi), c being where the left side ends once done:
// that is, lo plus the number of points belonging left. pairSwaps makes the
// same swaps from that count, listing the misplaced points in blocks without
// a branch on each point's side, which the scans spend half their time
// mispredicting. xs[i] is the cut coordinate of pidx[i] and moves with it.
template <class Left>
static void pairSwaps(KIVidxArray pidx, KIVcoord* xs, int lo, int c, int hi, Left left) {
    constexpr int kBlock = 128;
    int from_l[kBlock], from_r[kBlock];
    int nl = 0, sl = 0, nr = 0, sr = 0;
    int i = lo;     // next of [lo, c) to classify
    int j = hi - 1; // next of [c, hi) to classify, going down
    for (;;) {
        if (sl == nl) {
            sl = nl = 0;
            const int end = std::min(c, i + kBlock);
            for (; i < end; i++) {
                from_l[nl] = i;
                nl += !left(xs[i]);
            }
        }
        if (sr == nr) {
            sr = nr = 0;
            const int end = std::max(c, j + 1 - kBlock);
            for (; j >= end; j--) {
                from_r[nr] = j;
                nr += left(xs[j]);
            }
        }
        const int m = std::min(nl - sl, nr - sr);
        if (m == 0) {
            // Both sides hold as many misplaced points, so one side spent
            // means both are.
            if ((nl == sl && i >= c) || (nr == sr && j < c)) return;
            continue;
        }
        for (int t = 0; t < m; t++) {
            const int a = from_l[sl + t], b = from_r[sr + t];
            std::swap(pidx[a], pidx[b]);
            std::swap(xs[a], xs[b]);
        }
        sl += m;
        sr += m;
    }
}

// kivGatherExtents along ND dimensions, the extents kept in locals (cols
// could alias the caller's arrays) and updated as extentsSpan does.
template <int ND, class Fetch>
static void gatherExtents(Fetch pt, KIVidxArray pidx, int n, const int* dims, KIVcoord* mins,
                          KIVcoord* maxs, KIVcoord* cols, std::size_t stride) {
    int dd[ND];
    KIVcoord lo[ND], hi[ND];
    const KIVcoord* const first = pt(pidx[0]);
    for (int c = 0; c < ND; c++) {
        dd[c] = dims[c];
        lo[c] = hi[c] = cols[c * stride] = first[dd[c]];
    }
    for (int i = 1; i < n; i++) {
        if (i + kAhead < n) {
            // Both ends: the dimensions may lie on different cache lines.
            const KIVcoord* const f = pt(pidx[i + kAhead]);
            __builtin_prefetch(f + dd[0]);
            if (ND > 1) __builtin_prefetch(f + dd[ND - 1]);
        }
        const KIVcoord* const p = pt(pidx[i]);
        for (int c = 0; c < ND; c++) {
            const KIVcoord v = p[dd[c]];
            cols[c * stride + i] = v;
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
        }
    }
    for (int c = 0; c < ND; c++) {
        mins[c] = lo[c];
        maxs[c] = hi[c];
    }
}

// Compilers leave this loop scalar; in vector lanes (16 bytes of
// coordinates, which the baseline of x86-64 and of ARMv8 has), with the
// scalar loop's comparisons (ordered below and up to, unordered for NaN)
// giving each lane all ones where they hold, it takes a fraction of the
// time. Counted apart from the gathering rather than along with it, where
// the scattered loads of the points leave no room: a tenth of a build in
// 16-D.
KIVcutCounts kivCountCut(const KIVcoord* xs, int n, KIVcoord cv) {
    using Lane = std::conditional_t<sizeof(KIVcoord) == 8, std::int64_t, std::int32_t>;
    typedef KIVcoord Coords __attribute__((vector_size(16)));
    typedef Lane Hits __attribute__((vector_size(16)));
    constexpr int kWidth = 16 / sizeof(KIVcoord);
    const Coords c = Coords{} + cv;
    Hits lt = {}, le = {}, nan = {};
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        Coords v;
        std::memcpy(&v, xs + i, sizeof v);
        lt -= v < c;
        le -= v <= c;
        nan -= v != v;
    }
    KIVcutCounts k;
    for (int j = 0; j < kWidth; j++) {
        k.lt += static_cast<int>(lt[j]);
        k.le += static_cast<int>(le[j]);
        k.nan += static_cast<int>(nan[j]);
    }
    for (; i < n; i++) {
        const KIVcoord x = xs[i];
        k.lt += x < cv;
        k.le += x <= cv;
        k.nan += x != x;
    }
    return k;
}

// The plane split of a run whose cut coordinates are gathered in xs (which
// moves with pidx), with n_lt and n_le their counts below and up to cv.
static void planeSplitGathered(const KIVpointSource& pa, KIVidxArray pidx, int n, int d,
                               KIVcoord cv, KIVcoord* xs, int n_lt, int n_le, bool nan, int& br1,
                               int& br2) {
    // A NaN coordinate (or cut) stops both scans, so its side depends on
    // where they meet: leave that to the scans themselves.
    if (!nan && cv == cv) {
        pairSwaps(pidx, xs, 0, n_lt, n, [cv](KIVcoord x) { return x < cv; });
        if (n_le > n_lt) pairSwaps(pidx, xs, n_lt, n_le, n, [cv](KIVcoord x) { return x <= cv; });
        br1 = n_lt;
        br2 = n_le;
        return;
    }
    kivWithFetch(pa, [&](auto pt) {
        int l = 0;
        int r = n - 1;
        for (;;) {
            while (l < n && PA(l, d) < cv) l++;
            while (r >= 0 && PA(r, d) >= cv) r--;
            if (l > r) break;
            PASWAP(l, r);
            l++;
            r--;
        }
        br1 = l;
        r = n - 1;
        for (;;) {
            while (l < n && PA(l, d) <= cv) l++;
            while (r >= br1 && PA(r, d) > cv) r--;
            if (l > r) break;
            PASWAP(l, r);
            l++;
            r--;
        }
        br2 = l;
    });
}

void kivPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv, int& br1,
                   int& br2) {
    if (kivShared(pa, n)) {
        kivTeamPlaneSplit(pa, pidx, n, d, cv, nullptr, br1, br2);
        return;
    }
    // The cut coordinates, gathered once: the points themselves lie
    // scattered, and the partition reads each coordinate twice.
    KIVsmallBuffer<KIVcoord, 2048> room;
    const std::size_t count = static_cast<std::size_t>(n);
    KIVcoord* const xs =
        count > room.room() && pa.scratch != nullptr ? pa.scratch->coords(count) : room.get(count);
    kivWithFetch(pa, [&](auto pt) {
        for (int i = 0; i < n; i++) {
            if (i + kAhead < n) __builtin_prefetch(&PA(i + kAhead, d));
            xs[i] = PA(i, d);
        }
    });
    const KIVcutCounts k = kivCountCut(xs, n, cv);
    planeSplitGathered(pa, pidx, n, d, cv, xs, k.lt, k.le, k.nan > 0, br1, br2);
}

void kivPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv,
                   KIVcoord* xs, int& br1, int& br2) {
    if (xs == nullptr) {
        kivPlaneSplit(pa, pidx, n, d, cv, br1, br2);
        return;
    }
    if (kivShared(pa, n)) {
        kivTeamPlaneSplit(pa, pidx, n, d, cv, xs, br1, br2);
        return;
    }
    const KIVcutCounts k = kivCountCut(xs, n, cv);
    planeSplitGathered(pa, pidx, n, d, cv, xs, k.lt, k.le, k.nan > 0, br1, br2);
}

void kivGatherExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                      KIVcoord* mins, KIVcoord* maxs, KIVcoord* cols, std::size_t stride) {
    if (nd <= 0) return;
    if (kivShared(pa, n)) {
        kivTeamGatherExtents(pa, pidx, n, dims, nd, mins, maxs, cols, stride);
        return;
    }
    kivWithFetch(pa, [&](auto pt) {
        if (nd == 1)
            gatherExtents<1>(pt, pidx, n, dims, mins, maxs, cols, stride);
        else if (nd == 2)
            gatherExtents<2>(pt, pidx, n, dims, mins, maxs, cols, stride);
        else if (nd == 3)
            gatherExtents<3>(pt, pidx, n, dims, mins, maxs, cols, stride);
        else
            for (int c = 0; c < nd; c++)
                gatherExtents<1>(pt, pidx, n, dims + c, mins + c, maxs + c, cols + c * stride,
                                 stride);
    });
}

int kivSplitBalance(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv) {
    if (kivShared(pa, n)) return kivTeamCountBelow(pa, pidx, n, d, cv) - n / 2;
    return kivWithFetch(pa, [&](auto pt) {
        int n_lo = 0;
        for (int i = 0; i < n; i++) {
            if (PA(i, d) < cv) n_lo++;
        }
        return n_lo - n / 2;
    });
}

} // inline namespace KIV_PRECISION_NS
