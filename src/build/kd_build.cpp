// The kd-tree builder and the constructor that builds a tree.
#include <algorithm>
#include <cstddef>

#include "build/kd_build.h"
#include "build/point_set.h"
#include "build/split_cell.h"
#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The builder, its nodes from `nodes`.
template <class Nodes>
KIVkd_ptr rkdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, int depth) {
    if (n <= bsp) {
        if (n == 0) return KD_TRIVIAL;
        return nodes.leaf(n, pidx);
    }
    // A space without dimensions has no plane to cut along.
    if (dim < 1 || depth >= KIV_MAX_DEPTH) return nodes.leaf(n, pidx);
    return kivSplitCell(pa, pidx, n, dim, bnd_box, splitter, nodes,
                        [&](KIVidxArray side, int m, KIVorthRect& box) {
                            return rkdTree(pa, side, m, dim, bsp, box, splitter, nodes,
                                           depth + 1);
                        });
}

}  // namespace

KIVkd_ptr kivBuildKdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVarenaNodes& nodes) {
    return rkdTree(pa, pidx, n, dim, bsp, bnd_box, splitter, nodes, 0);
}

// Delegating makes the object complete before anything below can fail, so a
// fatal-error handler that throws still gets the index array and box freed.
KIVkd_tree::KIVkd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split)
    : KIVkd_tree(n, dd, bs) {
    pts = pa;
    pts_block = kivPointBlock(pa, n, dd);
    if (n == 0) return;
    const KIVpointSource src(pa, pts_block, dd);
    KIVorthRect bnd_box(dd);
    kivEnclRect(src, pt_idx, n, dd, bnd_box);
    box_lo = kivCopyPt(dd, bnd_box.lo);
    box_hi = kivCopyPt(dd, bnd_box.hi);
    KIVsplitFunc splitter = kivSplitFuncOf(split);
    node_arena = new KIVnodeArena(kivNodeChunk(n, bucket_size));
    KIVarenaNodes nodes{*node_arena};
    root = kivBuildKdTree(src, pt_idx, n, dd, bucket_size, bnd_box, splitter, nodes);
}

} // inline namespace KIV_PRECISION_NS
