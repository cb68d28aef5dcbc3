// bd-tree construction: the shrink decision, the recursive builder and the
// shrinking node's life cycle, statistics and printing.
#include "kiv/bd_tree.h"

#include "kiv/kd_util.h"

inline namespace KIV_PRECISION_NS {

KIVbd_shrink::~KIVbd_shrink() {
    if (in_child != nullptr && in_child != KD_TRIVIAL) delete in_child;
    if (out_child != nullptr && out_child != KD_TRIVIAL) delete out_child;
    delete[] halfspaces;
}

// The checks of the kd-tree constructor, made before the base is set up.
static int kivCheckedCount(int n, int dd) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    if (dd < 0) kivError("Negative dimension", KIVabort);
    return n;
}

// A bucket below 1 is raised to 1, as for the kd-tree: a one-point cell must
// become a leaf.
KIVbd_tree::KIVbd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split,
                       KIVshrinkRule shrink)
    : KIVkd_tree(kivCheckedCount(n, dd), dd, bs < 1 ? 1 : bs) {
    pts = pa;
    if (n == 0) return;
    KIVorthRect bnd_box(dd);
    kivEnclRect(pa, pt_idx, n, dd, bnd_box);
    box_lo = kivCopyPt(dd, bnd_box.lo);
    box_hi = kivCopyPt(dd, bnd_box.hi);
    KIVsplitFunc splitter = kivSplitFuncOf(split);
    root = rbd_tree(pa, pt_idx, n, dd, bucket_size, bnd_box, splitter, shrink);
}

KIVbd_tree::~KIVbd_tree() {}

KIVbool trySimpleShrink(KIVpointArray pa, KIVidxArray pidx, int n, int dim,
                        const KIVorthRect& bnd_box, KIVorthRect& inner_box) {
    kivEnclRect(pa, pidx, n, dim, inner_box);
    if (dim <= 0) return KIVfalse;
    KIVcoord max_length = 0;
    for (int i = 0; i < dim; i++) {
        KIVcoord length = inner_box.hi[i] - inner_box.lo[i];
        if (length > max_length) max_length = length;
    }
    const KIVcoord thresh = max_length * KIVcoord(0.5);
    int shrunk = 0;
    for (int i = 0; i < dim; i++) {
        // A narrow margin is not worth a face: the inner box keeps the cell's.
        if (bnd_box.hi[i] - inner_box.hi[i] < thresh)
            inner_box.hi[i] = bnd_box.hi[i];
        else
            shrunk++;
        if (inner_box.lo[i] - bnd_box.lo[i] < thresh)
            inner_box.lo[i] = bnd_box.lo[i];
        else
            shrunk++;
    }
    return shrunk > 1 ? KIVtrue : KIVfalse;
}

KIVbool tryCentroidShrink(KIVpointArray pa, KIVidxArray pidx, int n, int dim,
                          const KIVorthRect& bnd_box, KIVsplitFunc splitter,
                          KIVorthRect& inner_box) {
    // Without a dimension there is nothing to cut along.
    if (dim <= 0) return KIVfalse;
    const int goal = static_cast<int>(n * 0.5);
    kivAssignRect(dim, inner_box, bnd_box);
    int n_splits = 0;
    int m = n;
    while (m > goal) {
        int cd;
        KIVcoord cv;
        int n_lo;
        splitter(pa, pidx, inner_box, m, dim, cd, cv, n_lo);
        n_splits++;
        if (n_lo >= m / 2) {
            // Keeping every point in a box no smaller would repeat this very
            // cut for ever; the test has no answer then, so the cell is split.
            if (n_lo == m && !(cv < inner_box.hi[cd])) return KIVfalse;
            inner_box.hi[cd] = cv;
            m = n_lo;
        } else {
            if (n_lo == 0 && !(cv > inner_box.lo[cd])) return KIVfalse;
            inner_box.lo[cd] = cv;
            pidx += n_lo;
            m -= n_lo;
        }
    }
    return n_splits > dim * 0.5 ? KIVtrue : KIVfalse;
}

KIVbool selectDecomp(KIVpointArray pa, KIVidxArray pidx, int n, int dim,
                     const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                     KIVorthRect& inner_box) {
    switch (shrink) {
        case KIV_SHRINK_NONE: return KIVfalse;
        case KIV_SHRINK_SIMPLE:
        case KIV_SHRINK_SUGGEST: return trySimpleShrink(pa, pidx, n, dim, bnd_box, inner_box);
        case KIV_SHRINK_CENTROID:
            return tryCentroidShrink(pa, pidx, n, dim, bnd_box, splitter, inner_box);
        default: break;
    }
    kivError("Illegal shrinking rule", KIVabort);
    return KIVfalse;
}

// True when some face of inner lies strictly inside the cell, i.e. when the
// shrink would have at least one half-space.
static bool kivShrinkCutsSomething(const KIVorthRect& inner_box, const KIVorthRect& bnd_box,
                                   int dim) {
    for (int i = 0; i < dim; i++) {
        if (inner_box.lo[i] > bnd_box.lo[i] || bnd_box.hi[i] > inner_box.hi[i]) return true;
    }
    return false;
}

// As in rkd_tree: a cut that hands one child every point in a cell no
// smaller than the parent's would be made again without end.
static bool kivCutMakesNoProgress(const KIVorthRect& bnd_box, int n, int cd, KIVcoord cv,
                                  int n_lo) {
    if (n_lo == n) return !(cv < bnd_box.hi[cd]);
    if (n_lo == 0) return !(cv > bnd_box.lo[cd]);
    return false;
}

KIVkd_ptr rbd_tree(KIVpointArray pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink) {
    if (n <= bsp) {
        if (n == 0) return KD_TRIVIAL;
        return new KIVkd_leaf(n, pidx);
    }
    KIVorthRect inner_box(dim);
    KIVbool shrink_it = selectDecomp(pa, pidx, n, dim, bnd_box, splitter, shrink, inner_box);
    // An inner box equal to the cell would hand the inner child the same
    // points in the same cell, and that child would decide the same again.
    if (shrink_it && !kivShrinkCutsSomething(inner_box, bnd_box, dim)) shrink_it = KIVfalse;

    if (shrink_it) {
        int n_in;
        kivBoxSplit(pa, pidx, n, dim, inner_box, n_in);
        KIVkd_ptr in = rbd_tree(pa, pidx, n_in, dim, bsp, inner_box, splitter, shrink);
        KIVkd_ptr out = rbd_tree(pa, pidx + n_in, n - n_in, dim, bsp, bnd_box, splitter, shrink);
        int n_bnds;
        KIVorthHSArray bnds;
        kivBox2Bnds(inner_box, bnd_box, dim, n_bnds, bnds);
        return new KIVbd_shrink(n_bnds, bnds, in, out);
    }

    // A space without dimensions has no plane to cut along.
    if (dim < 1) return new KIVkd_leaf(n, pidx);
    int cd;
    KIVcoord cv;
    int n_lo;
    splitter(pa, pidx, bnd_box, n, dim, cd, cv, n_lo);
    if (kivCutMakesNoProgress(bnd_box, n, cd, cv, n_lo)) return new KIVkd_leaf(n, pidx);

    KIVcoord lv = bnd_box.lo[cd];
    KIVcoord hv = bnd_box.hi[cd];

    bnd_box.hi[cd] = cv;
    KIVkd_ptr lo = rbd_tree(pa, pidx, n_lo, dim, bsp, bnd_box, splitter, shrink);
    bnd_box.hi[cd] = hv;

    bnd_box.lo[cd] = cv;
    KIVkd_ptr hi = rbd_tree(pa, pidx + n_lo, n - n_lo, dim, bsp, bnd_box, splitter, shrink);
    bnd_box.lo[cd] = lv;

    return new KIVkd_split(cd, cv, lv, hv, lo, hi);
}

void KIVbd_shrink::getStats(int, KIVkdStats&, KIVorthRect&) {}
void KIVbd_shrink::print(int, std::ostream&) {}

} // inline namespace KIV_PRECISION_NS
