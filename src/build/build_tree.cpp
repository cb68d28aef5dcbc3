// What the building constructors share: the points, the bounding box, the
// threads and the nodes.
#include <memory>

#include "build/bd_build.h"
#include "build/kd_build.h"
#include "build/parallel_build.h"
#include "build/point_set.h"
#include "build/scratch.h"
#include "core/point_source.h"
#include "core/thread_team.h"
#include "kiv/kiv.h"
#include "tree/leaf_copy.h"
#include "tree/node_arena.h"

inline namespace KIV_PRECISION_NS {

void KIVkd_tree::BuildNodes(KIVpointArray pa, KIVsplitRule split, bool bd, KIVshrinkRule shrink,
                            const KIVbuildOptions& options) {
    pts = pa;
    pts_block = kivPointBlock(pa, n_pts, dim);
    if (n_pts == 0) return;
    const KIVpointSource src(pa, pts_block, dim);
    const int members = kivBuildMembers(n_pts, options.threads);
    std::unique_ptr<KIVthreadTeam> team;
    if (members > 1) {
        // The rules' errors come before any thread starts, as the one-thread
        // build meets them: the splitting rule always, the shrinking rule at
        // a root of more points than a bucket.
        kivSplitFuncOf(split);
        if (bd && n_pts > bucket_size) kivCheckShrinkRule(shrink);
        team.reset(new KIVthreadTeam(members));
    }
    KIVpointSource shared = src;
    shared.team = team.get();
    KIVorthRect bnd_box(dim);
    kivEnclRect(shared, pt_idx, n_pts, dim, bnd_box);
    box_lo = kivCopyPt(dim, bnd_box.lo);
    box_hi = kivCopyPt(dim, bnd_box.hi);
    const KIVbuildRules rules{dim, bucket_size, kivSplitFuncOf(split), bd, shrink};
    // The leaf-ordered copy is filled as the leaves are made, from points
    // the cache holds (build/local_cell.h); should a leaf be missed, a pass
    // after the build fills it.
    struct CopyGuard {
        KIVcoord* copy = nullptr;
        ~CopyGuard() { kivFreeLeafCopy(copy); }
    } leaves;
    if (options.leaf_order && dim > 0) leaves.copy = kivNewLeafCopy(n_pts, dim);
    std::size_t put = 0;
    if (team != nullptr && team->size() > 1) {
        // Only the largest cells' nodes are placed here; the threads' own
        // arenas are adopted at the end.
        node_arena = new KIVnodeArena(kivNodeChunk(0, bucket_size));
        root = kivBuildOnTeam(*team, src, pt_idx, n_pts, bnd_box, rules, *node_arena,
                              kivBuildGrain(n_pts, team->size()), leaves.copy, &put);
    } else {
        node_arena = new KIVnodeArena(kivNodeChunk(n_pts, bucket_size));
        KIVarenaNodes nodes{*node_arena};
        KIVbuildScratch scratch;
        scratch.local_below = kivLocalBelow(n_pts, dim);
        scratch.leaf_copy = leaves.copy;
        scratch.leaf_base = pt_idx;
        KIVpointSource own = src;
        own.scratch = &scratch;
        root = bd ? kivBuildBdTree(own, pt_idx, n_pts, dim, bucket_size, bnd_box, rules.splitter,
                                   shrink, nodes)
                  : kivBuildKdTree(own, pt_idx, n_pts, dim, bucket_size, bnd_box, rules.splitter,
                                   nodes);
        put = scratch.leaf_put;
    }
    if (leaves.copy != nullptr) {
        if (put != static_cast<std::size_t>(n_pts))
            kivFillLeafCopy(leaves.copy, src, pt_idx, n_pts, dim, options.threads);
        kivFreeLeafCopy(leaf_copy);
        leaf_copy = leaves.copy;
        leaves.copy = nullptr;
    }
}

} // inline namespace KIV_PRECISION_NS
