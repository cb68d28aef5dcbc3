// One precision of the dynamic tree's binding, over the public C++ API: array
// conversion, argument checks and the interpreter lock. Compiled twice, as
// tree_binding.cpp is; KIV_SINGLE_PRECISION selects the copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kiv/kiv.h>

#include "dump_file.h"
#include "kivpy.h"
#include "signal_watch.h"
#include "squared_distance.h"

namespace py = pybind11;

namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

using Real = KIVcoord;
using RealArray = py::array_t<Real, py::array::c_style>;
using IdArray = py::array_t<std::int64_t, py::array::c_style>;
using RadiusArray = py::array_t<double, py::array::c_style>;

#if defined(KIV_SINGLE_PRECISION)
const char* const kDynClass = "Dyn32";
#else
const char* const kDynClass = "Dyn64";
#endif

void require(bool ok, const char* msg) {
    if (!ok) throw py::value_error(msg);
}

bool finiteRow(const Real* q, int dim) {
    for (int j = 0; j < dim; j++)
        if (!std::isfinite(q[j])) return false;
    return true;
}

class Dyn {
public:
    Dyn(int dim, int bucket) : tree_(new KIVdyn_tree(dim, bucket)), dim_(dim) {}
    explicit Dyn(std::unique_ptr<KIVdyn_tree> tree)
        : tree_(std::move(tree)), dim_(tree_->theDim()) {}

    // A tree opened from the index file at path (read, checked, its blocks
    // built from its points), without the interpreter lock.
    static std::unique_ptr<Dyn> openIndex(const std::string& path) {
        std::unique_ptr<KIVdyn_tree> t;
        {
            py::gil_scoped_release unlocked;
            t = kivOpenDynIndex(path);
        }
        return std::unique_ptr<Dyn>(new Dyn(std::move(t)));
    }

    // A tree read from the index file the module has opened (a pipe, say),
    // read once, to its end.
    static std::unique_ptr<Dyn> readIndex(kivpy::DumpFile& file) {
        std::istream& in = file.take();
        std::unique_ptr<KIVdyn_tree> t;
        try {
            py::gil_scoped_release unlocked;
            t = kivReadDynIndex(in);
        } catch (const kivpy::FatalError&) {
            file.raiseIfFailed();
            throw;
        }
        file.raiseIfFailed();
        return std::unique_ptr<Dyn>(new Dyn(std::move(t)));
    }

    // A tree from an index file's bytes (a pickled tree's), which need not
    // outlive the call.
    static std::unique_ptr<Dyn> fromBytes(py::buffer bytes) {
        const py::buffer_info b = bytes.request();
        std::unique_ptr<KIVdyn_tree> t;
        {
            py::gil_scoped_release unlocked;
            t = kivOpenDynIndexMemory(b.ptr, static_cast<std::size_t>(b.size * b.itemsize));
        }
        return std::unique_ptr<Dyn>(new Dyn(std::move(t)));
    }

    // Saves the tree as an index file at path by the library's safe save,
    // without the interpreter lock.
    void saveIndex(const std::string& path) const {
        int err;
        {
            py::gil_scoped_release unlocked;
            err = tree_->SaveIndex(path.c_str(), &kivpy::signalRaised);
        }
        kivpy::raiseWriteError(err, path);
    }

    // The index file's bytes as a read-only numpy array of bytes, which
    // keeps them alive (for pickling without another copy).
    py::array indexBytes() const {
        py::object keep = py::cast(kivpy::IndexBytes());
        std::string& made = keep.cast<kivpy::IndexBytes&>().data;
        {
            py::gil_scoped_release unlocked;
            tree_->IndexBytes(made);
        }
        py::array_t<unsigned char> a(static_cast<py::ssize_t>(made.size()),
                                     reinterpret_cast<const unsigned char*>(made.data()), keep);
        a.attr("flags").attr("writeable") = false;
        return std::move(a);
    }

    int dim() const { return dim_; }
    std::int64_t size() const { return tree_->nPoints(); }
    std::int64_t nextId() const { return tree_->nextId(); }
    bool has(std::int64_t id) const { return tree_->kivHas(id); }

    // Adds the rows of pts and returns the first one's id.
    std::int64_t add(RealArray pts) {
        const std::int64_t n = rows(pts);
        py::gil_scoped_release unlocked;
        return tree_->kivAddBlock(pts.data(), n);
    }

    // The first of ids that the tree does not hold, or that is named twice
    // (its position), or -1: the package raises KeyError for it.
    std::int64_t firstBad(IdArray ids) const {
        require(ids.ndim() == 1, "ids must be a 1-D array");
        const std::int64_t n = ids.shape(0);
        const std::int64_t* p = ids.data();
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        seen.reserve(static_cast<std::size_t>(n));
        std::int64_t bad = -1;
        for (std::int64_t i = 0; i < n; i++) {
            if (!tree_->kivHas(p[i])) return i;
            seen.push_back({p[i], i});
        }
        std::sort(seen.begin(), seen.end());
        for (std::size_t j = 1; j < seen.size(); j++)
            if (seen[j].first == seen[j - 1].first && (bad < 0 || seen[j].second < bad))
                bad = seen[j].second;
        return bad;
    }

    void remove(IdArray ids) {
        require(ids.ndim() == 1, "ids must be a 1-D array");
        py::gil_scoped_release unlocked;
        tree_->kivRemove(ids.data(), ids.shape(0));
    }

    void clear() { tree_->kivClear(); }

    // The ids held, increasing, and their points, row by row.
    py::tuple items() const {
        std::vector<KIVid> ids;
        std::vector<KIVcoord> coords;
        {
            py::gil_scoped_release unlocked;
            tree_->kivIds(ids, &coords);
        }
        IdArray out_ids(static_cast<py::ssize_t>(ids.size()));
        std::copy(ids.begin(), ids.end(), out_ids.mutable_data());
        RealArray out_pts({static_cast<py::ssize_t>(ids.size()), static_cast<py::ssize_t>(dim_)});
        std::copy(coords.begin(), coords.end(), out_pts.mutable_data());
        return py::make_tuple(out_ids, out_pts);
    }

    // A box holding every point held (lower and upper corners), or None
    // for a tree without points.
    py::object bounds() const {
        RealArray lo(static_cast<py::ssize_t>(dim_)), hi(static_cast<py::ssize_t>(dim_));
        if (!tree_->kivBounds(lo.mutable_data(), hi.mutable_data())) return py::none();
        return py::make_tuple(lo, hi);
    }

    // The points with these ids, row by row.
    RealArray points(IdArray ids) const {
        require(ids.ndim() == 1, "ids must be a 1-D array");
        const py::ssize_t n = ids.shape(0);
        RealArray out({n, static_cast<py::ssize_t>(dim_)});
        for (py::ssize_t i = 0; i < n; i++)
            tree_->kivPoint(ids.data()[i], out.mutable_data() + i * dim_);
        return out;
    }

    // Puts back points under their ids (increasing, none handed out yet),
    // and hands out no id below next.
    void restore(IdArray ids, RealArray pts, std::int64_t next) {
        const std::int64_t n = rows(pts);
        require(ids.ndim() == 1 && ids.shape(0) == n, "one id per point");
        py::gil_scoped_release unlocked;
        tree_->kivAddWithIds(pts.data(), ids.data(), n);
        tree_->kivSkipIds(next);
    }

    // The k nearest of each row of x: Euclidean distances (inf when missing,
    // or not strictly closer than bound) and ids (-1 when missing). Rows
    // with a NaN or infinite coordinate have no neighbours; the others go to
    // the library's batch search, which prunes by the bound from the root.
    py::tuple query(RealArray x, int k, double eps, double bound, bool priority, int threads,
                    int max_visit) {
        const int m = queryRows(x);
        require(k >= 0, "k must be non-negative");
        RealArray dist({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        IdArray ids({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        Real* dd = dist.mutable_data();
        std::int64_t* ii = ids.mutable_data();
        const Real inf = std::numeric_limits<Real>::infinity();
        std::fill(dd, dd + static_cast<std::size_t>(m) * k, inf);
        std::fill(ii, ii + static_cast<std::size_t>(m) * k, KIV_NULL_ID);
        SignalWatch watch;
        {
            py::gil_scoped_release unlocked;
            std::vector<const KIVcoord*> rows;
            std::vector<int> at;
            for (int i = 0; i < m; i++) {
                const Real* q =
                    x.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
                if (!finiteRow(q, dim_)) continue;
                rows.push_back(q);
                at.push_back(i);
            }
            KIVsearchOptions opt;
            opt.eps = eps;
            opt.max_pts = max_visit;
            // Strictly closer than bound: the largest squared distance below
            // bound*bound (taken in double, as scipy does).
            if (bound < std::numeric_limits<double>::infinity())
                opt.max_sq_dist = sqBelow<KIVdist>(bound);
            opt.stop = &SignalWatch::check;
            opt.stop_ctx = &watch;
            std::vector<KIVid> found(rows.size() * static_cast<std::size_t>(k));
            std::vector<KIVdist> sq(rows.size() * static_cast<std::size_t>(k));
            if (!rows.empty() && k > 0 && !(opt.max_sq_dist < 0)) {
                const int n = static_cast<int>(rows.size());
                if (priority)
                    tree_->kivkPriSearchBatch(rows.data(), n, k, found.data(), sq.data(), opt,
                                              threads);
                else
                    tree_->kivkSearchBatch(rows.data(), n, k, found.data(), sq.data(), opt,
                                           threads);
            }
            for (std::size_t r = 0; r < at.size() && !(opt.max_sq_dist < 0); r++)
                for (int j = 0; j < k; j++) {
                    const std::size_t from =
                        r * static_cast<std::size_t>(k) + static_cast<std::size_t>(j);
                    if (found[from] == KIV_NULL_ID) break;
                    const std::size_t to =
                        static_cast<std::size_t>(at[r]) * static_cast<std::size_t>(k) +
                        static_cast<std::size_t>(j);
                    ii[to] = found[from];
                    dd[to] = std::sqrt(sq[from]);
                }
        }
        raiseIfInterrupted(watch);
        return py::make_tuple(dist, ids);
    }

    // The number of points within distance r[i] of row i of x, as scipy
    // counts them (its order of summation, r*r in double).
    IdArray countBall(RealArray x, RadiusArray r, double eps, int threads) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m);
        IdArray out(static_cast<py::ssize_t>(m));
        std::int64_t* counts = out.mutable_data();
        std::fill(counts, counts + m, 0);
        const Real* qs = x.data();
        const KIVsearchOptions opt = ballOptions(eps);
        SignalWatch watch;
        {
            py::gil_scoped_release unlocked;
            kivParallelFor(
                m, threads, 64,
                [&](int lo, int hi, int) {
                    for (int i = lo; i < hi && !kivLoopStopping(); i++) {
                        const Real* q =
                            qs + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
                        if (finiteRow(q, dim_))
                            counts[i] =
                                tree_->kivBallCount(q, sq[static_cast<std::size_t>(i)], opt);
                    }
                },
                &SignalWatch::check, &watch);
        }
        raiseIfInterrupted(watch);
        return out;
    }

    // The ids of the points within distance r[i] of row i of x, one list per
    // row of an object array: nearest first (equal distances by id), or by
    // id when by_id.
    py::array ballPoint(RealArray x, RadiusArray r, double eps, int threads, bool by_id) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m);
        const Real* qs = x.data();
        std::vector<std::vector<KIVid>> found(static_cast<std::size_t>(m));
        const KIVsearchOptions opt = ballOptions(eps);
        SignalWatch watch;
        {
            py::gil_scoped_release unlocked;
            kivParallelFor(
                m, threads, 64,
                [&](int lo, int hi, int) {
                    thread_local std::vector<KIVdist> dd;
                    thread_local std::vector<std::pair<KIVdist, KIVid>> both;
                    for (int i = lo; i < hi && !kivLoopStopping(); i++) {
                        const std::size_t s = static_cast<std::size_t>(i);
                        const Real* q = qs + s * static_cast<std::size_t>(dim_);
                        if (!finiteRow(q, dim_)) continue;
                        std::vector<KIVid>& f = found[s];
                        if (by_id) {
                            tree_->kivBallSearch(q, sq[s], f, nullptr, opt);
                            std::sort(f.begin(), f.end());
                            continue;
                        }
                        dd.clear();
                        tree_->kivBallSearch(q, sq[s], f, &dd, opt);
                        both.resize(f.size());
                        for (std::size_t j = 0; j < f.size(); j++) both[j] = {dd[j], f[j]};
                        std::sort(both.begin(), both.end());
                        for (std::size_t j = 0; j < f.size(); j++) f[j] = both[j].second;
                    }
                },
                &SignalWatch::check, &watch);
        }
        raiseIfInterrupted(watch);
        py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(m)},
                      std::vector<py::ssize_t>{});
        PyObject** slots = static_cast<PyObject**>(out.mutable_data());
        for (int i = 0; i < m; i++) {
            const std::vector<KIVid>& f = found[static_cast<std::size_t>(i)];
            py::list l(f.size());
            for (std::size_t j = 0; j < f.size(); j++) l[j] = py::int_(f[j]);
            Py_XDECREF(slots[i]);
            slots[i] = l.release().ptr();
        }
        return out;
    }

private:
    std::int64_t rows(const RealArray& pts) const {
        require(pts.ndim() == 2 && pts.shape(1) == dim_, "points must be an (n, m) array");
        return pts.shape(0);
    }
    int queryRows(const RealArray& x) const {
        require(x.ndim() == 2 && x.shape(1) == dim_, "queries must be an (n, m) array");
        require(x.shape(0) <= std::numeric_limits<int>::max(), "too many queries");
        return static_cast<int>(x.shape(0));
    }
    // Ball searches decide as scipy does: its order of summation.
    static KIVsearchOptions ballOptions(double eps) {
        KIVsearchOptions opt;
        opt.eps = eps;
        opt.sum_order = KIV_SUM_FOUR_WAY;
        return opt;
    }
    // The squared radii in the tree's type (the largest value not above
    // r*r taken in double).
    static std::vector<KIVdist> squaredRadii(const RadiusArray& r, int m) {
        require(r.ndim() == 1 && r.shape(0) == m, "one radius per query");
        std::vector<KIVdist> sq(static_cast<std::size_t>(m));
        for (int i = 0; i < m; i++) {
            require(r.data()[i] >= 0, "radii must be non-negative");
            sq[static_cast<std::size_t>(i)] = sqRadius<KIVdist>(r.data()[i]);
        }
        return sq;
    }

    std::unique_ptr<KIVdyn_tree> tree_;
    int dim_;
};

} // namespace
} // namespace KIV_PRECISION_NS
} // namespace kivpy

#if defined(KIV_SINGLE_PRECISION)
void kivpy::registerDynamicF32(py::module_& m) {
#else
void kivpy::registerDynamicF64(py::module_& m) {
#endif
    using namespace kivpy::KIV_PRECISION_NS;
    py::class_<Dyn>(m, kDynClass)
        .def(py::init<int, int>(), py::arg("dim"), py::arg("bucket"))
        .def_property_readonly("dim", &Dyn::dim)
        .def_property_readonly("size", &Dyn::size)
        .def_property_readonly("next_id", &Dyn::nextId)
        .def("has", &Dyn::has, py::arg("id"))
        .def("add", &Dyn::add, py::arg("pts"))
        .def("first_bad", &Dyn::firstBad, py::arg("ids"))
        .def("remove", &Dyn::remove, py::arg("ids"))
        .def("clear", &Dyn::clear)
        .def("items", &Dyn::items)
        .def("points", &Dyn::points, py::arg("ids"))
        .def("bounds", &Dyn::bounds)
        .def("restore", &Dyn::restore, py::arg("ids"), py::arg("pts"), py::arg("next"))
        .def_static("open_index", &Dyn::openIndex, py::arg("path"))
        .def_static("read_index", &Dyn::readIndex, py::arg("file"))
        .def_static("from_bytes", &Dyn::fromBytes, py::arg("data"))
        .def("save_index", &Dyn::saveIndex, py::arg("path"))
        .def("index_bytes", &Dyn::indexBytes)
        .def("query", &Dyn::query, py::arg("x"), py::arg("k"), py::arg("eps"), py::arg("bound"),
             py::arg("priority"), py::arg("threads"), py::arg("max_visit"))
        .def("count_ball", &Dyn::countBall, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"))
        .def("ball_point", &Dyn::ballPoint, py::arg("x"), py::arg("r"), py::arg("eps"),
             py::arg("threads"), py::arg("by_id"));
}
