// A block of a dynamic tree: its base tree, its buffer and its removed points.
#include "dynamic/dyn_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "build/point_set.h"

inline namespace KIV_PRECISION_NS {

// A bin takes up to twice its share of the buffer: points spread over the
// block fill the bins together, and a block whose new points crowd into a
// few bins is built again sooner, its bins cut afresh around them.
KIVdynBlock::KIVdynBlock(int dim, int buffer_cap)
    : dim_(dim), buffer_cap_(buffer_cap),
      bin_cap_(2 * buffer_cap / kBins > 0 ? 2 * buffer_cap / kBins : 1) {
    build(nullptr, nullptr, 0, 1, KIV_SPLIT_SUGGEST, false);
}

KIVdynBlock::~KIVdynBlock() { releaseBase(); }

void KIVdynBlock::releaseBase() {
    tree_.reset();
    if (base_pts_ != nullptr) kivDeallocPts(base_pts_);
    n_base_ = 0;
}

// One allocation for the buffer and the bins, the ids and the marks, for n
// points in the base (each piece a multiple of 8 bytes but the last).
void KIVdynBlock::makeStore(int n) {
    const std::size_t slots = static_cast<std::size_t>(n) + static_cast<std::size_t>(buffer_cap_);
    const std::size_t cap = static_cast<std::size_t>(buffer_cap_), dd = static_cast<std::size_t>(dim_);
    const std::size_t lane_bytes = kBins * kivLeafCopySize(bin_cap_, dim_) * sizeof(KIVcoord);
    const std::size_t coord_bytes = cap * dd * sizeof(KIVcoord);
    const std::size_t slot_bytes = (kBins * static_cast<std::size_t>(bin_cap_) * sizeof(KIVidx) + 7) / 8 * 8;
    const std::size_t box_bytes = kBins * 2 * dd * sizeof(KIVcoord);
    const std::size_t id_bytes = slots * sizeof(KIVid);
    std::unique_ptr<unsigned char[]> store(
        new unsigned char[lane_bytes + coord_bytes + slot_bytes + box_bytes + id_bytes + slots]);
    unsigned char* at = store.get();
    bin_lanes_ = reinterpret_cast<KIVcoord*>(at);
    buf_ = reinterpret_cast<KIVcoord*>(at += lane_bytes);
    bin_slots_ = reinterpret_cast<KIVidx*>(at += coord_bytes);
    bin_box_ = reinterpret_cast<KIVcoord*>(at += slot_bytes);
    ids_ = reinterpret_cast<KIVid*>(at += box_bytes);
    dead_ = at + id_bytes;
    std::memset(bin_lanes_, 0, lane_bytes);
    std::memset(dead_, 0, slots);
    for (int b = 0; b < kBins; b++) bin_n_[b] = 0;
    store_ = std::move(store);
}

// The cuts between the bins: the midpoint of the longest side of the box,
// then of the longest side of each part, kBinLevels deep.
void KIVdynBlock::cutBins(const KIVcoord* lo, const KIVcoord* hi) {
    std::vector<KIVcoord> l(lo, lo + dim_), h(hi, hi + dim_);
    cutBinsBelow(0, 0, l.data(), h.data());
}

void KIVdynBlock::cutBinsBelow(int node, int level, KIVcoord* l, KIVcoord* h) {
    if (level == kBinLevels) return;
    int cd = 0;
    for (int d = 1; d < dim_; d++)
        if (h[d] - l[d] > h[cd] - l[cd]) cd = d;
    const KIVcoord cv = kivMidpoint(l[cd], h[cd]);
    bin_cd_[node] = cd;
    bin_cv_[node] = cv;
    const KIVcoord save_lo = l[cd], save_hi = h[cd];
    h[cd] = cv;
    cutBinsBelow(2 * node + 1, level + 1, l, h);
    h[cd] = save_hi;
    l[cd] = cv;
    cutBinsBelow(2 * node + 2, level + 1, l, h);
    l[cd] = save_lo;
}

void KIVdynBlock::makeTree(int bs, KIVsplitRule split, bool leaf_order) {
    tree_.emplace(base_pts_, n_base_, dim_, bs, split);
    if (leaf_order) tree_->kivLeafOrder(true);
}

void KIVdynBlock::build(const KIVcoord* coords, const KIVid* ids, int n, int bs,
                        KIVsplitRule split, bool leaf_order) {
    releaseBase();
    n_buf_ = 0;
    n_dead_ = 0;
    makeStore(n);
    if (n == 0) {
        for (int i = 0; i < kBins - 1; i++) {
            bin_cd_[i] = 0;
            bin_cv_[i] = 0;
        }
        return;
    }
    std::vector<KIVcoord> lo(coords, coords + dim_), hi(coords, coords + dim_);
    for (int i = 1; i < n; i++)
        for (int d = 0; d < dim_; d++) {
            const KIVcoord v = coords[static_cast<std::size_t>(i) * dim_ + d];
            if (v < lo[static_cast<std::size_t>(d)]) lo[static_cast<std::size_t>(d)] = v;
            if (v > hi[static_cast<std::size_t>(d)]) hi[static_cast<std::size_t>(d)] = v;
        }
    cutBins(lo.data(), hi.data());
    std::copy(ids, ids + n, ids_);
    base_pts_ = kivAllocPts(n, dim_);
    std::memcpy(base_pts_[0], coords,
                static_cast<std::size_t>(n) * static_cast<std::size_t>(dim_) * sizeof(KIVcoord));
    n_base_ = n;
    makeTree(bs, split, leaf_order);
}

void KIVdynBlock::rebuild(const KIVcoord* extra, const KIVid* extra_ids, int n_extra, int bs,
                          KIVsplitRule split, bool leaf_order, KIVcoord* lo, KIVcoord* hi) {
    const int n = nLive() + n_extra;
    const std::size_t dd = static_cast<std::size_t>(dim_);
    KIVpointArray pts = kivAllocPts(n, dim_);
    std::vector<KIVid> ids(static_cast<std::size_t>(n));
    KIVcoord* to = pts[0];
    int j = 0;
    auto take = [&](const KIVcoord* p, KIVid id) {
        for (std::size_t d = 0; d < dd; d++) {
            const KIVcoord v = p[d];
            to[d] = v;
            if (j == 0 || v < lo[d]) lo[d] = v;
            if (j == 0 || v > hi[d]) hi[d] = v;
        }
        to += dd;
        ids[static_cast<std::size_t>(j++)] = id;
    };
    for (int s = 0; s < nHeld(); s++)
        if (!dead(s)) take(coords(s), id(s));
    for (int i = 0; i < n_extra; i++) take(extra + static_cast<std::size_t>(i) * dd, extra_ids[i]);
    releaseBase();
    n_buf_ = 0;
    n_dead_ = 0;
    base_pts_ = pts;
    makeStore(n);
    if (n > 0) cutBins(lo, hi);
    std::copy(ids.begin(), ids.end(), ids_);
    n_base_ = n;
    if (n > 0) makeTree(bs, split, leaf_order);
}

int KIVdynBlock::append(const KIVcoord* p, KIVid id) {
    const std::size_t at = static_cast<std::size_t>(n_buf_), dd = static_cast<std::size_t>(dim_);
    std::memcpy(buf_ + at * dd, p, dd * sizeof(KIVcoord));
    const int b = binOf(p);
    const std::size_t pos = static_cast<std::size_t>(bin_n_[b]++);
    KIVcoord* lane = binLanes(b) + (pos / kKivLanes) * kKivLanes * dd + pos % kKivLanes;
    for (std::size_t d = 0; d < dd; d++) lane[d * kKivLanes] = p[d];
    bin_slots_[static_cast<std::size_t>(b) * bin_cap_ + pos] = static_cast<KIVidx>(at);
    KIVcoord* lo = bin_box_ + static_cast<std::size_t>(2 * b) * dd;
    KIVcoord* hi = lo + dd;
    for (std::size_t d = 0; d < dd; d++) {
        if (pos == 0 || p[d] < lo[d]) lo[d] = p[d];
        if (pos == 0 || p[d] > hi[d]) hi[d] = p[d];
    }
    ids_[n_base_ + n_buf_] = id;
    return n_base_ + n_buf_++;
}

int KIVdynBlock::slotOf(KIVid id) const {
    return static_cast<int>(std::lower_bound(ids_, ids_ + n_base_ + n_buf_, id) - ids_);
}

void KIVdynBlock::gatherLive(std::vector<KIVcoord>& coords, std::vector<KIVid>& ids) const {
    const int held = nHeld();
    for (int s = 0; s < held; s++) {
        if (dead(s)) continue;
        const KIVcoord* p = this->coords(s);
        coords.insert(coords.end(), p, p + dim_);
        ids.push_back(id(s));
    }
}

} // inline namespace KIV_PRECISION_NS
