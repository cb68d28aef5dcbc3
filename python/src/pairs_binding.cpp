// One precision of the pair searches: every pair of points, one from each of
// two trees (or both from one), within a distance, and the pairs counted by
// distance, by the library's dual-tree walks (kivPairList,
// kivBallTree, kivCountPairs) summing in scipy's order, so that the pairs
// found are the pairs scipy finds, to the last bit of the sums. This layer
// checks the arguments, releases the interpreter lock around the walks, hands
// them Ctrl-C as their stop check and makes Python's results of theirs.
// Compiled twice, like the tree binding.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <kiv/kiv.h>

#include "kivpy.h"
#include "signal_watch.h"
#include "squared_distance.h"

namespace py = pybind11;

namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

using Real = KIVcoord;
using RealArray = py::array_t<Real, py::array::c_style>;
using WeightArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The tree a handle reaches; the handle keeps it alive while it is used.
KIVkd_tree& treeOf(const py::capsule& handle) {
    const char* name = handle.name();
    if (name == nullptr || std::string(name) != treeCapsuleName(std::is_same<Real, float>::value))
        throw py::type_error("not a tree of this precision");
    return *static_cast<KIVkd_tree*>(handle.get_pointer<TreeHandle>()->tree);
}

PyObject* checked(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return o;
}

// Building millions of Python objects takes seconds: Ctrl-C is looked for
// every so many of them.
inline void checkSignalsNowAndThen(std::size_t done) {
    if ((done & ((std::size_t(1) << 20) - 1)) == 0 && PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// The walks' options: eps, scipy's order and Ctrl-C.
KIVsearchOptions walkOptions(double eps, SignalWatch& watch) {
    KIVsearchOptions opt;
    opt.eps = eps;
    opt.sum_order = KIV_SUM_FOUR_WAY;
    opt.stop = &SignalWatch::check;
    opt.stop_ctx = &watch;
    return opt;
}

// What the pair walks return: a list per row i of its j in increasing order
// (query_ball_tree); a set of (i, j) tuples (query_pairs); an array of
// shape (pairs, 2) (query_pairs); a dict from (i, j) to the distance, or
// the arrays (i, j, distance) (sparse_distance_matrix). Apart from the
// lists the pairs come in the order of the walk, the same order whatever
// the thread count.
enum class Output { lists, set, array, dict, triples };

Output outputNamed(const std::string& name) {
    if (name == "lists") return Output::lists;
    if (name == "set") return Output::set;
    if (name == "array") return Output::array;
    if (name == "dict") return Output::dict;
    if (name == "triples") return Output::triples;
    throw py::value_error("unknown output " + name);
}

void checkRadius(double r, double eps, int threads) {
    if (!(r >= 0)) throw py::value_error("r must be non-negative");
    if (!(eps >= 0 && std::isfinite(eps)))
        throw py::value_error("eps must be a non-negative finite number");
    if (threads < 0) throw py::value_error("threads must be non-negative");
}

// The rows of query_ball_tree as a list of lists.
py::object rowLists(const std::vector<std::size_t>& offsets, const std::vector<KIVidx>& js) {
    const std::size_t rows = offsets.size() - 1;
    py::list out(rows);
    for (std::size_t i = 0; i < rows; i++) {
        checkSignalsNowAndThen(i);
        const std::size_t b = offsets[i], e = offsets[i + 1];
        PyObject* l = checked(PyList_New(static_cast<Py_ssize_t>(e - b)));
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), l);
        for (std::size_t k = b; k < e; k++)
            PyList_SET_ITEM(l, static_cast<Py_ssize_t>(k - b), checked(PyLong_FromLong(js[k])));
    }
    return std::move(out);
}

// The pairs a walk found as the output asks: sets and dicts of tuples, or
// arrays the pieces of the walk are copied into on the threads, without the
// interpreter lock.
py::object pairObjects(const KIVpairs& pairs, Output output, int threads) {
    const py::ssize_t total = static_cast<py::ssize_t>(pairs.size());
    if (output == Output::set || output == Output::dict) {
        std::vector<std::int64_t> ij(2 * static_cast<std::size_t>(total));
        std::vector<KIVdist> d2(output == Output::dict ? static_cast<std::size_t>(total) : 0);
        {
            py::gil_scoped_release unlocked;
            pairs.copy(ij.data(), output == Output::dict ? d2.data() : nullptr, threads);
        }
        py::object out = py::reinterpret_steal<py::object>(
            checked(output == Output::set ? PySet_New(nullptr) : PyDict_New()));
        for (py::ssize_t k = 0; k < total; k++) {
            checkSignalsNowAndThen(static_cast<std::size_t>(k) + 1);
            py::object key = py::reinterpret_steal<py::object>(checked(PyTuple_New(2)));
            PyTuple_SET_ITEM(key.ptr(), 0, checked(PyLong_FromLongLong(ij[2 * k])));
            PyTuple_SET_ITEM(key.ptr(), 1, checked(PyLong_FromLongLong(ij[2 * k + 1])));
            if (output == Output::set) {
                if (PySet_Add(out.ptr(), key.ptr()) != 0) throw py::error_already_set();
            } else {
                py::object v = py::reinterpret_steal<py::object>(
                    checked(PyFloat_FromDouble(std::sqrt(static_cast<double>(d2[k])))));
                if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) != 0)
                    throw py::error_already_set();
            }
        }
        return out;
    }
    if (output == Output::array) {
        py::array_t<std::int64_t> out({total, static_cast<py::ssize_t>(2)});
        std::int64_t* o = out.mutable_data();
        py::gil_scoped_release unlocked;
        pairs.copy(o, nullptr, threads);
        return std::move(out);
    }
    py::array_t<std::int64_t> is(total), js(total);
    RealArray vs(total);
    // i, j and the distances from their squares, each piece put in place in
    // one pass, on the threads.
    struct Triples {
        std::int64_t *i, *j;
        Real* v;
    } t{is.mutable_data(), js.mutable_data(), vs.mutable_data()};
    {
        py::gil_scoped_release unlocked;
        pairs.forEachPiece(
            [](void* ctx, std::size_t at, const KIVidx* ij, const KIVdist* d2, std::size_t n) {
                const Triples& o = *static_cast<const Triples*>(ctx);
                for (std::size_t k = 0; k < n; k++) {
                    o.i[at + k] = ij[2 * k];
                    o.j[at + k] = ij[2 * k + 1];
                    o.v[at + k] = std::sqrt(d2[k]);
                }
            },
            &t, threads);
    }
    return py::make_tuple(is, js, vs);
}

// Pairs of a point of a and a point of b within r: with their distances
// (dist) or without.
py::object ballTree(const py::capsule& ha, const py::capsule& hb, double r, double eps, int threads,
                    bool dist, const std::string& output) {
    const KIVkd_tree& ta = treeOf(ha);
    const KIVkd_tree& tb = treeOf(hb);
    if (const_cast<KIVkd_tree&>(ta).theDim() != const_cast<KIVkd_tree&>(tb).theDim())
        throw py::value_error("the trees have different dimensions");
    checkRadius(r, eps, threads);
    const Output out = outputNamed(output);
    if (dist ? (out != Output::dict && out != Output::triples) : out != Output::lists)
        throw py::value_error(
            "pairs of two trees come as lists, or with distances as a dict or triples");
    const KIVdist r2 = sqRadius<KIVdist>(r);
    SignalWatch watch;
    const KIVsearchOptions opt = walkOptions(eps, watch);
    if (out == Output::lists) {
        std::vector<std::size_t> offsets;
        std::vector<KIVidx> js;
        {
            py::gil_scoped_release unlocked;
            ta.kivBallTree(tb, r2, offsets, js, opt, threads);
        }
        raiseIfInterrupted(watch);
        return rowLists(offsets, js);
    }
    KIVpairs found;
    {
        py::gil_scoped_release unlocked;
        found = ta.kivPairList(tb, r2, false, true, opt, threads);
    }
    raiseIfInterrupted(watch);
    return pairObjects(found, out, threads);
}

// Pairs i < j of points of one tree within r.
py::object pairs(const py::capsule& h, double r, double eps, int threads,
                 const std::string& output) {
    const KIVkd_tree& ta = treeOf(h);
    checkRadius(r, eps, threads);
    const Output out = outputNamed(output);
    if (out != Output::set && out != Output::array)
        throw py::value_error("the pairs of one tree come as a set or as an array");
    const KIVdist r2 = sqRadius<KIVdist>(r);
    SignalWatch watch;
    const KIVsearchOptions opt = walkOptions(eps, watch);
    KIVpairs found;
    {
        py::gil_scoped_release unlocked;
        found = ta.kivPairList(ta, r2, true, false, opt, threads);
    }
    raiseIfInterrupted(watch);
    return pairObjects(found, out, threads);
}

// The pairs (i of a, j of b) within each radius: counts per bin of radius
// (cumulative: summed over the bins up to each, in order, as numpy's cumsum
// sums them), int64 without weights, float64 with them.
py::array count(const py::capsule& ha, const py::capsule& hb,
                py::array_t<double, py::array::c_style> radii, py::object wa_obj, py::object wb_obj,
                int threads, bool cumulative) {
    const KIVkd_tree& ta = treeOf(ha);
    const KIVkd_tree& tb = treeOf(hb);
    KIVkd_tree& ma = const_cast<KIVkd_tree&>(ta);
    KIVkd_tree& mb = const_cast<KIVkd_tree&>(tb);
    if (ma.theDim() != mb.theDim()) throw py::value_error("the trees have different dimensions");
    if (radii.ndim() != 1) throw py::value_error("radii must be a 1-D array");
    const py::ssize_t R = radii.shape(0);
    std::vector<KIVdist> t(static_cast<std::size_t>(R));
    for (py::ssize_t k = 0; k < R; k++) {
        const double r = radii.data()[k];
        if (!(r >= 0)) throw py::value_error("radii must be non-negative");
        if (k > 0 && r < radii.data()[k - 1]) throw py::value_error("radii must be sorted");
        t[static_cast<std::size_t>(k)] = sqRadius<KIVdist>(r);
    }
    WeightArray wa, wb;
    const bool has_a = !wa_obj.is_none(), has_b = !wb_obj.is_none();
    if (has_a) wa = WeightArray::ensure(wa_obj);
    if (has_b) wb = WeightArray::ensure(wb_obj);
    if ((has_a && !wa) || (has_b && !wb)) throw py::type_error("weights must be arrays of numbers");
    if ((has_a && (wa.ndim() != 1 || wa.shape(0) != ma.nPoints())) ||
        (has_b && (wb.ndim() != 1 || wb.shape(0) != mb.nPoints())))
        throw py::value_error("there must be one weight per data point");
    if (threads < 0) throw py::value_error("threads must be non-negative");
    // The same array on both sides of one tree counts each pair of distinct
    // nodes once, twice over: the library sees it as the same weights.
    const double* pa = has_a ? wa.data() : nullptr;
    const double* pb = has_b ? (wb.ptr() == wa.ptr() ? pa : wb.data()) : nullptr;
    SignalWatch watch;
    const KIVsearchOptions opt = walkOptions(0.0, watch);
    py::array out;
    if (has_a || has_b) {
        py::array_t<double> o(R);
        double* c = o.mutable_data();
        {
            py::gil_scoped_release unlocked;
            ta.kivCountPairs(tb, t.data(), static_cast<int>(R), pa, pb, c, cumulative, opt,
                             threads);
        }
        out = o;
    } else {
        static_assert(sizeof(long long) == sizeof(std::int64_t), "counts are 64-bit");
        py::array_t<std::int64_t> o(R);
        long long* c = reinterpret_cast<long long*>(o.mutable_data());
        {
            py::gil_scoped_release unlocked;
            ta.kivCountPairs(tb, t.data(), static_cast<int>(R), c, cumulative, opt, threads);
        }
        out = o;
    }
    raiseIfInterrupted(watch);
    return out;
}

} // namespace
} // namespace KIV_PRECISION_NS
} // namespace kivpy

#if defined(KIV_SINGLE_PRECISION)
void kivpy::registerPairsF32(py::module_& m) {
    py::module_ s = m.def_submodule("pairs32", "Pair searches over single-precision trees.");
#else
void kivpy::registerPairsF64(py::module_& m) {
    py::module_ s = m.def_submodule("pairs64", "Pair searches over double-precision trees.");
#endif
    using namespace kivpy::KIV_PRECISION_NS;
    s.def("ball_tree", &ballTree, py::arg("a"), py::arg("b"), py::arg("r"), py::arg("eps"),
          py::arg("threads"), py::arg("dist"), py::arg("output"));
    s.def("pairs", &pairs, py::arg("a"), py::arg("r"), py::arg("eps"), py::arg("threads"),
          py::arg("output"));
    s.def("count", &count, py::arg("a"), py::arg("b"), py::arg("radii"), py::arg("wa"),
          py::arg("wb"), py::arg("threads"), py::arg("cumulative") = false);
}
