// One precision of the binding: the tree class and the searches over numpy
// arrays. This file is compiled twice, once against each library; the macro
// KIV_SINGLE_PRECISION selects the copy, and with it the library's types and
// the name of the registration function.
//
// The Python package validates arguments and shapes results; this layer
// converts arrays, checks again whatever could make the library read outside
// an array (so a direct call cannot crash the interpreter either), releases
// the interpreter lock around the library's work and runs it on the
// library's thread loop, with Ctrl-C as its stop check. It uses the public
// header alone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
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

#include <kiv/kiv.h>

#include "dump_file.h"
#include "kivpy.h"
#include "signal_watch.h"
#include "squared_distance.h"

namespace py = pybind11;

// pybind11 tells classes apart by their type names, and an unnamed namespace
// alone does not make the two copies' names differ on every compiler.
namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

using kivpy::raiseWriteError;

#if !defined(KIV_SINGLE_PRECISION)
// Writes bytes to the file at path by the library's safe save (links
// followed, a regular file replaced atomically, a device written in place),
// without the interpreter lock: for the files that go beside saved trees.
// One copy of the module's two has it.
void writeFile(const std::string& path, const py::bytes& data) {
    const std::string text = data;
    int err;
    {
        py::gil_scoped_release unlocked;
        err = kivSaveBytes(path.c_str(), text.data(), text.size(), &kivpy::signalRaised);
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

// The options of the binding's ball searches: scipy's order of summation,
// so that lists and counts hold exactly scipy's points, also at the
// boundary and from four coordinates up.
KIVsearchOptions scipyOptions(double eps) {
    KIVsearchOptions opt;
    opt.eps = eps;
    opt.sum_order = KIV_SUM_FOUR_WAY;
    return opt;
}

class Tree {
public:
    // A tree over the rows of data, which must stay alive and unchanged: the
    // Python object keeps the array, the library keeps pointers into it.
    // shrink < 0 builds a kd-tree, otherwise a bd-tree with that rule. With
    // leaf_order the tree keeps its leaf-ordered copy of the points. The
    // tree and the copy are made on `threads` threads (0 = all cores); the
    // tree is the same for every count. Nothing of a tree changes once it is
    // made, so any number of threads may use it.
    Tree(RealArray data, int bucket, int split, int shrink, bool leaf_order, int threads)
        : data_(data) {
        require(data_.ndim() == 2, "data must be a 2-D array");
        n_ = checkedInt(data_.shape(0), "too many data points");
        dim_ = checkedInt(data_.shape(1), "too many coordinates");
        require(dim_ >= 1, "data must have at least one coordinate");
        require(bucket >= 1, "leafsize must be at least 1");
        require(split >= 0 && split < KIV_N_SPLIT_RULES, "unknown split rule");
        require(shrink < KIV_N_SHRINK_RULES, "unknown shrink rule");
        require(threads >= 0, "threads must be non-negative");
        // The library only reads the points; the array may be read-only.
        Real* base = const_cast<Real*>(data_.data());
        rows_.resize(static_cast<std::size_t>(n_));
        for (int i = 0; i < n_; i++)
            rows_[static_cast<std::size_t>(i)] = base + static_cast<std::size_t>(i) * dim_;
        KIVpointArray pa = rows_.empty() ? nullptr : rows_.data();
        const KIVsplitRule sr = static_cast<KIVsplitRule>(split);
        py::gil_scoped_release unlocked;
        bd_ = shrink >= 0;
        const KIVbuildOptions options{threads, leaf_order};
        if (bd_)
            tree_.reset(new KIVbd_tree(pa, n_, dim_, bucket, sr, static_cast<KIVshrinkRule>(shrink),
                                       options));
        else
            tree_.reset(new KIVkd_tree(pa, n_, dim_, bucket, sr, options));
        bucket_ = bucket;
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

    // A tree opened from the index file at path, mapped (flags with
    // KIV_INDEX_MAP) or copied, the library checking the file; then with its
    // leaf-ordered copy or without, as leaf_order asks. Without the
    // interpreter lock.
    static std::unique_ptr<Tree> openIndex(const std::string& path, unsigned flags,
                                           bool leaf_order) {
        std::unique_ptr<Tree> t(new Tree());
        py::gil_scoped_release unlocked;
        t->adopt(kivOpenIndex(path, flags), leaf_order);
        return t;
    }

    // A tree read from the index file the module has opened (a pipe, say),
    // read once, to its end.
    static std::unique_ptr<Tree> readIndex(kivpy::DumpFile& file, bool leaf_order) {
        std::unique_ptr<Tree> t(new Tree());
        std::istream& in = file.take();
        try {
            py::gil_scoped_release unlocked;
            t->adopt(kivReadIndex(in), leaf_order);
        } catch (const kivpy::FatalError&) {
            file.raiseIfFailed();
            throw;
        }
        file.raiseIfFailed();
        return t;
    }

    // A tree over an index file given in pieces (a pickled tree's), which
    // one after another are the file. With flags holding KIV_INDEX_MAP the
    // read-only pieces are used where they lie and kept with the tree; a
    // piece that may be written is copied first, for no one may change
    // what a tree reads after its checks.
    static std::unique_ptr<Tree> fromPieces(py::sequence pieces, unsigned flags, bool leaf_order) {
        std::unique_ptr<Tree> t(new Tree());
        std::vector<KIVindexPiece> parts;
        py::list kept;
        for (py::handle h : pieces) {
            Py_buffer view;
            if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_SIMPLE) != 0)
                throw py::error_already_set();
            py::object owner = py::reinterpret_borrow<py::object>(h);
            if (!view.readonly) {
                owner = py::bytes(static_cast<const char*>(view.buf),
                                  static_cast<std::size_t>(view.len));
                PyBuffer_Release(&view);
                if (PyObject_GetBuffer(owner.ptr(), &view, PyBUF_SIMPLE) != 0)
                    throw py::error_already_set();
            }
            parts.push_back({view.buf, static_cast<std::size_t>(view.len)});
            PyBuffer_Release(&view);
            kept.append(owner);
        }
        t->pieces_ = kept;
        py::gil_scoped_release unlocked;
        t->adopt(kivOpenIndexPieces(parts.data(), static_cast<int>(parts.size()), flags),
                 leaf_order);
        return t;
    }

    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    int n() const { return n_; }
    int dim() const { return dim_; }
    bool isBd() const { return bd_; }
    int bucket() const { return bucket_; }
    bool leafOrdered() const { return tree_->kivLeafOrdered(); }

    // The points. An opened tree's lie in its index file's image: they are
    // shown where they lie, read-only, and the view keeps the tree alive.
    static RealArray data(py::object self) {
        Tree& t = self.cast<Tree&>();
        if (!t.opened_) return t.data_;
        const KIVcoord* block = t.tree_->thePointBlock();
        const py::ssize_t n = t.n_, dim = t.dim_;
        if (block == nullptr) return RealArray({n, dim});
        RealArray view(
            {n, dim},
            {dim * static_cast<py::ssize_t>(sizeof(Real)), static_cast<py::ssize_t>(sizeof(Real))},
            block, self);
        readOnly(view);
        return view;
    }

    // The tree's bounding box (lower and upper corners), or None for a tree
    // without one.
    py::object box() const {
        const KIVcoord* lo = tree_->theBoxLo();
        const KIVcoord* hi = tree_->theBoxHi();
        if (lo == nullptr || hi == nullptr) return py::none();
        RealArray l(dim_), h(dim_);
        std::copy(lo, lo + dim_, l.mutable_data());
        std::copy(hi, hi + dim_, h.mutable_data());
        return py::make_tuple(l, h);
    }

    // The smallest and largest coordinates of the points in each dimension,
    // and whether every coordinate is finite: one pass over the points, on
    // up to four threads, without the interpreter lock (for the checks of a
    // tree's data; comparisons keep the first of equal values).
    py::tuple extents() const {
        const int n = n_, dim = dim_;
        RealArray lo(dim), hi(dim);
        bool finite = true;
        const KIVcoord* block = tree_->thePointBlock();
        if (!opened_) block = data_.data();
        if (n > 0 && dim > 0 && block != nullptr) {
            const int parts = std::min(4, std::max(1, n / 65536));
            std::vector<Real> plo(static_cast<std::size_t>(parts) * dim), phi(plo.size());
            std::vector<char> pfinite(static_cast<std::size_t>(parts), 1);
            {
                py::gil_scoped_release unlocked;
                kivParallelFor(parts, parts, 1, [&](int begin, int end, int) {
                    for (int p = begin; p < end; p++) {
                        const std::size_t first = static_cast<std::size_t>(n) * p / parts;
                        const std::size_t last = static_cast<std::size_t>(n) * (p + 1) / parts;
                        Real* l = &plo[static_cast<std::size_t>(p) * dim];
                        Real* h = &phi[static_cast<std::size_t>(p) * dim];
                        const Real* row = block + first * dim;
                        std::copy(row, row + dim, l);
                        std::copy(row, row + dim, h);
                        bool ok = true;
                        for (std::size_t i = first; i < last; i++, row += dim)
                            for (int d = 0; d < dim; d++) {
                                const Real v = row[d];
                                ok = ok && std::isfinite(v);
                                if (v < l[d]) l[d] = v;
                                if (v > h[d]) h[d] = v;
                            }
                        pfinite[static_cast<std::size_t>(p)] = ok;
                    }
                });
            }
            Real* l = lo.mutable_data();
            Real* h = hi.mutable_data();
            std::copy(plo.begin(), plo.begin() + dim, l);
            std::copy(phi.begin(), phi.begin() + dim, h);
            for (int p = 0; p < parts; p++) {
                finite = finite && pfinite[static_cast<std::size_t>(p)];
                for (int d = 0; d < dim; d++) {
                    l[d] = std::min(l[d], plo[static_cast<std::size_t>(p) * dim + d]);
                    h[d] = std::max(h[d], phi[static_cast<std::size_t>(p) * dim + d]);
                }
            }
        }
        return py::make_tuple(lo, hi, finite);
    }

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
        const KIVidx* idx = tree_->theIndices();
        for (int i = 0; i < n_; i++) o[i] = idx[i];
        return out;
    }

    // The row of x that lies too far from the data, or -1: the first finite
    // row whose squared distance to the farthest corner of the box [lo, hi]
    // that holds the data, summed from coordinate 0 in the tree's type, is
    // not below the type's largest value (kiv compares squared distances,
    // which must stay below it). On up to `threads` threads (0: all cores),
    // in parts; a part stops at its first such row, or once a row before it
    // has been found.
    static py::ssize_t firstFar(RealArray x, RealArray lo, RealArray hi, int threads) {
        require(x.ndim() == 2 && lo.ndim() == 1 && hi.ndim() == 1 && lo.shape(0) == x.shape(1) &&
                    hi.shape(0) == x.shape(1),
                "first_far takes rows of the box's dimension");
        require(x.shape(0) <= std::numeric_limits<int>::max(), "too many rows");
        require(threads >= 0, "threads must be non-negative");
        const int m = static_cast<int>(x.shape(0));
        const int dim = static_cast<int>(x.shape(1));
        const Real top = std::numeric_limits<Real>::max();
        const Real* rows = x.data();
        const Real* l = lo.data();
        const Real* h = hi.data();
        std::atomic<int> first{m};
        py::gil_scoped_release unlocked;
        kivParallelFor(m, threads, 16384, [&](int from, int to, int) {
            const Real* q = rows + static_cast<std::size_t>(from) * dim;
            for (int i = from; i < to; i++, q += dim) {
                Real sum = 0;
                bool finite = true;
                for (int j = 0; j < dim; j++) {
                    // A row with an infinite or NaN coordinate is never
                    // refused, whatever the sum makes of it.
                    const Real far = std::max(std::fabs(q[j] - l[j]), std::fabs(q[j] - h[j]));
                    sum = sum + far * far;
                    finite &= q[j] - q[j] == 0;
                }
                if (finite && !(sum < top)) {
                    int seen = first.load(std::memory_order_relaxed);
                    while (i < seen && !first.compare_exchange_weak(seen, i)) {
                    }
                    return;
                }
                if ((i & 1023) == 0 && i > first.load(std::memory_order_relaxed)) return;
            }
        });
        const int found = first.load();
        return found < m ? found : -1;
    }

    // The k nearest neighbours of every row of x: Euclidean distances (or
    // squared ones when `squared`; inf for a missing neighbour, and for one
    // not closer than `bound`) and indices (n for a missing one), each of
    // shape (rows, k); the indices as intp, or as uint32 when index32. The
    // bound is the library's: cells beyond it are never entered, from the
    // root on. mask (None, or n bytes) keeps the points it marks out; with
    // exclude_self row i leaves out point i.
    py::tuple query(RealArray x, int k, double eps, double bound, bool priority, int threads,
                    int max_visit, py::object mask, bool exclude_self, bool squared, bool index32) {
        const int m = queryRows(x);
        require(k >= 0, "k must be non-negative");
        require(priority || k <= n_, "k must not exceed the number of data points");
        require(eps >= 0 && std::isfinite(eps), "eps must be a non-negative finite number");
        require(max_visit >= 0, "max_visit must be non-negative");
        require(threads >= 0, "threads must be non-negative");
        require(!(bound != bound), "bound must not be NaN");
        KIVsearchOptions opt;
        opt.eps = eps;
        opt.max_pts = max_visit; // this call's own cap (0: none)
        const MaskArray held = pointMask(mask);
        opt.mask = held.size() ? held.data() : nullptr;
        // scipy takes neighbours strictly within the bound: at most the
        // largest squared distance of the tree's type below bound^2. Nothing
        // is (bound <= 0) when that is negative.
        const bool bounded = bound < std::numeric_limits<double>::infinity();
        const KIVdist within = bounded ? sqBelow<KIVdist>(bound) : opt.max_sq_dist;
        const bool nothing = within < 0;
        if (!nothing) opt.max_sq_dist = within;
        RealArray dist({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        if (index32) {
            py::array_t<std::uint32_t, py::array::c_style> index(
                {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
            nearest(x, k, opt, priority, threads, exclude_self, squared, nothing,
                    dist.mutable_data(), index.mutable_data());
            return py::make_tuple(dist, index);
        }
        IndexArray index({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        nearest(x, k, opt, priority, threads, exclude_self, squared, nothing, dist.mutable_data(),
                index.mutable_data());
        return py::make_tuple(dist, index);
    }

    // How many data points lie within Euclidean distance r[i] of row i of x,
    // by the walk that makes the lists (so a count is its list's length).
    py::array_t<py::ssize_t> countBall(RealArray x, RadiusArray r, double eps, int threads,
                                       py::object mask, bool exclude_self) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        const MaskArray held = pointMask(mask);
        py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(m));
        py::ssize_t* counts = out.mutable_data();
        std::fill(counts, counts + m, 0);
        SignalWatch watch;
        if (n_ != 0) {
            py::gil_scoped_release unlocked;
            const int dim = dim_;
            KIVsearchOptions opt = scipyOptions(eps);
            opt.mask = held.size() ? held.data() : nullptr;
            const KIVkd_tree& tree = *tree_;
            const RowPointers rows(*this, x);
            tree.kivForEachQuery(
                rows.data(), m, threads,
                [&](int i, const KIVcoord* q, int) {
                    if (!finiteRow(q, dim)) return;
                    KIVsearchOptions o = opt;
                    if (exclude_self) o.exclude = i;
                    counts[i] = tree.kivBallCount(q, sq[static_cast<std::size_t>(i)], o);
                },
                &SignalWatch::check, &watch);
        }
        raiseIfInterrupted(watch);
        return out;
    }

    // The data points within Euclidean distance r[i] of row i of x, in
    // compressed rows: indptr (rows + 1 entries), the indices of row i in
    // indices[indptr[i] .. indptr[i+1]-1] and, with distances, their
    // Euclidean distances (squared when `squared`) beside them in the
    // tree's type. Each row nearest first (equal distances by index), or by
    // index when by_index.
    py::tuple ballRows(RealArray x, RadiusArray r, double eps, int threads, bool by_index,
                       py::object mask, bool exclude_self, bool distances, bool squared) {
        const BallRows rows =
            collectBalls(x, r, eps, threads, by_index, mask, exclude_self, distances);
        const int m = static_cast<int>(rows.count.size());
        IndexArray indptr(static_cast<py::ssize_t>(m) + 1);
        py::ssize_t* ptr = indptr.mutable_data();
        ptr[0] = 0;
        for (int i = 0; i < m; i++) ptr[i + 1] = ptr[i] + rows.count[static_cast<std::size_t>(i)];
        const py::ssize_t total = ptr[m];
        IndexArray indices(total);
        RealArray dist(distances ? total : 0);
        {
            py::gil_scoped_release unlocked;
            py::ssize_t* out = indices.mutable_data();
            Real* dd = distances ? dist.mutable_data() : nullptr;
            rows.copyOut(m, ptr, out, dd, squared);
        }
        if (distances) return py::make_tuple(indptr, indices, dist);
        return py::make_tuple(indptr, indices);
    }

    // The indices of the data points within Euclidean distance r[i] of row i
    // of x, one list per row of an object array: nearest first (equal
    // distances by index), or in increasing index order when by_index; with
    // distances, a second object array of lists of their Euclidean
    // distances (squared when `squared`) beside them.
    py::object ballPoint(RealArray x, RadiusArray r, double eps, int threads, bool by_index,
                         py::object mask, bool exclude_self, bool distances, bool squared) {
        const BallRows rows =
            collectBalls(x, r, eps, threads, by_index, mask, exclude_self, distances);
        const int m = static_cast<int>(rows.count.size());
        // The lists hold only numbers and cannot form cycles: the collector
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
        // Object arrays filled in place, one list per row.
        auto objects = [m] {
            return py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(m)},
                             std::vector<py::ssize_t>{});
        };
        py::array out = objects();
        py::array out_dist = distances ? objects() : py::array();
        PyObject** slot = static_cast<PyObject**>(out.mutable_data());
        PyObject** dslot = distances ? static_cast<PyObject**>(out_dist.mutable_data()) : nullptr;
        for (int i = 0; i < m; i++) {
            const std::size_t s = static_cast<std::size_t>(i);
            const py::ssize_t c = rows.count[s];
            PyObject* l = PyList_New(c);
            if (l == nullptr) throw py::error_already_set();
            Py_XDECREF(slot[i]);
            slot[i] = l;
            const KIVidx* idx = rows.indexOf(s);
            for (py::ssize_t j = 0; j < c; j++) {
                PyObject* v = PyLong_FromLong(idx[j]);
                if (v == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(l, j, v);
            }
            if (!distances) continue;
            PyObject* dl = PyList_New(c);
            if (dl == nullptr) throw py::error_already_set();
            Py_XDECREF(dslot[i]);
            dslot[i] = dl;
            const KIVdist* dd = rows.distOf(s);
            for (py::ssize_t j = 0; j < c; j++) {
                const double v = squared ? double(dd[j]) : double(std::sqrt(dd[j]));
                PyObject* f = PyFloat_FromDouble(v);
                if (f == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(dl, j, f);
            }
        }
        if (distances) return py::make_tuple(out, out_dist);
        return std::move(out);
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

    // Saves the tree as an index file at path, by the library's safe save
    // as save does the dump, without the interpreter lock.
    void saveIndex(const std::string& path) {
        int err;
        {
            py::gil_scoped_release unlocked;
            err = tree_->SaveIndex(path.c_str(), &kivpy::signalRaised);
        }
        raiseWriteError(err, path);
    }

    // The index file of the tree as pieces (IndexPieces), each a read-only
    // numpy array of bytes: the tree's own arrays where they are (each view
    // keeps the tree alive), the rest in bytes made for them. Without
    // with_copy the leaf-ordered copy is left out.
    static py::list indexPieces(py::object self, bool with_copy) {
        Tree& t = self.cast<Tree&>();
        py::object keep = py::cast(kivpy::IndexBytes());
        std::string& made = keep.cast<kivpy::IndexBytes&>().data;
        std::vector<KIVindexPiece> pieces;
        {
            py::gil_scoped_release unlocked;
            pieces = t.tree_->IndexPieces(made, with_copy);
        }
        const char* made_at = made.data();
        const std::size_t made_size = made.size();
        py::list out;
        for (const KIVindexPiece& p : pieces) {
            const char* at = static_cast<const char*>(p.data);
            const bool in_made = at >= made_at && at < made_at + made_size;
            py::array_t<unsigned char> a(
                static_cast<py::ssize_t>(p.size), static_cast<const unsigned char*>(p.data),
                in_made ? static_cast<py::handle>(keep) : static_cast<py::handle>(self));
            readOnly(a);
            out.append(a);
        }
        return out;
    }

    // Verifies the checksums of the index file the tree was opened from
    // (a fatal error names the section), without the interpreter lock.
    void verify() {
        py::gil_scoped_release unlocked;
        tree_->kivVerifyIndex();
    }

    // The nodes in preorder, as a table: kind (0 leaf, 1 split, 2 shrink),
    // cutting dimension and value (-1 and 0 for the others), the children's
    // rows (-1 for none; for a shrink the inner box's subtree is the lesser),
    // the first and one-past-the-last position in the index array, the depth,
    // and for each shrinking node its half-spaces as (cd, cv, sd) tuples.
    py::tuple nodes() {
        std::vector<KIVnodeRow> rows;
        std::vector<KIVorthHalfSpace> hs;
        tree_->kivNodes(rows, hs);
        const py::ssize_t nr = static_cast<py::ssize_t>(rows.size());
        py::array_t<int> kind(nr), cdim(nr), lesser(nr), greater(nr), level(nr);
        py::array_t<double> cval(nr);
        py::array_t<py::ssize_t> start(nr), stop(nr);
        py::dict halfspaces;
        for (py::ssize_t i = 0; i < nr; i++) {
            const KIVnodeRow& r = rows[static_cast<std::size_t>(i)];
            kind.mutable_at(i) = r.kind;
            cdim.mutable_at(i) = r.cut_dim;
            cval.mutable_at(i) = static_cast<double>(r.cut_val);
            lesser.mutable_at(i) = r.lesser;
            greater.mutable_at(i) = r.greater;
            start.mutable_at(i) = r.start;
            stop.mutable_at(i) = r.end;
            level.mutable_at(i) = r.level;
            if (r.kind == 2) {
                py::list l;
                for (int j = 0; j < r.n_hs; j++) {
                    const KIVorthHalfSpace& h = hs[static_cast<std::size_t>(r.first_hs + j)];
                    l.append(py::make_tuple(h.cd, static_cast<double>(h.cv), h.sd));
                }
                halfspaces[py::int_(i)] = l;
            }
        }
        return py::make_tuple(kind, cdim, cval, lesser, greater, start, stop, level, halfspaces);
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
    using MaskArray = py::array_t<std::uint8_t, py::array::c_style>;

    // The point mask's bytes (an empty array for None), one per data point.
    MaskArray pointMask(const py::object& mask) const {
        if (mask.is_none()) return MaskArray(0);
        MaskArray held = mask.cast<MaskArray>();
        require(held.ndim() == 1 && held.shape(0) == n_, "mask must have one entry per data point");
        return held;
    }

    // Pointers to the rows of x, as the library's loops take queries, in a
    // buffer kept from call to call: a fresh one is fresh memory whose every
    // page the system must first hand over (0.9 MB for 116k queries took
    // 1.8 ms that way, a third of their search on all cores). Calls at the
    // same time take buffers of their own.
    class RowPointers {
    public:
        RowPointers(const Tree& tree, const RealArray& x) : tree_(tree) {
            {
                std::lock_guard<std::mutex> lock(tree.rows_mutex_);
                if (!tree.spare_rows_.empty()) {
                    rows_ = std::move(tree.spare_rows_.back());
                    tree.spare_rows_.pop_back();
                }
            }
            const py::ssize_t m = x.shape(0);
            rows_.resize(static_cast<std::size_t>(m));
            const Real* q = x.data();
            for (py::ssize_t i = 0; i < m; i++)
                rows_[static_cast<std::size_t>(i)] = q + i * tree.dim_;
        }
        ~RowPointers() {
            std::lock_guard<std::mutex> lock(tree_.rows_mutex_);
            if (tree_.spare_rows_.size() < kSpareRows)
                tree_.spare_rows_.push_back(std::move(rows_));
        }
        RowPointers(const RowPointers&) = delete;
        RowPointers& operator=(const RowPointers&) = delete;
        const KIVcoord* const* data() const { return rows_.data(); }

    private:
        const Tree& tree_;
        std::vector<const KIVcoord*> rows_;
    };
    // Buffers kept for calls that overlap.
    static constexpr std::size_t kSpareRows = 4;

    // Up to this k the library's indices wait on the stack.
    static constexpr int kSmallK = 64;

    // The most threads kivParallelFor runs for a count of `threads`: the
    // numbers it gives them are below this.
    static int loopThreads(int threads) {
        if (threads > 0) return threads;
        const unsigned hw = std::thread::hardware_concurrency();
        return hw == 0 ? 1 : static_cast<int>(hw);
    }

    // The search of query(): rows of k distances into dd and indices into ii.
    template <class Idx>
    void nearest(const RealArray& x, int k, const KIVsearchOptions& opt, bool priority, int threads,
                 bool exclude_self, bool squared, bool nothing, Real* dd, Idx* ii) {
        const int m = static_cast<int>(x.shape(0));
        if (k == 0 || m == 0) return;
        SignalWatch watch;
        {
            py::gil_scoped_release unlocked;
            const Real inf = std::numeric_limits<Real>::infinity();
            const int n = n_;
            const int dim = dim_;
            const KIVkd_tree& tree = *tree_;
            KIVkd_tree& searched = *tree_;
            const RowPointers rows(*this, x);
            std::vector<std::vector<KIVidx>> scratch;
            if (k > kSmallK)
                scratch.assign(static_cast<std::size_t>(loopThreads(threads)),
                               std::vector<KIVidx>(static_cast<std::size_t>(k)));
            tree.kivForEachQuery(
                rows.data(), m, threads,
                [&](int i, const KIVcoord* q, int thread) {
                    const std::size_t row =
                        static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
                    Real* d = dd + row;
                    Idx* ix = ii + row;
                    if (n == 0 || nothing || !finiteRow(q, dim)) {
                        std::fill(d, d + k, inf);
                        std::fill(ix, ix + k, static_cast<Idx>(n));
                        return;
                    }
                    // The library's indices, before they take the result's type:
                    // on the stack for small k, else in the thread's own buffer
                    // (a thread_local would cost a call per query in a shared
                    // module).
                    KIVidx small[kSmallK];
                    KIVidx* nn =
                        k > kSmallK ? scratch[static_cast<std::size_t>(thread)].data() : small;
                    KIVsearchOptions o = opt;
                    if (exclude_self) o.exclude = i;
                    if (priority)
                        searched.kivkPriSearch(q, k, nn, d, o);
                    else
                        searched.kivkSearch(q, k, nn, d, o);
                    for (int j = 0; j < k; j++) {
                        const KIVidx got = nn[j];
                        if (got == KIV_NULL_IDX) {
                            d[j] = inf;
                            ix[j] = static_cast<Idx>(n);
                        } else {
                            if (!squared) d[j] = std::sqrt(d[j]);
                            ix[j] = static_cast<Idx>(got);
                        }
                    }
                },
                &SignalWatch::check, &watch);
        }
        raiseIfInterrupted(watch);
    }

    // What the ball searches found, row by row: each thread appends its rows
    // to buffers of its own (so that no row needs an allocation), and a row
    // is where its thread put it.
    struct BallRows {
        struct Buffer {
            std::vector<KIVidx> idx;
            std::vector<KIVdist> dist;
        };
        std::vector<Buffer> buffers; // one per thread
        std::vector<int> owner;      // the thread of each row
        std::vector<std::size_t> start;
        std::vector<py::ssize_t> count;

        const KIVidx* indexOf(std::size_t i) const {
            return buffers[owner[i]].idx.data() + start[i];
        }
        const KIVdist* distOf(std::size_t i) const {
            return buffers[owner[i]].dist.data() + start[i];
        }
        // The rows one after another, into out (indices) and dd (distances,
        // Euclidean unless squared, or none when null).
        void copyOut(int m, const py::ssize_t* ptr, py::ssize_t* out, Real* dd,
                     bool squared) const {
            for (int i = 0; i < m; i++) {
                const std::size_t s = static_cast<std::size_t>(i);
                const KIVidx* idx = indexOf(s);
                for (py::ssize_t j = 0; j < count[s]; j++) out[ptr[i] + j] = idx[j];
                if (dd == nullptr) continue;
                const KIVdist* d = distOf(s);
                for (py::ssize_t j = 0; j < count[s]; j++)
                    dd[ptr[i] + j] = squared ? d[j] : std::sqrt(d[j]);
            }
        }
    };

    // The points within the radii r (with eps) of the rows of x, each row
    // sorted nearest first (equal distances by index) or by index, with their
    // squared distances when `distances` (or whenever they decide the order):
    // the arguments' checks and the collection every ball list shares.
    BallRows collectBalls(const RealArray& x, const RadiusArray& r, double eps, int threads,
                          bool by_index, const py::object& mask_arg, bool exclude_self,
                          bool distances) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        const MaskArray mask = pointMask(mask_arg);
        BallRows rows;
        int team = threads;
        if (team <= 0) {
            const unsigned hw = std::thread::hardware_concurrency();
            team = hw == 0 ? 1 : static_cast<int>(hw);
        }
        rows.buffers.resize(static_cast<std::size_t>(team));
        rows.owner.assign(static_cast<std::size_t>(m), 0);
        rows.start.assign(static_cast<std::size_t>(m), 0);
        rows.count.assign(static_cast<std::size_t>(m), 0);
        if (n_ == 0 || m == 0) return rows;
        SignalWatch watch;
        {
            py::gil_scoped_release unlocked;
            const int dim = dim_;
            KIVsearchOptions opt = scipyOptions(eps);
            opt.mask = mask.size() ? mask.data() : nullptr;
            const KIVkd_tree& tree = *tree_;
            const bool keep_dist = distances || !by_index;
            const RowPointers qs(*this, x);
            tree.kivForEachQuery(
                qs.data(), m, threads,
                [&](int i, const KIVcoord* q, int t) {
                    const std::size_t s = static_cast<std::size_t>(i);
                    BallRows::Buffer& b = rows.buffers[static_cast<std::size_t>(t)];
                    rows.owner[s] = t;
                    rows.start[s] = b.idx.size();
                    if (!finiteRow(q, dim)) return;
                    KIVsearchOptions o = opt;
                    if (exclude_self) o.exclude = i;
                    const std::size_t c = static_cast<std::size_t>(
                        tree.kivBallSearch(q, sq[s], b.idx, keep_dist ? &b.dist : nullptr, o));
                    rows.count[s] = static_cast<py::ssize_t>(c);
                    KIVidx* idx = b.idx.data() + rows.start[s];
                    KIVdist* dd = keep_dist ? b.dist.data() + rows.start[s] : nullptr;
                    sortRow(idx, dd, c, by_index);
                },
                &SignalWatch::check, &watch);
        }
        raiseIfInterrupted(watch);
        return rows;
    }

    // Sorts a row of c points by index, or by distance and then index,
    // keeping each distance (when dd is not null) beside its index.
    static void sortRow(KIVidx* idx, KIVdist* dd, std::size_t c, bool by_index) {
        if (c < 2) return;
        if (dd == nullptr) {
            std::sort(idx, idx + c);
            return;
        }
        thread_local std::vector<std::pair<KIVdist, KIVidx>> both;
        both.resize(c);
        for (std::size_t j = 0; j < c; j++) both[j] = {dd[j], idx[j]};
        if (by_index)
            std::sort(both.begin(), both.end(),
                      [](const std::pair<KIVdist, KIVidx>& a, const std::pair<KIVdist, KIVidx>& b) {
                          return a.second < b.second;
                      });
        else
            std::sort(both.begin(), both.end());
        for (std::size_t j = 0; j < c; j++) {
            dd[j] = both[j].first;
            idx[j] = both[j].second;
        }
    }

    Tree() {}

    // Takes an opened tree (without the interpreter lock). A leaf-ordered
    // copy the file did not bring (a pickle leaves it out) is made on up to
    // eight threads, as a part of restoring the tree's arrays: gathering the
    // points is bound by the memory's latency, and a million 3-D points take
    // 11 ms on one thread, 4.5 on four, 3 on eight.
    void adopt(std::unique_ptr<KIVkd_tree> t, bool leaf_order) {
        const unsigned hw = std::thread::hardware_concurrency();
        if (leaf_order != t->kivLeafOrdered())
            t->kivLeafOrder(leaf_order, static_cast<int>(std::min(8u, hw == 0 ? 1u : hw)));
        n_ = t->nPoints();
        dim_ = t->theDim();
        bucket_ = t->theBucketSize();
        bd_ = dynamic_cast<KIVbd_tree*>(t.get()) != nullptr;
        opened_ = true;
        tree_ = std::move(t);
    }

    // Clears an array's writeable flag: a view into an index file's image
    // (a mapping may be read-only memory) must not be written.
    static void readOnly(py::array& a) {
        reinterpret_cast<py::detail::PyArray_Proxy*>(a.ptr())->flags &=
            ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    }

    // The reading behind both loading constructors.
    void read(std::istream& in, int kind, bool leaf_order) {
        require(kind >= -1 && kind <= 1, "kind must be -1, 0 or 1");
        {
            py::gil_scoped_release unlocked;
            // The reader refuses a file whose leaves miss a point or list
            // one twice, or whose tree does not fit its points. A dump of
            // either kind is a kd-tree unless it has a shrinking node, and
            // the library's object is made of that kind: it is what the
            // tree's own files (its index file, its exact dump) record.
            if (kind == -1) {
                const std::string text{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
                kind = hasShrink(text) ? 1 : 0;
                std::istringstream again(text);
                readAs(again, kind);
            } else {
                readAs(in, kind);
            }
        }
        loaded_pts_.reset(tree_->thePoints());
        n_ = tree_->nPoints();
        dim_ = tree_->theDim();
        bucket_ = tree_->theBucketSize();
        bd_ = kind == 1;
        data_ = RealArray({static_cast<py::ssize_t>(n_), static_cast<py::ssize_t>(dim_)});
        auto d = data_.mutable_unchecked<2>();
        for (int i = 0; i < n_; i++)
            for (int j = 0; j < dim_; j++) d(i, j) = tree_->thePoints()[i][j];
        if (leaf_order) {
            py::gil_scoped_release unlocked;
            tree_->kivLeafOrder(true);
        }
    }

    void readAs(std::istream& in, int kind) {
        if (kind == 0)
            tree_.reset(new KIVkd_tree(in));
        else
            tree_.reset(new KIVbd_tree(in));
    }

    // Whether a dump's records hold a shrinking node: the word "shrink"
    // after the header line (whose text is free).
    static bool hasShrink(const std::string& text) {
        const std::string word = "shrink";
        auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        for (std::size_t at = text.find('\n'); at != std::string::npos && at < text.size();) {
            at = text.find(word, at);
            if (at == std::string::npos) return false;
            const std::size_t end = at + word.size();
            if (space(text[at - 1]) && (end == text.size() || space(text[end]))) return true;
            at = end;
        }
        return false;
    }

    int queryRows(const RealArray& x) const {
        require(x.ndim() == 2 && x.shape(1) == dim_, "queries must be an array of shape (m, dim)");
        return checkedInt(x.shape(0), "too many query points");
    }

    static std::vector<KIVdist> squaredRadii(const RadiusArray& r, int m, double eps, int threads) {
        require(r.ndim() == 1 && r.shape(0) == m,
                "radii must be an array with one entry per query");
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
    // The pieces an opened tree reads where they lie (the buffers of a
    // pickle), kept as long as the tree.
    py::object pieces_;
    std::unique_ptr<KIVkd_tree> tree_;
    int n_ = 0;
    int dim_ = 0;
    int bucket_ = 1;
    bool bd_ = false;
    mutable std::mutex rows_mutex_;
    mutable std::vector<std::vector<const KIVcoord*>> spare_rows_; // for RowPointers
    // Opened from an index file: its points lie in the file's image.
    bool opened_ = false;
};

#if !defined(KIV_SINGLE_PRECISION)
// What an index file's first bytes say: (version, coordinate size, bd,
// dimension, points, bucket size), or None when they do not begin one.
py::object indexInfo(const py::bytes& head) {
    const std::string h = head;
    KIVindexInfo info;
    if (!kivIndexInfo(h.data(), h.size(), info)) return py::none();
    return py::make_tuple(info.version, info.coord_size, info.bd, info.dim, info.n,
                          info.bucket_size, info.dynamic);
}
#endif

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
    m.def("index_info", &indexInfo, py::arg("head"));
    m.attr("INDEX_HEAD") = KIV_INDEX_HEAD;
    m.attr("INDEX_MAGIC") =
        py::bytes(reinterpret_cast<const char*>(KIV_INDEX_MAGIC), sizeof KIV_INDEX_MAGIC);
    m.attr("INDEX_MAP") = static_cast<unsigned>(KIV_INDEX_MAP);
    m.attr("INDEX_VERIFY") = static_cast<unsigned>(KIV_INDEX_VERIFY);
#endif
    py::class_<Tree>(m, kTreeClass)
        .def(py::init<RealArray, int, int, int, bool, int>(), py::arg("data"), py::arg("bucket"),
             py::arg("split"), py::arg("shrink"), py::arg("leaf_order") = false,
             py::arg("threads") = 1)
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
        .def_static("open_index", &Tree::openIndex, py::arg("path"), py::arg("flags"),
                    py::arg("leaf_order"))
        .def_static("read_index", &Tree::readIndex, py::arg("file"), py::arg("leaf_order"))
        .def_static("from_pieces", &Tree::fromPieces, py::arg("pieces"), py::arg("flags"),
                    py::arg("leaf_order"))
        .def("extents", &Tree::extents)
        .def("box", &Tree::box)
        .def("save_index", &Tree::saveIndex, py::arg("path"))
        .def("index_pieces", &Tree::indexPieces, py::arg("with_copy") = true)
        .def("verify", &Tree::verify)
        .def("handle", &Tree::handle)
        .def("indices", &Tree::indices)
        .def_static("first_far", &Tree::firstFar, py::arg("x"), py::arg("lo"), py::arg("hi"),
                    py::arg("threads") = 1)
        .def("query", &Tree::query, py::arg("x"), py::arg("k"), py::arg("eps"), py::arg("bound"),
             py::arg("priority"), py::arg("threads"), py::arg("max_visit"),
             py::arg("mask") = py::none(), py::arg("exclude_self") = false,
             py::arg("squared") = false, py::arg("index32") = false)
        .def("count_ball", &Tree::countBall, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("mask") = py::none(), py::arg("exclude_self") = false)
        .def("ball_point", &Tree::ballPoint, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("by_index"), py::arg("mask") = py::none(),
             py::arg("exclude_self") = false, py::arg("distances") = false,
             py::arg("squared") = false)
        .def("ball_rows", &Tree::ballRows, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("by_index"), py::arg("mask") = py::none(),
             py::arg("exclude_self") = false, py::arg("distances") = false,
             py::arg("squared") = false)
        .def("dump", &Tree::dump)
        .def("dump_exact", &Tree::dumpExact)
        .def("save", &Tree::save, py::arg("path"))
        .def("nodes", &Tree::nodes)
        .def("print", &Tree::print, py::arg("with_pts"))
        .def("stats", &Tree::stats);
}
