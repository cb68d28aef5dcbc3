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
#include <vector>

#include <kiv/kiv.h>

#include "kivpy.h"
#include "parallel_for.h"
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
            if (seen[j].first == seen[j - 1].first && (bad < 0 || seen[j].second < bad)) bad = seen[j].second;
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

    // The points with these ids, row by row.
    RealArray points(IdArray ids) const {
        require(ids.ndim() == 1, "ids must be a 1-D array");
        const py::ssize_t n = ids.shape(0);
        RealArray out({n, static_cast<py::ssize_t>(dim_)});
        for (py::ssize_t i = 0; i < n; i++) tree_->kivPoint(ids.data()[i], out.mutable_data() + i * dim_);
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
    // or not strictly closer than bound) and ids (-1 when missing).
    py::tuple query(RealArray x, int k, double eps, double bound, bool priority, int threads, int max_visit) {
        const int m = queryRows(x);
        require(k >= 0, "k must be non-negative");
        RealArray dist({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        IdArray ids({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
        Real* dd = dist.mutable_data();
        std::int64_t* ii = ids.mutable_data();
        const Real* qs = x.data();
        const double bound_sq = bound * bound;
        const bool bounded = bound < std::numeric_limits<double>::infinity();
        bool interrupted;
        {
            py::gil_scoped_release unlocked;
            const Real inf = std::numeric_limits<Real>::infinity();
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) {
                const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
                const Real* q = qs + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
                Real* d = dd + row;
                KIVid* id = ii + row;
                if (!finiteRow(q, dim_)) {
                    std::fill(d, d + k, inf);
                    std::fill(id, id + k, KIV_NULL_ID);
                    return;
                }
                if (priority)
                    tree_->kivkPriSearch(q, k, id, d, eps, max_visit);
                else
                    tree_->kivkSearch(q, k, id, d, eps, max_visit);
                for (int j = 0; j < k; j++) {
                    if (id[j] == KIV_NULL_ID || (bounded && !(static_cast<double>(d[j]) < bound_sq))) {
                        d[j] = inf;
                        id[j] = KIV_NULL_ID;
                    } else {
                        d[j] = std::sqrt(d[j]);
                    }
                }
            });
        }
        if (interrupted) throw py::error_already_set();
        return py::make_tuple(dist, ids);
    }

    // The number of points within distance r[i] of row i of x.
    IdArray countBall(RealArray x, RadiusArray r, double eps, int threads) {
        const int m = queryRows(x);
        const std::vector<KIVdist> sq = squaredRadii(r, m);
        IdArray out(static_cast<py::ssize_t>(m));
        std::int64_t* counts = out.mutable_data();
        const Real* qs = x.data();
        bool interrupted;
        {
            py::gil_scoped_release unlocked;
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) {
                const Real* q = qs + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_);
                counts[i] = finiteRow(q, dim_) ? tree_->kivkFRSearch(q, sq[static_cast<std::size_t>(i)], 0,
                                                                     nullptr, nullptr, eps)
                                               : 0;
            });
        }
        if (interrupted) throw py::error_already_set();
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
        bool interrupted;
        {
            py::gil_scoped_release unlocked;
            interrupted = parallelFor(m, threads, 64, true, [&](int i, int) {
                const std::size_t s = static_cast<std::size_t>(i);
                const Real* q = qs + s * static_cast<std::size_t>(dim_);
                if (!finiteRow(q, dim_)) return;
                // The count first, then as many of the nearest.
                const std::int64_t c = tree_->kivkFRSearch(q, sq[s], 0, nullptr, nullptr, eps);
                if (c == 0) return;
                require(c <= std::numeric_limits<int>::max(), "too many points in one ball");
                std::vector<KIVid>& f = found[s];
                thread_local std::vector<KIVdist> dd;
                f.resize(static_cast<std::size_t>(c));
                dd.resize(static_cast<std::size_t>(c));
                const std::int64_t got =
                    tree_->kivkFRSearch(q, sq[s], static_cast<int>(c), f.data(), dd.data(), eps);
                f.resize(static_cast<std::size_t>(std::min(got, c)));
                if (by_id) std::sort(f.begin(), f.end());
            });
        }
        if (interrupted) throw py::error_already_set();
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

}  // namespace
}  // namespace KIV_PRECISION_NS
}  // namespace kivpy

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
        .def("restore", &Dyn::restore, py::arg("ids"), py::arg("pts"), py::arg("next"))
        .def("query", &Dyn::query, py::arg("x"), py::arg("k"), py::arg("eps"), py::arg("bound"),
             py::arg("priority"), py::arg("threads"), py::arg("max_visit"))
        .def("count_ball", &Dyn::countBall, py::arg("x"), py::arg("r"), py::arg("eps"), py::arg("threads"))
        .def("ball_point", &Dyn::ballPoint, py::arg("x"), py::arg("r"), py::arg("eps"), py::arg("threads"),
             py::arg("by_id"));
}
