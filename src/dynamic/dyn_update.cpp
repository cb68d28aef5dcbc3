// Adding and removing the points of a dynamic tree: routing new points to
// their blocks, building blocks again, cutting and joining them, and keeping
// the tree of cells shallow.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dynamic/dyn_index.h"

inline namespace KIV_PRECISION_NS {

KIVdynIndex::KIVdynIndex(int dd, int bsp, KIVsplitRule rule, bool lo_order, KIVdynTuning t)
    : dim(dd), bs(bsp), split(rule), leaf_order(lo_order), tuning(t) {}

int KIVdynIndex::newNode(int parent) {
    int node;
    if (!free_nodes.empty()) {
        node = free_nodes.back();
        free_nodes.pop_back();
    } else {
        node = static_cast<int>(nodes.size());
        nodes.emplace_back();
        boxes.resize(boxes.size() + 2 * static_cast<std::size_t>(dim));
    }
    nodes[static_cast<std::size_t>(node)] = KIVdynNode();
    nodes[static_cast<std::size_t>(node)].parent = parent;
    return node;
}

void KIVdynIndex::freeNode(int node) {
    nodes[static_cast<std::size_t>(node)] = KIVdynNode();
    free_nodes.push_back(node);
}

int KIVdynIndex::newBlock(int leaf) {
    int b;
    if (!free_blocks.empty()) {
        b = free_blocks.back();
        free_blocks.pop_back();
    } else {
        b = static_cast<int>(blocks.size());
        blocks.emplace_back(new KIVdynBlock(dim, tuning.buffer_cap));
        block_leaf.push_back(-1);
    }
    block_leaf[static_cast<std::size_t>(b)] = leaf;
    return b;
}

void KIVdynIndex::freeBlock(int b) {
    // The block's memory goes now; the object waits to be used again.
    blocks[static_cast<std::size_t>(b)]->build(nullptr, nullptr, 0, bs, split, leaf_order);
    block_leaf[static_cast<std::size_t>(b)] = -1;
    free_blocks.push_back(b);
}

// The smallest box holding the n points.
static void kivDynTightBox(const KIVcoord* coords, std::int64_t n, int dim, KIVcoord* lo,
                           KIVcoord* hi) {
    for (int d = 0; d < dim; d++) lo[d] = hi[d] = coords[d];
    for (std::int64_t i = 1; i < n; i++) {
        const KIVcoord* p = coords + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim);
        for (int d = 0; d < dim; d++) {
            if (p[d] < lo[d]) lo[d] = p[d];
            if (p[d] > hi[d]) hi[d] = p[d];
        }
    }
}

void KIVdynIndex::recordPlaces(int leaf) {
    const int b = nodes[static_cast<std::size_t>(leaf)].block;
    const KIVdynBlock& blk = *blocks[static_cast<std::size_t>(b)];
    for (int s = 0; s < blk.nHeld(); s++)
        if (!blk.dead(s))
            where.set(blk.id(s),
                      KIVdynLoc{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(s)});
}

// Puts the points in increasing order of id.
static void kivDynSortById(std::vector<KIVcoord>& coords, std::vector<KIVid>& ids, int dim) {
    const std::size_t n = ids.size(), dd = static_cast<std::size_t>(dim);
    if (std::is_sorted(ids.begin(), ids.end())) return;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::vector<KIVcoord> c(coords.size());
    std::vector<KIVid> d(n);
    for (std::size_t j = 0; j < n; j++) {
        std::copy(coords.begin() + static_cast<std::ptrdiff_t>(order[j] * dd),
                  coords.begin() + static_cast<std::ptrdiff_t>(order[j] * dd + dd),
                  c.begin() + static_cast<std::ptrdiff_t>(j * dd));
        d[j] = ids[order[j]];
    }
    coords.swap(c);
    ids.swap(d);
}

// The cut of a cell over n points (more than a block takes) in the box
// [lo, hi]: the dimension of largest spread, the median value along it, and
// the points rearranged so that the first n / 2 lie on its low side. Both
// sides get half of the points whatever their values, so cutting ends even
// on points that all coincide; each side keeps the points in the order they
// came, so in increasing order of id. keys and the scratch hold n values.
struct KIVdynCut {
    int cd;
    KIVcoord cv;
};

static KIVdynCut kivDynCut(KIVcoord* coords, KIVid* ids, std::size_t nn, std::size_t dd,
                           const KIVcoord* lo, const KIVcoord* hi, KIVcoord* keys,
                           KIVcoord* scratch_coords, KIVid* scratch_ids) {
    int cd = 0;
    for (std::size_t d = 1; d < dd; d++)
        if (hi[d] - lo[d] > hi[cd] - lo[cd]) cd = static_cast<int>(d);
    for (std::size_t i = 0; i < nn; i++) keys[i] = coords[i * dd + static_cast<std::size_t>(cd)];
    const std::size_t m = nn / 2;
    std::nth_element(keys, keys + m, keys + nn);
    const KIVcoord cv = keys[m];
    // The low side: every point below the median value, then as many of
    // those at it as make m. The selection put every value below it among
    // the first m keys.
    std::size_t below = 0;
    for (std::size_t i = 0; i < m; i++) below += keys[i] < cv;
    std::size_t ties_low = m - below;
    std::size_t at_lo = 0, at_hi = m;
    const std::size_t bytes = dd * sizeof(KIVcoord);
    for (std::size_t i = 0; i < nn; i++) {
        const KIVcoord v = coords[i * dd + static_cast<std::size_t>(cd)];
        const bool low = v < cv || (v == cv && ties_low > 0 && ties_low--);
        const std::size_t to = low ? at_lo++ : at_hi++;
        std::memcpy(scratch_coords + to * dd, coords + i * dd, bytes);
        scratch_ids[to] = ids[i];
    }
    std::copy(scratch_coords, scratch_coords + nn * dd, coords);
    std::copy(scratch_ids, scratch_ids + nn, ids);
    return {cd, cv};
}

// A cell over the n points (in increasing order of id): one block when they
// fit, else a cut (kivDynCut) and a cell on each side. coords and ids are
// rearranged.
int KIVdynIndex::buildSubtree(KIVcoord* coords, KIVid* ids, std::int64_t n, int parent) {
    const int node = newNode(parent);
    kivDynTightBox(coords, n, dim, lo(node), hi(node));
    nodes[static_cast<std::size_t>(node)].held = n;
    if (n <= tuning.block_max) {
        const int b = newBlock(node);
        nodes[static_cast<std::size_t>(node)].block = b;
        blocks[static_cast<std::size_t>(b)]->build(coords, ids, static_cast<int>(n), bs, split,
                                                   leaf_order);
        recordPlaces(node);
        return node;
    }
    const std::size_t nn = static_cast<std::size_t>(n), dd = static_cast<std::size_t>(dim);
    keys_.resize(nn);
    scratch_coords_.resize(nn * dd);
    scratch_ids_.resize(nn);
    const KIVdynCut cut = kivDynCut(coords, ids, nn, dd, lo(node), hi(node), keys_.data(),
                                    scratch_coords_.data(), scratch_ids_.data());
    const std::size_t m = nn / 2;
    const int low = buildSubtree(coords, ids, static_cast<std::int64_t>(m), node);
    const int high = buildSubtree(coords + m * dd, ids + m, n - static_cast<std::int64_t>(m), node);
    KIVdynNode& nd = nodes[static_cast<std::size_t>(node)];
    nd.kid[0] = low;
    nd.kid[1] = high;
    nd.cd = cut.cd;
    nd.cv = cut.cv;
    nd.height = 1 + std::max(nodes[static_cast<std::size_t>(low)].height,
                             nodes[static_cast<std::size_t>(high)].height);
    return node;
}

// A run of the points of a first batch, as the cells of buildSubtree cut
// them: its box, and its cut when it is more than a block.
struct KIVdynRun {
    std::size_t from, n;
    std::vector<KIVcoord> box; // lo, then hi
    KIVdynCut cut{0, 0};
    int kid[2] = {-1, -1}; // the runs of its two sides
};

// Makes the cells of runs[r] and below, in the order buildSubtree makes
// them (a cell before its sides, the low side first), so that the cells
// and blocks are numbered as there; the blocks are left to build.
int KIVdynIndex::placeRuns(const std::vector<KIVdynRun>& runs, int r, KIVcoord* coords, KIVid* ids,
                           int parent) {
    const KIVdynRun& run = runs[static_cast<std::size_t>(r)];
    const int node = newNode(parent);
    std::copy(run.box.begin(), run.box.begin() + dim, lo(node));
    std::copy(run.box.begin() + dim, run.box.end(), hi(node));
    nodes[static_cast<std::size_t>(node)].held = static_cast<std::int64_t>(run.n);
    if (run.kid[0] < 0) {
        const int b = newBlock(node);
        nodes[static_cast<std::size_t>(node)].block = b;
        pending_blocks_.push_back({node, coords + run.from * static_cast<std::size_t>(dim),
                                   ids + run.from, static_cast<int>(run.n)});
        return node;
    }
    const int low = placeRuns(runs, run.kid[0], coords, ids, node);
    const int high = placeRuns(runs, run.kid[1], coords, ids, node);
    KIVdynNode& nd = nodes[static_cast<std::size_t>(node)];
    nd.kid[0] = low;
    nd.kid[1] = high;
    nd.cd = run.cut.cd;
    nd.cv = run.cut.cv;
    nd.height = 1 + std::max(nodes[static_cast<std::size_t>(low)].height,
                             nodes[static_cast<std::size_t>(high)].height);
    return node;
}

// buildSubtree of a first batch on build_threads threads, the same cells
// and blocks: the cells of one depth are cut at once (each run in its own
// part of the scratch), then the cells are made in buildSubtree's order, then
// the blocks are built at once.
int KIVdynIndex::buildSubtreeOnThreads(KIVcoord* coords, KIVid* ids, std::int64_t n) {
    const std::size_t nn = static_cast<std::size_t>(n), dd = static_cast<std::size_t>(dim);
    std::vector<KIVcoord> keys(nn), scratch_coords(nn * dd);
    std::vector<KIVid> scratch_ids(nn);
    std::vector<KIVdynRun> runs(1);
    runs[0].from = 0;
    runs[0].n = nn;
    std::vector<int> depth = {0};
    const std::size_t block_max = static_cast<std::size_t>(tuning.block_max);
    while (!depth.empty()) {
        kivParallelFor(static_cast<int>(depth.size()), build_threads, 1, [&](int a, int b, int) {
            for (int i = a; i < b; i++) {
                KIVdynRun& run = runs[static_cast<std::size_t>(depth[static_cast<std::size_t>(i)])];
                run.box.resize(2 * dd);
                kivDynTightBox(coords + run.from * dd, static_cast<std::int64_t>(run.n), dim,
                               run.box.data(), run.box.data() + dd);
                if (run.n > block_max)
                    run.cut = kivDynCut(coords + run.from * dd, ids + run.from, run.n, dd,
                                        run.box.data(), run.box.data() + dd, keys.data() + run.from,
                                        scratch_coords.data() + run.from * dd,
                                        scratch_ids.data() + run.from);
            }
        });
        std::vector<int> next;
        for (const int r : depth) {
            const std::size_t from = runs[static_cast<std::size_t>(r)].from;
            const std::size_t count = runs[static_cast<std::size_t>(r)].n;
            if (count <= block_max) continue;
            for (int side = 0; side < 2; side++) {
                KIVdynRun kid;
                kid.from = side == 0 ? from : from + count / 2;
                kid.n = side == 0 ? count / 2 : count - count / 2;
                runs[static_cast<std::size_t>(r)].kid[side] = static_cast<int>(runs.size());
                next.push_back(static_cast<int>(runs.size()));
                runs.push_back(std::move(kid));
            }
        }
        depth.swap(next);
    }
    return placeRuns(runs, 0, coords, ids, -1);
}

void KIVdynIndex::releaseSubtree(int node) {
    const KIVdynNode nd = nodes[static_cast<std::size_t>(node)];
    if (nd.leaf()) {
        freeBlock(nd.block);
    } else {
        releaseSubtree(nd.kid[0]);
        releaseSubtree(nd.kid[1]);
    }
    freeNode(node);
}

void KIVdynIndex::gatherSubtree(int node, std::vector<KIVcoord>& coords,
                                std::vector<KIVid>& ids) const {
    const KIVdynNode& nd = nodes[static_cast<std::size_t>(node)];
    if (nd.leaf()) {
        blocks[static_cast<std::size_t>(nd.block)]->gatherLive(coords, ids);
    } else {
        gatherSubtree(nd.kid[0], coords, ids);
        gatherSubtree(nd.kid[1], coords, ids);
    }
}

// Puts a new subtree over the points in the place of node's subtree.
void KIVdynIndex::replaceSubtree(int node, std::vector<KIVcoord>& coords, std::vector<KIVid>& ids) {
    const int parent = nodes[static_cast<std::size_t>(node)].parent;
    const int side =
        parent < 0 ? 0 : (nodes[static_cast<std::size_t>(parent)].kid[0] == node ? 0 : 1);
    releaseSubtree(node);
    const int fresh =
        buildSubtree(coords.data(), ids.data(), static_cast<std::int64_t>(ids.size()), parent);
    if (parent < 0) {
        root = fresh;
    } else {
        nodes[static_cast<std::size_t>(parent)].kid[side] = fresh;
        refreshUp(parent);
    }
}

// Boxes, counts and heights of node and its ancestors from their children.
void KIVdynIndex::refreshUp(int node) {
    for (; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
        KIVdynNode& nd = nodes[static_cast<std::size_t>(node)];
        if (nd.leaf()) continue;
        const KIVdynNode& a = nodes[static_cast<std::size_t>(nd.kid[0])];
        const KIVdynNode& b = nodes[static_cast<std::size_t>(nd.kid[1])];
        nd.held = a.held + b.held;
        nd.height = 1 + std::max(a.height, b.height);
        const KIVcoord* alo = lo(nd.kid[0]);
        const KIVcoord* ahi = hi(nd.kid[0]);
        const KIVcoord* blo = lo(nd.kid[1]);
        const KIVcoord* bhi = hi(nd.kid[1]);
        KIVcoord* l = lo(node);
        KIVcoord* h = hi(node);
        for (int d = 0; d < dim; d++) {
            l[d] = std::min(alo[d], blo[d]);
            h[d] = std::max(ahi[d], bhi[d]);
        }
    }
}

// Widens the boxes of node and its ancestors to take in p; a box that
// holds p already is inside all the boxes above it.
void KIVdynIndex::growBoxUp(int node, const KIVcoord* p) {
    for (; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
        KIVcoord* l = lo(node);
        KIVcoord* h = hi(node);
        bool grew = false;
        for (int d = 0; d < dim; d++) {
            if (p[d] < l[d]) {
                l[d] = p[d];
                grew = true;
            }
            if (p[d] > h[d]) {
                h[d] = p[d];
                grew = true;
            }
        }
        if (!grew) return;
    }
}

// The leaf's block built again from its live points and the extra ones; cut
// into several when they are too many for one. Returns whether the cells
// changed (cells and blocks then go or are used again).
bool KIVdynIndex::rebuildLeaf(int leaf, const KIVcoord* extra, const KIVid* extra_ids,
                              std::int64_t n_extra) {
    KIVdynBlock& blk =
        *blocks[static_cast<std::size_t>(nodes[static_cast<std::size_t>(leaf)].block)];
    if (blk.nLive() + n_extra <= tuning.block_max) {
        // The points stay in this block, most in their slots: the table needs
        // the new places of those after the first removed one, and the new
        // points'.
        const int moved = blk.rebuild(extra, extra_ids, static_cast<int>(n_extra), bs, split,
                                      leaf_order, lo(leaf), hi(leaf));
        nodes[static_cast<std::size_t>(leaf)].held = blk.nHeld();
        const std::uint32_t b =
            static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(leaf)].block);
        for (int s = moved; s < blk.nHeld(); s++)
            where.set(blk.id(s), KIVdynLoc{b, static_cast<std::uint32_t>(s)});
        refreshUp(nodes[static_cast<std::size_t>(leaf)].parent);
        return false;
    }
    std::vector<KIVcoord>& coords = gather_coords_;
    std::vector<KIVid>& ids = gather_ids_;
    coords.clear();
    ids.clear();
    blk.gatherLive(coords, ids);
    coords.insert(coords.end(), extra,
                  extra + static_cast<std::size_t>(n_extra) * static_cast<std::size_t>(dim));
    ids.insert(ids.end(), extra_ids, extra_ids + n_extra);
    const int parent = nodes[static_cast<std::size_t>(leaf)].parent;
    const int side =
        parent < 0 ? 0 : (nodes[static_cast<std::size_t>(parent)].kid[0] == leaf ? 0 : 1);
    replaceSubtree(leaf, coords, ids);
    rebalanceFrom(parent < 0 ? root : nodes[static_cast<std::size_t>(parent)].kid[side]);
    return true;
}

// A subtree whose height outgrows its size (points arriving in sorted order
// keep cutting the block at one end) is built again, balanced: the highest
// such cell on the way to the root. Each rebuild of h points follows at
// least about h/2 points added below it since its last one.
void KIVdynIndex::rebalanceFrom(int node) {
    int worst = -1;
    for (int at = node; at >= 0; at = nodes[static_cast<std::size_t>(at)].parent) {
        const KIVdynNode& nd = nodes[static_cast<std::size_t>(at)];
        std::int64_t leaves = nd.held / std::max(1, tuning.block_max / 2);
        int lg = 0;
        while (leaves > 1) {
            leaves >>= 1;
            lg++;
        }
        if (nd.height > 2 * lg + 3) worst = at;
    }
    if (worst < 0) return;
    std::vector<KIVcoord> coords;
    std::vector<KIVid> ids;
    gatherSubtree(worst, coords, ids);
    kivDynSortById(coords, ids, dim);
    replaceSubtree(worst, coords, ids);
    releaseScratch();
}

// The scratch of a bulk cut is as large as the points cut: it goes once they
// are placed, rather than stay as large as the largest.
void KIVdynIndex::releaseScratch() {
    std::vector<KIVcoord>().swap(keys_);
    std::vector<KIVcoord>().swap(scratch_coords_);
    std::vector<KIVid>().swap(scratch_ids_);
}

// The leaf each point reaches by the routing cuts. Points go down the cells
// eight at a time, a level each in turn, so that the waits for the cells of
// one overlap with the others'.
void KIVdynIndex::routeAll(const KIVcoord* coords, const std::vector<std::int64_t>& points,
                           std::vector<int>& leaf_of) const {
    constexpr int kLanes = 8;
    const std::size_t dd = static_cast<std::size_t>(dim);
    for (std::size_t j0 = 0; j0 < points.size(); j0 += kLanes) {
        const int m = static_cast<int>(std::min<std::size_t>(kLanes, points.size() - j0));
        const KIVcoord* p[kLanes];
        int at[kLanes];
        for (int i = 0; i < m; i++) {
            p[i] = coords + static_cast<std::size_t>(points[j0 + static_cast<std::size_t>(i)]) * dd;
            at[i] = root;
        }
        for (bool moved = true; moved;) {
            moved = false;
            for (int i = 0; i < m; i++) {
                const KIVdynNode& nd = nodes[static_cast<std::size_t>(at[i])];
                if (nd.leaf()) continue;
                at[i] = nd.kid[p[i][nd.cd] < nd.cv ? 0 : 1];
                moved = true;
            }
        }
        for (int i = 0; i < m; i++) leaf_of[j0 + static_cast<std::size_t>(i)] = at[i];
    }
}

void KIVdynIndex::add(const KIVcoord* coords, std::int64_t n, const KIVid* given) {
    if (n <= 0) return;
    const std::size_t dd = static_cast<std::size_t>(dim);
    const KIVid first = next_id;
    auto idOf = [&](std::int64_t i) { return given != nullptr ? given[i] : first + i; };
    const KIVid next = idOf(n - 1) + 1;
    if (root < 0) {
        std::vector<KIVcoord> c(coords, coords + static_cast<std::size_t>(n) * dd);
        std::vector<KIVid> ids(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; i++) ids[static_cast<std::size_t>(i)] = idOf(i);
        root = build_threads == 1 ? buildSubtree(c.data(), ids.data(), n, -1)
                                  : buildSubtreeOnThreads(c.data(), ids.data(), n);
        // The blocks cover disjoint runs of c and ids, so they may be built
        // at once; the table of places is filled after, on this thread.
        kivParallelFor(static_cast<int>(pending_blocks_.size()), build_threads, 1,
                       [&](int from, int to, int) {
                           for (int i = from; i < to; i++) {
                               const PendingBlock& p = pending_blocks_[static_cast<std::size_t>(i)];
                               const int b = nodes[static_cast<std::size_t>(p.leaf)].block;
                               blocks[static_cast<std::size_t>(b)]->build(p.coords, p.ids, p.n, bs,
                                                                          split, leaf_order);
                           }
                       });
        for (const PendingBlock& p : pending_blocks_) recordPlaces(p.leaf);
        pending_blocks_.clear();
        next_id = next;
        n_live += n;
        releaseScratch();
        return;
    }
    // The scratch of one call lives with the tree: a call of a few points
    // then makes no heap call for it.
    std::vector<std::int64_t>& pending = add_pending_;
    std::vector<std::pair<int, std::int64_t>>& route = add_route_;
    std::vector<int>& leaf_of = add_leaf_of_;
    std::vector<KIVcoord>& extra = add_extra_;
    std::vector<KIVid>& extra_ids = add_extra_ids_;
    pending.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; i++) pending[static_cast<std::size_t>(i)] = i;
    while (!pending.empty()) {
        // Each point's leaf by the routing cuts, then the points of each leaf
        // together, in the order they came: a counting sort by cell, or for a
        // few points a sort of their own.
        leaf_of.resize(pending.size());
        routeAll(coords, pending, leaf_of);
        route.resize(pending.size());
        if (8 * pending.size() < nodes.size()) {
            for (std::size_t j = 0; j < pending.size(); j++) route[j] = {leaf_of[j], pending[j]};
            std::sort(route.begin(), route.end());
        } else {
            count_.assign(nodes.size() + 1, 0);
            for (const int at : leaf_of) count_[static_cast<std::size_t>(at) + 1]++;
            for (std::size_t c = 1; c < count_.size(); c++) count_[c] += count_[c - 1];
            for (std::size_t j = 0; j < pending.size(); j++)
                route[static_cast<std::size_t>(count_[static_cast<std::size_t>(leaf_of[j])]++)] = {
                    leaf_of[j], pending[j]};
        }
        pending.clear();
        for (std::size_t from = 0; from < route.size();) {
            const int leaf = route[from].first;
            std::size_t to = from + 1;
            while (to < route.size() && route[to].first == leaf) to++;
            const int b = nodes[static_cast<std::size_t>(leaf)].block;
            KIVdynBlock& blk = *blocks[static_cast<std::size_t>(b)];
            // Into the buffer while it takes them; the rest, if any, with the
            // block's points into a new base.
            for (; from < to; from++) {
                const std::int64_t k = route[from].second;
                const KIVcoord* p = coords + static_cast<std::size_t>(k) * dd;
                if (!blk.takes(p)) break;
                const int slot = blk.append(p, idOf(k));
                where.set(idOf(k), KIVdynLoc{static_cast<std::uint32_t>(b),
                                             static_cast<std::uint32_t>(slot)});
                growBoxUp(leaf, p);
            }
            if (from == to) continue;
            extra.clear();
            extra_ids.clear();
            for (std::size_t i = from; i < to; i++) {
                const std::int64_t k = route[i].second;
                const KIVcoord* p = coords + static_cast<std::size_t>(k) * dd;
                extra.insert(extra.end(), p, p + dd);
                extra_ids.push_back(idOf(k));
            }
            from = to;
            if (rebuildLeaf(leaf, extra.data(), extra_ids.data(),
                            static_cast<std::int64_t>(extra_ids.size()))) {
                // The cells changed: the points not yet placed are routed again.
                for (std::size_t i = from; i < route.size(); i++)
                    pending.push_back(route[i].second);
                break;
            }
        }
    }
    next_id = next;
    n_live += n;
}

// Takes an empty leaf out of the tree: its sibling takes the parent's place.
void KIVdynIndex::dropLeaf(int leaf) {
    const int parent = nodes[static_cast<std::size_t>(leaf)].parent;
    freeBlock(nodes[static_cast<std::size_t>(leaf)].block);
    freeNode(leaf);
    if (parent < 0) {
        root = -1;
        return;
    }
    KIVdynNode& p = nodes[static_cast<std::size_t>(parent)];
    const int sibling = p.kid[0] == leaf ? p.kid[1] : p.kid[0];
    const int grand = p.parent;
    nodes[static_cast<std::size_t>(sibling)].parent = grand;
    if (grand < 0) {
        root = sibling;
    } else {
        KIVdynNode& g = nodes[static_cast<std::size_t>(grand)];
        g.kid[g.kid[0] == parent ? 0 : 1] = sibling;
    }
    freeNode(parent);
    refreshUp(grand);
}

// The live points in the blocks below node, counted until they pass limit.
std::int64_t KIVdynIndex::liveBelow(int node, std::int64_t limit) const {
    std::int64_t live = 0;
    std::vector<int> stack = {node};
    while (!stack.empty() && live <= limit) {
        const KIVdynNode& nd = nodes[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        if (nd.leaf()) {
            live += blocks[static_cast<std::size_t>(nd.block)]->nLive();
        } else {
            stack.push_back(nd.kid[0]);
            stack.push_back(nd.kid[1]);
        }
    }
    return live;
}

// A block that removals left small joins its neighbours: the highest cell
// above it whose blocks hold at most half a block between them becomes one
// block. Returns whether one did.
bool KIVdynIndex::joinAround(int leaf) {
    const std::int64_t limit = tuning.block_max / 2;
    int top = -1;
    for (int at = nodes[static_cast<std::size_t>(leaf)].parent; at >= 0;
         at = nodes[static_cast<std::size_t>(at)].parent) {
        if (liveBelow(at, limit) > limit) break;
        top = at;
    }
    if (top < 0) return false;
    std::vector<KIVcoord> coords;
    std::vector<KIVid> ids;
    gatherSubtree(top, coords, ids);
    kivDynSortById(coords, ids, dim);
    replaceSubtree(top, coords, ids);
    return true;
}

void KIVdynIndex::remove(const KIVid* ids, std::int64_t n) {
    // Every id is checked, and marked, before anything else changes; a bad
    // one (unknown, removed, or named twice) undoes the marks. The places and
    // the marks are asked for a pass ahead, so that their waits for memory
    // overlap.
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<KIVdynLoc>& at = remove_at_;
    at.resize(nn);
    for (std::size_t i = 0; i < nn; i++) where.prefetch(ids[i]);
    for (std::size_t i = 0; i < nn; i++) {
        at[i] = where.find(ids[i]);
        if (at[i].block != KIVdynIdTable::kNoBlock)
            blocks[at[i].block]->prefetchMark(static_cast<int>(at[i].slot));
    }
    for (std::size_t i = 0; i < nn; i++) {
        KIVdynBlock* blk =
            at[i].block == KIVdynIdTable::kNoBlock ? nullptr : blocks[at[i].block].get();
        const int slot = static_cast<int>(at[i].slot);
        if (blk == nullptr || blk->dead(slot)) {
            for (std::size_t j = 0; j < i; j++)
                blocks[at[j].block]->revive(static_cast<int>(at[j].slot));
            kivError(blk == nullptr ? "Removing a point id that the tree does not hold"
                                    : "Removing a point id twice",
                     KIVabort);
            return;
        }
        blk->kill(slot);
    }
    std::vector<int>& touched = remove_touched_;
    touched.clear();
    touched_.resize(blocks.size(), 0);
    for (std::size_t i = 0; i < nn; i++) {
        where.erase(ids[i]);
        if (!touched_[at[i].block]) {
            touched_[at[i].block] = 1;
            touched.push_back(static_cast<int>(at[i].block));
        }
    }
    for (const int b : touched) touched_[static_cast<std::size_t>(b)] = 0;
    n_live -= n;
    const int small = tuning.block_max / 4;
    for (const int b : touched) {
        const int leaf = block_leaf[static_cast<std::size_t>(b)];
        if (leaf < 0) continue; // joined into its neighbours already
        KIVdynBlock& blk = *blocks[static_cast<std::size_t>(b)];
        if (blk.nLive() == 0) {
            dropLeaf(leaf);
            continue;
        }
        if (blk.nLive() < small && joinAround(leaf)) continue;
        // Removed points cost every search that meets them.
        if (100 * static_cast<std::int64_t>(blk.nDead()) >
            tuning.dead_percent * static_cast<std::int64_t>(blk.nHeld()))
            rebuildLeaf(leaf, nullptr, nullptr, 0);
    }
}

void KIVdynIndex::clear() {
    if (root >= 0) releaseSubtree(root);
    root = -1;
    where.clear();
    n_live = 0;
}

} // inline namespace KIV_PRECISION_NS
