// The searches of a dynamic tree: over its cells to the blocks, and in each
// block over its tree and its buffer. Internal to the library.
#ifndef KIV_DYN_SEARCH_H
#define KIV_DYN_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "dynamic/dyn_block.h"
#include "dynamic/dyn_index.h"
#include "kiv/kiv.h"
#include "search/search_state.h"

inline namespace KIV_PRECISION_NS {

/// The k smallest (squared distance, id) pairs offered, in increasing order
/// of distance and, among equal distances, of id: the answer does not
/// depend on the order in which blocks offer their points. A point is
/// offered as its block and slot, and its id read only where two distances
/// tie and for the answer: ids lie apart from everything else a search
/// reads, and reading each would cost a wait for memory.
class KIVdynBest {
public:
    explicit KIVdynBest(int k) : k_(k) {
        if (k > kLocal) more_.resize(static_cast<std::size_t>(k));
        e_ = k > kLocal ? more_.data() : local_;
    }
    KIVdynBest(const KIVdynBest&) = delete;
    KIVdynBest& operator=(const KIVdynBest&) = delete;

    int capacity() const { return k_; }
    int count() const { return n_; }
    bool full() const { return n_ == k_; }
    /// The k-th distance when full, else no bound at all.
    KIVdist bound() const {
        return n_ == k_ && k_ > 0 ? e_[k_ - 1].dist : std::numeric_limits<KIVdist>::infinity();
    }
    void add(KIVdist dist, const KIVdynBlock* blk, int slot) {
        const Entry e{dist, blk, slot};
        int j;
        if (n_ < k_) {
            j = n_++;
        } else {
            if (k_ == 0 || !before(e, e_[k_ - 1])) return;
            j = k_ - 1;
        }
        while (j > 0 && before(e, e_[j - 1])) {
            e_[j] = e_[j - 1];
            j--;
        }
        e_[j] = e;
    }
    KIVdist distAt(int i) const { return i < n_ ? e_[i].dist : KIV_DIST_INF; }
    KIVid idAt(int i) const { return i < n_ ? e_[i].blk->id(e_[i].slot) : KIV_NULL_ID; }

private:
    struct Entry {
        KIVdist dist;
        const KIVdynBlock* blk;
        int slot;
    };
    static bool before(const Entry& a, const Entry& b) {
        if (a.dist != b.dist) return a.dist < b.dist;
        return a.blk->id(a.slot) < b.blk->id(b.slot);
    }
    static constexpr int kLocal = 16;
    int k_;
    int n_ = 0;
    Entry* e_;
    Entry local_[kLocal];
    std::vector<Entry> more_;
};

/// What one search over a dynamic tree carries from block to block.
struct KIVdynQuery {
    const KIVcoord* q;
    int dim;
    KIVsearchOptions opt; ///< the caller's options (no point filter)
    double max_err;       ///< (1 + eps)^2
    int limit;            ///< the visit limit, 0 for none
    int visited = 0;      ///< points visited so far
    /// What the boxes' distances are scaled by before they are compared
    /// with a bound: 1 when points are summed in the boxes' order; in
    /// scipy's order a point's sum may round below the box's by a few ulps
    /// of the dim terms, which the slack covers.
    double slack;

    KIVdynQuery(const KIVcoord* qq, int dd, const KIVsearchOptions& o)
        : q(qq),
          dim(dd),
          opt(o),
          max_err((1 + o.eps) * (1 + o.eps)),
          limit(kivVisitLimit(o.max_pts)),
          slack(o.sum_order == KIV_SUM_IN_ORDER
                    ? 1.0
                    : 1.0 / (1 + 2.0 * (dd + 2) * std::numeric_limits<KIVdist>::epsilon())) {}
    bool overLimit() const { return limit != 0 && visited > limit; }
    /// The limit for a search of one block: what is left (never 0, which
    /// would mean none), or 0 when there is no limit.
    int blockLimit() const {
        if (limit == 0) return 0;
        return limit - visited > 0 ? limit - visited : 1;
    }
    /// Whether a box at squared distance d may hold a point within bound.
    bool reaches(KIVdist d, KIVdist bound) const { return !(d * max_err * slack > bound); }
    /// The options of one block's search: the caller's, with the block's
    /// removed points filtered out, a bound, and what is left of the limit.
    KIVsearchOptions forBlock(KIVdist bound, const unsigned char* removed) const {
        KIVsearchOptions o = opt;
        o.max_sq_dist = bound;
        o.mask = removed;
        o.max_pts = blockLimit();
        return o;
    }
};

/// The squared distance from q to the box [lo, hi], kivBoxDistance's sum
/// (coordinate 0 upward, over lo - q below the box and q - hi above it) but
/// without a branch on which side q lies: the searches take it for every
/// cell and bin they reach. It is summed as a point's distance is, over
/// differences no larger than those of any point in the box, so it is never
/// above the distance computed for such a point: pruning by it loses none.
inline KIVdist kivDynBoxDist(const KIVcoord* q, const KIVcoord* lo, const KIVcoord* hi, int dim) {
    KIVdist dist = 0;
    for (int d = 0; d < dim; d++) {
        const KIVdist below = lo[d] - q[d], above = q[d] - hi[d];
        KIVdist t = below > above ? below : above;
        t = t > 0 ? t : 0;
        dist = dist + t * t;
    }
    return dist;
}

/// The kinds of k-nearest search.
enum class KIVdynKind { kStandard, kPriority };

/// Where a search within a radius hands what it finds: count(n) for the
/// points of the base counted in bulk, found(blk, slot, dist) for each point
/// listed.
struct KIVdynSink {
    virtual ~KIVdynSink() {}
    /// Whether the sink needs each point, or only how many there are.
    virtual bool lists() const = 0;
    virtual void found(const KIVdynBlock& blk, int slot, KIVdist dist) = 0;
};

/// Offers to best the live points of blk that may belong to it: the block's
/// nearest within the bound (the options', and best's once it is full); the
/// base searched by its tree with the query's options, the bins by the
/// trees' leaf scan.
void kivDynBlockNearest(const KIVdynBlock& blk, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind);
/// The number of live points of blk within squared radius sqRad of q, by
/// the rule of the ball searches in the query's order of summation; each is
/// handed to sink when it lists them.
std::int64_t kivDynBlockBall(const KIVdynBlock& blk, KIVdynQuery& s, KIVdist sqRad,
                             KIVdynSink& sink);

/// The k-nearest search over the whole tree into best.
void kivDynNearest(const KIVdynIndex& ix, KIVdynQuery& s, KIVdynBest& best, KIVdynKind kind);
/// The search within a radius over the whole tree: the count, each point
/// handed to sink when it lists them.
std::int64_t kivDynBall(const KIVdynIndex& ix, KIVdynQuery& s, KIVdist sqRad, KIVdynSink& sink);

} // inline namespace KIV_PRECISION_NS

#endif
