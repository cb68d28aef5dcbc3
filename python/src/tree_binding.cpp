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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kiv/kiv.h"
#include "kivpy.h"

namespace py = pybind11;

// pybind11 tells classes apart by their type names, and an unnamed namespace
// alone does not make the two copies' names differ on every compiler.
namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

using Real = KIVcoord;
using RealArray = py::array_t<Real, py::array::c_style>;
using RadiusArray = py::array_t<double, py::array::c_style>;
using IndexArray = py::array_t<py::ssize_t, py::array::c_style>;

#if defined(KIV_SINGLE_PRECISION)
const char* const kTreeClass = "Tree32";
#else
const char* const kTreeClass = "Tree64";
#endif

// The library's visit limit is one setting for the process. Searches that
// want the same limit run together; one that wants another waits until they
// are done, so no search ever runs under a limit it did not ask for.
class VisitGate {
public:
    void enter(int limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return active_ == 0 || limit_ == limit; });
        if (active_ == 0) {
            limit_ = limit;
            kivMaxPtsVisit(limit);
        }
        active_++;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--active_ == 0) turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    int active_ = 0;
    int limit_ = 0;
};

VisitGate visit_gate;

// Holds the gate for one search; made after the interpreter lock is
// released, so waiting for a turn never blocks other Python threads.
class VisitTurn {
public:
    explicit VisitTurn(int limit) { visit_gate.enter(limit); }
    ~VisitTurn() { visit_gate.leave(); }
    VisitTurn(const VisitTurn&) = delete;
    VisitTurn& operator=(const VisitTurn&) = delete;
};

int hardwareThreads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(h);
}

// Runs body(i) for i in [0, count) on `threads` threads (0 = all cores). The
// library keeps its search state per thread, so each thread searches on its
// own; the first exception is passed on once every thread has stopped.
template <class Body>
void parallelFor(int count, int threads, Body body) {
    if (threads <= 0) threads = hardwareThreads();
    threads = std::min(threads, count);
    if (threads <= 1) {
        for (int i = 0; i < count; i++) body(i);
        return;
    }
    const int chunk = std::max(1, std::min(256, count / (threads * 8)));
    std::atomic<int> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        try {
            for (int start; (start = next.fetch_add(chunk)) < count;) {
                const int stop = std::min(count, start + chunk);
                for (int i = start; i < stop; i++) body(i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            next = count;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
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
};

// Sends what the library writes to standard error into a string for the
// life of the object (the interpreter lock is held meanwhile, and only the
// library's warnings write there).
class CaptureStderr {
public:
    CaptureStderr() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CaptureStderr() { std::cerr.rdbuf(saved_); }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

// The library frames its warnings; the message is what lies inside.
std::string warningMessage(const std::string& text) {
    const std::string head = "KIV: WARNING----->", tail = "<-------------WARNING";
    std::size_t b = text.find(head);
    if (b == std::string::npos) return text;
    b += head.size();
    const std::size_t e = text.find(tail, b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

class Tree {
public:
    // A tree over the rows of data, which must stay alive and unchanged: the
    // Python object keeps the array, the library keeps pointers into it.
    // shrink < 0 builds a kd-tree, otherwise a bd-tree with that rule.
    Tree(RealArray data, int bucket, int split, int shrink) : data_(data) {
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
    }

    // A tree read from dump text. It searches the point array the reader
    // made; data gets a copy of those points for Python to see.
    explicit Tree(const std::string& text) {
        std::istringstream in(text);
        std::string warnings;
        {
            CaptureStderr capture;
            tree_.reset(new KIVbd_tree(in));
            warnings = capture.text();
        }
        loaded_pts_.reset(tree_->thePoints());
        n_ = tree_->nPoints();
        dim_ = tree_->theDim();
        // A file whose leaves miss some points still gives the library a
        // usable tree, but one that can never report those points.
        if (!warnings.empty()) throw kivpy::FatalError(warningMessage(warnings));
        std::vector<char> seen(static_cast<std::size_t>(n_), 0);
        const KIVidxArray idx = TreeInternals::indexArray(*tree_);
        for (int i = 0; i < n_; i++) {
            if (idx[i] < 0 || idx[i] >= n_)
                throw kivpy::FatalError("Point index of a leaf is out of range");
            char& s = seen[static_cast<std::size_t>(idx[i])];
            if (s) throw kivpy::FatalError("A point appears in more than one leaf of the dump file");
            s = 1;
        }
        // The bd-tree reader reads both kinds; the file tells which it was.
        KIVkdStats st;
        tree_->getStats(st);
        bd_ = st.n_shrinks > 0;
        data_ = RealArray({static_cast<py::ssize_t>(n_), static_cast<py::ssize_t>(dim_)});
        auto d = data_.mutable_unchecked<2>();
        for (int i = 0; i < n_; i++)
            for (int j = 0; j < dim_; j++) d(i, j) = tree_->thePoints()[i][j];
    }

    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    int n() const { return n_; }
    int dim() const { return dim_; }
    bool isBd() const { return bd_; }
    RealArray data() const { return data_; }

    // The library's tree for the pair searches, valid while this object lives.
    py::capsule handle() {
        return py::capsule(static_cast<void*>(tree_.get()),
                           treeCapsuleName(std::is_same<Real, float>::value));
    }

    // The k nearest neighbours of every row of x: Euclidean distances (inf
    // for a missing neighbour, and for one not closer than `bound`) and
    // indices (n for a missing one), each of shape (rows, k).
    py::tuple query(RealArray x, int k, double eps, double bound, bool priority, int threads,
                    int max_visit) {
        const int m = queryRows(x);
        require(k >= 0, "k must be non-negative");
        require(priority || k <= n_, "k must not exceed the number of data points");
        require(eps >= 0 && std::isfinite(eps), "eps must be a non-negative finite number");
        require(max_visit >= 0, "max_visit must be non-negative");
        require(threads >= 0, "threads must be non-negative");
        const std::size_t total = static_cast<std::size_t>(m) * static_cast<std::size_t>(k);
        RealArray dist({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        IndexArray index({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        Real* dd = dist.mutable_data();
        py::ssize_t* ii = index.mutable_data();
        std::vector<KIVpoint> rows = queryPointers(x, m);
        // Compared in double, as the squared distances are.
        const double bound_sq = bound * bound;
        const bool bounded = bound < std::numeric_limits<double>::infinity();
        {
            py::gil_scoped_release unlocked;
            VisitTurn turn(max_visit);
            std::vector<KIVidx> nn(total);
            if (total != 0 && n_ != 0) {
                if (priority)
                    tree_->kivkPriSearchBatch(rows.data(), m, k, nn.data(), dd, eps, threads);
                else
                    tree_->kivkSearchBatch(rows.data(), m, k, nn.data(), dd, eps, threads);
            } else {
                std::fill(nn.begin(), nn.end(), KIV_NULL_IDX);
            }
            const Real inf = std::numeric_limits<Real>::infinity();
            for (std::size_t j = 0; j < total; j++) {
                if (nn[j] == KIV_NULL_IDX || (bounded && !(static_cast<double>(dd[j]) < bound_sq))) {
                    dd[j] = inf;
                    ii[j] = n_;
                } else {
                    dd[j] = std::sqrt(dd[j]);
                    ii[j] = nn[j];
                }
            }
        }
        return py::make_tuple(dist, index);
    }

    // How many data points lie within Euclidean distance r[i] of row i of x.
    py::array_t<py::ssize_t> countBall(RealArray x, RadiusArray r, double eps, int threads) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        std::vector<KIVpoint> rows = queryPointers(x, m);
        std::vector<int> counts(static_cast<std::size_t>(m), 0);
        {
            py::gil_scoped_release unlocked;
            VisitTurn turn(0);
            const bool same = std::all_of(sq.begin(), sq.end(), [&](KIVdist s) { return s == sq[0]; });
            if (m == 0 || n_ == 0) {
            } else if (same) {
                tree_->kivkFRSearchBatch(rows.data(), m, sq[0], 0, counts.data(), nullptr, nullptr,
                                         eps, threads);
            } else {
                parallelFor(m, threads, [&](int i) {
                    const std::size_t s = static_cast<std::size_t>(i);
                    counts[s] = tree_->kivkFRSearch(rows[s], sq[s], 0, nullptr, nullptr, eps);
                });
            }
        }
        py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(m));
        auto o = out.mutable_unchecked<1>();
        for (int i = 0; i < m; i++) o(i) = counts[static_cast<std::size_t>(i)];
        return out;
    }

    // The indices of the data points within Euclidean distance r[i] of row i
    // of x, one list per row: nearest first, or in increasing index order
    // when by_index. Each row is counted first, then that many are fetched.
    py::list ballPoint(RealArray x, RadiusArray r, double eps, int threads, bool by_index) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m, eps, threads);
        std::vector<KIVpoint> rows = queryPointers(x, m);
        std::vector<std::vector<KIVidx>> found(static_cast<std::size_t>(m));
        if (n_ != 0) {
            py::gil_scoped_release unlocked;
            VisitTurn turn(0);
            parallelFor(m, threads, [&](int i) {
                const std::size_t s = static_cast<std::size_t>(i);
                const int c = tree_->kivkFRSearch(rows[s], sq[s], 0, nullptr, nullptr, eps);
                std::vector<KIVidx>& f = found[s];
                f.resize(static_cast<std::size_t>(c));
                if (c == 0) return;
                std::vector<KIVdist> dd(static_cast<std::size_t>(c));
                tree_->kivkFRSearch(rows[s], sq[s], c, f.data(), dd.data(), eps);
                if (by_index) std::sort(f.begin(), f.end());
            });
        }
        py::list out(static_cast<std::size_t>(m));
        for (int i = 0; i < m; i++) {
            const std::vector<KIVidx>& f = found[static_cast<std::size_t>(i)];
            py::list l(f.size());
            for (std::size_t j = 0; j < f.size(); j++) l[j] = py::int_(f[j]);
            out[static_cast<std::size_t>(i)] = l;
        }
        return out;
    }

    std::string dump() {
        std::ostringstream out;
        tree_->Dump(KIVtrue, out);
        return out.str();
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
    int queryRows(const RealArray& x) const {
        require(x.ndim() == 2 && x.shape(1) == dim_, "queries must be an array of shape (m, dim)");
        return checkedInt(x.shape(0), "too many query points");
    }

    std::vector<KIVpoint> queryPointers(RealArray& x, int m) const {
        std::vector<KIVpoint> rows(static_cast<std::size_t>(m));
        Real* base = const_cast<Real*>(x.data());
        for (int i = 0; i < m; i++) rows[static_cast<std::size_t>(i)] = base + static_cast<std::size_t>(i) * dim_;
        return rows;
    }

    static std::vector<KIVdist> squaredRadii(const RadiusArray& r, int m, double eps, int threads) {
        require(r.ndim() == 1 && r.shape(0) == m, "radii must be an array with one entry per query");
        require(eps >= 0 && std::isfinite(eps), "eps must be a non-negative finite number");
        require(threads >= 0, "threads must be non-negative");
        std::vector<KIVdist> sq(static_cast<std::size_t>(m));
        const double* rr = r.data();
        for (int i = 0; i < m; i++) {
            require(rr[i] >= 0, "r must be non-negative");
            sq[static_cast<std::size_t>(i)] = static_cast<KIVdist>(rr[i] * rr[i]);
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
    int n_ = 0;
    int dim_ = 0;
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
    py::class_<Tree>(m, kTreeClass)
        .def(py::init<RealArray, int, int, int>(), py::arg("data"), py::arg("bucket"),
             py::arg("split"), py::arg("shrink"))
        .def(py::init<const std::string&>(), py::arg("dump_text"))
        .def_property_readonly("n", &Tree::n)
        .def_property_readonly("dim", &Tree::dim)
        .def_property_readonly("is_bd", &Tree::isBd)
        .def_property_readonly("data", &Tree::data)
        .def("handle", &Tree::handle)
        .def("query", &Tree::query, py::arg("x"), py::arg("k"), py::arg("eps"), py::arg("bound"),
             py::arg("priority"), py::arg("threads"), py::arg("max_visit"))
        .def("count_ball", &Tree::countBall, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"))
        .def("ball_point", &Tree::ballPoint, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("by_index"))
        .def("dump", &Tree::dump)
        .def("print", &Tree::print, py::arg("with_pts"))
        .def("stats", &Tree::stats);
}
