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

// Whether a cell at squared distance d may still hold one of the k nearest.
bool kivDynAdmits(const KIVdynQuery& s, const KIVdynBest& best, KIVdist d) {
    return !best.full() || !(d * s.max_err > best.bound());
}

void kivDynDescend(const KIVdynIndex& ix, int node, KIVdist d, KIVdynQuery& s, KIVdynBest& best) {
    if (s.overLimit() || !kivDynAdmits(s, best, d)) return;
    const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(node)];
    if (nd.leaf()) {
        kivDynBlockNearest(*ix.blocks[static_cast<std::size_t>(nd.block)], s, best, KIVdynKind::kStandard);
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
    typedef std::pair<KIVdist, int> Entry;  // cells by distance, then number
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    queue.push({kivDynCellDist(ix, s, ix.root), ix.root});
    while (!queue.empty()) {
        const Entry e = queue.top();
        queue.pop();
        if (s.overLimit() || !kivDynAdmits(s, best, e.first)) break;
        const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(e.second)];
        if (nd.leaf()) {
            kivDynBlockNearest(*ix.blocks[static_cast<std::size_t>(nd.block)], s, best, KIVdynKind::kPriority);
            continue;
        }
        for (int side = 0; side < 2; side++) {
            const KIVdist d = kivDynCellDist(ix, s, nd.kid[side]);
            if (kivDynAdmits(s, best, d)) queue.push({d, nd.kid[side]});
        }
    }
}

std::int64_t kivDynRange(const KIVdynIndex& ix, int node, KIVdist d, KIVdynQuery& s, KIVdist sqRad,
                         KIVdynBest* best) {
    if (s.overLimit() || d * s.max_err > sqRad) return 0;
    const KIVdynNode& nd = ix.nodes[static_cast<std::size_t>(node)];
    if (nd.leaf()) return kivDynBlockInRange(*ix.blocks[static_cast<std::size_t>(nd.block)], s, sqRad, best);
    const KIVdist d0 = kivDynCellDist(ix, s, nd.kid[0]);
    const KIVdist d1 = kivDynCellDist(ix, s, nd.kid[1]);
    const int near = d1 < d0 ? 1 : 0;
    const std::int64_t c = kivDynRange(ix, nd.kid[near], near ? d1 : d0, s, sqRad, best);
    return c + kivDynRange(ix, nd.kid[1 - near], near ? d0 : d1, s, sqRad, best);
}

}  // namespace

void kivDynNearest(const KIVdynIndex& ix, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind) {
    if (ix.root < 0 || best.capacity() == 0) return;
    if (kind == KIVdynKind::kPriority)
        kivDynBestFirst(ix, s, best);
    else
        kivDynDescend(ix, ix.root, kivDynCellDist(ix, s, ix.root), s, best);
}

std::int64_t kivDynInRange(const KIVdynIndex& ix, KIVdynQuery& s, KIVdist sqRad, KIVdynBest* best) {
    if (ix.root < 0) return 0;
    return kivDynRange(ix, ix.root, kivDynCellDist(ix, s, ix.root), s, sqRad, best);
}

} // inline namespace KIV_PRECISION_NS
