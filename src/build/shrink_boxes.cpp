// The inner box of a shrink: splitting a cell's points by it, and turning it
// into half-spaces and back.
#include "build/shrink_boxes.h"

#include <utility>

#include "build/point_set_team.h"

// Partitions a cell's run of indices by a box, and stores that box as only those faces that differ
// from the enclosing cell's. Counting and filling are separate steps, so a caller can supply its
// own array; rebuilding the box needs the same enclosing cell, which supplies the omitted faces.
inline namespace KIV_PRECISION_NS {

// pt is a fetch (KIVpointFetch or KIVblockFetch).
#define PASWAP(a, b) std::swap(pidx[(a)], pidx[(b)])

void kivBoxSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                 int& n_in) {
    if (kivShared(pa, n)) {
        kivTeamBoxSplit(pa, pidx, n, dim, box, n_in);
        return;
    }
    kivWithFetch(pa, [&](auto pt) {
        int l = 0;
        int r = n - 1;
        for (;;) {
            while (l < n && box.inside(dim, pt(pidx[l]))) l++;
            while (r >= 0 && !box.inside(dim, pt(pidx[r]))) r--;
            // The cursors never stop on the same index, since one point cannot be both outside and
            // inside. For out, in, out, in, positions 0 and 3 swap, then l stops at 2 and r at 1,
            // giving n_in = 2.
            if (l > r) break;
            PASWAP(l, r);
            l++;
            r--;
        }
        n_in = l;
    });
}

void kivBox2Bnds(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim, int& n_bnds,
                 KIVorthHSArray& bnds) {
    n_bnds = 0;
    if (dim <= 0) {
        bnds = new KIVorthHalfSpace[0];
        return;
    }
    n_bnds = kivBox2BndsCount(inner_box, bnd_box, dim);
    bnds = new KIVorthHalfSpace[n_bnds];
    kivBox2BndsFill(inner_box, bnd_box, dim, bnds);
}

int kivBox2BndsCount(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim) {
    int n_bnds = 0;
    for (int i = 0; i < dim; i++) {
        // These tests must match kivBox2BndsFill's, or it would overrun the array. A shared face
        // adds nothing: inner [0, 4] in cell [0, 10] counts 1.
        if (inner_box.lo[i] > bnd_box.lo[i]) n_bnds++;
        if (bnd_box.hi[i] > inner_box.hi[i]) n_bnds++;
    }
    return n_bnds;
}

void kivBox2BndsFill(const KIVorthRect& inner_box, const KIVorthRect& bnd_box, int dim,
                     KIVorthHSArray bnds) {
    int j = 0;
    for (int i = 0; i < dim; i++) {
        if (inner_box.lo[i] > bnd_box.lo[i]) bnds[j++] = KIVorthHalfSpace(i, inner_box.lo[i], +1);
        if (bnd_box.hi[i] > inner_box.hi[i]) bnds[j++] = KIVorthHalfSpace(i, inner_box.hi[i], -1);
    }
}

void kivBnds2Box(const KIVorthRect& bnd_box, int dim, int n_bnds, KIVorthHSArray bnds,
                 KIVorthRect& inner_box) {
    // Starting from the cell keeps its sides wherever no half-space applies.
    kivAssignRect(dim, inner_box, bnd_box);
    for (int i = 0; i < n_bnds; i++) {
        // Both corners are projected, but a half-space moves only the one outside it: an upper
        // face at 4 turns [0, 10] into [0, 4].
        bnds[i].project(inner_box.lo);
        bnds[i].project(inner_box.hi);
    }
}

#undef PASWAP

} // inline namespace KIV_PRECISION_NS
