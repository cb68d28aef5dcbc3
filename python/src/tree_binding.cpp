// One precision of the binding: the tree class and the searches over numpy
// arrays. This file is compiled twice, once against each library; the macro
// KIV_SINGLE_PRECISION selects the copy, and with it the library's types and
// the name of the registration function.
//
// The Python package validates arguments and shapes results; this layer
// checks again whatever could make the library read outside an array, so a
// direct call cannot crash the interpreter either.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/bd_build.h"
#include "io/safe_file.h"
#include "search/fixed_radius_search.h"
#include "tree/nodes.h"
#include "kiv/kiv.h"
#include "dump_file.h"
#include "kivpy.h"
#include "parallel_for.h"
#include "squared_distance.h"

namespace py = pybind11;

// pybind11 tells classes apart by their type names, and an unnamed namespace
// alone does not make the two copies' names differ on every compiler.
namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

// Raises what a failed write of the file at path returned: OSError with its
// errno, or the KeyboardInterrupt that Ctrl-C left set while it waited.
void raiseWriteError(int err, const std::string& path) {
    if (err == EINTR && PyErr_Occurred()) throw py::error_already_set();
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

#if !defined(KIV_SINGLE_PRECISION)
// Writes bytes to the file at path by the library's safe save (links
// followed, a regular file replaced atomically, a device written in place),
// without the interpreter lock: for the files that go beside saved trees.
// One copy of the module's two has it.
void writeFile(const std::string& path, const py::bytes& data) {
    const std::string text = data;
    const auto write = [&](std::ostream& out) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    int err;
    {
        py::gil_scoped_release unlocked;
        err = kivWriteFile(path.c_str(), write, &kivpy::signalRaised);
    }
    raiseWriteError(err, path);
}
#endif

using Real = KIVcoord;
using RealArray = py::array_t<Real, py::array::c_style>;
using RadiusArray = py::array_t<double, py::array::c_style>;
using IndexArray = py::array_t<py::ssize_t, py::array::c_style>;

#if defined(KIV_SINGLE_PRECISION)
const char* const kTreeClass = "Tree32";
#else
const char* const kTreeClass = "Tree64";
#endif

// A query row with a NaN or infinite coordinate has no neighbours (as in
// scipy): no search is made for it.
bool finiteRow(const Real* q, int dim) {
    for (int j = 0; j < dim; j++)
        if (!std::isfinite(q[j])) return false;
    return true;
}

void require(bool ok, const char* msg) {
    if (!ok) throw py::value_error(msg);
}

int checkedInt(py::ssize_t v, const char* msg) {
    require(v >= 0 && v <= std::numeric_limits<int>::max(), msg);
    return static_cast<int>(v);
}

// Reaches the protected parts of a tree that a loaded dump must be checked by.
struct TreeInternals : KIVkd_tree {
    static KIVidxArray indexArray(KIVkd_tree& t) { return t.*(&TreeInternals::pt_idx); }
    static KIVkd_ptr rootOf(KIVkd_tree& t) { return t.*(&TreeInternals::root); }
    static KIVpoint boxLo(KIVkd_tree& t) { return t.*(&TreeInternals::box_lo); }
    static KIVpoint boxHi(KIVkd_tree& t) { return t.*(&TreeInternals::box_hi); }
};

// The tree's nodes flattened into one array, for the search that collects
// every point within a radius. The library's fixed-radius search keeps the k
// nearest in order, which costs k per point found; a list of all the points
// in range needs no order, so this walk only gathers (or counts) them.
// Points are tested as scipy tests them: the squared distance summed in the
// tree's type in scipy's order (squared_distance.h), compared with the
// squared radius (<=), so lists and counts hold exactly scipy's points, also
// at the boundary and from eight coordinates up, where the library's own
// order (coordinate 0 first) can round the other way.
class BallWalk {
public:
    BallWalk(KIVkd_tree& tree, int dim) : dim_(dim) {
        pts_ = tree.thePoints();
        idx_ = TreeInternals::indexArray(tree);
        // Points in one block, point i at pts[0] + i*dim, are read without
        // loading their pointers.
        const int n = tree.nPoints();
        block_ = n > 0 ? pts_[0] : nullptr;
        for (int i = 0; i < n && block_ != nullptr; i++)
            if (pts_[i] != block_ + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim)) block_ = nullptr;
        KIVkd_ptr root = TreeInternals::rootOf(tree);
        if (root == nullptr) return;
        KIVpoint lo = TreeInternals::boxLo(tree), hi = TreeInternals::boxHi(tree);
        for (int j = 0; j < dim; j++) {
            lo_.push_back(lo == nullptr ? -std::numeric_limits<double>::infinity() : lo[j]);
            hi_.push_back(hi == nullptr ? std::numeric_limits<double>::infinity() : hi[j]);
        }
        add(root);
        // The cell distances are built up in double from the coordinates;
        // a point's own distance is summed in the tree's type and may round
        // below the radius while its cell's distance lies just above it.
        slack_ = 1 + 4.0 * (dim + 2) * std::numeric_limits<KIVdist>::epsilon() + 1e-9;
    }

    // Appends the indices of the points within squared radius sq of q to
    // out (and their squared distances to dist, when not null).
    void collect(const Real* q, KIVdist sq, double eps, std::vector<KIVidx>& out,
                 std::vector<KIVdist>* dist) const {
        walk(q, sq, eps, &out, dist);
    }

    // The number of points within squared radius sq of q.
    std::size_t count(const Real* q, KIVdist sq, double eps) const {
        return walk(q, sq, eps, nullptr, nullptr);
    }

private:
    // Gathers into out when not null, and returns the number found.
    std::size_t walk(const Real* q, KIVdist sq, double eps, std::vector<KIVidx>* out,
                     std::vector<KIVdist>* dist) const {
        if (nodes_.empty()) return 0;
        thread_local std::vector<double> off;
        off.assign(static_cast<std::size_t>(dim_), 0.0);
        double box = 0;
        for (int j = 0; j < dim_; j++) {
            const double x = q[j];
            double t = 0;
            if (x < lo_[static_cast<std::size_t>(j)]) t = lo_[static_cast<std::size_t>(j)] - x;
            else if (x > hi_[static_cast<std::size_t>(j)]) t = x - hi_[static_cast<std::size_t>(j)];
            off[static_cast<std::size_t>(j)] = t;
            box += t * t;
        }
        Search s{q, sq, static_cast<double>(sq) * slack_ / ((1 + eps) * (1 + eps)), off.data(),
                 out, dist, 0};
        visit(s, 0, box);
        return s.found;
    }

    struct Node {
        int kind;  // 0 leaf, 1 split, 2 shrink
        int cd;
        double cv;
        int a, b;   // leaf: first index and count; split and shrink: the children
        int hs, nhs;  // shrink: its half-spaces in hs_
    };
    struct HalfSpace {
        int cd;
        double cv;
        int sd;
    };
    struct Search {
        const Real* q;
        KIVdist sq;
        double limit;  // cells whose distance exceeds it are skipped
        double* off;   // distance from q to the current cell along each axis
        std::vector<KIVidx>* out;  // null when only counting
        std::vector<KIVdist>* dist;
        std::size_t found;
    };

    const Real* point(KIVidx i) const {
        return block_ != nullptr ? block_ + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_)
                                 : pts_[i];
    }

    int add(KIVkd_node* node) {
        const int row = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{0, 0, 0, 0, 0, 0, 0});
        if (auto* leaf = dynamic_cast<KIVkd_leaf*>(node)) {
            if (leaf != KD_TRIVIAL && leaf->n_pts > 0) {
                nodes_[static_cast<std::size_t>(row)].a = static_cast<int>(leaf->bucket - idx_);
                nodes_[static_cast<std::size_t>(row)].b = leaf->n_pts;
            }
        } else if (auto* split = dynamic_cast<KIVkd_split*>(node)) {
            const int lo = add(split->lo_child);
            const int hi = add(split->hi_child);
            nodes_[static_cast<std::size_t>(row)] = Node{1, split->cd, static_cast<double>(split->cv), lo, hi, 0, 0};
        } else if (auto* shrink = dynamic_cast<KIVbd_shrink*>(node)) {
            const int hs = static_cast<int>(hs_.size());
            for (int j = 0; j < shrink->n_halfspaces; j++)
                hs_.push_back(HalfSpace{shrink->halfspaces[j].cd,
                                        static_cast<double>(shrink->halfspaces[j].cv),
                                        shrink->halfspaces[j].sd});
            const int in = add(shrink->in_child);
            const int out = add(shrink->out_child);
            nodes_[static_cast<std::size_t>(row)] = Node{2, 0, 0, in, out, hs, shrink->n_halfspaces};
        } else {
            throw kivpy::FatalError("unknown kind of node");
        }
        return row;
    }

    void visit(Search& s, int row, double box) const {
        const Node& nd = nodes_[static_cast<std::size_t>(row)];
        if (nd.kind == 0) {
            const KIVidx* run = idx_ + nd.a;
            // The points lie where the caller put them, in no order the
            // tree knows: ask for them a few ahead.
            const int ahead = std::min(nd.b, 4);
            for (int j = 0; j < ahead; j++) __builtin_prefetch(point(run[j]));
            for (int j = 0; j < nd.b; j++) {
                if (j + 4 < nd.b) __builtin_prefetch(point(run[j + 4]));
                const KIVidx i = run[j];
                const Real* p = point(i);
                const Real* x = s.q;
                const KIVdist d = sumSquares(dim_, [x, p](int c) { return x[c] - p[c]; }, s.sq);
                if (d <= s.sq) {
                    s.found++;
                    if (s.out != nullptr) {
                        s.out->push_back(i);
                        if (s.dist != nullptr) s.dist->push_back(d);
                    }
                }
            }
        } else if (nd.kind == 1) {
            const double diff = static_cast<double>(s.q[nd.cd]) - nd.cv;
            const int near = diff < 0 ? nd.a : nd.b;
            const int far = diff < 0 ? nd.b : nd.a;
            visit(s, near, box);
            double& o = s.off[nd.cd];
            const double old = o;
            const double far_box = box + (diff * diff - old * old);
            if (!(far_box > s.limit)) {
                o = std::fabs(diff);
                visit(s, far, far_box);
                o = old;
            }
        } else {
            // The inner box: its own distance bounds the inner child; the
            // rest of the cell keeps the cell's bound.
            double inner = 0;
            for (int j = 0; j < nd.nhs; j++) {
                const HalfSpace& h = hs_[static_cast<std::size_t>(nd.hs + j)];
                const double t = static_cast<double>(s.q[h.cd]) - h.cv;
                if (t * h.sd < 0) inner += t * t;
            }
            if (!(inner > s.limit)) visit(s, nd.a, box);
            visit(s, nd.b, box);
        }
    }

    int dim_;
    KIVpointArray pts_ = nullptr;
    const Real* block_ = nullptr;
    KIVidxArray idx_ = nullptr;
    std::vector<double> lo_, hi_;
    std::vector<Node> nodes_;
    std::vector<HalfSpace> hs_;
    double slack_ = 1;
};

class Tree {
public:
    // A tree over the rows of data, which must stay alive and unchanged: the
    // Python object keeps the array, the library keeps pointers into it.
    // shrink < 0 builds a kd-tree, otherwise a bd-tree with that rule. With
    // leaf_order the tree keeps its leaf-ordered copy of the points. Nothing
    // of a tree changes once it is made, so any number of threads may use it.
    Tree(RealArray data, int bucket, int split, int shrink, bool leaf_order) : data_(data) {
        require(data_.ndim() == 2, "data must be a 2-D array");
        n_ = checkedInt(data_.shape(0), "too many data points");
        dim_ = checkedInt(data_.shape(1), "too many coordinates");
        require(dim_ >= 1, "data must have at least one coordinate");
        require(bucket >= 1, "leafsize must be at least 1");
        require(split >= 0 && split < KIV_N_SPLIT_RULES, "unknown split rule");
        require(shrink < KIV_N_SHRINK_RULES, "unknown shrink rule");
        // The library only reads the points; the array may be read-only.
        Real* base = const_cast<Real*>(data_.data());
        rows_.resize(static_cast<std::size_t>(n_));
        for (int i = 0; i < n_; i++) rows_[static_cast<std::size_t>(i)] = base + static_cast<std::size_t>(i) * dim_;
        KIVpointArray pa = rows_.empty() ? nullptr : rows_.data();
        const KIVsplitRule sr = static_cast<KIVsplitRule>(split);
        py::gil_scoped_release unlocked;
        bd_ = shrink >= 0;
        if (bd_)
            tree_.reset(new KIVbd_tree(pa, n_, dim_, bucket, sr, static_cast<KIVshrinkRule>(shrink)));
        else
            tree_.reset(new KIVkd_tree(pa, n_, dim_, bucket, sr));
        bucket_ = bucket;
        if (leaf_order) tree_->kivLeafOrder(true);
    }

    // A tree read from a dump: the dump text itself (a pickled state), or
    // the file the module has opened. kind 0 reads it as a kd-tree, 1 as a
    // bd-tree, -1 as whichever the file holds (a bd-tree when it has
    // shrinking nodes). The tree searches the point array the reader made;
    // data gets a copy of those points for Python to see. The text is read
    // without the interpreter lock.
    Tree(const std::string& text, int kind, bool leaf_order) {
        std::istringstream in(text);
        read(in, kind, leaf_order);
    }
    Tree(kivpy::DumpFile& file, int kind, bool leaf_order) {
        std::istream& in = file.take();
        try {
            read(in, kind, leaf_order);
        } catch (const kivpy::FatalError&) {
            // A file that could not be read to its end tells why.
            file.raiseIfFailed();
            throw;
        }
        file.raiseIfFailed();
    }

    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    int n() const { return n_; }
    int dim() const { return dim_; }
    bool isBd() const { return bd_; }
    int bucket() const { return bucket_; }
    bool leafOrdered() const { return tree_->kivLeafOrdered(); }
    RealArray data() const { return data_; }

    // The library's tree for the pair searches. The handle holds a reference
    // to this object's Python owner, so the tree lives as long as it does.
    static py::capsule handle(py::object self) {
        Tree& t = self.cast<Tree&>();
        return kivpy::treeHandle(t.tree_.get(), self, std::is_same<Real, float>::value);
    }

    // The tree's permutation of the point indices; every leaf is a run of it.
    IndexArray indices() const {
        IndexArray out(static_cast<py::ssize_t>(n_));
        py::ssize_t* o = out.mutable_data();
        const KIVidxArray idx = TreeInternals::indexArray(*tree_);
        for (int i = 0; i < n_; i++) o[i] = idx[i];
        return out;
    }

    // The k nearest neighbours of every row of x: Euclidean distances (inf
    // for a missing neighbour, and for one not closer than `bound`) and
    // indices (n for a missing one), each of shape (rows, k).
    //
    // radius_visits > 0 (for a finite bound, eps 0, the standard search, no
    // cap) first asks the library's fixed-radius search for the k nearest
    // strictly within the bound, so cells beyond it are never entered, where
    // the k-nearest search would find the k nearest anywhere and have them
    // filtered. The answer is the same, ties included: both searches walk
    // the cells in the same order and keep the first offered of equal
    // distances, and the fixed-radius one enters a superset of the cells
    // that can hold points within the bound. It costs the points near the
    // ball, which may be many: the attempt may visit radius_visits points,
    // and one that visits more (so may have been cut short) is answered by
    // the k-nearest search instead.
    py::tuple query(RealArray x, int k, double eps, double bound, bool priority, int threads,
                    int max_visit, int radius_visits) {
        const int m = queryRows(x);
        require(k >= 0, "k must be non-negative");
        require(priority || k <= n_, "k must not exceed the number of data points");
        require(eps >= 0 && std::isfinite(eps), "eps must be a non-negative finite number");
        require(max_visit >= 0, "max_visit must be non-negative");
        require(threads >= 0, "threads must be non-negative");
        RealArray dist({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        IndexArray index({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        Real* dd = dist.mutable_data();
        py::ssize_t* ii = index.mutable_data();
        const Real* qs = x.data();
        // Compared in double, as the squared distances are.
        const double bound_sq = bound * bound;
        const bool bounded = bound < std::numeric_limits<double>::infinity();
        const bool by_radius = radius_visits > 0;
        require(radius_visits >= 0, "radius_visits must be non-negative");
        require(!by_radius || (bounded && eps == 0 && !priority && max_visit == 0),
                "radius_visits needs a finite bound, eps 0, the standard search and no cap");
        const KIVdist within = sqBelow<KIVdist>(bound);
        bool interrupted = false;
        {
            py::gil_scoped_release unlocked;
            const Real inf = std::numeric_limits<Real>::infinity();
            const int n = n_;
            const int dim = dim_;
            auto answer = [&](int i) {
                const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
                Real* d = dd + row;
                py::ssize_t* ix = ii + row;
                KIVpoint q = const_cast<Real*>(qs) + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim);
                if (k == 0) return;
                if (n == 0 || !finiteRow(q, dim) || (by_radius && within < 0)) {
                    std::fill(d, d + k, inf);
                    std::fill(ix, ix + k, static_cast<py::ssize_t>(n));
                    return;
                }
                thread_local std::vector<KIVidx> scratch;
                scratch.resize(static_cast<std::size_t>(k));
                KIVidx* nn = scratch.data();
                // The cap is this call's own (0: none), so searches with
                // other caps may run beside it. The confined attempt's limit
                // is tested before each node: an attempt that visited no
                // more points than it was let has run in full.
                bool done = false;
                if (by_radius) {
                    tree_->kivkFRSearch(q, within, k, nn, d, 0.0, radius_visits);
                    done = KIVkdFRPtsVisited <= radius_visits;
                }
                if (!done && priority) tree_->kivkPriSearch(q, k, nn, d, eps, max_visit);
                if (!done && !priority) tree_->kivkSearch(q, k, nn, d, eps, max_visit);
                for (int j = 0; j < k; j++) {
                    const KIVidx got = nn[j];
                    if (got == KIV_NULL_IDX || (bounded && !(static_cast<double>(d[j]) < bound_sq))) {
                        d[j] = inf;
                        ix[j] = n;
                    } else {
                        d[j] = std::sqrt(d[j]);
                        ix[j] = got;
                    }
                }
            };
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) { answer(i); });
        }
        if (interrupted) throw py::error_already_set();
        return py::make_tuple(dist, index);
    }

    // How many rows of x the search confined to `bound` (see query) answers
    // within radius_visits visits: a sample of it tells whether the data
    // near the queries is sparse enough for that search to pay.
    int confinedRows(RealArray x, int k, double bound, int radius_visits) {
        const int m = queryRows(x);
        require(k >= 1 && k <= n_, "k must be between 1 and the number of data points");
        require(radius_visits > 0, "radius_visits must be positive");
        const KIVdist within = sqBelow<KIVdist>(bound);
        if (within < 0) return m;
        int answered = 0;
        py::gil_scoped_release unlocked;
        std::vector<KIVidx> nn(static_cast<std::size_t>(k));
        std::vector<KIVdist> dd(static_cast<std::size_t>(k));
        for (int i = 0; i < m; i++) {
            KIVpoint q = const_cast<Real*>(x.data()) + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
            if (finiteRow(q, dim_)) tree_->kivkFRSearch(q, within, k, nn.data(), dd.data(), 0.0, radius_visits);
            if (!finiteRow(q, dim_) || KIVkdFRPtsVisited <= radius_visits) answered++;
        }
        return answered;
    }

    // How many data points lie within Euclidean distance r[i] of row i of x,
    // by the walk that makes the lists (so a count is its list's length).
    py::array_t<py::ssize_t> countBall(RealArray x, RadiusArray r, double eps, int threads) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(m));
        py::ssize_t* counts = out.mutable_data();
        std::fill(counts, counts + m, 0);
        const Real* qs = x.data();
        bool interrupted = false;
        if (n_ != 0) {
            if (!walk_) walk_.reset(new BallWalk(*tree_, dim_));
            const BallWalk& walk = *walk_;
            py::gil_scoped_release unlocked;
            const int dim = dim_;
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) {
                const std::size_t s = static_cast<std::size_t>(i);
                const Real* q = qs + s * static_cast<std::size_t>(dim);
                if (finiteRow(q, dim)) counts[i] = static_cast<py::ssize_t>(walk.count(q, sq[s], eps));
            });
        }
        if (interrupted) throw py::error_already_set();
        return out;
    }

    // The indices of the data points within Euclidean distance r[i] of row i
    // of x, one list per row of an object array: nearest first (equal
    // distances by index), or in increasing index order when by_index.
    py::array ballPoint(RealArray x, RadiusArray r, double eps, int threads, bool by_index) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        const Real* qs = x.data();
        std::vector<std::vector<KIVidx>> found(static_cast<std::size_t>(m));
        bool interrupted = false;
        if (n_ != 0) {
            if (!walk_) walk_.reset(new BallWalk(*tree_, dim_));
            const BallWalk& walk = *walk_;
            py::gil_scoped_release unlocked;
            const int dim = dim_;
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) {
                const std::size_t s = static_cast<std::size_t>(i);
                const Real* q = qs + s * static_cast<std::size_t>(dim);
                if (!finiteRow(q, dim)) return;
                std::vector<KIVidx>& f = found[s];
                if (by_index) {
                    walk.collect(q, sq[s], eps, f, nullptr);
                    std::sort(f.begin(), f.end());
                    return;
                }
                thread_local std::vector<KIVdist> dd;
                thread_local std::vector<std::pair<KIVdist, KIVidx>> both;
                dd.clear();
                walk.collect(q, sq[s], eps, f, &dd);
                both.resize(f.size());
                for (std::size_t j = 0; j < f.size(); j++) both[j] = {dd[j], f[j]};
                std::sort(both.begin(), both.end());
                for (std::size_t j = 0; j < f.size(); j++) f[j] = both[j].second;
            });
        }
        if (interrupted) throw py::error_already_set();
        // The lists hold only ints and cannot form cycles: the collector
        // waits meanwhile rather than walk the heap again every few hundred
        // of them.
#if PY_VERSION_HEX >= 0x030A0000
        struct GcPause {
            int was = PyGC_Disable();
            ~GcPause() {
                if (was) PyGC_Enable();
            }
        } pause;
#endif
        // An object array filled in place, one list per row.
        py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(m)},
                      std::vector<py::ssize_t>{});
        PyObject** slot = static_cast<PyObject**>(out.mutable_data());
        for (int i = 0; i < m; i++) {
            std::vector<KIVidx>& f = found[static_cast<std::size_t>(i)];
            PyObject* l = PyList_New(static_cast<Py_ssize_t>(f.size()));
            if (l == nullptr) throw py::error_already_set();
            for (std::size_t j = 0; j < f.size(); j++) {
                PyObject* v = PyLong_FromLong(f[j]);
                if (v == nullptr) {
                    Py_DECREF(l);
                    throw py::error_already_set();
                }
                PyList_SET_ITEM(l, static_cast<Py_ssize_t>(j), v);
            }
            Py_XDECREF(slot[i]);
            slot[i] = l;
            std::vector<KIVidx>().swap(f);
        }
        return out;
    }

    std::string dump() {
        std::ostringstream out;
        tree_->Dump(KIVtrue, out);
        return out.str();
    }

    // The exact dump as bytes (for pickling).
    py::bytes dumpExact() {
        std::string text;
        {
            py::gil_scoped_release unlocked;
            std::ostringstream out;
            tree_->DumpExact(KIVtrue, out);
            text = out.str();
        }
        return py::bytes(text);
    }

    // Saves the exact dump to the file at path (the library's safe save:
    // links followed, a regular file replaced atomically, a device written
    // in place), without the interpreter lock. A failure raises OSError with
    // its errno; Ctrl-C while the save waits (on a fifo) raises
    // KeyboardInterrupt.
    void save(const std::string& path) {
        int err;
        {
            py::gil_scoped_release unlocked;
            err = tree_->SaveExact(path.c_str(), KIVtrue, &kivpy::signalRaised);
        }
        raiseWriteError(err, path);
    }

    // The nodes in preorder, as a table: kind (0 leaf, 1 split, 2 shrink),
    // cutting dimension and value (-1 and 0 for the others), the children's
    // rows (-1 for none; for a shrink the inner box's subtree is the lesser),
    // the first and one-past-the-last position in the index array, the depth,
    // and for each shrinking node its half-spaces as (cd, cv, sd) tuples.
    py::tuple nodes() {
        std::vector<int> kind, cdim, lesser, greater, level;
        std::vector<double> cval;
        std::vector<py::ssize_t> start, stop;
        py::dict halfspaces;
        const KIVidxArray base = TreeInternals::indexArray(*tree_);
        struct Item {
            KIVkd_node* node;
            int depth;
            int parent;  // row of the parent, -1 for the root
            bool hi;     // the parent's second child
        };
        std::vector<Item> todo{{TreeInternals::rootOf(*tree_), 0, -1, false}};
        py::ssize_t offset = 0;
        // Rows whose subtree is not finished yet, to close their ranges.
        std::vector<int> open;
        auto close_to = [&](int depth) {
            while (!open.empty() && level[static_cast<std::size_t>(open.back())] >= depth) {
                stop[static_cast<std::size_t>(open.back())] = offset;
                open.pop_back();
            }
        };
        while (!todo.empty()) {
            const Item it = todo.back();
            todo.pop_back();
            close_to(it.depth);
            const int row = static_cast<int>(kind.size());
            if (it.parent >= 0) (it.hi ? greater : lesser)[static_cast<std::size_t>(it.parent)] = row;
            kind.push_back(0);
            cdim.push_back(-1);
            cval.push_back(0);
            lesser.push_back(-1);
            greater.push_back(-1);
            level.push_back(it.depth);
            start.push_back(offset);
            stop.push_back(offset);
            if (auto* leaf = dynamic_cast<KIVkd_leaf*>(it.node)) {
                if (leaf != KD_TRIVIAL && leaf->n_pts > 0) {
                    // Leaves are runs of the index array in preorder; a tree
                    // laid out otherwise cannot be shown this way.
                    if (leaf->bucket != base + offset)
                        throw kivpy::FatalError("a leaf is not the next run of the index array");
                    offset += leaf->n_pts;
                }
                stop.back() = offset;
            } else if (auto* split = dynamic_cast<KIVkd_split*>(it.node)) {
                kind.back() = 1;
                cdim.back() = split->cd;
                cval.back() = split->cv;
                open.push_back(row);
                todo.push_back({split->hi_child, it.depth + 1, row, true});
                todo.push_back({split->lo_child, it.depth + 1, row, false});
            } else if (auto* shrink = dynamic_cast<KIVbd_shrink*>(it.node)) {
                kind.back() = 2;
                py::list hs;
                for (int j = 0; j < shrink->n_halfspaces; j++)
                    hs.append(py::make_tuple(shrink->halfspaces[j].cd,
                                             static_cast<double>(shrink->halfspaces[j].cv),
                                             shrink->halfspaces[j].sd));
                halfspaces[py::int_(row)] = hs;
                open.push_back(row);
                todo.push_back({shrink->out_child, it.depth + 1, row, true});
                todo.push_back({shrink->in_child, it.depth + 1, row, false});
            } else if (it.node != nullptr) {
                throw kivpy::FatalError("unknown kind of node");
            }
        }
        close_to(0);
        auto arr = [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
            std::copy(v.begin(), v.end(), a.mutable_data());
            return a;
        };
        return py::make_tuple(arr(kind), arr(cdim), arr(cval), arr(lesser), arr(greater),
                              arr(start), arr(stop), arr(level), halfspaces);
    }

    std::string print(bool with_pts) {
        std::ostringstream out;
        tree_->Print(with_pts ? KIVtrue : KIVfalse, out);
        return out.str();
    }

    py::dict stats() {
        KIVkdStats st;
        tree_->getStats(st);
        py::dict d;
        d["dim"] = st.dim;
        d["n_pts"] = st.n_pts;
        d["bucket_size"] = st.bucket_size;
        d["n_leaves"] = st.n_leaves;
        d["n_trivial"] = st.n_trivial;
        d["n_splits"] = st.n_splits;
        d["n_shrinks"] = st.n_shrinks;
        d["depth"] = st.depth;
        d["ar_sum"] = st.ar_sum;
        d["ar_avg"] = st.ar_avg;
        return d;
    }

private:
    // The reading behind both loading constructors.
    void read(std::istream& in, int kind, bool leaf_order) {
        require(kind >= -1 && kind <= 1, "kind must be -1, 0 or 1");
        {
            py::gil_scoped_release unlocked;
            // The reader refuses a file whose leaves miss a point or list
            // one twice, or whose tree does not fit its points.
            if (kind == 0)
                tree_.reset(new KIVkd_tree(in));
            else
                tree_.reset(new KIVbd_tree(in));
        }
        loaded_pts_.reset(tree_->thePoints());
        n_ = tree_->nPoints();
        dim_ = tree_->theDim();
        KIVkdStats st;
        tree_->getStats(st);
        bucket_ = st.bucket_size;
        bd_ = kind == -1 ? st.n_shrinks > 0 : kind == 1;
        data_ = RealArray({static_cast<py::ssize_t>(n_), static_cast<py::ssize_t>(dim_)});
        auto d = data_.mutable_unchecked<2>();
        for (int i = 0; i < n_; i++)
            for (int j = 0; j < dim_; j++) d(i, j) = tree_->thePoints()[i][j];
        if (leaf_order) {
            py::gil_scoped_release unlocked;
            tree_->kivLeafOrder(true);
        }
    }

    int queryRows(const RealArray& x) const {
        require(x.ndim() == 2 && x.shape(1) == dim_, "queries must be an array of shape (m, dim)");
        return checkedInt(x.shape(0), "too many query points");
    }

    static std::vector<KIVdist> squaredRadii(const RadiusArray& r, int m, double eps, int threads) {
        require(r.ndim() == 1 && r.shape(0) == m, "radii must be an array with one entry per query");
        require(eps >= 0 && std::isfinite(eps), "eps must be a non-negative finite number");
        require(threads >= 0, "threads must be non-negative");
        std::vector<KIVdist> sq(static_cast<std::size_t>(m));
        const double* rr = r.data();
        for (int i = 0; i < m; i++) {
            require(rr[i] >= 0, "r must be non-negative");
            sq[static_cast<std::size_t>(i)] = sqRadius<KIVdist>(rr[i]);
        }
        return sq;
    }

    struct PointsDeleter {
        void operator()(KIVpointArray pa) const { kivDeallocPts(pa); }
    };

    // Declared before the tree, so destroyed after it: a loaded tree searches
    // the reader's points until its last moment.
    RealArray data_;
    std::vector<KIVpoint> rows_;
    std::unique_ptr<KIVpoint, PointsDeleter> loaded_pts_;
    std::unique_ptr<KIVkd_tree> tree_;
    // Made at the first list query (with the interpreter lock held, so once).
    std::unique_ptr<BallWalk> walk_;
    int n_ = 0;
    int dim_ = 0;
    int bucket_ = 1;
    bool bd_ = false;
};

} // namespace
} // namespace KIV_PRECISION_NS
} // namespace kivpy

#if defined(KIV_SINGLE_PRECISION)
void kivpy::registerF32(py::module_& m) {
#else
void kivpy::registerF64(py::module_& m) {
#endif
    using namespace kivpy::KIV_PRECISION_NS;
    kivSetFatalHandler(&kivpy::throwFatal);
#if !defined(KIV_SINGLE_PRECISION)
    m.def("write_file", &writeFile, py::arg("path"), py::arg("data"));
#endif
    py::class_<Tree>(m, kTreeClass)
        .def(py::init<RealArray, int, int, int, bool>(), py::arg("data"), py::arg("bucket"),
             py::arg("split"), py::arg("shrink"), py::arg("leaf_order") = false)
        .def(py::init<const std::string&, int, bool>(), py::arg("text"), py::arg("kind"),
             py::arg("leaf_order") = false)
        .def(py::init<kivpy::DumpFile&, int, bool>(), py::arg("file"), py::arg("kind"),
             py::arg("leaf_order") = false)
        .def_property_readonly("n", &Tree::n)
        .def_property_readonly("dim", &Tree::dim)
        .def_property_readonly("is_bd", &Tree::isBd)
        .def_property_readonly("bucket", &Tree::bucket)
        .def_property_readonly("leaf_ordered", &Tree::leafOrdered)
        .def_property_readonly("data", &Tree::data)
        .def("handle", &Tree::handle)
        .def("indices", &Tree::indices)
        .def("query", &Tree::query, py::arg("x"), py::arg("k"), py::arg("eps"), py::arg("bound"),
             py::arg("priority"), py::arg("threads"), py::arg("max_visit"),
             py::arg("radius_visits") = 0)
        .def("confined_rows", &Tree::confinedRows, py::arg("x"), py::arg("k"), py::arg("bound"),
             py::arg("radius_visits"))
        .def("count_ball", &Tree::countBall, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"))
        .def("ball_point", &Tree::ballPoint, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("by_index"))
        .def("dump", &Tree::dump)
        .def("dump_exact", &Tree::dumpExact)
        .def("save", &Tree::save, py::arg("path"))
        .def("nodes", &Tree::nodes)
        .def("print", &Tree::print, py::arg("with_pts"))
        .def("stats", &Tree::stats);
}
