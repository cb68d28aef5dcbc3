// The searches of a dynamic tree over its cells: a cell is entered while its
// tight box may hold an answer, and a block is searched where one is reached.
#include <queue>
#include <utility>
#include <vector>

#include "dynamic/dyn_search.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The squared distance from the query to a cell's box.
KIVdist kivDynCellDist(const KIVdynIndex& ix, const KIVdynQuery& s, int node) {
    return kivDynBoxDist(s.q, ix.lo(node), ix.hi(node), s.dim);
}

// Asks for the blocks of a cell's children that are leaves: a search is
// likely to enter one of them next.
void kivDynPrefetchKids(const KIVdynIndex& ix, const KIVdynNode& nd) {
    for (int side = 0; side < 2; side++) {
        const KIVdynNode& kid = ix.nodes[static_cast<std::size_t>(nd.kid[side])];
        if (kid.leaf()) __builtin_prefetch(ix.blocks[static_cast<std::size_t>(kid.block)].get());
    }
}

// Whether a cell at squared distance d may still hold one of the k nearest:
// within the options' bound, and the k-th distance once best is full.
bool kivDynAdmits(const KIVdynQuery& s, const KIVdynBest& best, KIVdist d) {
    if (!s.reaches(d, s.opt.max_sq_dist)) return false;
    return !best.full() || s.reaches(d, best.bound());
}

void kivDynDescend(const KIVdynIndex& ix, int node, KIVdist d, KIVdynQuery& s, KIVdynBest& best) {
    if (s.overLimit() || !kivDynAdmits(s, best, d)) return;
    const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(node)];
    if (nd.leaf()) {
        kivDynBlockNearest(*ix.blocks[static_cast<std::size_t>(nd.block)], s, best,
                           KIVdynKind::kStandard);
        return;
    }
    kivDynPrefetchKids(ix, nd);
    const KIVdist d0 = kivDynCellDist(ix, s, nd.kid[0]);
    const KIVdist d1 = kivDynCellDist(ix, s, nd.kid[1]);
    const int near = d1 < d0 ? 1 : 0;
    kivDynDescend(ix, nd.kid[near], near ? d1 : d0, s, best);
    kivDynDescend(ix, nd.kid[1 - near], near ? d0 : d1, s, best);
}

void kivDynBestFirst(const KIVdynIndex& ix, KIVdynQuery& s, KIVdynBest& best) {
    typedef std::pair<KIVdist, int> Entry; // cells by distance, then number
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    queue.push({kivDynCellDist(ix, s, ix.root), ix.root});
    while (!queue.empty()) {
        const Entry e = queue.top();
        queue.pop();
        if (s.overLimit() || !kivDynAdmits(s, best, e.first)) break;
        const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(e.second)];
        if (nd.leaf()) {
            kivDynBlockNearest(*ix.blocks[static_cast<std::size_t>(nd.block)], s, best,
                               KIVdynKind::kPriority);
            continue;
        }
        for (int side = 0; side < 2; side++) {
            const KIVdist d = kivDynCellDist(ix, s, nd.kid[side]);
            if (kivDynAdmits(s, best, d)) queue.push({d, nd.kid[side]});
        }
    }
}

std::int64_t kivDynBallBelow(const KIVdynIndex& ix, int node, KIVdist d, KIVdynQuery& s,
                             KIVdist sqRad, KIVdynSink& sink) {
    if (s.overLimit() || !s.reaches(d, sqRad)) return 0;
    const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(node)];
    if (nd.leaf())
        return kivDynBlockBall(*ix.blocks[static_cast<std::size_t>(nd.block)], s, sqRad, sink);
    kivDynPrefetchKids(ix, nd);
    const KIVdist d0 = kivDynCellDist(ix, s, nd.kid[0]);
    const KIVdist d1 = kivDynCellDist(ix, s, nd.kid[1]);
    const int near = d1 < d0 ? 1 : 0;
    const std::int64_t c = kivDynBallBelow(ix, nd.kid[near], near ? d1 : d0, s, sqRad, sink);
    return c + kivDynBallBelow(ix, nd.kid[1 - near], near ? d0 : d1, s, sqRad, sink);
}

} // namespace

void kivDynNearest(const KIVdynIndex& ix, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind) {
    if (ix.root < 0 || best.capacity() == 0) return;
    if (kind == KIVdynKind::kPriority)
        kivDynBestFirst(ix, s, best);
    else
        kivDynDescend(ix, ix.root, kivDynCellDist(ix, s, ix.root), s, best);
}

std::int64_t kivDynBall(const KIVdynIndex& ix, KIVdynQuery& s, KIVdist sqRad, KIVdynSink& sink) {
    if (ix.root < 0) return 0;
    const KIVdist r = sqRad < s.opt.max_sq_dist ? sqRad : s.opt.max_sq_dist;
    return kivDynBallBelow(ix, ix.root, kivDynCellDist(ix, s, ix.root), s, r, sink);
}

} // inline namespace KIV_PRECISION_NS
