// Dump files: the reader of saved trees, the trees' stream constructors.
//
// The reader takes the file as outside input. Every number is checked as it
// is read, every count and index against what the file has already shown, and
// nothing is allocated before the file has delivered the values that fill it;
// a file it cannot turn into a usable tree ends in one fatal message.
#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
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

// Reals are read as the stream's own extraction reads them (an optional
// sign, digits with at most one point, an exponent after a digit, converted
// as in the C locale), but with their text at hand: a value beyond the
// type's range is refused, save for one text. At 15 digits the writer rounds
// the largest finite value up past the range ("1.79769313486232e+308" in
// double, "3.40282346638529e+38" in single), and that text, of either sign,
// reads as the largest value of the reader's type.

// The significant digits of a number's text and the power of ten of the
// first, without its sign: "0.0150" and "15e-3" both give ("15", -2).
struct KIVdecimal {
    std::string digits;
    long long exp = 0;
};

KIVdecimal kivDecimalOf(const std::string& text) {
    KIVdecimal d;
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    long long point = 0; // digits before the point, leading zeros excluded
    bool after_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; i++) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
        } else if (d.digits.empty() && c == '0') {
            if (after_point) point--;
        } else {
            d.digits += c;
            if (!after_point) point++;
        }
    }
    long long e = 0;
    if (i < text.size()) {
        const long long big = 1LL << 40; // far beyond any real's exponent
        bool neg = false;
        for (i++; i < text.size(); i++) {
            if (text[i] == '-')
                neg = true;
            else if (text[i] != '+' && e < big)
                e = e * 10 + (text[i] - '0');
        }
        if (neg) e = -e;
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    d.exp = point - 1 + e;
    return d;
}

// The writer's 15-digit text of the largest finite value, as a decimal.
KIVdecimal kivWrittenMax() {
    std::ostringstream out;
    out.precision(KIVcoordPrec);
    out << std::numeric_limits<KIVcoord>::max();
    return kivDecimalOf(out.str());
}

locale_t kivCLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// The conversion the stream's extraction makes for KIVcoord.
KIVcoord kivStrToReal(const char* s, char** end) {
    if constexpr (sizeof(KIVcoord) == sizeof(float))
        return strtof_l(s, end, kivCLocale());
    else
        return strtod_l(s, end, kivCLocale());
}

template <>
KIVcoord kivDumpRead<KIVcoord>(std::istream& in, const char* what) {
    std::istream::sentry ok(in); // skips white space, as extraction does
    thread_local std::string text;
    text.clear();
    if (ok) {
        std::streambuf* sb = in.rdbuf();
        typedef std::char_traits<char> tr;
        auto digit = [](int c) { return c >= '0' && c <= '9'; };
        int c = sb->sgetc();
        if (c == '+' || c == '-') {
            text += static_cast<char>(c);
            c = sb->snextc();
        }
        bool digits = false, point = false;
        for (;; c = sb->snextc()) {
            if (digit(c)) {
                digits = true;
            } else if (c == '.' && !point) {
                point = true;
            } else {
                break;
            }
            text += static_cast<char>(c);
        }
        if (digits && (c == 'e' || c == 'E')) {
            text += static_cast<char>(c);
            c = sb->snextc();
            if (c == '+' || c == '-') {
                text += static_cast<char>(c);
                c = sb->snextc();
            }
            for (; digit(c); c = sb->snextc()) text += static_cast<char>(c);
        }
        if (tr::eq_int_type(c, tr::eof())) in.setstate(std::ios::eofbit);
    }
    char* end = nullptr;
    const KIVcoord v = kivStrToReal(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        in.setstate(std::ios::failbit);
        kivDumpFail(std::string("Illegal dump format.\tExpecting ") + what);
    }
    const KIVcoord big = std::numeric_limits<KIVcoord>::max();
    if (v > big || v < -big) {
        static const KIVdecimal written = kivWrittenMax();
        const KIVdecimal d = kivDecimalOf(text);
        if (d.digits != written.digits || d.exp != written.exp) {
            std::string msg = what;
            msg[0] = static_cast<char>(msg[0] - 'a' + 'A');
            kivDumpFail(msg + (sizeof(KIVcoord) == sizeof(float)
                                   ? " is beyond the range of single precision"
                                   : " is beyond the range of double precision"));
        }
        return v > 0 ? big : -big;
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
    // The cell's bounds before the first child's cell was cut from it: along
    // the split's dimension, or along each half-space's, lo and hi in turn.
    std::vector<KIVcoord> saved;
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
// leaf's indices go; pa holds the points, lo and hi the bounding box.
//
// A torn or edited file must not answer differently from the tree that was
// saved, so no index may sit in two leaves. Nor may the file hold more nodes
// than any builder makes: a builder cuts only cells of two or more points,
// so at each depth it makes at most n / 2 splits and shrinks; the bound
// below, max(n, 1) of them per level, leaves room for hand-made trees yet
// keeps a search's work within about twice the worst a built tree of n
// points can cost (a one-point file of two million nodes took 65 ms a query).
// A shrink has at most one face on each side of each dimension, as a
// builder makes it.
//
// The searches prune a cell by its distance, so the tree must fit its
// points. The cell of every node is tracked from the bounding box down: a
// cut's sides, a shrink's inner box (the cell within its half-spaces) and
// its outer child (the shrink's whole cell), as the searches take them.
// Every point of a leaf must lie in the leaf's cell (closed: a point on a
// cut may sit on either side, as the builders put it). A split's bounds,
// from which the searches measure the other side of its cut, must lie within
// its cell (a builder writes the cell's own): bounds reaching beyond it
// would make a cell seem farther than its points are.
KIVkd_ptr kivReadTree(std::istream& in, KIVtreeType tree_type, KIVpointArray pa, KIVidxArray pidx,
                      int n, int dim, const KIVcoord* box_lo, const KIVcoord* box_hi, int& next,
                      KIVnodeArena& arena) {
    KIVarenaNodes nodes{arena};
    // No built tree is deeper, and every recursive walk of a tree (searches,
    // printing, statistics, the writer, the pair walks) handles this depth.
    const std::size_t kMaxDepth = KIV_MAX_DEPTH;
    std::vector<KIVpendingNode> stack;
    const long long kMaxInner = static_cast<long long>(n > 1 ? n : 1) * KIV_MAX_DEPTH;
    long long n_inner = 0;
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    std::vector<KIVcoord> lo(box_lo, box_lo + dim), hi(box_hi, box_hi + dim);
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
                    for (int d = 0; d < dim; d++) {
                        const std::size_t u = static_cast<std::size_t>(d);
                        if (pa[i][d] < lo[u] || pa[i][d] > hi[u])
                            kivDumpFail(
                                "A point lies outside the cell of its leaf in the dump file");
                    }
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
            const std::size_t u = static_cast<std::size_t>(p.cd);
            if (p.lbnd < lo[u] || p.hbnd > hi[u])
                kivDumpFail("Bounds of a split reach outside its cell in the dump file");
            if (stack.size() >= kMaxDepth) kivDumpFail("Tree too deep in dump file");
            if (++n_inner > kMaxInner) kivDumpFail("Too many nodes in dump file");
            p.slot = nodes.reserveSplit();
            p.saved = {lo[u], hi[u]};
            if (hi[u] > p.cv) hi[u] = p.cv; // the low side first
            stack.push_back(std::move(p));
            continue;
        } else if (word == "shrink") {
            if (tree_type != KIV_TREE_BD) kivDumpFail("Shrinking node not allowed in kd-tree");
            KIVpendingNode p;
            p.shrink = true;
            const int m = kivDumpRead<int>(in, "the number of half-spaces of a shrink");
            if (m < 0 || m > 2 * dim)
                kivDumpFail("Number of half-spaces of a shrink is out of range");
            for (int j = 0; j < m; j++) {
                KIVorthHalfSpace h;
                h.cd = kivDumpRead<int>(in, "the cutting dimension of a half-space");
                h.cv = kivDumpRead<KIVcoord>(in, "the cutting value of a half-space");
                h.sd = kivDumpRead<int>(in, "the side of a half-space");
                if (h.cd < 0 || h.cd >= dim)
                    kivDumpFail("Cutting dimension of a half-space is out of range");
                if (h.sd != 1 && h.sd != -1) kivDumpFail("Side of a half-space is out of range");
                for (const KIVorthHalfSpace& o : p.hs)
                    if (o.cd == h.cd && o.sd == h.sd)
                        kivDumpFail("A face appears twice in a shrink of the dump file");
                p.hs.push_back(h);
            }
            if (stack.size() >= kMaxDepth) kivDumpFail("Tree too deep in dump file");
            if (++n_inner > kMaxInner) kivDumpFail("Too many nodes in dump file");
            p.slot = nodes.reserveShrink();
            // The inner child's cell: the cell within the half-spaces.
            for (const KIVorthHalfSpace& h : p.hs) {
                const std::size_t u = static_cast<std::size_t>(h.cd);
                p.saved.push_back(lo[u]);
                p.saved.push_back(hi[u]);
                if (h.sd > 0 && lo[u] < h.cv) lo[u] = h.cv;
                if (h.sd < 0 && hi[u] > h.cv) hi[u] = h.cv;
            }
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
            if (p.n_children < 2) {
                // On to the second child's cell: the high side of a cut, the
                // whole cell of a shrink.
                if (p.shrink) {
                    for (std::size_t j = p.hs.size(); j-- > 0;) {
                        const std::size_t u = static_cast<std::size_t>(p.hs[j].cd);
                        lo[u] = p.saved[2 * j];
                        hi[u] = p.saved[2 * j + 1];
                    }
                } else {
                    const std::size_t u = static_cast<std::size_t>(p.cd);
                    hi[u] = p.saved[1];
                    if (lo[u] < p.cv) lo[u] = p.cv;
                }
                break;
            }
            if (p.shrink) {
                node = nodes.shrink(p.slot, static_cast<int>(p.hs.size()), p.hs.data(), p.child[0],
                                    p.child[1]);
            } else {
                node = nodes.split(p.slot, p.cd, p.cv, p.lbnd, p.hbnd, p.child[0], p.child[1]);
                lo[static_cast<std::size_t>(p.cd)] = p.saved[0];
            }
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
    // Each point has exactly one line: with p_n lines, a repeated index
    // leaves another point without one.
    std::vector<int> line_idx;
    std::vector<KIVcoord> line_coords;
    for (int i = 0; i < p_n; i++) {
        const int j = kivDumpRead<int>(in, "a point index");
        if (j < 0 || j >= p_n) kivDumpFail("Point index is out of range");
        line_idx.push_back(j);
        for (int d = 0; d < p_dim; d++)
            line_coords.push_back(kivDumpRead<KIVcoord>(in, "a point coordinate"));
    }
    std::vector<bool> has_line(static_cast<std::size_t>(p_n), false);
    for (const int j : line_idx) {
        if (has_line[static_cast<std::size_t>(j)])
            kivDumpFail("A point has two lines in the dump file");
        has_line[static_cast<std::size_t>(j)] = true;
    }
    std::unique_ptr<KIVpoint, KIVptsDeleter> pa(kivAllocPts(p_n, p_dim));
    const std::size_t pd = static_cast<std::size_t>(p_dim);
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
    // The searches measure every cell from the box.
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++)
            if (pa.get()[i][d] < lo.get()[d] || pa.get()[i][d] > hi.get()[d])
                kivDumpFail("A point lies outside the bounding box of the dump file");
    std::unique_ptr<KIVidx[]> pidx(new KIVidx[static_cast<std::size_t>(n)]());
    int next = 0;
    std::unique_ptr<KIVnodeArena> arena(new KIVnodeArena(kivNodeChunk(n, bkt_size)));
    KIVkd_ptr root =
        kivReadTree(in, tree_type, pa.get(), pidx.get(), n, dim, lo.get(), hi.get(), next, *arena);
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

} // namespace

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

} // inline namespace KIV_PRECISION_NS
