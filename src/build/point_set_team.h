// The point-set primitives with each pass shared among a team's threads,
// for the largest cells of a build on several threads. Each gives exactly
// the result of the one-thread primitive: the same extents, counts and
// permutation of the index array. Internal to the library.
#ifndef KIV_BUILD_POINT_SET_TEAM_H
#define KIV_BUILD_POINT_SET_TEAM_H

#include <cstddef>

#include "build/point_set.h"
#include "core/point_source.h"
#include "core/thread_team.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Whether the primitives share their passes over a run of n points of pa:
/// when pa has a team, and the run gives each member some hundreds of
/// points (handing out a pass costs as much as a pass over fewer).
inline bool kivShared(const KIVpointSource& pa, int n) {
    return pa.team != nullptr && pa.team->size() > 1 && n >= 256 * pa.team->size();
}

/// kivExtents, kivGatherExtents, kivMinMax, kivSplitBalance's count,
/// kivPlaneSplit (gathered is the coordinates it is given, or null) and
/// kivBoxSplit on pa's team (kivShared(pa, n) holds).
void kivTeamExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                    KIVcoord* mins, KIVcoord* maxs);
void kivTeamGatherExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims,
                          int nd, KIVcoord* mins, KIVcoord* maxs, KIVcoord* cols,
                          std::size_t stride);
void kivTeamMinMax(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& min,
                   KIVcoord& max);
int kivTeamCountBelow(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv);
void kivTeamPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv,
                       KIVcoord* gathered, int& br1, int& br2);
void kivTeamBoxSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                     int& n_in);

} // inline namespace KIV_PRECISION_NS

#endif
