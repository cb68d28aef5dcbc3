// The dual-tree walks of the pair searches: the pairs within a radius,
// collected, and the pairs counted by bins of radius. Internal to the
// library.
//
// Distances are sums of squares in the order of the policy Order
// (search/sum_order.h). Box distances are summed in the same order from
// per-coordinate gaps that are never smaller (or, for the far corners, never
// larger) than a point pair's differences; rounding is monotone, so a box's
// bound never contradicts the test of a pair inside it.
//
// The walk is cut into a fixed number of pieces that the threads take in
// turn, and the results are put together in piece order: answers, weighted
// sums included, do not depend on the number of threads.
#ifndef KIV_PAIRS_PAIR_WALK_H
#define KIV_PAIRS_PAIR_WALK_H

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "kiv/kiv.h"
#include "pairs/pair_tree.h"

inline namespace KIV_PRECISION_NS {

// The smallest of a value's differences from the points of [l, h]: each
// coordinate's gap is no larger than the difference from any point inside.
inline KIVcoord kivPairGap(KIVcoord l, KIVcoord h, KIVcoord x) {
    // At most one of the two is positive, since l <= h.
    return std::max(std::max(l - x, x - h), KIVcoord(0));
}

/// Squared distance between the nearest points of two boxes.
template <class Order>
inline KIVdist kivBoxMinDist(const KIVpairTree& A, int a, const KIVpairTree& B, int b, int dim,
                             KIVdist bound) {
    const KIVcoord *la = A.lo(a), *ha = A.hi(a), *lb = B.lo(b), *hb = B.hi(b);
    return Order::sum(
        dim,
        [&](int d) -> KIVdist {
            return std::max(std::max(lb[d] - ha[d], la[d] - hb[d]), KIVcoord(0));
        },
        bound);
}

/// Squared distance between the farthest corners of two boxes.
template <class Order>
inline KIVdist kivBoxMaxDist(const KIVpairTree& A, int a, const KIVpairTree& B, int b, int dim,
                             KIVdist bound) {
    const KIVcoord *la = A.lo(a), *ha = A.hi(a), *lb = B.lo(b), *hb = B.hi(b);
    return Order::sum(
        dim, [&](int d) -> KIVdist { return std::max(hb[d] - la[d], ha[d] - lb[d]); }, bound);
}

/// Squared distances from a point to the nearest and farthest points of a box.
template <class Order>
inline KIVdist kivPointMinDist(const KIVcoord* p, const KIVcoord* lo, const KIVcoord* hi, int dim,
                               KIVdist bound) {
    return Order::sum(
        dim, [&](int d) -> KIVdist { return kivPairGap(lo[d], hi[d], p[d]); }, bound);
}
template <class Order>
inline KIVdist kivPointMaxDist(const KIVcoord* p, const KIVcoord* lo, const KIVcoord* hi, int dim,
                               KIVdist bound) {
    return Order::sum(
        dim, [&](int d) -> KIVdist { return std::max(p[d] - lo[d], hi[d] - p[d]); }, bound);
}

/// The squared distance between two points, summed in full: stopping early
/// saves little on one pair and costs a branch that cannot be predicted.
template <class Order>
inline KIVdist kivPairDist(const KIVcoord* p, const KIVcoord* q, int dim) {
    return Order::full(dim, [p, q](int d) -> KIVdist { return p[d] - q[d]; });
}

/// Thrown out of a walk the thread loop is stopping (Ctrl-C in Python); it
/// ends the piece, whose pairs then are incomplete.
struct KIVwalkStopped {};

/// Every 1024 steps a walk asks the loop whether to go on: a piece may run
/// long, and a stop should not wait for its end.
inline void kivWalkStep(unsigned& steps) {
    if ((++steps & 1023u) == 0 && kivLoopStopping()) throw KIVwalkStopped();
}

/// How many node pairs the walk is cut into before the threads share them
/// out. A fixed number, not one per thread: the pieces, and so every sum,
/// are the same whatever the thread count.
const int kKivPairPieces = 2048;

/// A piece of the walk: a pair of nodes, one of each tree.
struct KIVpairPiece {
    int a, b;
};

/// Cuts the walk from the two roots into node pairs: each round replaces
/// every pair of which a node has children by its children's pairs,
/// dropping those farther apart than `reach` (a squared distance) and, for
/// one tree walked against itself (self), keeping each unordered pair once.
template <class Order>
std::vector<KIVpairPiece> kivCutWalk(const KIVpairTree& A, const KIVpairTree& B, bool self,
                                     double reach, int target = kKivPairPieces) {
    std::vector<KIVpairPiece> tasks;
    if (A.root() < 0 || B.root() < 0) return tasks;
    const KIVdist inf = std::numeric_limits<KIVdist>::infinity();
    tasks.push_back({A.root(), B.root()});
    for (bool grew = true; grew && static_cast<int>(tasks.size()) < target;) {
        grew = false;
        std::vector<KIVpairPiece> next;
        next.reserve(tasks.size() * 4);
        auto keep = [&](int a, int b) {
            if (!(self && a == b) &&
                static_cast<double>(kivBoxMinDist<Order>(A, a, B, b, A.dim(), inf)) > reach)
                return;
            next.push_back({a, b});
        };
        for (const KIVpairPiece& t : tasks) {
            const KIVpairTree::Node &na = A.node(t.a), &nb = B.node(t.b);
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

/// The pairs one piece of the walk found, in the order found: original
/// indices i, j in turn, and the squared distances when wanted.
struct KIVpairsFound {
    std::vector<KIVidx> ij;
    std::vector<KIVdist> d2;
    std::size_t size() const { return ij.size() / 2; }
};

/// Collects the pairs within squared radius r2. With eps > 0 a node pair
/// whose boxes are more than r / (1 + eps) apart may be skipped, so pairs
/// beyond that may be missed; no pair beyond r is reported. For one tree
/// against itself (self) each unordered pair i < j is reported once, i != j.
/// D > 0 is the dimension, fixed at compile time; D = 0 reads it from A.
template <class Order, int D>
class KIVpairCollect {
public:
    KIVpairCollect(const KIVpairTree& A, const KIVpairTree& B, bool self, KIVdist r2, double eps,
                   bool dist, KIVpairsFound& out)
        : A_(A),
          B_(B),
          dim_(D > 0 ? D : A.dim()),
          self_(self),
          r2_(r2),
          err2_((1 + eps) * (1 + eps)),
          dist_(dist),
          out_(out) {}

    void walk(int a, int b) {
        kivWalkStep(steps_);
        const int dim = D > 0 ? D : dim_;
        const KIVpairTree::Node &na = A_.node(a), &nb = B_.node(b);
        const bool same = self_ && a == b;
        if (!same && static_cast<double>(kivBoxMinDist<Order>(A_, a, B_, b, dim, r2_)) * err2_ >
                         static_cast<double>(r2_))
            return;
        if (!dist_ && kivBoxMaxDist<Order>(A_, a, B_, b, dim, r2_) <= r2_) {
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
            const KIVcoord *lb = B_.lo(b), *hb = B_.hi(b);
            for (int p = na.start; p < na.end; p++) {
                if (D > 0 && kivPointMinDist<Order>(A_.pt(p), lb, hb, dim, r2_) > r2_) continue;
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
        const KIVdist d2 = kivPairDist<Order>(A_.pt(p), B_.pt(q), dim);
        if (d2 <= r2_) emit(p, q, d2);
    }

    // Every pair of two nodes (without distances): room made once, and no
    // branch on the order of the indices.
    void all(const KIVpairTree::Node& na, const KIVpairTree::Node& nb, bool same) {
        const std::size_t la = static_cast<std::size_t>(na.end - na.start);
        const std::size_t lb = static_cast<std::size_t>(nb.end - nb.start);
        const std::size_t at = out_.ij.size();
        out_.ij.resize(at + 2 * (same ? la * (la - 1) / 2 : la * lb));
        KIVidx* o = out_.ij.data() + at;
        for (int p = na.start; p < na.end; p++) {
            kivWalkStep(steps_);
            const KIVidx i = A_.index(p);
            for (int q = same ? p + 1 : nb.start; q < nb.end; q++) {
                const KIVidx j = B_.index(q);
                *o++ = self_ ? std::min(i, j) : i;
                *o++ = self_ ? std::max(i, j) : j;
            }
        }
    }

    void emit(int p, int q, KIVdist d2) {
        const KIVidx i = A_.index(p), j = B_.index(q);
        out_.ij.push_back(self_ ? std::min(i, j) : i);
        out_.ij.push_back(self_ ? std::max(i, j) : j);
        if (dist_) out_.d2.push_back(d2);
    }

    const KIVpairTree& A_;
    const KIVpairTree& B_;
    const int dim_;
    const bool self_;
    const KIVdist r2_;
    const double err2_;
    const bool dist_;
    KIVpairsFound& out_;
    unsigned steps_ = 0;
};

/// Node weights for the counting walk: per point in leaf order, and per node.
struct KIVpairWeights {
    std::vector<double> point, node;

    KIVpairWeights(const KIVpairTree& T, const double* w) {
        if (w == nullptr) return;
        point.resize(static_cast<std::size_t>(T.n()));
        for (int row = 0; row < T.n(); row++)
            point[static_cast<std::size_t>(row)] = w[T.index(row)];
        node.assign(static_cast<std::size_t>(T.root() + 1), 0.0);
        // Children come before their parents, so one pass in order sums them.
        for (int v = 0; v <= T.root(); v++) {
            const KIVpairTree::Node& nd = T.node(v);
            double s = 0;
            if (nd.leaf()) {
                for (int row = nd.start; row < nd.end; row++)
                    s += point[static_cast<std::size_t>(row)];
            } else {
                s = node[static_cast<std::size_t>(nd.left)] +
                    node[static_cast<std::size_t>(nd.right)];
            }
            node[static_cast<std::size_t>(v)] = s;
        }
    }
};

/// Counts the pairs by bins of squared radius: bin k holds the pairs whose
/// squared distance d2 has t[k-1] < d2 <= t[k] (t sorted, bin R past the
/// last). Weighted, a pair counts w_a[i] * w_b[j]. For one tree against
/// itself with the same weights on both sides (sym), a pair of distinct
/// nodes is walked once and counted twice.
template <class Order, class Count, int D>
class KIVpairCount {
public:
    KIVpairCount(const KIVpairTree& A, const KIVpairTree& B, const KIVdist* t,
                 const KIVpairWeights& wa, const KIVpairWeights& wb, bool weighted, bool sym,
                 Count* bins)
        : A_(A),
          B_(B),
          dim_(D > 0 ? D : A.dim()),
          t_(t),
          wa_(wa),
          wb_(wb),
          weighted_(weighted),
          sym_(sym),
          bins_(bins) {}

    void walk(int a, int b, int lo, int hi) {
        kivWalkStep(steps_);
        const int dim = D > 0 ? D : dim_;
        const KIVpairTree::Node &na = A_.node(a), &nb = B_.node(b);
        // Beyond the largest radius in play only that a distance passes it
        // matters: the pairs then fall in bin hi.
        lo = first(lo, hi, kivBoxMinDist<Order>(A_, a, B_, b, dim, t_[hi - 1]));
        const int top = first(lo, hi, kivBoxMaxDist<Order>(A_, a, B_, b, dim, t_[hi - 1]));
        const bool same = sym_ && a == b;
        const Count twice = (sym_ && !same) ? 2 : 1;
        if (lo == top) {
            bins_[lo] += twice * nodeWeight(A_, wa_, a) * nodeWeight(B_, wb_, b);
            return;
        }
        if (na.leaf() && nb.leaf()) {
            const KIVcoord *lb = B_.lo(b), *hb = B_.hi(b);
            const Count wb_all = nodeWeight(B_, wb_, b);
            for (int p = na.start; p < na.end; p++) {
                const KIVcoord* pp = A_.pt(p);
                const Count wp = pointWeight(wa_, p);
                int plo = lo, ptop = top;
                if (!same && D > 0) {
                    // The bins this point's pairs can fall in; often just one.
                    // (Above 3 dimensions, as in the collecting walk, not
                    // worth it.)
                    plo = first(lo, top, kivPointMinDist<Order>(pp, lb, hb, dim, t_[top - 1]));
                    ptop = first(plo, top, kivPointMaxDist<Order>(pp, lb, hb, dim, t_[top - 1]));
                    if (plo == ptop) {
                        bins_[plo] += twice * wp * wb_all;
                        continue;
                    }
                }
                for (int q = same ? p : nb.start; q < nb.end; q++) {
                    const KIVdist d2 = kivPairDist<Order>(pp, B_.pt(q), dim);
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
    int first(int lo, int hi, KIVdist d2) const {
        return static_cast<int>(std::lower_bound(t_ + lo, t_ + hi, d2) - t_);
    }
    Count nodeWeight(const KIVpairTree& T, const KIVpairWeights& w, int v) const {
        if (weighted_ && !w.node.empty())
            return static_cast<Count>(w.node[static_cast<std::size_t>(v)]);
        return static_cast<Count>(T.node(v).end - T.node(v).start);
    }
    Count pointWeight(const KIVpairWeights& w, int row) const {
        if (weighted_ && !w.point.empty())
            return static_cast<Count>(w.point[static_cast<std::size_t>(row)]);
        return 1;
    }

    const KIVpairTree& A_;
    const KIVpairTree& B_;
    const int dim_;
    const KIVdist* t_;
    const KIVpairWeights& wa_;
    const KIVpairWeights& wb_;
    const bool weighted_;
    const bool sym_;
    Count* bins_;
    unsigned steps_ = 0;
};

/// Calls body(std::integral_constant<int, D>()) with D the dimension when it
/// has a walk of its own, else 0.
template <class Body>
void kivPairByDim(int dim, Body body) {
    switch (dim) {
        case 1: body(std::integral_constant<int, 1>()); break;
        case 2: body(std::integral_constant<int, 2>()); break;
        case 3: body(std::integral_constant<int, 3>()); break;
        default: body(std::integral_constant<int, 0>()); break;
    }
}

} // inline namespace KIV_PRECISION_NS

#endif
