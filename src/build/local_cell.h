// A subtree built over a local copy of its cell's points, and the
// leaf-ordered copy filled as a build goes. Internal to the library.
#ifndef KIV_BUILD_LOCAL_CELL_H
#define KIV_BUILD_LOCAL_CELL_H

#include <cstddef>

#include "build/scratch.h"
#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/leaf_copy.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// Whether the builders build the subtree of a cell of n points over a local
/// copy (kivLocally): when the build's working memory says so
/// (kivLocalBelow), and not within a copy already.
inline bool kivWorthLocal(const KIVpointSource& pa, int n) {
    return pa.scratch != nullptr && !pa.scratch->local && n <= pa.scratch->local_below;
}

/// build(local) over the cell pidx[0..n-1] with its points copied into the
/// scratch in the cell's order, pidx[i] replaced by i while it runs and by
/// its own index again after: the builders never look at an index but to
/// fetch its point, so they make the same cuts, permutation and nodes over
/// the copy as over the points.
template <class Build>
KIVkd_ptr kivLocally(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, Build build) {
    KIVbuildScratch& scratch = *pa.scratch;
    const std::size_t m = static_cast<std::size_t>(n);
    const std::size_t w = static_cast<std::size_t>(dim);
    KIVcoord* const copy = scratch.points(m * w);
    KIVidx* const global = scratch.indices(m);
    kivWithFetch(pa, [&](auto pt) {
        const std::size_t ahead = 8;
        for (std::size_t i = 0; i < m; i++) {
            if (i + ahead < m) {
                // Both ends: a point may span cache lines.
                const KIVcoord* const f = pt(pidx[i + ahead]);
                __builtin_prefetch(f);
                __builtin_prefetch(f + (w - 1));
            }
            const KIVcoord* const p = pt(pidx[i]);
            KIVcoord* const to = copy + i * w;
            for (std::size_t d = 0; d < w; d++) to[d] = p[d];
            global[i] = pidx[i];
            pidx[i] = static_cast<KIVidx>(i);
        }
    });
    KIVpointSource local(nullptr, copy, dim);
    local.scratch = &scratch;
    scratch.local = true;
    KIVkd_ptr root;
    try {
        root = build(local);
    } catch (...) {
        for (std::size_t i = 0; i < m; i++) pidx[i] = global[pidx[i]];
        scratch.local = false;
        throw;
    }
    for (std::size_t i = 0; i < m; i++) pidx[i] = global[pidx[i]];
    scratch.local = false;
    return root;
}

/// The leaf of a cell of n points, the shared empty leaf when n is 0; its
/// points go into the leaf-ordered copy the scratch fills, from the source
/// the cut before has just read them through (a local copy or the points).
template <class Nodes>
KIVkd_ptr kivLeafOf(Nodes& nodes, const KIVpointSource& pa, int n, KIVidxArray pidx) {
    if (n == 0) return KD_TRIVIAL;
    KIVbuildScratch* const s = pa.scratch;
    if (s != nullptr && s->leaf_copy != nullptr) {
        const std::size_t at = static_cast<std::size_t>(pidx - s->leaf_base);
        for (int i = 0; i < n; i++)
            kivLeafCopyPut(s->leaf_copy, at + static_cast<std::size_t>(i), pa[pidx[i]],
                           static_cast<int>(pa.dim));
        s->leaf_put += static_cast<std::size_t>(n);
    }
    return nodes.leaf(n, pidx);
}

} // inline namespace KIV_PRECISION_NS

#endif
