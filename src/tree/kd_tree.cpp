// kd-tree: the tree object, its nodes' life cycle and the recursive builder;
// the statistics and printing of kd-tree nodes.
#include <mutex>

#include "tree/nodes.h"

#include <algorithm>
#include <cstddef>

#include "tree/node_arena.h"
#include "build/point_set.h"
#include "kiv/kiv.h"
#include "search/leaf_copy_scan.h"

inline namespace KIV_PRECISION_NS {

namespace {
KIVidx IDX_TRIVIAL[] = {0};
std::mutex trivial_mutex;
// Trees alive, each holding the shared empty leaf. The parts of a program may
// use the library independently, so one part's kivClose cannot know that no
// other part holds or is building a tree: the leaf is released only once
// none is left, by the last tree to go when kivClose came first.
long trivial_holders = 0;
bool close_requested = false;

void kivFreeTrivial() {
    delete KD_TRIVIAL;
    KD_TRIVIAL = nullptr;
    close_requested = false;
}
}  // namespace

KIVkd_leaf* KD_TRIVIAL = nullptr;

void kivEnsureTrivial() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (KD_TRIVIAL == nullptr) KD_TRIVIAL = new KIVkd_leaf(0, IDX_TRIVIAL);
}

void kivHoldTrivial() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (KD_TRIVIAL == nullptr) KD_TRIVIAL = new KIVkd_leaf(0, IDX_TRIVIAL);
    trivial_holders++;
}

void kivReleaseTrivial() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (--trivial_holders == 0 && close_requested) kivFreeTrivial();
}

void kivClose() {
    std::lock_guard<std::mutex> lock(trivial_mutex);
    if (trivial_holders > 0)
        close_requested = true;
    else if (KD_TRIVIAL != nullptr)
        kivFreeTrivial();
}

void kivDeleteNode(KIVkd_ptr node) {
    if (node != nullptr && node != KD_TRIVIAL) delete node;
}

KIVkd_split::~KIVkd_split() {
    kivDeleteNode(lo_child);
    kivDeleteNode(hi_child);
}

void KIVkd_tree::SkeletonTree(int n, int dd, int bs, KIVpointArray pa, KIVidxArray pi) {
    root = nullptr;
    dim = dd;
    n_pts = n;
    bucket_size = bs;
    pts = pa;
    if (pi != nullptr) {
        pt_idx = pi;
    } else {
        pt_idx = new KIVidx[n < 0 ? 0 : n];
        for (int i = 0; i < n; i++) pt_idx[i] = i;
    }
    box_lo = box_hi = nullptr;
    pts_block = kivPointBlock(pa, n, dd);
    // Last, so that a failure above leaves no hold behind; a second call (the
    // dump readers make one) keeps the first hold.
    if (!holds_trivial) {
        kivHoldTrivial();
        holds_trivial = true;
    }
}

KIVkd_tree::KIVkd_tree(int n, int dd, int bs) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    if (dd < 0) kivError("Negative dimension", KIVabort);
    // A leaf must be able to hold one point, or a one-point cell would be cut
    // forever.
    SkeletonTree(n, dd, bs < 1 ? 1 : bs);
}

KIVsplitFunc kivSplitFuncOf(KIVsplitRule split) {
    switch (split) {
        case KIV_SPLIT_STD: return kd_split;
        case KIV_SPLIT_MIDPT: return midpt_split;
        case KIV_SPLIT_FAIR: return fair_split;
        case KIV_SPLIT_SL_MIDPT: return sl_midpt_split;
        case KIV_SPLIT_SL_FAIR: return sl_fair_split;
        case KIV_SPLIT_SUGGEST: return sl_midpt_split;
        default: break;
    }
    kivError("Illegal splitting method", KIVabort);
    return nullptr;
}

// The builder, its nodes from `nodes`.
template <class Nodes>
static KIVkd_ptr rkdTree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                         KIVorthRect& bnd_box, KIVsplitFunc splitter, Nodes& nodes, int depth) {
    if (n <= bsp) {
        if (n == 0) return KD_TRIVIAL;
        return nodes.leaf(n, pidx);
    }
    // A space without dimensions has no plane to cut along.
    if (dim < 1 || depth >= KIV_MAX_DEPTH) return nodes.leaf(n, pidx);
    return kivSplitCell(pa, pidx, n, dim, bnd_box, splitter, nodes,
                        [&](KIVidxArray side, int m, KIVorthRect& box) {
                            return rkdTree(pa, side, m, dim, bsp, box, splitter, nodes,
                                           depth + 1);
                        });
}

std::size_t kivNodeChunk(int n, int bs) {
    // A tree of n points in buckets of bs has about 2n/bs nodes when its
    // leaves are half full; blocks of a sixteenth of that keep the unused
    // end of the last one small beside the whole, and their number small.
    const double nodes = 2.0 * n / (bs < 1 ? 1 : bs) + 1;
    const double bytes = nodes * static_cast<double>(sizeof(KIVkd_split)) / 16;
    return static_cast<std::size_t>(std::min(std::max(bytes, 1024.0), 1048576.0));
}

KIVnodeArena::KIVnodeArena(std::size_t chunk_bytes) : chunk_(chunk_bytes) {}

KIVnodeArena::~KIVnodeArena() {
    while (last_ != nullptr) {
        Block* prev = last_->prev;
        ::operator delete(last_);
        last_ = prev;
    }
}

void KIVnodeArena::grow(std::size_t bytes) {
    const std::size_t head = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
    const std::size_t size = head + std::max(bytes, chunk_);
    Block* b = static_cast<Block*>(::operator new(size));
    b->prev = last_;
    last_ = b;
    next_ = reinterpret_cast<char*>(b) + head;
    end_ = reinterpret_cast<char*>(b) + size;
}

// Delegating makes the object complete before anything below can fail, so a
// fatal-error handler that throws still gets the index array and box freed.
KIVkd_tree::KIVkd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split)
    : KIVkd_tree(n, dd, bs) {
    pts = pa;
    pts_block = kivPointBlock(pa, n, dd);
    if (n == 0) return;
    const KIVpointSource src(pa, pts_block, dd);
    KIVorthRect bnd_box(dd);
    kivEnclRect(src, pt_idx, n, dd, bnd_box);
    box_lo = kivCopyPt(dd, bnd_box.lo);
    box_hi = kivCopyPt(dd, bnd_box.hi);
    KIVsplitFunc splitter = kivSplitFuncOf(split);
    node_arena = new KIVnodeArena(kivNodeChunk(n, bucket_size));
    KIVarenaNodes nodes{*node_arena};
    root = rkdTree(src, pt_idx, n, dd, bucket_size, bnd_box, splitter, nodes, 0);
}

KIVkd_tree::~KIVkd_tree() {
    // Nodes in the arena go with it; nodes made one by one own their children.
    if (node_arena != nullptr)
        delete node_arena;
    else if (root != nullptr && root != KD_TRIVIAL)
        delete root;
    kivFreeLeafCopy(leaf_copy);
    delete[] pt_idx;
    kivDeallocPt(box_lo);
    kivDeallocPt(box_hi);
    // Last: the nodes just deleted were told from the shared leaf by it.
    if (holds_trivial) kivReleaseTrivial();
}

bool kivUselessCut(const KIVpointSource& pa, KIVidxArray pidx, const KIVorthRect& bnd_box, int n,
                   int dim, int cd, KIVcoord cv, int n_lo) {
    // A cut that hands one child every point in a cell no smaller than the
    // parent's would be made again for that child without end.
    if (n_lo == n) return !(cv < bnd_box.hi[cd]);
    if (n_lo == 0) return !(cv > bnd_box.lo[cd]);
    // A cut that peels one point off coincident points, leaving the rest in
    // the parent's own cell, is made again for the rest: a chain as long as
    // the points are many, and nothing told apart.
    if (n < 4 || (n_lo != 1 && n_lo != n - 1)) return false;
    if (n_lo == 1 && cv > bnd_box.lo[cd]) return false;
    if (n_lo == n - 1 && cv < bnd_box.hi[cd]) return false;
    for (int d = 0; d < dim; d++) {
        const KIVcoord c = pa[pidx[0]][d];
        for (int i = 1; i < n; i++)
            if (!(pa[pidx[i]][d] == c)) return false;
    }
    return true;
}

KIVkd_ptr rkd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter) {
    return rkd_tree(pa, pidx, n, dim, bsp, bnd_box, splitter, 0);
}

KIVkd_ptr rkd_tree(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, int bsp,
                   KIVorthRect& bnd_box, KIVsplitFunc splitter, int depth) {
    KIVheapNodes nodes;
    return rkdTree(pa, pidx, n, dim, bsp, bnd_box, splitter, nodes, depth);
}

// ---------------------------------------------------------------------------
// Statistics and printing of kd-tree nodes and of the tree
// ---------------------------------------------------------------------------

void KIVkdStats::reset(int d, int n, int bs) {
    dim = d;
    n_pts = n;
    bucket_size = bs;
    n_leaves = n_trivial = n_splits = n_shrinks = depth = 0;
    ar_sum = ar_avg = 0;
}

void KIVkdStats::merge(const KIVkdStats& other) {
    n_leaves += other.n_leaves;
    n_trivial += other.n_trivial;
    n_splits += other.n_splits;
    n_shrinks += other.n_shrinks;
    if (other.depth > depth) depth = other.depth;
    ar_sum += other.ar_sum;
}

void KIVkd_tree::getStats(KIVkdStats& st) {
    st.reset(dim, n_pts, bucket_size);
    if (root == nullptr) return;
    // The walk narrows its cell in place; the tree's own box stays untouched.
    KIVorthRect bnd_box(dim, box_lo, box_hi);
    root->getStats(dim, st, bnd_box);
    st.ar_avg = st.ar_sum / st.n_leaves;
}

void KIVkd_leaf::getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) {
    st.reset(st.dim, st.n_pts, st.bucket_size);
    st.n_leaves = 1;
    if (this == KD_TRIVIAL) st.n_trivial = 1;
    // A flat cell has an infinite ratio, a point-like one none at all; both
    // count as the cap.
    const double ar = kivAspectRatio(dim, bnd_box);
    st.ar_sum += ar < 1000 ? static_cast<float>(ar) : 1000.0f;
}

void KIVkd_split::getStats(int dim, KIVkdStats& st, KIVorthRect& bnd_box) {
    KIVkdStats ch_stats;

    const KIVcoord hv = bnd_box.hi[cd];
    bnd_box.hi[cd] = cv;
    lo_child->getStats(dim, ch_stats, bnd_box);
    st.merge(ch_stats);
    bnd_box.hi[cd] = hv;

    ch_stats.reset();
    const KIVcoord lv = bnd_box.lo[cd];
    bnd_box.lo[cd] = cv;
    hi_child->getStats(dim, ch_stats, bnd_box);
    st.merge(ch_stats);

    st.depth++;
    st.n_splits++;
    bnd_box.lo[cd] = lv;
}

void kivPrintIndent(int level, std::ostream& out) {
    out << "    ";
    for (int i = 0; i < level; i++) out << "..";
}

void KIVkd_tree::Print(KIVbool with_pts, std::ostream& out) {
    out << "KIV Version " << KIVversion << "\n";
    if (with_pts == KIVtrue) {
        out << "    Points:\n";
        // An empty tree object has no point array to list.
        const int n = pts == nullptr ? 0 : n_pts;
        for (int i = 0; i < n; i++) {
            out << "\t" << i << ": ";
            kivPrintPt(pts[i], dim, out);
            out << "\n";
        }
    }
    if (root == nullptr)
        out << "    Null tree.\n";
    else
        root->print(0, out);
}

void KIVkd_leaf::print(int level, std::ostream& out) {
    kivPrintIndent(level, out);
    if (this == KD_TRIVIAL) {
        out << "Leaf (trivial)\n";
        return;
    }
    out << "Leaf n=" << n_pts << " <";
    for (int j = 0; j < n_pts; j++) {
        if (j > 0) out << ",";
        out << bucket[j];
    }
    out << ">\n";
}

void KIVkd_split::print(int level, std::ostream& out) {
    hi_child->print(level + 1, out);
    kivPrintIndent(level, out);
    out << "Split cd=" << cd << " cv=" << cv << " lbnd=" << lbnd << " hbnd=" << hbnd << "\n";
    lo_child->print(level + 1, out);
}

} // inline namespace KIV_PRECISION_NS
