// The kd-tree builder and the constructor that builds a tree.
#include <algorithm>
#include <cstddef>

#include "build/kd_build.h"
#include "build/local_cell.h"
#include "build/point_set.h"
#include "build/split_cell.h"
#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

KIVcellStep kivKdStep(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                      const KIVorthRect& bnd_box, KIVsplitFunc splitter) {
    // A space without dimensions has no plane to cut along.
    if (dim < 1) return KIVcellStep();
    return kivCutCell(pa, pidx, n, dim, bnd_box, splitter);
}

template <class Nodes>
static KIVkd_ptr rkdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, int depth);

// The builder over a local copy of the cell's points: a frame of its own,
// which the builder's frame, repeated at every level, need not carry.
template <class Nodes>
[[gnu::noinline]] static KIVkd_ptr rkdTreeLocally(const KIVpointSource& pa, KIVidxArray pidx, int n,
                                                  int dim, int bsp, KIVorthRect& bnd_box,
                                                  KIVsplitFunc splitter, Nodes& nodes, int depth) {
    return kivLocally(pa, pidx, n, dim, [&](const KIVpointSource& local) {
        return rkdTree(local, pidx, n, dim, bsp, bnd_box, splitter, nodes, depth);
    });
}

// The builder, its nodes from `nodes`.
template <class Nodes>
static KIVkd_ptr rkdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, int depth) {
    if (kivLeafCell(n, bsp, depth)) return kivLeafOf(nodes, pa, n, pidx);
    if (kivWorthLocal(pa, n))
        return rkdTreeLocally(pa, pidx, n, dim, bsp, bnd_box, splitter, nodes, depth);
    const KIVcellStep cut = kivKdStep(pa, pidx, n, dim, bnd_box, splitter);
    if (cut.kind == KIVcellStep::kLeaf) return kivLeafOf(nodes, pa, n, pidx);
    return kivSplitCell(pidx, n, bnd_box, cut, nodes,
                        [&](KIVidxArray side, int m, KIVorthRect& box) {
                            return rkdTree(pa, side, m, dim, bsp, box, splitter, nodes, depth + 1);
                        });
}

KIVkd_ptr kivBuildKdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, KIVarenaNodes& nodes,
                         int depth) {
    return rkdTree(pa, pidx, n, dim, bsp, bnd_box, splitter, nodes, depth);
}

KIVkd_tree::KIVkd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split)
    : KIVkd_tree(pa, n, dd, bs, split, KIVbuildOptions()) {}

// Delegating makes the object complete before anything below can fail, so a
// fatal-error handler that throws still gets the index array and box freed.
KIVkd_tree::KIVkd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split,
                       const KIVbuildOptions& options)
    : KIVkd_tree(n, dd, bs) {
    BuildNodes(pa, split, false, KIV_SHRINK_NONE, options);
}

} // inline namespace KIV_PRECISION_NS
