// The dynamic tree's public face: argument checks, the lock that lets
// searches run together and updates alone, and the answers written out.
#include "kiv/dyn_tree.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "dynamic/dyn_index.h"
#include "dynamic/dyn_lock.h"
#include "dynamic/dyn_search.h"
#include "build/split_cell.h"
#include "search/search_args.h"
#include "search/search_state.h"

inline namespace KIV_PRECISION_NS {

struct KIVdyn_tree::Impl {
    Impl(int dd, int bs, KIVsplitRule split) : index(dd, bs, split, true, KIVdynTuning()) {}
    // Searches hold it shared, updates alone.
    mutable KIVdynLock lock;
    KIVdynIndex index;
};

KIVdynIndex& kivDynIndexOf(const KIVdyn_tree& tree) { return tree.impl_->index; }

KIVdyn_tree::KIVdyn_tree(int dd, int bs, KIVsplitRule split) {
    if (dd < 1) kivError("A dynamic tree needs a dimension of at least 1", KIVabort);
    kivSplitFuncOf(split);  // an illegal rule is reported now, not at the first build
    impl_.reset(new Impl(dd, bs < 1 ? 1 : bs, split));
}

KIVdyn_tree::~KIVdyn_tree() {}

namespace {

void kivDynCheckPoints(const KIVcoord* const* pa, const KIVcoord* coords, std::int64_t n, int dim) {
    if (n < 0) kivError("Negative number of points", KIVabort);
    for (std::int64_t i = 0; i < n; i++) {
        const KIVcoord* p = pa != nullptr ? pa[i] : coords + static_cast<std::size_t>(i) * dim;
        for (int d = 0; d < dim; d++)
            if (!std::isfinite(p[d])) kivError("NaN or infinite coordinate in a point added", KIVabort);
    }
}

void kivDynCheckK(int k) {
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
}

}  // namespace

KIVid KIVdyn_tree::kivAdd(const KIVcoord* const* pa, std::int64_t n) {
    const int dim = impl_->index.dim;
    kivDynCheckPoints(pa, nullptr, n, dim);
    std::vector<KIVcoord> coords(static_cast<std::size_t>(n) * static_cast<std::size_t>(dim));
    for (std::int64_t i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) coords[static_cast<std::size_t>(i) * dim + d] = pa[i][d];
    std::unique_lock<KIVdynLock> hold(impl_->lock);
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

int KIVdyn_tree::theDim() const { return impl_->index.dim; }

std::int64_t KIVdyn_tree::nPoints() const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return impl_->index.n_live;
}

KIVid KIVdyn_tree::nextId() const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return impl_->index.next_id;
}

bool KIVdyn_tree::kivHas(KIVid id) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    return impl_->index.where.find(id).block != KIVdynIdTable::kNoBlock;
}

void KIVdyn_tree::kivPoint(KIVid id, KIVcoord* out) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    const KIVdynLoc at = ix.where.find(id);
    if (at.block == KIVdynIdTable::kNoBlock) kivError("No point with this id in the dynamic tree", KIVabort);
    const KIVcoord* p = ix.blocks[at.block]->coords(static_cast<int>(at.slot));
    for (int d = 0; d < ix.dim; d++) out[d] = p[d];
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
    ix.where.forEach([&](KIVid id, const KIVdynLoc& at) {
        ids.push_back(id);
        if (coords != nullptr) {
            const KIVcoord* p = ix.blocks[at.block]->coords(static_cast<int>(at.slot));
            coords->insert(coords->end(), p, p + ix.dim);
        }
    });
}

namespace {

void kivDynNearestInto(const KIVdynIndex& ix, const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                       double eps, int maxPts, KIVdynKind kind) {
    KIVdynQuery s(q, ix.dim, eps, kivVisitLimit(maxPts));
    const KIVpublishVisits publish(s.visited, KIVptsVisited);
    KIVdynBest best(k);
    kivDynNearest(ix, s, best, kind);
    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.distAt(i);
        nbrIds[i] = best.idAt(i);
    }
}

void kivDynCheckSearch(const KIVcoord* q, int k, double eps, int dim) {
    kivDynCheckK(k);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);
}

}  // namespace

void KIVdyn_tree::kivkSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist, double eps,
                             int maxPts) const {
    kivDynCheckSearch(q, k, eps, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    kivDynNearestInto(impl_->index, q, k, nbrIds, nbrDist, eps, maxPts, KIVdynKind::kStandard);
}

void KIVdyn_tree::kivkPriSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist, double eps,
                                int maxPts) const {
    kivDynCheckSearch(q, k, eps, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    kivDynNearestInto(impl_->index, q, k, nbrIds, nbrDist, eps, maxPts, KIVdynKind::kPriority);
}

std::int64_t KIVdyn_tree::kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVid* nbrIds,
                                       KIVdist* nbrDist, double eps, int maxPts) const {
    kivDynCheckK(k);
    kivCheckSqRad(sqRad);
    kivCheckEps(eps);
    kivCheckQuery(q, impl_->index.dim);
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    KIVdynQuery s(q, impl_->index.dim, eps, kivVisitLimit(maxPts));
    KIVdynBest best(k);
    const std::int64_t count = kivDynInRange(impl_->index, s, sqRad, k > 0 ? &best : nullptr);
    for (int i = 0; i < k; i++) {
        if (nbrDist != nullptr) nbrDist[i] = best.distAt(i);
        if (nbrIds != nullptr) nbrIds[i] = best.idAt(i);
    }
    return count;
}

} // inline namespace KIV_PRECISION_NS
