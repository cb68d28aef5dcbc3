// bd-tree: the shrinking node, the shrink decision and the recursive builder.
// Internal to the library.
#ifndef KIV_BUILD_BD_BUILD_H
#define KIV_BUILD_BD_BUILD_H

#include "tree/nodes.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// A shrinking node: an inner box, given by the half-spaces of its faces that
/// lie strictly inside the cell, and the rest of the cell.
class KIVbd_shrink : public KIVkd_node {
public:
    int n_halfspaces;          ///< 0 .. 2*dim
    KIVorthHSArray halfspaces; ///< owned array of n_halfspaces entries
    KIVkd_ptr in_child;        ///< points in the inner box; owned unless KD_TRIVIAL
    KIVkd_ptr out_child;       ///< the others; owned unless KD_TRIVIAL

    KIVbd_shrink(int nb, KIVorthHSArray bds, KIVkd_ptr ic = nullptr, KIVkd_ptr oc = nullptr)
        : KIVkd_node(kOther), n_halfspaces(nb), halfspaces(bds), in_child(ic), out_child(oc) {}
    ~KIVbd_shrink() override;

    void kiv_search(KIVdist box_dist, KIVkdSearch& s) override;
    void kiv_pri_search(KIVdist box_dist, KIVprSearch& s) override;
    void kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) override;
    void getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) override;
    void print(int level, std::ostream& out) override;
    void dump(std::ostream& out) override;
};

/// Squared distance from q to the region of the half-spaces (the part shared
/// by the three searches of a shrinking node).
inline KIVdist kivInnerDist(const KIVpoint q, int n_bnds, const KIVorthHSArray bnds) {
    KIVdist inner = 0;
    for (int i = 0; i < n_bnds; i++) {
        const KIVdist t = q[bnds[i].cd] - bnds[i].cv;
        if (t * bnds[i].sd < 0) inner += t * t;
    }
    return inner;
}

/// Builds the subtree over pidx[0..n-1] in the cell bnd_box (restored).
KIVkd_ptr rbd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink);
/// KIVtrue to shrink the cell to inner, KIVfalse to split it.
KIVbool selectDecomp(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                     const KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVshrinkRule shrink,
                     KIVorthRect& inner_box);
/// The simple shrink test.
KIVbool trySimpleShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                        const KIVorthRect& bnd_box, KIVorthRect& inner_box);
/// The centroid shrink test.
KIVbool tryCentroidShrink(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                          const KIVorthRect& bnd_box, KIVsplitFunc splitter,
                          KIVorthRect& inner_box);

} // inline namespace KIV_PRECISION_NS

#endif
