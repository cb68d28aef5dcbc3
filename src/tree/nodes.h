// kd-tree nodes: the abstract node, leaves and splitting nodes, the shared
// empty leaf and the recursive builder. Internal to the library.
#ifndef KIV_TREE_NODES_H
#define KIV_TREE_NODES_H

#include "kiv/kiv.h"
#include "build/split_rules.h"

inline namespace KIV_PRECISION_NS {

struct KIVkdSearch;
struct KIVprSearch;
struct KIVfrSearch;

/// A node of a kd-tree or bd-tree. Each search operation is handed the state
/// of the search in progress and the squared distance from the query to the
/// node's cell.
class KIVkd_node {
public:
    /// What the node is, so that a descent reaches splits and leaves, the
    /// nodes of nearly every step, by a direct call rather than a virtual one;
    /// any other node (a shrinking node) is reached through its methods.
    enum Kind : unsigned char { kLeaf, kSplit, kOther };
    const Kind kind;

    virtual ~KIVkd_node() {}
    virtual void kiv_search(KIVdist box_dist, KIVkdSearch& s) = 0;     ///< standard search
    virtual void kiv_pri_search(KIVdist box_dist, KIVprSearch& s) = 0; ///< priority search
    virtual void kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) = 0;  ///< fixed-radius search
    /// Fills st for this subtree, whose cell is bnd_box (restored on return).
    virtual void getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) = 0;
    virtual void print(int level, std::ostream& out) = 0; ///< human-readable
    virtual void dump(std::ostream& out) = 0;             ///< dump records

    explicit KIVkd_node(Kind k) : kind(k) {}
    KIVkd_node(const KIVkd_node&) = delete;
    KIVkd_node& operator=(const KIVkd_node&) = delete;
};

/// A leaf: a run of the tree's index array.
class KIVkd_leaf : public KIVkd_node {
public:
    int n_pts;          ///< points in the leaf
    KIVidxArray bucket; ///< start of its run in the tree's pt_idx, not owned

    KIVkd_leaf(int n, KIVidxArray b) : KIVkd_node(kLeaf), n_pts(n), bucket(b) {}
    ~KIVkd_leaf() override {}

    void kiv_search(KIVdist box_dist, KIVkdSearch& s) override;
    void kiv_pri_search(KIVdist box_dist, KIVprSearch& s) override;
    void kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) override;
    void getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) override;
    void print(int level, std::ostream& out) override;
    void dump(std::ostream& out) override;
};

/// A splitting node: the cell cut by the plane x[cd] = cv.
class KIVkd_split : public KIVkd_node {
public:
    int cd;              ///< cutting dimension
    KIVcoord cv;         ///< cutting value
    KIVcoord lbnd;       ///< the cell's lower bound along cd
    KIVcoord hbnd;       ///< the cell's upper bound along cd
    KIVkd_ptr lo_child;  ///< x[cd] <= cv; owned unless KD_TRIVIAL
    KIVkd_ptr hi_child;  ///< x[cd] >= cv; owned unless KD_TRIVIAL

    KIVkd_split(int cdd, KIVcoord cvv, KIVcoord lv, KIVcoord hv, KIVkd_ptr lc = nullptr,
                KIVkd_ptr hc = nullptr)
        : KIVkd_node(kSplit), cd(cdd), cv(cvv), lbnd(lv), hbnd(hv), lo_child(lc), hi_child(hc) {}
    ~KIVkd_split() override;

    void kiv_search(KIVdist box_dist, KIVkdSearch& s) override;
    void kiv_pri_search(KIVdist box_dist, KIVprSearch& s) override;
    void kiv_FR_search(KIVdist box_dist, KIVfrSearch& s) override;
    void getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) override;
    void print(int level, std::ostream& out) override;
    void dump(std::ostream& out) override;
};

/// The one empty leaf that stands for every empty cell of every tree; owned
/// by nobody, created by the first tree constructor, released by kivClose
/// once no tree holds it.
extern KIVkd_leaf* KD_TRIVIAL;

/// Creates KD_TRIVIAL when it does not exist (safe from several threads).
/// It is not held: nodes made with it must belong to a tree that holds it.
void kivEnsureTrivial();
/// Creates KD_TRIVIAL if needed and counts one more holder.
void kivHoldTrivial();
/// Counts one holder less; the last releases KD_TRIVIAL if kivClose asked.
void kivReleaseTrivial();

/// The deepest level at which the builders still cut: a cell at this depth
/// becomes a leaf, whatever it holds. Only degenerate data come near it (the
/// sliding fair rule peels coincident points off one at a time), and it keeps
/// every recursive walk of a tree (searches, printing, dumping, destruction)
/// well inside a thread's stack. The dump reader accepts exactly these depths.
const int KIV_MAX_DEPTH = 10000;

/// True for a cut the builders do not make (the cell becomes a leaf): one
/// that hands a child all n points in a cell no smaller than its own, and one
/// that peels a single point off coincident points into the same cell.
bool kivUselessCut(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnd_box, int n,
                   int dim, int cd, KIVcoord cv, int n_lo);

/// Deletes a node and its subtree unless it is null or KD_TRIVIAL.
void kivDeleteNode(KIVkd_ptr node);

/// Cuts a cell of more points than a bucket by the rule and builds its two
/// sides with build(pidx, n, box), the low side first, narrowing the cell for
/// each and restoring it; a refused cut (kivUselessCut) makes the cell a leaf.
/// The nodes come from `nodes` (KIVheapNodes or KIVarenaNodes); the splitting
/// node's room is taken before its children's. What was built is released
/// when building fails. Shared by the kd-tree and bd-tree builders, so that
/// they cut alike.
template <class Nodes, class Build>
KIVkd_ptr kivSplitCell(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim,
                       KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, Build build) {
    int cd;
    KIVcoord cv;
    int n_lo;
    splitter(pa, pidx, bnd_box, n, dim, cd, cv, n_lo);
    if (kivUselessCut(pa, pidx, bnd_box, n, dim, cd, cv, n_lo)) return nodes.leaf(n, pidx);

    const KIVcoord lv = bnd_box.lo[cd];
    const KIVcoord hv = bnd_box.hi[cd];
    void* const slot = nodes.reserveSplit();

    bnd_box.hi[cd] = cv;
    KIVkd_ptr lo = build(pidx, n_lo, bnd_box);
    bnd_box.hi[cd] = hv;

    KIVkd_ptr hi = nullptr;
    bnd_box.lo[cd] = cv;
    try {
        hi = build(pidx + n_lo, n - n_lo, bnd_box);
        bnd_box.lo[cd] = lv;
        return nodes.split(slot, cd, cv, lv, hv, lo, hi);
    } catch (...) {
        bnd_box.lo[cd] = lv;
        nodes.release(lo);
        nodes.release(hi);
        throw;
    }
}

/// Builds the subtree over pidx[0..n-1]; bnd_box is the cell, narrowed for
/// each child and restored before returning.
KIVkd_ptr rkd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter);
/// rkd_tree for a cell at the given depth (the root is at depth 0).
KIVkd_ptr rkd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, int depth);

/// The splitting procedure of a rule; kivError for a rule outside 0..5.
KIVsplitFunc kivSplitFuncOf(KIVsplitRule split);

/// Writes the indentation of a node printed at depth level.
void kivPrintIndent(int level, std::ostream& out);

} // inline namespace KIV_PRECISION_NS

#endif
