// The rule's splitting function, and the cuts the builders refuse.
#include "build/split_cell.h"

inline namespace KIV_PRECISION_NS {

KIVsplitFunc kivSplitFuncOf(KIVsplitRule split) {
    switch (split) {
        case KIV_SPLIT_STD: return kd_split;
        case KIV_SPLIT_MIDPT: return midpt_split;
        case KIV_SPLIT_FAIR: return fair_split;
        case KIV_SPLIT_SL_MIDPT: return sl_midpt_split;
        case KIV_SPLIT_SL_FAIR: return sl_fair_split;
        case KIV_SPLIT_SUGGEST: return sl_midpt_split;
        default: break;
    }
    kivError("Illegal splitting method", KIVabort);
    return nullptr;
}

KIVcellStep kivCutCell(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                       const KIVorthRect& bnd_box, KIVsplitFunc splitter) {
    KIVcellStep cut;
    splitter(pa, pidx, bnd_box, n, dim, cut.cd, cut.cv, cut.n_lo);
    if (!kivUselessCut(pa, pidx, bnd_box, n, dim, cut.cd, cut.cv, cut.n_lo))
        cut.kind = KIVcellStep::kSplit;
    return cut;
}

bool kivUselessCut(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnd_box, int n,
                   int dim, int cd, KIVcoord cv, int n_lo) {
    // A cut that hands one child every point in a cell no smaller than the
    // parent's would be made again for that child without end.
    if (n_lo == n) return !(cv < bnd_box.hi[cd]);
    if (n_lo == 0) return !(cv > bnd_box.lo[cd]);
    // A cut that peels one point off coincident points, leaving the rest in
    // the parent's own cell, is made again for the rest: a chain as long as
    // the points are many, and nothing told apart.
    if (n < 4 || (n_lo != 1 && n_lo != n - 1)) return false;
    if (n_lo == 1 && cv > bnd_box.lo[cd]) return false;
    if (n_lo == n - 1 && cv < bnd_box.hi[cd]) return false;
    for (int d = 0; d < dim; d++) {
        const KIVcoord c = pa[pidx[0]][d];
        for (int i = 1; i < n; i++)
            if (!(pa[pidx[i]][d] == c)) return false;
    }
    return true;
}

} // inline namespace KIV_PRECISION_NS
