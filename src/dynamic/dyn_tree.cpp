// The dynamic tree's public face: argument checks, the lock that lets
// searches run together and updates alone, and the answers written out.
#include "kiv/dyn_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "build/split_cell.h"
#include "dynamic/dyn_impl.h"
#include "dynamic/dyn_search.h"
#include "search/search_args.h"
#include "search/search_state.h"

// Carries each public call to the one KIVdynIndex behind the tree. A k-nearest search sets up a
// KIVdynQuery and a KIVdynBest, runs kivDynNearest and copies the best out as a row; a search
// within a radius runs kivDynBall with a sink that keeps, passes on or only counts the points.
// Blocks, slots and ids may move under an update, so answers are read out before the lock is let
// go. Batches check their queries first, then answer the rows in parallel under a single shared
// hold.
inline namespace KIV_PRECISION_NS {

// Takes no lock, so the caller has to keep updates away while it uses the reference.
KIVdynIndex& kivDynIndexOf(const KIVdyn_tree& tree) { return tree.impl_->index; }

KIVdyn_tree::KIVdyn_tree(int dd, int bs, KIVsplitRule split) {
    if (dd < 1) kivError("A dynamic tree needs a dimension of at least 1", KIVabort);
    kivSplitFuncOf(split); // an illegal rule is reported now, not at the first build
    // A bs below 1 is raised to 1.
    impl_.reset(new Impl(dd, bs < 1 ? 1 : bs, split));
}

KIVdyn_tree::~KIVdyn_tree() {}

namespace {

// Points come either through row pointers in pa or, when pa is null, back to back in coords: with
// dim 3, point 2 starts at coords[6]. The callers run this before they take the lock, so a long
// check does not hold up searches.
void kivDynCheckPoints(const KIVcoord* const* pa, const KIVcoord* coords, std::int64_t n, int dim) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    for (std::int64_t i = 0; i < n; i++) {
        const KIVcoord* p = pa != nullptr ? pa[i] : coords + static_cast<std::size_t>(i) * dim;
        // A NaN compares false with everything, so neither a cell's cut nor its box could place
        // such a point, and an infinite coordinate can turn a distance into NaN.
        for (int d = 0; d < dim; d++)
            if (!std::isfinite(p[d]))
                kivError("NaN or infinite coordinate in a point added", KIVabort);
    }
}

void kivDynCheckK(int k) {
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
}

} // namespace

KIVid KIVdyn_tree::kivAdd(const KIVcoord* const* pa, std::int64_t n) {
    const int dim = impl_->index.dim;
    kivDynCheckPoints(pa, nullptr, n, dim);
    // The index takes coordinates in one row, so the points are gathered here, before the lock,
    // and searches wait only for the add itself.
    std::vector<KIVcoord> coords(static_cast<std::size_t>(n) * static_cast<std::size_t>(dim));
    for (std::int64_t i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) coords[static_cast<std::size_t>(i) * dim + d] = pa[i][d];
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    // Read under the same hold as the add, so no other thread's add can come between: the points
    // get first, first+1 and so on. With n = 0 it is an id that no point has yet.
    const KIVid first = impl_->index.next_id;
    impl_->index.add(coords.data(), n);
    return first;
}

KIVid KIVdyn_tree::kivAddBlock(const KIVcoord* coords, std::int64_t n) {
    kivDynCheckPoints(nullptr, coords, n, impl_->index.dim);
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    const KIVid first = impl_->index.next_id;
    impl_->index.add(coords, n);
    return first;
}

void KIVdyn_tree::kivAddWithIds(const KIVcoord* coords, const KIVid* ids, std::int64_t n) {
    kivDynCheckPoints(nullptr, coords, n, impl_->index.dim);
    // The ids are checked under the lock because the check starts from next_id, which another add
    // could move. Gaps are allowed, repeats are not: with next_id 10, the ids 10, 12, 13 pass,
    // while 10, 10 fails since the second is below 11.
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    // The last id possible is refused: the next id would not fit.
    for (std::int64_t i = 0; i < n; i++)
        if (ids[i] < (i == 0 ? impl_->index.next_id : ids[i - 1] + 1) ||
            ids[i] == std::numeric_limits<KIVid>::max())
            kivError("Point ids out of order, or already handed out", KIVabort);
    impl_->index.add(coords, n, ids);
}

void KIVdyn_tree::kivSkipIds(KIVid next) {
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    // Only ever raises next_id; a smaller value is ignored, so that ids already handed out are not
    // given again.
    if (next > impl_->index.next_id) impl_->index.next_id = next;
}

void KIVdyn_tree::kivRemove(const KIVid* ids, std::int64_t n) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    impl_->index.remove(ids, n);
}

void KIVdyn_tree::kivClear() {
    std::unique_lock<KIVdynLock> hold(impl_->lock);
    impl_->index.clear();
}

// No method here changes the dimension after construction, so it is read without the lock, as the
// argument checks do too.
int KIVdyn_tree::theDim() const { return impl_->index.dim; }

std::int64_t KIVdyn_tree::nPoints() const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return impl_->index.n_live;
}

// The value holds for the moment of the call: another thread may add points before the caller uses
// it. The id a batch really got is the one kivAdd or kivAddBlock returns.
KIVid KIVdyn_tree::nextId() const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return impl_->index.next_id;
}

bool KIVdyn_tree::kivHas(KIVid id) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    // find gives kNoBlock for a negative id, one never recorded and one removed alike, so none of
    // these needs a test of its own.
    return impl_->index.where.find(id).block != KIVdynIdTable::kNoBlock;
}

void KIVdyn_tree::kivPoint(KIVid id, KIVcoord* out) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    // The place is good only while the lock is held, since a rebuild of the block may move the
    // point; hence the coordinates are copied out rather than pointed to.
    const KIVdynLoc at = ix.where.find(id);
    // Must come before the block is looked up: kNoBlock is no index into blocks.
    if (at.block == KIVdynIdTable::kNoBlock)
        kivError("No point with this id in the dynamic tree", KIVabort);
    const KIVcoord* p = ix.blocks[at.block]->coords(static_cast<int>(at.slot));
    for (int d = 0; d < ix.dim; d++) out[d] = p[d];
}

bool KIVdyn_tree::kivBounds(KIVcoord* lo, KIVcoord* hi) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    // lo and hi are left as they were when false is returned.
    if (ix.root < 0 || ix.n_live == 0) return false;
    std::copy(ix.lo(ix.root), ix.lo(ix.root) + ix.dim, lo);
    std::copy(ix.hi(ix.root), ix.hi(ix.root) + ix.dim, hi);
    return true;
}

void KIVdyn_tree::kivIds(std::vector<KIVid>& ids, std::vector<KIVcoord>* coords) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    ids.clear();
    ids.reserve(static_cast<std::size_t>(ix.n_live));
    if (coords != nullptr) {
        coords->clear();
        coords->reserve(static_cast<std::size_t>(ix.n_live) * static_cast<std::size_t>(ix.dim));
    }
    // Ids come in increasing order, and the coordinates are appended in step, so those of ids[i]
    // start at i * dim in coords.
    ix.where.forEach([&](KIVid id, const KIVdynLoc& at) {
        ids.push_back(id);
        if (coords != nullptr) {
            const KIVcoord* p = ix.blocks[at.block]->coords(static_cast<int>(at.slot));
            coords->insert(coords->end(), p, p + ix.dim);
        }
    });
}

namespace {

// The checks every search makes of its arguments, before anything is
// written: the filter of a static tree's points has no meaning here.
void kivDynCheckSearch(const KIVcoord* q, int k, const KIVsearchOptions& opt, int dim) {
    kivDynCheckK(k);
    kivCheckEps(opt.eps);
    kivCheckOptions(opt);
    // KIVdynQuery::forBlock uses the mask for each block's removed points and would overwrite a
    // filter given by the caller.
    if (opt.mask != nullptr) kivError("A point filter is not taken by the dynamic tree", KIVabort);
    kivCheckQuery(q, dim);
}

// Fills all k places of the row: with 3 points found and k = 5, the last two get KIV_DIST_INF and
// KIV_NULL_ID. The caller must hold the lock until this returns, because best keeps pointers to
// blocks and idAt reads the ids through them.
void kivDynNearestInto(const KIVdynIndex& ix, const KIVcoord* q, int k, KIVid* nbrIds,
                       KIVdist* nbrDist, const KIVsearchOptions& opt, KIVdynKind kind) {
    KIVdynQuery s(q, ix.dim, opt);
    // Made after s, so it is destroyed before s is, and before the search, while s.visited is
    // still 0.
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    KIVdynBest best(k);
    kivDynNearest(ix, s, best, kind);
    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.distAt(i);
        nbrIds[i] = best.idAt(i);
    }
}

// The count of the points within a radius, the nearest of them into best.
struct KIVdynNearestSink : KIVdynSink {
    KIVdynBest* best;
    explicit KIVdynNearestSink(KIVdynBest* b) : best(b) {}
    // Without a best there is nothing to keep, and the search need only count.
    bool lists() const override { return best != nullptr; }
    void found(const KIVdynBlock& blk, int slot, KIVdist dist) override {
        best->add(dist, &blk, slot);
    }
};

std::int64_t kivDynRangeInto(const KIVdynIndex& ix, const KIVcoord* q, KIVdist sqRad, int k,
                             KIVid* nbrIds, KIVdist* nbrDist, const KIVsearchOptions& opt) {
    KIVdynQuery s(q, ix.dim, opt);
    KIVdynBest best(k);
    // With k = 0 the sink gets no best, and the call becomes a plain count.
    KIVdynNearestSink sink(k > 0 ? &best : nullptr);
    // The count covers every point the search finds, not just those kept: 10 points in the radius
    // with k = 3 give 10, and the nearest 3 are written. kivDynBall takes the smaller of sqRad and
    // the options' max_sq_dist, so 9 and 4 search within 4.
    const std::int64_t count = kivDynBall(ix, s, sqRad, sink);
    for (int i = 0; i < k; i++) {
        if (nbrDist != nullptr) nbrDist[i] = best.distAt(i);
        if (nbrIds != nullptr) nbrIds[i] = best.idAt(i);
    }
    return count;
}

// The points within a radius, handed on by id.
struct KIVdynVisitSink : KIVdynSink {
    KIVdyn_tree::KIVdynBallVisitor visit;
    void* ctx;
    KIVdynVisitSink(KIVdyn_tree::KIVdynBallVisitor v, void* c) : visit(v), ctx(c) {}
    // A null visitor makes this a count, which is how kivBallCount uses it.
    bool lists() const override { return visit != nullptr; }
    void found(const KIVdynBlock& blk, int slot, KIVdist dist) override {
        visit(ctx, blk.id(slot), dist);
    }
};

// A batch: every query checked, then each row answered on the thread loop.
template <class Answer>
void kivDynBatch(const KIVcoord* const* qs, int m, int k, const KIVsearchOptions& opt, int dim,
                 int threads, Answer answer) {
    if (m < 0) kivError("Negative number of queries", KIVabort);
    // All queries are checked before the first row is answered, so a bad one is reported while the
    // output is still untouched.
    for (int i = 0; i < m; i++) kivDynCheckSearch(qs[i], k, opt, dim);
    kivParallelFor(
        m, threads, 64,
        [&](int lo, int hi, int) {
            // The stop is looked at before each row, so a row once begun is finished; rows not
            // reached keep what the caller had in them.
            for (int i = lo; i < hi && !kivLoopStopping(); i++) answer(i);
        },
        opt.stop, opt.stop_ctx);
}

// A batch of k-nearest searches of one kind, under one hold of the lock.
void kivDynNearestBatch(KIVdynLock& lock, const KIVdynIndex& ix, const KIVcoord* const* qs, int m,
                        int k, KIVid* nbrIds, KIVdist* nbrDist, const KIVsearchOptions& opt,
                        int threads, KIVdynKind kind) {
    // One hold serves the whole batch, so all rows answer from the same state of the tree. The
    // rows must not lock for themselves: where a waiting update holds back new readers, a row
    // would wait for the update, and the update for this hold.
    std::shared_lock<KIVdynLock> hold(lock);
    kivDynBatch(qs, m, k, opt, ix.dim, threads, [&](int i) {
        // Widened before multiplying, since i * k may not fit an int: row 100000 with k = 50000
        // starts at 5000000000.
        const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
        kivDynNearestInto(ix, qs[i], k, nbrIds + row, nbrDist + row, opt, kind);
    });
}

} // namespace

void KIVdyn_tree::kivkSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist, double eps,
                             int maxPts) const {
    // The forms with eps and maxPts only pack them into options; the checks and the lock are in
    // the overload called here.
    kivkSearch(q, k, nbrIds, nbrDist, kivOptionsOf(eps, maxPts));
}

void KIVdyn_tree::kivkPriSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                                double eps, int maxPts) const {
    kivkPriSearch(q, k, nbrIds, nbrDist, kivOptionsOf(eps, maxPts));
}

std::int64_t KIVdyn_tree::kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVid* nbrIds,
                                       KIVdist* nbrDist, double eps, int maxPts) const {
    return kivkFRSearch(q, sqRad, k, nbrIds, nbrDist, kivOptionsOf(eps, maxPts));
}

void KIVdyn_tree::kivkSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                             const KIVsearchOptions& opt) const {
    // Checked before the lock is asked for, so a bad argument is reported without waiting for an
    // update.
    kivDynCheckSearch(q, k, opt, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    kivDynNearestInto(impl_->index, q, k, nbrIds, nbrDist, opt, KIVdynKind::kStandard);
}

// Takes cells from a queue, nearest first, where kivkSearch goes down depth first. Under a visit
// limit the visits thus go to the nearest cells, at the cost of keeping the queue.
void KIVdyn_tree::kivkPriSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                                const KIVsearchOptions& opt) const {
    kivDynCheckSearch(q, k, opt, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    kivDynNearestInto(impl_->index, q, k, nbrIds, nbrDist, opt, KIVdynKind::kPriority);
}

std::int64_t KIVdyn_tree::kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVid* nbrIds,
                                       KIVdist* nbrDist, const KIVsearchOptions& opt) const {
    kivCheckSqRad(sqRad);
    kivDynCheckSearch(q, k, opt, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return kivDynRangeInto(impl_->index, q, sqRad, k, nbrIds, nbrDist, opt);
}

std::int64_t KIVdyn_tree::kivBallSearch(const KIVcoord* q, KIVdist sqRad, std::vector<KIVid>& ids,
                                        std::vector<KIVdist>* dist,
                                        const KIVsearchOptions& opt) const {
    // Appends to the caller's vectors without emptying them, in the order the search meets the
    // points and not sorted by distance. When dist is given, each id and its distance are pushed
    // together.
    struct Collect : KIVdynSink {
        std::vector<KIVid>* ids;
        std::vector<KIVdist>* dist;
        bool lists() const override { return true; }
        void found(const KIVdynBlock& blk, int slot, KIVdist d) override {
            ids->push_back(blk.id(slot));
            if (dist != nullptr) dist->push_back(d);
        }
    } sink;
    sink.ids = &ids;
    sink.dist = dist;
    kivCheckSqRad(sqRad);
    // There is no k here, so 0 is passed to satisfy the shared check.
    kivDynCheckSearch(q, 0, opt, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    KIVdynQuery s(q, impl_->index.dim, opt);
    return kivDynBall(impl_->index, s, sqRad, sink);
}

// The visitor runs while the shared lock is held. It must not update this tree, which would wait
// for the very search it is called from, nor search it, since a waiting update may hold that
// search back for good.
std::int64_t KIVdyn_tree::kivBallVisit(const KIVcoord* q, KIVdist sqRad, KIVdynBallVisitor visit,
                                       void* ctx, const KIVsearchOptions& opt) const {
    KIVdynVisitSink sink(visit, ctx);
    kivCheckSqRad(sqRad);
    kivDynCheckSearch(q, 0, opt, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    KIVdynQuery s(q, impl_->index.dim, opt);
    return kivDynBall(impl_->index, s, sqRad, sink);
}

std::int64_t KIVdyn_tree::kivBallCount(const KIVcoord* q, KIVdist sqRad,
                                       const KIVsearchOptions& opt) const {
    return kivBallVisit(q, sqRad, nullptr, nullptr, opt);
}

// Row i starts at i * k, so nbrIds and nbrDist each need room for m * k entries; unlike in
// kivkFRSearchBatch, neither may be null when there are rows to write.
void KIVdyn_tree::kivkSearchBatch(const KIVcoord* const* qs, int m, int k, KIVid* nbrIds,
                                  KIVdist* nbrDist, const KIVsearchOptions& opt,
                                  int threads) const {
    kivDynNearestBatch(impl_->lock, impl_->index, qs, m, k, nbrIds, nbrDist, opt, threads,
                       KIVdynKind::kStandard);
}

void KIVdyn_tree::kivkPriSearchBatch(const KIVcoord* const* qs, int m, int k, KIVid* nbrIds,
                                     KIVdist* nbrDist, const KIVsearchOptions& opt,
                                     int threads) const {
    kivDynNearestBatch(impl_->lock, impl_->index, qs, m, k, nbrIds, nbrDist, opt, threads,
                       KIVdynKind::kPriority);
}

void KIVdyn_tree::kivkFRSearchBatch(const KIVcoord* const* qs, int m, KIVdist sqRad, int k,
                                    std::int64_t* counts, KIVid* nbrIds, KIVdist* nbrDist,
                                    const KIVsearchOptions& opt, int threads) const {
    kivCheckSqRad(sqRad);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    kivDynBatch(qs, m, k, opt, ix.dim, threads, [&](int i) {
        const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
        // A null array has to stay null for every row: with an offset added it would pass for a
        // real one in kivDynRangeInto and be written to.
        counts[i] = kivDynRangeInto(ix, qs[i], sqRad, k, nbrIds != nullptr ? nbrIds + row : nullptr,
                                    nbrDist != nullptr ? nbrDist + row : nullptr, opt);
    });
}

} // inline namespace KIV_PRECISION_NS
