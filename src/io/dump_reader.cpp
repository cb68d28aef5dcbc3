// Dump files: the reader of saved trees, the trees' stream constructors.
//
// The reader takes the file as outside input. Every number is checked as it
// is read, every count and index against what the file has already shown, and
// nothing is allocated before the file has delivered the values that fill it;
// a file it cannot turn into a usable tree ends in one fatal message.
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build/bd_build.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {

enum KIVtreeType { KIV_TREE_KD = 0, KIV_TREE_BD = 1 };

// kivError with KIVabort does not return (it exits, or the fatal handler
// throws); the abort only makes that visible to the compiler.
[[noreturn]] void kivDumpFail(const std::string& msg) {
    kivError(msg.c_str(), KIVabort);
    std::abort();
}

template <class T>
T kivDumpRead(std::istream& in, const char* what) {
    T v{};
    if (!(in >> v)) kivDumpFail(std::string("Illegal dump format.\tExpecting ") + what);
    return v;
}

// A real beyond the type's range reads as the largest finite value of its
// sign (the extraction stores that value and fails): at 15 digits the writer
// rounds the largest coordinates up past the range.
template <>
KIVcoord kivDumpRead<KIVcoord>(std::istream& in, const char* what) {
    KIVcoord v = 0;
    if (!(in >> v)) {
        const KIVcoord big = std::numeric_limits<KIVcoord>::max();
        if (v != big && v != -big)
            kivDumpFail(std::string("Illegal dump format.\tExpecting ") + what);
        in.clear();
    }
    return v;
}

// One whitespace-delimited word of at most 499 characters; a longer word is
// cut there and so matches no keyword. At the end of the stream it is empty.
std::string kivDumpWord(std::istream& in) {
    char buf[500];
    buf[0] = '\0';
    in >> std::setw(sizeof buf) >> buf;
    return buf;
}

struct KIVptsDeleter {
    void operator()(KIVpointArray pa) const { kivDeallocPts(pa); }
};

struct KIVptDeleter {
    void operator()(KIVcoord* p) const { kivDeallocPt(p); }
};
typedef std::unique_ptr<KIVcoord, KIVptDeleter> KIVptHolder;

// A split or shrink record whose children are still being read; its node's
// room is taken from the arena when the record is read, so that the nodes
// lie in the file's order, each before its subtrees, as a builder lays them.
struct KIVpendingNode {
    bool shrink = false;
    int cd = 0;
    KIVcoord cv = 0, lbnd = 0, hbnd = 0;
    std::vector<KIVorthHalfSpace> hs;
    void* slot = nullptr;
    KIVkd_ptr child[2] = {nullptr, nullptr};
    int n_children = 0;
};

// Reads the corner of the bounding box: dim reals.
KIVptHolder kivReadCorner(std::istream& in, int dim) {
    // The values come first, so the corner's size is one the file backs.
    std::vector<KIVcoord> c;
    for (int j = 0; j < dim; j++)
        c.push_back(kivDumpRead<KIVcoord>(in, "a bounding box coordinate"));
    KIVptHolder p(kivAllocPt(dim, 0));
    for (int j = 0; j < dim; j++) p.get()[j] = c[static_cast<std::size_t>(j)];
    return p;
}

// Reads one node record and its whole subtree. The records come in preorder;
// the unfinished ancestors wait on an explicit stack, so a deep tree in the
// file cannot exhaust the call stack. A node is made once both its children
// are read, in the arena's room. pidx has n entries; next is where the next
// leaf's indices go.
//
// A torn or edited file must not answer differently from the tree that was
// saved, so no index may sit in two leaves. Nor may the file hold more nodes
// than any builder makes: a builder cuts only cells of two or more points,
// so at each depth it makes at most n / 2 splits and shrinks; the bound
// below, max(n, 1) of them per level, leaves room for hand-made trees yet
// keeps a search's work within about twice the worst a built tree of n
// points can cost (a one-point file of two million nodes took 65 ms a query).
KIVkd_ptr kivReadTree(std::istream& in, KIVtreeType tree_type, KIVidxArray pidx, int n, int dim,
                      int& next, KIVnodeArena& arena) {
    KIVarenaNodes nodes{arena};
    // No built tree is deeper, and every recursive walk of a tree (searches,
    // printing, statistics, the writer, destruction) handles this depth.
    const std::size_t kMaxDepth = KIV_MAX_DEPTH;
    std::vector<KIVpendingNode> stack;
    const long long kMaxInner = static_cast<long long>(n > 1 ? n : 1) * KIV_MAX_DEPTH;
    long long n_inner = 0;
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (;;) {
        KIVkd_ptr node = nullptr;
        const std::string word = kivDumpWord(in);
        if (word == "null") {
            // Only a root may be missing: the searches enter every child.
            if (!stack.empty()) kivDumpFail("Null node not allowed as a child");
            return nullptr;
        } else if (word == "leaf") {
            const int k = kivDumpRead<int>(in, "the number of points of a leaf");
            if (k < 0) kivDumpFail("Number of points of a leaf is out of range");
            if (k == 0) {
                node = KD_TRIVIAL;
            } else {
                if (k > n - next) kivDumpFail("Saw more points than expected");
                const int start = next;
                for (int j = 0; j < k; j++) {
                    const KIVidx i = kivDumpRead<KIVidx>(in, "a point index of a leaf");
                    if (i < 0 || i >= n) kivDumpFail("Point index of a leaf is out of range");
                    if (seen[static_cast<std::size_t>(i)])
                        kivDumpFail("A point appears in more than one leaf of the dump file");
                    seen[static_cast<std::size_t>(i)] = true;
                    pidx[next++] = i;
                }
                node = nodes.leaf(k, pidx + start);
            }
        } else if (word == "split") {
            KIVpendingNode p;
            p.shrink = false;
            p.cd = kivDumpRead<int>(in, "the cutting dimension of a split");
            p.cv = kivDumpRead<KIVcoord>(in, "the cutting value of a split");
            p.lbnd = kivDumpRead<KIVcoord>(in, "the lower bound of a split");
            p.hbnd = kivDumpRead<KIVcoord>(in, "the upper bound of a split");
            if (p.cd < 0 || p.cd >= dim)
                kivDumpFail("Cutting dimension of a split is out of range");
            if (stack.size() >= kMaxDepth) kivDumpFail("Tree too deep in dump file");
            if (++n_inner > kMaxInner) kivDumpFail("Too many nodes in dump file");
            p.slot = nodes.reserveSplit();
            stack.push_back(std::move(p));
            continue;
        } else if (word == "shrink") {
            if (tree_type != KIV_TREE_BD) kivDumpFail("Shrinking node not allowed in kd-tree");
            KIVpendingNode p;
            p.shrink = true;
            const int m = kivDumpRead<int>(in, "the number of half-spaces of a shrink");
            if (m < 0) kivDumpFail("Number of half-spaces of a shrink is out of range");
            for (int j = 0; j < m; j++) {
                KIVorthHalfSpace h;
                h.cd = kivDumpRead<int>(in, "the cutting dimension of a half-space");
                h.cv = kivDumpRead<KIVcoord>(in, "the cutting value of a half-space");
                h.sd = kivDumpRead<int>(in, "the side of a half-space");
                if (h.cd < 0 || h.cd >= dim)
                    kivDumpFail("Cutting dimension of a half-space is out of range");
                p.hs.push_back(h);
            }
            if (stack.size() >= kMaxDepth) kivDumpFail("Tree too deep in dump file");
            if (++n_inner > kMaxInner) kivDumpFail("Too many nodes in dump file");
            p.slot = nodes.reserveShrink();
            stack.push_back(std::move(p));
            continue;
        } else {
            kivDumpFail("Illegal node type in dump file");
        }
        // A subtree is complete: hand it to its parent, and make every parent
        // whose second child it was.
        while (!stack.empty()) {
            KIVpendingNode& p = stack.back();
            p.child[p.n_children++] = node;
            if (p.n_children < 2) break;
            if (p.shrink)
                node = nodes.shrink(p.slot, static_cast<int>(p.hs.size()), p.hs.data(), p.child[0],
                                    p.child[1]);
            else
                node = nodes.split(p.slot, p.cd, p.cv, p.lbnd, p.hbnd, p.child[0], p.child[1]);
            stack.pop_back();
        }
        if (stack.empty()) return node;
    }
}

// Reads a whole dump; returns the root (null for "null") and the tree's parts
// through the out arguments, which are set only when the file was read.
KIVkd_ptr kivReadDump(std::istream& in, KIVtreeType tree_type, KIVpointArray& the_pts,
                      KIVidxArray& the_pidx, int& the_dim, int& the_n_pts, int& the_bkt_size,
                      KIVpoint& the_bnd_box_lo, KIVpoint& the_bnd_box_hi,
                      KIVnodeArena*& the_arena) {
    if (kivDumpWord(in) != "#KIV") kivDumpFail("Incorrect header for dump file");
    // The version text is not interpreted, whatever its length.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

    if (kivDumpWord(in) != "points") kivDumpFail("Points must be supplied in the dump file");
    const int p_dim = kivDumpRead<int>(in, "the dimension of the points section");
    const int p_n = kivDumpRead<int>(in, "the number of points of the points section");
    if (p_dim < 0) kivDumpFail("Dimension of the points section is out of range");
    if (p_n < 0) kivDumpFail("Number of points of the points section is out of range");
    // The lines are gathered first and the array made afterwards, so its
    // size is one the file backs.
    std::vector<int> line_idx;
    std::vector<KIVcoord> line_coords;
    for (int i = 0; i < p_n; i++) {
        const int j = kivDumpRead<int>(in, "a point index");
        if (j < 0 || j >= p_n) kivDumpFail("Point index is out of range");
        line_idx.push_back(j);
        for (int d = 0; d < p_dim; d++)
            line_coords.push_back(kivDumpRead<KIVcoord>(in, "a point coordinate"));
    }
    std::unique_ptr<KIVpoint, KIVptsDeleter> pa(kivAllocPts(p_n, p_dim));
    const std::size_t pd = static_cast<std::size_t>(p_dim);
    // A point without a line of its own is left at the origin.
    for (std::size_t i = 0; i < static_cast<std::size_t>(p_n); i++)
        for (std::size_t d = 0; d < pd; d++) pa.get()[i][d] = 0;
    for (std::size_t l = 0; l < line_idx.size(); l++)
        for (std::size_t d = 0; d < pd; d++) pa.get()[line_idx[l]][d] = line_coords[l * pd + d];
    line_coords = std::vector<KIVcoord>();

    if (kivDumpWord(in) != "tree") kivDumpFail("Illegal dump format.\tExpecting section heading");
    const int dim = kivDumpRead<int>(in, "the dimension of the tree section");
    const int n = kivDumpRead<int>(in, "the number of points of the tree section");
    const int bkt_size = kivDumpRead<int>(in, "the bucket size of the tree section");
    // The tree reads its points from the array of the points section.
    if (dim < 0 || dim > p_dim) kivDumpFail("Dimension of the tree section is out of range");
    if (n < 0 || n > p_n) kivDumpFail("Number of points of the tree section is out of range");
    // The builders raise a bucket below 1 to 1, so no saved tree has one.
    if (bkt_size < 1) kivDumpFail("Bucket size of the tree section is out of range");

    KIVptHolder lo = kivReadCorner(in, dim);
    KIVptHolder hi = kivReadCorner(in, dim);
    std::unique_ptr<KIVidx[]> pidx(new KIVidx[static_cast<std::size_t>(n)]());
    int next = 0;
    std::unique_ptr<KIVnodeArena> arena(new KIVnodeArena(kivNodeChunk(n, bkt_size)));
    KIVkd_ptr root = kivReadTree(in, tree_type, pidx.get(), n, dim, next, *arena);
    // With no index repeated, n indices are every point exactly once; fewer
    // would leave points no search can report.
    if (next != n) kivDumpFail("Didn't see as many points as expected");

    the_pts = pa.release();
    the_pidx = pidx.release();
    the_dim = dim;
    the_n_pts = n;
    the_bkt_size = bkt_size;
    the_bnd_box_lo = lo.release();
    the_bnd_box_hi = hi.release();
    the_arena = arena.release();
    return root;
}

}  // namespace

// Delegating makes the tree hold the shared empty leaf while its nodes are
// read, and gives the hold back when reading fails.
KIVkd_tree::KIVkd_tree(std::istream& in) : KIVkd_tree(0, 0, 1) {
    KIVpointArray pa;
    KIVidxArray pidx;
    int dd, n, bs;
    KIVpoint lo, hi;
    KIVnodeArena* arena;
    KIVkd_ptr r = kivReadDump(in, KIV_TREE_KD, pa, pidx, dd, n, bs, lo, hi, arena);
    // The empty tree's index array would be lost when its fields are replaced.
    delete[] pt_idx;
    SkeletonTree(n, dd, bs, pa, pidx);
    root = r;
    node_arena = arena;
    box_lo = lo;
    box_hi = hi;
}

KIVbd_tree::KIVbd_tree(std::istream& in) : KIVkd_tree(0, 0, 1) {
    KIVpointArray pa;
    KIVidxArray pidx;
    int dd, n, bs;
    KIVpoint lo, hi;
    KIVnodeArena* arena;
    KIVkd_ptr r = kivReadDump(in, KIV_TREE_BD, pa, pidx, dd, n, bs, lo, hi, arena);
    // The empty tree's index array would be lost when its fields are replaced.
    delete[] pt_idx;
    SkeletonTree(n, dd, bs, pa, pidx);
    root = r;
    node_arena = arena;
    box_lo = lo;
    box_hi = hi;
}

}  // inline namespace KIV_PRECISION_NS
