// One precision of the pair searches: every pair of points, one from each of
// two trees (or both from one), within a distance, found by walking the two
// trees together. Compiled twice, like the tree binding.
//
// The walk runs over a compact copy of each tree's shape: the nodes in the
// library's tree with their points renumbered in leaf order, each node with
// the tight box of its points. Copying costs one pass over the points, far
// less than any walk, and it lets a node pair be decided from two boxes: no
// pair when the boxes are farther apart than the radius, every pair at once
// when they are nearer.
//
// Distances are sums of squares in scipy's order (four running sums over
// the coordinates taken four at a time, then the rest one by one), so the
// pairs found are the pairs scipy finds, to the last bit of the sums. Box
// distances are summed in the same order from per-coordinate gaps that are
// never smaller (or, for the far corners, never larger) than a point pair's
// differences; rounding is monotone, so a box's bound never contradicts the
// test of a pair inside it.
//
// The walk is cut into a fixed number of pieces that the threads take in
// turn, and the results are put together in piece order: answers, weighted
// sums included, do not depend on the number of threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/bd_build.h"
#include "tree/nodes.h"
#include "kiv/kiv.h"
#include "kivpy.h"
#include "parallel_for.h"
#include "squared_distance.h"

namespace py = pybind11;

namespace kivpy {
namespace KIV_PRECISION_NS {
namespace {

using Real = KIVcoord;
using RealArray = py::array_t<Real, py::array::c_style>;
using WeightArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<py::ssize_t, py::array::c_style>;

// The library keeps a tree's root to itself; the walk needs it.
struct RootAccess : KIVkd_tree {
    static KIVkd_ptr rootOf(KIVkd_tree& t) { return t.*(&RootAccess::root); }
};

// The tree a handle reaches; the handle keeps it alive while it is used.
KIVkd_tree& treeOf(const py::capsule& handle) {
    const char* name = handle.name();
    if (name == nullptr || std::string(name) != treeCapsuleName(std::is_same<Real, float>::value))
        throw py::type_error("not a tree of this precision");
    return *static_cast<KIVkd_tree*>(handle.get_pointer<TreeHandle>()->tree);
}

struct Node {
    int start, end;   // rows [start, end) of the points in leaf order
    int left, right;  // children, -1 for a leaf
    bool leaf() const { return left < 0; }
};

// The shape of one tree, as described at the top of the file.
class PairTree {
public:
    explicit PairTree(KIVkd_tree& t) : n_(t.nPoints()), dim_(t.theDim()) {
        idx_.reserve(static_cast<std::size_t>(n_));
        pts_.reserve(static_cast<std::size_t>(n_) * static_cast<std::size_t>(dim_));
        if (n_ > 0) root_ = add(RootAccess::rootOf(t), t.thePoints());
        // A tree whose leaves miss points would lose pairs without a word.
        if (static_cast<int>(idx_.size()) != n_)
            throw FatalError("the tree's leaves do not hold every point once");
    }

    int n() const { return n_; }
    int dim() const { return dim_; }
    int root() const { return root_; }
    const Node& node(int v) const { return nodes_[static_cast<std::size_t>(v)]; }
    const Real* lo(int v) const { return &box_[static_cast<std::size_t>(v) * 2 * dim_]; }
    const Real* hi(int v) const { return lo(v) + dim_; }
    const Real* pt(int row) const { return &pts_[static_cast<std::size_t>(row) * dim_]; }
    int index(int row) const { return idx_[static_cast<std::size_t>(row)]; }

private:
    // Appends the subtree's points and nodes; returns its node, -1 if empty.
    int add(KIVkd_node* v, KIVpointArray src) {
        if (v == nullptr) return -1;
        if (auto* leaf = dynamic_cast<KIVkd_leaf*>(v)) {
            if (leaf->n_pts <= 0) return -1;
            const int start = static_cast<int>(idx_.size());
            for (int k = 0; k < leaf->n_pts; k++) {
                const KIVidx i = leaf->bucket[k];
                if (i < 0 || i >= n_) throw FatalError("a leaf's point index is out of range");
                idx_.push_back(i);
                pts_.insert(pts_.end(), src[i], src[i] + dim_);
            }
            const int end = static_cast<int>(idx_.size());
            const int id = newNode(Node{start, end, -1, -1});
            Real* l = &box_[static_cast<std::size_t>(id) * 2 * dim_];
            Real* h = l + dim_;
            std::copy(pt(start), pt(start) + dim_, l);
            std::copy(pt(start), pt(start) + dim_, h);
            for (int row = start + 1; row < end; row++)
                for (int d = 0; d < dim_; d++) {
                    l[d] = std::min(l[d], pt(row)[d]);
                    h[d] = std::max(h[d], pt(row)[d]);
                }
            return id;
        }
        KIVkd_ptr first = nullptr, second = nullptr;
        if (auto* split = dynamic_cast<KIVkd_split*>(v)) {
            first = split->lo_child;
            second = split->hi_child;
        } else if (auto* shrink = dynamic_cast<KIVbd_shrink*>(v)) {
            first = shrink->in_child;
            second = shrink->out_child;
        } else {
            throw FatalError("unknown kind of tree node");
        }
        const int a = add(first, src);
        const int b = add(second, src);
        if (a < 0) return b;
        if (b < 0) return a;
        const int id = newNode(Node{node(a).start, node(b).end, a, b});
        Real* l = &box_[static_cast<std::size_t>(id) * 2 * dim_];
        Real* h = l + dim_;
        for (int d = 0; d < dim_; d++) {
            l[d] = std::min(lo(a)[d], lo(b)[d]);
            h[d] = std::max(hi(a)[d], hi(b)[d]);
        }
        return id;
    }

    int newNode(const Node& nd) {
        nodes_.push_back(nd);
        box_.resize(box_.size() + 2 * static_cast<std::size_t>(dim_));
        return static_cast<int>(nodes_.size()) - 1;
    }

    int n_, dim_;
    int root_ = -1;
    std::vector<int> idx_;
    std::vector<Real> pts_;
    std::vector<Node> nodes_;
    std::vector<Real> box_;
};

// The smallest of a value's differences from the points of [l, h]: each
// coordinate's gap is no larger than the difference from any point inside.
inline Real gap(Real l, Real h, Real x) {
    // At most one of the two is positive, since l <= h.
    return std::max(std::max(l - x, x - h), Real(0));
}

// Squared distance between the nearest points of two boxes.
inline Real minDist(const PairTree& A, int a, const PairTree& B, int b, int dim, Real bound) {
    const Real *la = A.lo(a), *ha = A.hi(a), *lb = B.lo(b), *hb = B.hi(b);
    return sumSquares(dim, [&](int d) {
        return std::max(std::max(lb[d] - ha[d], la[d] - hb[d]), Real(0));
    }, bound);
}

// Squared distance between the farthest corners of two boxes.
inline Real maxDist(const PairTree& A, int a, const PairTree& B, int b, int dim, Real bound) {
    const Real *la = A.lo(a), *ha = A.hi(a), *lb = B.lo(b), *hb = B.hi(b);
    return sumSquares(dim, [&](int d) { return std::max(hb[d] - la[d], ha[d] - lb[d]); }, bound);
}

// Squared distances from a point to the nearest and farthest points of a box.
inline Real pointMinDist(const Real* p, const Real* lo, const Real* hi, int dim, Real bound) {
    return sumSquares(dim, [&](int d) { return gap(lo[d], hi[d], p[d]); }, bound);
}
inline Real pointMaxDist(const Real* p, const Real* lo, const Real* hi, int dim, Real bound) {
    return sumSquares(dim, [&](int d) { return std::max(p[d] - lo[d], hi[d] - p[d]); }, bound);
}

const Real kInf = std::numeric_limits<Real>::infinity();

// Runs body(task, thread) for every task on up to `threads` threads (0 = all
// cores), handing tasks out one at a time. Ctrl-C stops it: the walks ask
// stopRequested as they go, and Interrupted is thrown.
template <class Body>
void runTasks(int count, int threads, Body body) {
    if (parallelFor(count, threads, 1, true, body)) throw Interrupted();
}

// Every this many steps a walk asks whether to stop (Ctrl-C).
const unsigned kStepsPerLook = 1024;

inline void lookNowAndThen(unsigned& steps) {
    if ((++steps % kStepsPerLook) == 0 && stopRequested()) throw Stopped();
}

// How many node pairs the walk is cut into before the threads share them
// out. A fixed number, not one per thread: the pieces, and so every sum,
// are the same whatever the thread count.
const int kTargetTasks = 2048;
// Weighted counts keep bins per piece; this bounds their total size.
const std::size_t kMaxTaskBins = std::size_t(1) << 22;

struct Task {
    int a, b;
};

// Cuts the walk from (rootA, rootB) into node pairs: each round replaces
// every pair of which a node has children by its children's pairs, dropping
// those farther apart than `reach` (a squared distance) and, for one tree
// walked against itself, keeping each unordered pair once.
std::vector<Task> cutWalk(const PairTree& A, const PairTree& B, bool self, double reach,
                          int target = kTargetTasks) {
    std::vector<Task> tasks;
    if (A.root() < 0 || B.root() < 0) return tasks;
    tasks.push_back({A.root(), B.root()});
    for (bool grew = true; grew && static_cast<int>(tasks.size()) < target;) {
        grew = false;
        std::vector<Task> next;
        next.reserve(tasks.size() * 4);
        auto keep = [&](int a, int b) {
            if (!(self && a == b) && static_cast<double>(minDist(A, a, B, b, A.dim(), kInf)) > reach)
                return;
            next.push_back({a, b});
        };
        for (const Task& t : tasks) {
            const Node &na = A.node(t.a), &nb = B.node(t.b);
            if (self && t.a == t.b) {
                if (na.leaf()) {
                    next.push_back(t);
                    continue;
                }
                keep(na.left, na.left);
                keep(na.left, na.right);
                keep(na.right, na.right);
            } else if (na.leaf() && nb.leaf()) {
                next.push_back(t);
                continue;
            } else if (na.leaf()) {
                keep(t.a, nb.left);
                keep(t.a, nb.right);
            } else if (nb.leaf()) {
                keep(na.left, t.b);
                keep(na.right, t.b);
            } else {
                keep(na.left, nb.left);
                keep(na.left, nb.right);
                keep(na.right, nb.left);
                keep(na.right, nb.right);
            }
            grew = true;
        }
        tasks.swap(next);
    }
    return tasks;
}

// The pairs one piece of the walk found, in the order found: original
// indices i, j in turn, and the squared distances when wanted.
struct Found {
    std::vector<int> ij;
    std::vector<Real> d2;
    std::size_t size() const { return ij.size() / 2; }
};

// Collects the pairs within squared radius r2. With eps > 0 a node pair
// whose boxes are more than r / (1 + eps) apart may be skipped, so pairs
// beyond that may be missed; no pair beyond r is reported. For one tree
// against itself (self) each unordered pair i < j is reported once, i != j.
// D > 0 is the dimension, fixed at compile time; D = 0 reads it from A.
template <int D>
class PairWalk {
public:
    PairWalk(const PairTree& A, const PairTree& B, bool self, Real r2, double eps, bool dist,
             Found& out)
        : A_(A), B_(B), dim_(D > 0 ? D : A.dim()), self_(self), r2_(r2),
          err2_((1 + eps) * (1 + eps)), dist_(dist), out_(out) {}

    void walk(int a, int b) {
        lookNowAndThen(steps_);
        const int dim = D > 0 ? D : dim_;
        const Node &na = A_.node(a), &nb = B_.node(b);
        const bool same = self_ && a == b;
        if (!same &&
            static_cast<double>(minDist(A_, a, B_, b, dim, r2_)) * err2_ > static_cast<double>(r2_))
            return;
        if (!dist_ && maxDist(A_, a, B_, b, dim, r2_) <= r2_) {
            all(na, nb, same);
            return;
        }
        if (same) {
            if (na.leaf()) {
                for (int p = na.start; p < na.end; p++)
                    for (int q = p + 1; q < na.end; q++) test(p, q, dim);
                return;
            }
            walk(na.left, na.left);
            walk(na.left, na.right);
            walk(na.right, na.right);
        } else if (na.leaf() && nb.leaf()) {
            // A point farther from the other leaf's box than the radius
            // meets none of its points. In more than 3 dimensions the test
            // costs more than it saves (a branch that cannot be predicted).
            const Real *lb = B_.lo(b), *hb = B_.hi(b);
            for (int p = na.start; p < na.end; p++) {
                if (D > 0 && pointMinDist(A_.pt(p), lb, hb, dim, r2_) > r2_) continue;
                for (int q = nb.start; q < nb.end; q++) test(p, q, dim);
            }
        } else if (na.leaf()) {
            walk(a, nb.left);
            walk(a, nb.right);
        } else if (nb.leaf()) {
            walk(na.left, b);
            walk(na.right, b);
        } else {
            walk(na.left, nb.left);
            walk(na.left, nb.right);
            walk(na.right, nb.left);
            walk(na.right, nb.right);
        }
    }

private:
    void test(int p, int q, int dim) {
        const Real d2 = pointDist(A_.pt(p), B_.pt(q), dim);
        if (d2 <= r2_) emit(p, q, d2);
    }

    // Every pair of two nodes (without distances): room made once, and no
    // branch on the order of the indices.
    void all(const Node& na, const Node& nb, bool same) {
        const std::size_t la = static_cast<std::size_t>(na.end - na.start);
        const std::size_t lb = static_cast<std::size_t>(nb.end - nb.start);
        const std::size_t at = out_.ij.size();
        out_.ij.resize(at + 2 * (same ? la * (la - 1) / 2 : la * lb));
        int* o = out_.ij.data() + at;
        for (int p = na.start; p < na.end; p++) {
            lookNowAndThen(steps_);
            const int i = A_.index(p);
            for (int q = same ? p + 1 : nb.start; q < nb.end; q++) {
                const int j = B_.index(q);
                *o++ = self_ ? std::min(i, j) : i;
                *o++ = self_ ? std::max(i, j) : j;
            }
        }
    }

    void emit(int p, int q, Real d2) {
        const int i = A_.index(p), j = B_.index(q);
        out_.ij.push_back(self_ ? std::min(i, j) : i);
        out_.ij.push_back(self_ ? std::max(i, j) : j);
        if (dist_) out_.d2.push_back(d2);
    }

    const PairTree& A_;
    const PairTree& B_;
    const int dim_;
    const bool self_;
    const Real r2_;
    const double err2_;
    const bool dist_;
    Found& out_;
    unsigned steps_ = 0;
};

// Calls body(std::integral_constant<int, D>()) with D the dimension when it
// has a specialised walk, else 0.
template <class Body>
void byDim(int dim, Body body) {
    switch (dim) {
    case 1: body(std::integral_constant<int, 1>()); break;
    case 2: body(std::integral_constant<int, 2>()); break;
    case 3: body(std::integral_constant<int, 3>()); break;
    default: body(std::integral_constant<int, 0>()); break;
    }
}

PyObject* checked(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return o;
}

// What collect returns: a list per row i of its j in increasing order
// (query_ball_tree); a set of (i, j) tuples (query_pairs); an array of
// shape (pairs, 2) (query_pairs); a dict from (i, j) to the distance, or
// the arrays (i, j, distance) (sparse_distance_matrix). Apart from the
// lists the pairs come in the order of the walk's pieces, the same order
// whatever the thread count.
enum class Output { lists, set, array, dict, triples };

// Building millions of Python objects takes seconds: Ctrl-C is looked for
// every so many of them.
inline void checkSignalsNowAndThen(std::size_t done) {
    if ((done & ((std::size_t(1) << 20) - 1)) == 0 && PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

py::object collectPairs(const PairTree& A, const PairTree& B, bool self, double r, double eps,
                        int threads, bool dist, Output output);

py::object collect(const PairTree& A, const PairTree& B, bool self, double r, double eps,
                   int threads, bool dist, Output output) {
    try {
        return collectPairs(A, B, self, r, eps, threads, dist, output);
    } catch (const Interrupted&) {
        throw py::error_already_set();
    }
}

py::object collectPairs(const PairTree& A, const PairTree& B, bool self, double r, double eps,
                        int threads, bool dist, Output output) {
    const Real r2 = sqRadius<Real>(r);
    const int rows = A.n();
    std::vector<Found> found;
    std::vector<py::ssize_t> start;  // the first pair of each piece
    {
        py::gil_scoped_release unlocked;
        const std::vector<Task> tasks = cutWalk(A, B, self, static_cast<double>(r2));
        found.resize(tasks.size());
        byDim(A.dim(), [&](auto dc) {
            constexpr int D = decltype(dc)::value;
            runTasks(static_cast<int>(tasks.size()), threads, [&](int t, int) {
                const Task& task = tasks[static_cast<std::size_t>(t)];
                PairWalk<D>(A, B, self, r2, eps, dist, found[static_cast<std::size_t>(t)])
                    .walk(task.a, task.b);
            });
        });
        start.assign(found.size() + 1, 0);
        for (std::size_t t = 0; t < found.size(); t++)
            start[t + 1] = start[t] + static_cast<py::ssize_t>(found[t].size());
    }
    const py::ssize_t total = start.back();
    const int pieces = static_cast<int>(found.size());

    if (output == Output::lists) {
        // Grouped by i: counted, then each piece's j put in place, then each
        // row sorted.
        std::vector<py::ssize_t> offsets(static_cast<std::size_t>(rows) + 1, 0);
        std::vector<int> js(static_cast<std::size_t>(total));
        {
            py::gil_scoped_release unlocked;
            for (const Found& f : found)
                for (std::size_t k = 0; k < f.ij.size(); k += 2)
                    offsets[static_cast<std::size_t>(f.ij[k]) + 1]++;
            for (int i = 0; i < rows; i++)
                offsets[static_cast<std::size_t>(i) + 1] += offsets[static_cast<std::size_t>(i)];
            std::vector<py::ssize_t> fill(offsets.begin(), offsets.end() - 1);
            for (Found& f : found) {
                for (std::size_t k = 0; k < f.ij.size(); k += 2)
                    js[static_cast<std::size_t>(fill[static_cast<std::size_t>(f.ij[k])]++)] = f.ij[k + 1];
                Found().ij.swap(f.ij);
            }
            const int blocks = std::min(rows, 4 * kTargetTasks);
            runTasks(blocks, threads, [&](int blk, int) {
                const int lo = static_cast<int>(static_cast<long long>(rows) * blk / blocks);
                const int hi = static_cast<int>(static_cast<long long>(rows) * (blk + 1) / blocks);
                for (int i = lo; i < hi; i++)
                    std::sort(js.begin() + offsets[static_cast<std::size_t>(i)],
                              js.begin() + offsets[static_cast<std::size_t>(i) + 1]);
            });
        }
        py::list out(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; i++) {
            const py::ssize_t b = offsets[static_cast<std::size_t>(i)];
            const py::ssize_t e = offsets[static_cast<std::size_t>(i) + 1];
            checkSignalsNowAndThen(static_cast<std::size_t>(i));
            PyObject* l = checked(PyList_New(e - b));
            PyList_SET_ITEM(out.ptr(), i, l);
            for (py::ssize_t k = b; k < e; k++)
                PyList_SET_ITEM(l, k - b, checked(PyLong_FromLong(js[static_cast<std::size_t>(k)])));
        }
        return std::move(out);
    }

    if (output == Output::set || output == Output::dict) {
        py::object out = py::reinterpret_steal<py::object>(
            checked(output == Output::set ? PySet_New(nullptr) : PyDict_New()));
        for (const Found& f : found) {
            for (std::size_t k = 0; k < f.size(); k++) {
                checkSignalsNowAndThen(k + 1);
                py::object key = py::reinterpret_steal<py::object>(checked(PyTuple_New(2)));
                PyTuple_SET_ITEM(key.ptr(), 0, checked(PyLong_FromLong(f.ij[2 * k])));
                PyTuple_SET_ITEM(key.ptr(), 1, checked(PyLong_FromLong(f.ij[2 * k + 1])));
                if (output == Output::set) {
                    if (PySet_Add(out.ptr(), key.ptr()) != 0) throw py::error_already_set();
                } else {
                    py::object v = py::reinterpret_steal<py::object>(
                        checked(PyFloat_FromDouble(std::sqrt(static_cast<double>(f.d2[k])))));
                    if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
                }
            }
        }
        return out;
    }

    // Arrays, each piece copied to its place on the threads.
    if (output == Output::array) {
        IndexArray out({total, static_cast<py::ssize_t>(2)});
        py::ssize_t* o = out.mutable_data();
        {
            py::gil_scoped_release unlocked;
            runTasks(pieces, threads, [&](int t, int) {
                const Found& f = found[static_cast<std::size_t>(t)];
                std::copy(f.ij.begin(), f.ij.end(), o + 2 * start[static_cast<std::size_t>(t)]);
            });
        }
        return std::move(out);
    }
    IndexArray is(total), js(total);
    RealArray vs(total);
    py::ssize_t *ii = is.mutable_data(), *jj = js.mutable_data();
    Real* vv = vs.mutable_data();
    {
        py::gil_scoped_release unlocked;
        runTasks(pieces, threads, [&](int t, int) {
            const Found& f = found[static_cast<std::size_t>(t)];
            const py::ssize_t at = start[static_cast<std::size_t>(t)];
            for (std::size_t k = 0; k < f.size(); k++) {
                ii[at + static_cast<py::ssize_t>(k)] = f.ij[2 * k];
                jj[at + static_cast<py::ssize_t>(k)] = f.ij[2 * k + 1];
                vv[at + static_cast<py::ssize_t>(k)] = std::sqrt(f.d2[k]);
            }
        });
    }
    return py::make_tuple(is, js, vs);
}

// Node weights for the counting walk: per point in leaf order, and per node.
struct Weights {
    std::vector<double> point, node;

    Weights(const PairTree& T, const double* w) {
        if (w == nullptr) return;
        point.resize(static_cast<std::size_t>(T.n()));
        for (int row = 0; row < T.n(); row++) point[static_cast<std::size_t>(row)] = w[T.index(row)];
        node.assign(static_cast<std::size_t>(T.root() + 1), 0.0);
        // Children come before their parents, so one pass in order sums them.
        for (int v = 0; v <= T.root(); v++) {
            const Node& nd = T.node(v);
            double s = 0;
            if (nd.leaf()) {
                for (int row = nd.start; row < nd.end; row++) s += point[static_cast<std::size_t>(row)];
            } else {
                s = node[static_cast<std::size_t>(nd.left)] + node[static_cast<std::size_t>(nd.right)];
            }
            node[static_cast<std::size_t>(v)] = s;
        }
    }
};

// Counts the pairs by bins of squared radius: bin k holds the pairs whose
// squared distance d2 has t[k-1] < d2 <= t[k] (t sorted, bin R past the
// last). Weighted, a pair counts w_a[i] * w_b[j]. For one tree against
// itself with the same weights on both sides (sym), a pair of distinct
// nodes is walked once and counted twice.
template <class Count, int D>
class CountWalk {
public:
    CountWalk(const PairTree& A, const PairTree& B, const std::vector<Real>& t, const Weights& wa,
              const Weights& wb, bool weighted, bool sym, Count* bins)
        : A_(A), B_(B), dim_(D > 0 ? D : A.dim()), t_(t.data()), wa_(wa), wb_(wb),
          weighted_(weighted), sym_(sym), bins_(bins) {}

    void walk(int a, int b, int lo, int hi) {
        lookNowAndThen(steps_);
        const int dim = D > 0 ? D : dim_;
        const Node &na = A_.node(a), &nb = B_.node(b);
        // Beyond the largest radius in play only that a distance passes it
        // matters: the pairs then fall in bin hi.
        lo = first(lo, hi, minDist(A_, a, B_, b, dim, t_[hi - 1]));
        const int top = first(lo, hi, maxDist(A_, a, B_, b, dim, t_[hi - 1]));
        const bool same = sym_ && a == b;
        const Count twice = (sym_ && !same) ? 2 : 1;
        if (lo == top) {
            bins_[lo] += twice * nodeWeight(A_, wa_, a) * nodeWeight(B_, wb_, b);
            return;
        }
        if (na.leaf() && nb.leaf()) {
            const Real *lb = B_.lo(b), *hb = B_.hi(b);
            const Count wb_all = nodeWeight(B_, wb_, b);
            for (int p = na.start; p < na.end; p++) {
                const Real* pp = A_.pt(p);
                const Count wp = pointWeight(wa_, p);
                int plo = lo, ptop = top;
                if (!same && D > 0) {
                    // The bins this point's pairs can fall in; often just one.
                    // (Above 3 dimensions, as in PairWalk, not worth it.)
                    plo = first(lo, top, pointMinDist(pp, lb, hb, dim, t_[top - 1]));
                    ptop = first(plo, top, pointMaxDist(pp, lb, hb, dim, t_[top - 1]));
                    if (plo == ptop) {
                        bins_[plo] += twice * wp * wb_all;
                        continue;
                    }
                }
                for (int q = same ? p : nb.start; q < nb.end; q++) {
                    const Real d2 = pointDist(pp, B_.pt(q), dim);
                    const Count c = (same && q != p) ? 2 : twice;
                    bins_[first(plo, ptop, d2)] += c * wp * pointWeight(wb_, q);
                }
            }
            return;
        }
        if (same) {
            walk(na.left, na.left, lo, top);
            walk(na.left, na.right, lo, top);
            walk(na.right, na.right, lo, top);
        } else if (na.leaf()) {
            walk(a, nb.left, lo, top);
            walk(a, nb.right, lo, top);
        } else if (nb.leaf()) {
            walk(na.left, b, lo, top);
            walk(na.right, b, lo, top);
        } else {
            walk(na.left, nb.left, lo, top);
            walk(na.left, nb.right, lo, top);
            walk(na.right, nb.left, lo, top);
            walk(na.right, nb.right, lo, top);
        }
    }

private:
    // The first bin in [lo, hi) whose squared radius is at least d2, else hi.
    int first(int lo, int hi, Real d2) const {
        return static_cast<int>(std::lower_bound(t_ + lo, t_ + hi, d2) - t_);
    }
    Count nodeWeight(const PairTree& T, const Weights& w, int v) const {
        if (weighted_ && !w.node.empty()) return static_cast<Count>(w.node[static_cast<std::size_t>(v)]);
        return static_cast<Count>(T.node(v).end - T.node(v).start);
    }
    Count pointWeight(const Weights& w, int row) const {
        if (weighted_ && !w.point.empty()) return static_cast<Count>(w.point[static_cast<std::size_t>(row)]);
        return 1;
    }

    const PairTree& A_;
    const PairTree& B_;
    const int dim_;
    const Real* t_;
    const Weights& wa_;
    const Weights& wb_;
    const bool weighted_;
    const bool sym_;
    Count* bins_;
    unsigned steps_ = 0;
};

// Runs the counting walk over the tasks into total (R + 1 bins). Memory
// stays near the size of the result, whatever the number of radii: the
// bins beside the total take at most kMaxTaskBins entries, or one row of
// them. Unweighted counts are integers and add up in any order: a row per
// thread, and no more threads than rows. Weighted sums depend on the order
// of the additions, so each task sums into a row of its own, and the rows
// are added to the total in task order whatever thread ran them, which
// makes the result independent of the thread count. The rows form a ring:
// task i takes row i % K once task i - K's row has been added.
template <class Count>
void countBins(const PairTree& A, const PairTree& B, const std::vector<Real>& t, const Weights& wa,
               const Weights& wb, bool weighted, bool sym, int threads, Count* total) {
    const std::size_t nb = t.size() + 1;
    std::fill(total, total + nb, Count(0));
    if (t.empty()) return;
    const int target = weighted ? static_cast<int>(std::max<std::size_t>(
                                      64, std::min<std::size_t>(kTargetTasks, kMaxTaskBins / nb / 4)))
                                : kTargetTasks;
    const std::vector<Task> tasks = cutWalk(A, B, sym, static_cast<double>(t.back()), target);
    const int n_tasks = static_cast<int>(tasks.size());
    const int nt = threads <= 0 ? hardwareThreads() : threads;
    const std::size_t rows_allowed = std::max<std::size_t>(1, kMaxTaskBins / nb);
    const int R = static_cast<int>(t.size());
    auto walkInto = [&](const Task& tk, Count* bins) {
        byDim(A.dim(), [&](auto dc) {
            constexpr int D = decltype(dc)::value;
            CountWalk<Count, D>(A, B, t, wa, wb, weighted, sym, bins).walk(tk.a, tk.b, 0, R);
        });
    };
    if (!weighted) {
        const int use = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(nt), rows_allowed));
        std::vector<Count> bins(static_cast<std::size_t>(use) * nb, 0);
        runTasks(n_tasks, use, [&](int task, int thread) {
            walkInto(tasks[static_cast<std::size_t>(task)], &bins[static_cast<std::size_t>(thread) * nb]);
        });
        for (std::size_t s = 0; s < bins.size(); s += nb)
            for (std::size_t k = 0; k < nb; k++) total[k] += bins[s + k];
        return;
    }
    const int ring = static_cast<int>(std::max<std::size_t>(
        1, std::min<std::size_t>({static_cast<std::size_t>(n_tasks), 2 * static_cast<std::size_t>(nt),
                                  rows_allowed})));
    std::vector<Count> rows(static_cast<std::size_t>(ring) * nb);
    std::vector<char> done(static_cast<std::size_t>(n_tasks), 0);
    int added = 0;  // tasks whose rows are in the total, a prefix of them
    std::mutex mutex;
    std::condition_variable freed;
    runTasks(n_tasks, std::min(nt, ring), [&](int task, int) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (task - added >= ring) {
                freed.wait_for(lock, std::chrono::milliseconds(20));
                if (stopRequested()) throw Stopped();
            }
        }
        Count* row = &rows[static_cast<std::size_t>(task % ring) * nb];
        std::fill(row, row + nb, Count(0));
        walkInto(tasks[static_cast<std::size_t>(task)], row);
        std::lock_guard<std::mutex> lock(mutex);
        done[static_cast<std::size_t>(task)] = 1;
        for (; added < n_tasks && done[static_cast<std::size_t>(added)]; added++) {
            const Count* r = &rows[static_cast<std::size_t>(added % ring) * nb];
            for (std::size_t k = 0; k < nb; k++) total[k] += r[k];
        }
        freed.notify_all();
    });
}

// Counts into an array of R + 1 bins made first (with the interpreter lock),
// and gives its first R: per bin, or (cumulative) summed over the bins up to
// each, in order, as numpy's cumsum sums them.
template <class Count>
py::array countInto(const PairTree& A, const PairTree& B, const std::vector<Real>& t,
                    const Weights& wa, const Weights& wb, bool weighted, bool sym, int threads,
                    bool cumulative, py::array_t<Count>& out) {
    Count* total = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        countBins<Count>(A, B, t, wa, wb, weighted, sym, threads, total);
        if (cumulative)
            for (std::size_t k = 1; k < t.size(); k++) total[k] = total[k - 1] + total[k];
    }
    return py::array(out.attr("__getitem__")(py::slice(0, static_cast<py::ssize_t>(t.size()), 1)));
}

py::array count(const py::capsule& ha, const py::capsule& hb, py::array_t<double, py::array::c_style> radii,
                py::object wa_obj, py::object wb_obj, bool sym, int threads, bool cumulative) {
    KIVkd_tree& ta = treeOf(ha);
    KIVkd_tree& tb = treeOf(hb);
    if (ta.theDim() != tb.theDim()) throw py::value_error("the trees have different dimensions");
    if (radii.ndim() != 1) throw py::value_error("radii must be a 1-D array");
    const py::ssize_t R = radii.shape(0);
    std::vector<Real> t(static_cast<std::size_t>(R));
    for (py::ssize_t k = 0; k < R; k++) {
        const double r = radii.data()[k];
        if (!(r >= 0)) throw py::value_error("radii must be non-negative");
        if (k > 0 && r < radii.data()[k - 1]) throw py::value_error("radii must be sorted");
        t[static_cast<std::size_t>(k)] = sqRadius<Real>(r);
    }
    WeightArray wa, wb;
    const bool has_a = !wa_obj.is_none(), has_b = !wb_obj.is_none();
    if (has_a) wa = WeightArray::ensure(wa_obj);
    if (has_b) wb = WeightArray::ensure(wb_obj);
    if ((has_a && !wa) || (has_b && !wb)) throw py::type_error("weights must be arrays of numbers");
    if ((has_a && (wa.ndim() != 1 || wa.shape(0) != ta.nPoints())) ||
        (has_b && (wb.ndim() != 1 || wb.shape(0) != tb.nPoints())))
        throw py::value_error("there must be one weight per data point");
    if (threads < 0) throw py::value_error("threads must be non-negative");
    const bool weighted = has_a || has_b;
    std::unique_ptr<PairTree> A, own_b;
    {
        py::gil_scoped_release unlocked;
        A.reset(new PairTree(ta));
        if (&ta != &tb) own_b.reset(new PairTree(tb));
    }
    const PairTree& B = own_b ? *own_b : *A;
    sym = sym && A.get() == &B;
    const Weights WA(*A, has_a ? wa.data() : nullptr);
    const Weights WB(B, has_b ? wb.data() : nullptr);
    try {
        if (weighted) {
            py::array_t<double> out(R + 1);
            return countInto<double>(*A, B, t, WA, WB, true, sym, threads, cumulative, out);
        }
        py::array_t<std::int64_t> out(R + 1);
        return countInto<std::int64_t>(*A, B, t, WA, WB, false, sym, threads, cumulative, out);
    } catch (const Interrupted&) {
        throw py::error_already_set();
    }
}

void checkRadius(double r, double eps, int threads) {
    if (!(r >= 0)) throw py::value_error("r must be non-negative");
    if (!(eps >= 0 && std::isfinite(eps))) throw py::value_error("eps must be a non-negative finite number");
    if (threads < 0) throw py::value_error("threads must be non-negative");
}

Output outputNamed(const std::string& name) {
    if (name == "lists") return Output::lists;
    if (name == "set") return Output::set;
    if (name == "array") return Output::array;
    if (name == "dict") return Output::dict;
    if (name == "triples") return Output::triples;
    throw py::value_error("unknown output " + name);
}

// Pairs of a point of a and a point of b within r: with their distances
// (dist) or without.
py::object ballTree(const py::capsule& ha, const py::capsule& hb, double r, double eps, int threads,
                    bool dist, const std::string& output) {
    KIVkd_tree& ta = treeOf(ha);
    KIVkd_tree& tb = treeOf(hb);
    if (ta.theDim() != tb.theDim()) throw py::value_error("the trees have different dimensions");
    checkRadius(r, eps, threads);
    const Output out = outputNamed(output);
    if (dist ? (out != Output::dict && out != Output::triples) : out != Output::lists)
        throw py::value_error("pairs of two trees come as lists, or with distances as a dict or triples");
    std::unique_ptr<PairTree> A, B;
    {
        py::gil_scoped_release unlocked;
        A.reset(new PairTree(ta));
        if (&ta != &tb) B.reset(new PairTree(tb));
    }
    return collect(*A, B ? *B : *A, false, r, eps, threads, dist, out);
}

// Pairs i < j of points of one tree within r.
py::object pairs(const py::capsule& h, double r, double eps, int threads, const std::string& output) {
    KIVkd_tree& ta = treeOf(h);
    checkRadius(r, eps, threads);
    const Output out = outputNamed(output);
    if (out != Output::set && out != Output::array)
        throw py::value_error("the pairs of one tree come as a set or as an array");
    std::unique_ptr<PairTree> A;
    {
        py::gil_scoped_release unlocked;
        A.reset(new PairTree(ta));
    }
    return collect(*A, *A, true, r, eps, threads, false, out);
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
          py::arg("wb"), py::arg("sym"), py::arg("threads"), py::arg("cumulative") = false);
}
