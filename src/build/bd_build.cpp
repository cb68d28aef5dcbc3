// bd-tree construction: the shrink decision and the recursive builder.
#include "build/bd_build.h"
#include "build/local_cell.h"

#include "build/point_set.h"
#include "build/shrink_boxes.h"
#include "build/split_cell.h"
#include "tree/node_arena.h"

inline namespace KIV_PRECISION_NS {

template <class Nodes>
static KIVkd_ptr rbdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                         Nodes& nodes, int depth);

// The empty kd-tree it starts from checks the counts and raises a bucket
// below 1 to 1.
KIVbd_tree::KIVbd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split,
                       KIVshrinkRule shrink)
    : KIVbd_tree(pa, n, dd, bs, split, shrink, KIVbuildOptions()) {}

KIVbd_tree::KIVbd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split,
                       KIVshrinkRule shrink, const KIVbuildOptions& options)
    : KIVkd_tree(n, dd, bs) {
    BuildNodes(pa, split, true, shrink, options);
}

KIVbd_tree::~KIVbd_tree() {}

KIVbool trySimpleShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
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

KIVbool tryCentroidShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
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
        // A cut the builders would not make either (every point kept in a
        // box no smaller, which would repeat for ever, or one of coincident
        // points peeled off) isolates nothing: the test has no answer, and
        // the cell is split instead.
        if (kivUselessCut(pa, pidx, inner_box, m, dim, cd, cv, n_lo)) return KIVfalse;
        if (n_lo >= m / 2) {
            inner_box.hi[cd] = cv;
            m = n_lo;
        } else {
            inner_box.lo[cd] = cv;
            pidx += n_lo;
            m -= n_lo;
        }
    }
    return n_splits > dim * 0.5 ? KIVtrue : KIVfalse;
}

KIVbool selectDecomp(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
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
    kivCheckShrinkRule(shrink);
    return KIVfalse;
}

void kivCheckShrinkRule(KIVshrinkRule shrink) {
    if (shrink < KIV_SHRINK_NONE || shrink > KIV_SHRINK_SUGGEST)
        kivError("Illegal shrinking rule", KIVabort);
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

KIVkd_ptr kivShrinkNode(KIVarenaNodes& nodes, void* slot, const KIVorthRect& inner_box,
                        const KIVorthRect& bnd_box, int dim, KIVkd_ptr in, KIVkd_ptr out) {
    const int n_bnds = kivBox2BndsCount(inner_box, bnd_box, dim);
    KIVorthHSArray bnds = nodes.halfSpaces(n_bnds);
    kivBox2BndsFill(inner_box, bnd_box, dim, bnds);
    return nodes.shrinkOver(slot, n_bnds, bnds, in, out);
}

KIVcellStep kivBdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                      KIVorthRect& inner_box) {
    KIVbool shrink_it = selectDecomp(pa, pidx, n, dim, bnd_box, splitter, shrink, inner_box);
    // An inner box equal to the cell would hand the inner child the same
    // points in the same cell, and that child would decide the same again.
    if (shrink_it && !kivShrinkCutsSomething(inner_box, bnd_box, dim)) shrink_it = KIVfalse;
    if (shrink_it) {
        KIVcellStep step;
        step.kind = KIVcellStep::kShrink;
        kivBoxSplit(pa, pidx, n, dim, inner_box, step.n_in);
        return step;
    }
    // A space without dimensions has no plane to cut along.
    if (dim < 1) return KIVcellStep();
    return kivCutCell(pa, pidx, n, dim, bnd_box, splitter);
}

// The builder for a cell at the given depth (the root at 0). It cuts, and
// ends, exactly where the kd-tree builder does, so that without shrinking it
// builds the kd-tree. The nodes come from `nodes`.
// The builder over a local copy of the cell's points: a frame of its own,
// which the builder's frame, repeated at every level, need not carry.
template <class Nodes>
[[gnu::noinline]] static KIVkd_ptr rbdTreeLocally(const KIVpointSource& pa, KIVidxArray pidx, int n,
                                                  int dim, int bsp, KIVorthRect& bnd_box,
                                                  KIVsplitFunc splitter, KIVshrinkRule shrink,
                                                  Nodes& nodes, int depth) {
    return kivLocally(pa, pidx, n, dim, [&](const KIVpointSource& local) {
        return rbdTree(local, pidx, n, dim, bsp, bnd_box, splitter, shrink, nodes, depth);
    });
}

template <class Nodes>
static KIVkd_ptr rbdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                         Nodes& nodes, int depth) {
    if (kivLeafCell(n, bsp, depth)) return kivLeafOf(nodes, pa, n, pidx);
    if (kivWorthLocal(pa, n))
        return rbdTreeLocally(pa, pidx, n, dim, bsp, bnd_box, splitter, shrink, nodes, depth);
    KIVorthRect inner_box(dim);
    const KIVcellStep step = kivBdStep(pa, pidx, n, dim, bnd_box, splitter, shrink, inner_box);
    if (step.kind == KIVcellStep::kLeaf) return kivLeafOf(nodes, pa, n, pidx);
    if (step.kind == KIVcellStep::kShrink) {
        const int n_in = step.n_in;
        void* const slot = nodes.reserveShrink();
        KIVkd_ptr in =
            rbdTree(pa, pidx, n_in, dim, bsp, inner_box, splitter, shrink, nodes, depth + 1);
        KIVkd_ptr out = rbdTree(pa, pidx + n_in, n - n_in, dim, bsp, bnd_box, splitter, shrink,
                                nodes, depth + 1);
        return kivShrinkNode(nodes, slot, inner_box, bnd_box, dim, in, out);
    }
    return kivSplitCell(
        pidx, n, bnd_box, step, nodes, [&](KIVidxArray side, int m, KIVorthRect& box) {
            return rbdTree(pa, side, m, dim, bsp, box, splitter, shrink, nodes, depth + 1);
        });
}

KIVkd_ptr kivBuildBdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                         KIVarenaNodes& nodes, int depth) {
    return rbdTree(pa, pidx, n, dim, bsp, bnd_box, splitter, shrink, nodes, depth);
}

} // inline namespace KIV_PRECISION_NS
