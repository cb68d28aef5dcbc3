// The state of a dynamic tree: a tree of cells over blocks, and where each
// point is. Internal to the library.
//
// The cells form a binary tree whose leaves each own one block. An inner
// cell's cut (cd, cv) only routes new points (x[cd] < cv goes low): every
// cell also keeps the tight box of the points held below it, and the
// searches prune by those boxes alone, so no point's place depends on a cut
// being exact. A block's buffer takes new points until it is full; the
// block is then built again from its points and, when it holds more than
// block_max, cut into blocks of about half that many. Removed points are
// marked and dropped when their block is built again, which happens once
// they are half of it; a block left with few points joins its neighbours.
#ifndef KIV_DYN_INDEX_H
#define KIV_DYN_INDEX_H

#include <cstdint>
#include <memory>
#include <vector>

#include "dynamic/dyn_block.h"
#include "dynamic/dyn_ids.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// How a dynamic tree sizes its blocks (chosen by measurement; see
/// docs/architecture.md, "The dynamic tree").
struct KIVdynTuning {
    int block_max = 8192;  ///< points a block is built with at most
    int buffer_cap = 2048; ///< points a block's buffer takes before a rebuild
    int dead_percent = 50; ///< removed points, in percent of a block, that make it rebuilt
};

struct KIVdynRun;

/// One cell of the tree of cells.
struct KIVdynNode {
    int parent = -1;
    int kid[2] = {-1, -1}; ///< low and high side; -1 for a leaf
    int block = -1;        ///< a leaf's block
    int cd = 0;            ///< routing cut: x[cd] < cv goes to kid[0]
    KIVcoord cv = 0;
    /// Points in the blocks below, removed ones included, as of the last
    /// time a block below was built (what buffers took since is not counted).
    std::int64_t held = 0;
    int height = 0; ///< 0 for a leaf

    bool leaf() const { return block >= 0; }
};

struct KIVdynIndex {
    KIVdynIndex(int dim, int bs, KIVsplitRule split, bool leaf_order, KIVdynTuning tuning);

    int dim;
    int bs;
    KIVsplitRule split;
    bool leaf_order;
    KIVdynTuning tuning;

    std::vector<KIVdynNode> nodes;
    std::vector<KIVcoord> boxes; ///< cell i's tight box: lo at 2*i*dim, hi after it
    std::vector<std::unique_ptr<KIVdynBlock>> blocks;
    std::vector<int> block_leaf; ///< the cell owning each block, -1 for a free block
    std::vector<int> free_nodes;
    std::vector<int> free_blocks;
    int root = -1; ///< -1 while the tree holds nothing
    KIVdynIdTable where;
    KIVid next_id = 0;
    std::int64_t n_live = 0;
    /// Threads that build the blocks of a first batch (0: every core); an
    /// open of a saved tree uses them all, updates one.
    int build_threads = 1;

    const KIVcoord* lo(int node) const { return boxes.data() + boxOffset(node); }
    const KIVcoord* hi(int node) const { return boxes.data() + boxOffset(node) + dim; }
    KIVcoord* lo(int node) { return boxes.data() + boxOffset(node); }
    KIVcoord* hi(int node) { return boxes.data() + boxOffset(node) + dim; }

    /// Adds n points (coordinates in a row) with the ids next_id, next_id+1,
    /// ..., or the given ones (increasing, from next_id up).
    void add(const KIVcoord* coords, std::int64_t n, const KIVid* ids = nullptr);
    /// Removes the points of ids[0..n-1]; each must be held, and named once.
    void remove(const KIVid* ids, std::int64_t n);
    /// Drops every point (ids go on from next_id).
    void clear();

private:
    std::size_t boxOffset(int node) const {
        return static_cast<std::size_t>(node) * 2 * static_cast<std::size_t>(dim);
    }
    int newNode(int parent);
    void freeNode(int node);
    int newBlock(int leaf);
    void freeBlock(int block);
    int buildSubtree(KIVcoord* coords, KIVid* ids, std::int64_t n, int parent);
    int buildSubtreeOnThreads(KIVcoord* coords, KIVid* ids, std::int64_t n);
    int placeRuns(const std::vector<KIVdynRun>& runs, int r, KIVcoord* coords, KIVid* ids,
                  int parent);
    void replaceSubtree(int node, std::vector<KIVcoord>& coords, std::vector<KIVid>& ids);
    void releaseSubtree(int node);
    void gatherSubtree(int node, std::vector<KIVcoord>& coords, std::vector<KIVid>& ids) const;
    void routeAll(const KIVcoord* coords, const std::vector<std::int64_t>& points,
                  std::vector<int>& leaf_of) const;
    bool rebuildLeaf(int leaf, const KIVcoord* extra, const KIVid* extra_ids, std::int64_t n_extra);
    void refreshUp(int node);
    void growBoxUp(int node, const KIVcoord* p);
    void dropLeaf(int leaf);
    std::int64_t liveBelow(int node, std::int64_t limit) const;
    bool joinAround(int leaf);
    void rebalanceFrom(int node);
    void releaseScratch();
    void recordPlaces(int leaf);
    // The blocks of a first batch to build, when several threads build them.
    struct PendingBlock {
        int leaf;
        const KIVcoord* coords;
        const KIVid* ids;
        int n;
    };
    std::vector<PendingBlock> pending_blocks_;
    // Scratch of the updates.
    std::vector<KIVcoord> keys_;
    std::vector<KIVcoord> scratch_coords_;
    std::vector<KIVid> scratch_ids_;
    std::vector<KIVcoord> gather_coords_;
    std::vector<KIVid> gather_ids_;
    std::vector<std::int64_t> count_;
    std::vector<unsigned char> touched_;
    std::vector<std::int64_t> add_pending_;
    std::vector<std::pair<int, std::int64_t>> add_route_;
    std::vector<int> add_leaf_of_;
    std::vector<KIVcoord> add_extra_;
    std::vector<KIVid> add_extra_ids_;
    std::vector<KIVdynLoc> remove_at_;
    std::vector<int> remove_touched_;
};

/// The state of a dynamic tree, for the library's tests and benchmarks; its
/// tuning may be changed while the tree is empty.
KIVdynIndex& kivDynIndexOf(const KIVdyn_tree& tree);

} // inline namespace KIV_PRECISION_NS

#endif
