// The nodes of kd-trees and bd-trees: the abstract node, leaves, splitting
// nodes and shrinking nodes, and the shared empty leaf. Internal to the
// library.
#ifndef KIV_TREE_NODES_H
#define KIV_TREE_NODES_H

#include "kiv/kiv.h"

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

/// A shrinking node: an inner box, given by the half-spaces of its faces that
/// lie strictly inside the cell, and the rest of the cell.
class KIVbd_shrink : public KIVkd_node {
public:
    int n_halfspaces;          ///< 0 .. 2*dim
    KIVorthHSArray halfspaces; ///< owned array of n_halfspaces entries
    KIVkd_ptr in_child;        ///< points in the inner box; owned unless KD_TRIVIAL
    KIVkd_ptr out_child;       ///< the others; owned unless KD_TRIVIAL

    KIVbd_shrink(int nb, KIVorthHSArray bds, KIVkd_ptr ic = nullptr, KIVkd_ptr oc = nullptr)
        : KIVkd_node(kOther), n_halfspaces(nb), halfspaces(bds), in_child(ic), out_child(oc) {}
    ~KIVbd_shrink() override;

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

/// Deletes a node and its subtree unless it is null or KD_TRIVIAL.
void kivDeleteNode(KIVkd_ptr node);

} // inline namespace KIV_PRECISION_NS

#endif
