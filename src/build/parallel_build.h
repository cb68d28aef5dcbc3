// A build on several threads. The largest cells are cut one at a time by
// the whole team, each pass over their points shared among its threads
// (build/point_set_team.h); the cells below are handed out to the threads,
// each cutting its cell alone and handing out the sides again until they
// are small enough to be built whole. Every cell is cut exactly as the
// one-thread build cuts it, on its own run of the index array, so the tree
// is the one-thread build's: the same index array, nodes and dump, whatever
// the number of threads. Internal to the library.
#ifndef KIV_BUILD_PARALLEL_BUILD_H
#define KIV_BUILD_PARALLEL_BUILD_H

#include <cstddef>

#include "build/split_rules.h"
#include "core/point_source.h"
#include "core/thread_team.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

/// The rules a tree is built by: a kd-tree, or a bd-tree with its shrink rule.
struct KIVbuildRules {
    int dim;
    int bucket;
    KIVsplitFunc splitter;
    bool bd;
    KIVshrinkRule shrink;
};

/// Where a build on several threads divides its work: cells of at least
/// `shared` points are cut by the whole team together when they lie in the
/// first `levels` levels or hold at least `large` points, the others by one
/// thread each; cells of at most `whole` points are built whole by one
/// thread.
struct KIVbuildGrain {
    int levels;
    int shared;
    int large;
    int whole;
};

/// The grain for n points on a team of `members` threads.
KIVbuildGrain kivBuildGrain(int n, int members);

/// The threads a build of n points takes when asked for `threads` (0 =
/// all cores): no more than give each a sizeable part of the points.
int kivBuildMembers(int n, int threads);

/// Builds the tree over pidx[0..n-1] of src (read without a team) in the
/// cell bnd_box (restored) by the rules, on `team`, and returns its root.
/// The nodes of the largest cells are placed in `arena`, the others in
/// arenas of each thread that `arena` adopts at the end. A leaf_copy, when
/// not null, is filled as the leaves are made, positions counted from pidx;
/// *leaf_put receives the number put.
/// After a failure (an exception on any thread) every thread has stopped,
/// nothing built is left but what `arena` holds, and the exception is
/// rethrown.
KIVkd_ptr kivBuildOnTeam(KIVthreadTeam& team, const KIVpointSource& src, KIVidxArray pidx, int n,
                         KIVorthRect& bnd_box, const KIVbuildRules& rules, KIVnodeArena& arena,
                         const KIVbuildGrain& grain, KIVcoord* leaf_copy = nullptr,
                         std::size_t* leaf_put = nullptr);

} // inline namespace KIV_PRECISION_NS

#endif
