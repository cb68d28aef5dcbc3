// The five splitting rules behind the six KIVsplitRule values.
#include "build/split_rules.h"

#include <cstddef>

#include "build/point_set.h"
#include "build/scratch.h"
#include "core/small_buffer.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Sides within this factor of the longest count as longest for the midpoint
// rules, so that round-off does not decide between nearly equal sides.
const double MIDPT_SIDE_FACTOR = 0.999;
// The fair rules keep every cell's aspect ratio below this bound.
const KIVcoord FAIR_AR = 3;

int longestSide(const KIVorthRect& bnds, int dim) {
    int d_max = 0;
    KIVcoord max_length = bnds.hi[0] - bnds.lo[0];
    for (int d = 1; d < dim; d++) {
        KIVcoord length = bnds.hi[d] - bnds.lo[d];
        if (length > max_length) {
            max_length = length;
            d_max = d;
        }
    }
    return d_max;
}

// Room for the cut coordinates a midpoint rule gathers while it measures
// the cell: up to kMaxColumns sides' worth, so never more than the points
// themselves take in three or more dimensions (in fewer, no more sides are
// candidates); gathering more sides would cost more memory than the second
// pass over the points saves. In the object for small cells (little: the
// rule runs at the top of the builder's deepest recursions), else the
// build's working memory, else the heap.
struct Gathered {
    static constexpr int kMaxColumns = 3;
    KIVsmallBuffer<KIVcoord, 256> room;
    /// The cut side's coordinates, or null when they were not gathered.
    KIVcoord* cut = nullptr;

    KIVcoord* columns(const KIVpointSource& pa, std::size_t count) {
        if (count > room.room() && pa.scratch != nullptr) return pa.scratch->coords(count);
        return room.get(count);
    }
};

// Among the sides nearly as long as the longest, the one of largest spread;
// min and max receive the points' extent along it (the sliding rule needs it
// and would otherwise pass over the points once more), and g.cut the points'
// coordinates along it where few sides are candidates.
int midptCutDim(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n, int dim,
                KIVcoord& min, KIVcoord& max, Gathered& g) {
    int d_max = longestSide(bnds, dim);
    const double thresh = (bnds.hi[d_max] - bnds.lo[d_max]) * MIDPT_SIDE_FACTOR;
    // Room for the candidates on the stack in the dimensions most trees have.
    KIVsmallBuffer<int, 16> dims_room;
    KIVsmallBuffer<KIVcoord, 16> mins_room, maxs_room;
    const std::size_t nd_max = static_cast<std::size_t>(dim > 0 ? dim : 0);
    int* dims = dims_room.get(nd_max);
    KIVcoord* mins = mins_room.get(nd_max);
    KIVcoord* maxs = maxs_room.get(nd_max);
    int nd = 0;
    for (int d = 0; d < dim; d++)
        if (bnds.hi[d] - bnds.lo[d] >= thresh) dims[nd++] = d;
    const std::size_t column = static_cast<std::size_t>(n);
    KIVcoord* const cols = nd >= 1 && nd <= Gathered::kMaxColumns
                               ? g.columns(pa, column * static_cast<std::size_t>(nd))
                               : nullptr;
    if (cols != nullptr)
        kivGatherExtents(pa, pidx, n, dims, nd, mins, maxs, cols, column);
    else
        kivExtents(pa, pidx, n, dims, nd, mins, maxs);

    KIVcoord max_spread = -1;
    int cut_dim = 0;
    int best = -1;
    for (int c = 0; c < nd; c++) {
        const KIVcoord spr = maxs[c] - mins[c]; // kivSpread
        if (spr > max_spread) {
            max_spread = spr;
            cut_dim = dims[c];
            best = c;
        }
    }
    if (best >= 0) {
        min = mins[best];
        max = maxs[best];
        if (cols != nullptr) g.cut = cols + static_cast<std::size_t>(best) * column;
    } else { // no side qualified (a NaN length): dimension 0
        kivMinMax(pa, pidx, n, cut_dim, min, max);
    }
    return cut_dim;
}

// L = n/2 clamped to [br1, br2].
int balance(int n, int br1, int br2) {
    if (br1 > n / 2) return br1;
    if (br2 < n / 2) return br2;
    return n / 2;
}

// The fair rules' cutting dimension and their two trial cuts.
int fairCutDim(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n, int dim,
               KIVcoord& lo_cut, KIVcoord& hi_cut) {
    int cut_dim = 0;
    const int d_max = longestSide(bnds, dim);
    const KIVcoord max_length = bnds.hi[d_max] - bnds.lo[d_max];
    KIVcoord max_spread = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord length = bnds.hi[d] - bnds.lo[d];
        // Written as a quotient: a side of length 0 never qualifies.
        if ((2 * max_length) / length <= FAIR_AR) {
            KIVcoord spr = kivSpread(pa, pidx, n, d);
            if (spr > max_spread) {
                max_spread = spr;
                cut_dim = d;
            }
        }
    }
    KIVcoord max_other = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord length = bnds.hi[d] - bnds.lo[d];
        if (d != cut_dim && length > max_other) max_other = length;
    }
    lo_cut = bnds.lo[cut_dim] + max_other / FAIR_AR;
    hi_cut = bnds.hi[cut_dim] - max_other / FAIR_AR;
    return cut_dim;
}

} // namespace

void kd_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& /*bnds*/, int n,
              int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo) {
    cut_dim = kivMaxSpread(pa, pidx, n, dim);
    n_lo = n / 2;
    kivMedianSplit(pa, pidx, n, cut_dim, cut_val, n_lo);
}

void midpt_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                 int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo) {
    KIVcoord min, max;
    Gathered g;
    cut_dim = midptCutDim(pa, pidx, bnds, n, dim, min, max, g);
    cut_val = kivMidpoint(bnds.lo[cut_dim], bnds.hi[cut_dim]);
    int br1, br2;
    kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, g.cut, br1, br2);
    n_lo = balance(n, br1, br2);
}

void sl_midpt_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                    int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo) {
    KIVcoord min, max;
    Gathered g;
    cut_dim = midptCutDim(pa, pidx, bnds, n, dim, min, max, g);
    KIVcoord ideal_cut_val = kivMidpoint(bnds.lo[cut_dim], bnds.hi[cut_dim]);
    // A cut beyond all points slides onto the nearest one, so that neither
    // child is empty.
    if (ideal_cut_val < min)
        cut_val = min;
    else if (ideal_cut_val > max)
        cut_val = max;
    else
        cut_val = ideal_cut_val;
    int br1, br2;
    kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, g.cut, br1, br2);
    if (ideal_cut_val < min)
        n_lo = 1;
    else if (ideal_cut_val > max)
        n_lo = n - 1;
    else
        n_lo = balance(n, br1, br2);
}

void fair_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n, int dim,
                int& cut_dim, KIVcoord& cut_val, int& n_lo) {
    KIVcoord lo_cut, hi_cut;
    cut_dim = fairCutDim(pa, pidx, bnds, n, dim, lo_cut, hi_cut);
    int br1, br2;
    if (kivSplitBalance(pa, pidx, n, cut_dim, lo_cut) >= 0) {
        cut_val = lo_cut;
        kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
        n_lo = br1; // points on the cut go high, toward the middle
    } else if (kivSplitBalance(pa, pidx, n, cut_dim, hi_cut) > 0) {
        n_lo = n / 2;
        kivMedianSplit(pa, pidx, n, cut_dim, cut_val, n_lo);
    } else {
        cut_val = hi_cut;
        kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
        n_lo = br2; // points on the cut go low, toward the middle
    }
}

void sl_fair_split(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnds, int n,
                   int dim, int& cut_dim, KIVcoord& cut_val, int& n_lo) {
    KIVcoord lo_cut, hi_cut;
    cut_dim = fairCutDim(pa, pidx, bnds, n, dim, lo_cut, hi_cut);
    KIVcoord min, max;
    kivMinMax(pa, pidx, n, cut_dim, min, max);
    int br1, br2;
    if (kivSplitBalance(pa, pidx, n, cut_dim, lo_cut) >= 0) {
        if (max > lo_cut) {
            cut_val = lo_cut;
            kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
            n_lo = br1;
        } else { // every point at or below the lower cut: slide to the top one
            cut_val = max;
            kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
            n_lo = n - 1;
        }
    } else if (kivSplitBalance(pa, pidx, n, cut_dim, hi_cut) > 0) {
        n_lo = n / 2;
        kivMedianSplit(pa, pidx, n, cut_dim, cut_val, n_lo);
    } else {
        if (min < hi_cut) {
            cut_val = hi_cut;
            kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
            n_lo = br2;
        } else { // every point at or above the upper cut: slide to the bottom one
            cut_val = min;
            kivPlaneSplit(pa, pidx, n, cut_dim, cut_val, br1, br2);
            n_lo = 1;
        }
    }
}

} // inline namespace KIV_PRECISION_NS
