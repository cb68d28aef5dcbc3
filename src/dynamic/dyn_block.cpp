// A block of a dynamic tree: its base tree, its buffer and its removed points.
#include "dynamic/dyn_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

inline namespace KIV_PRECISION_NS {

// A bin takes up to twice its share of the buffer: points spread over the
// block fill the bins together, and a block whose new points crowd into a
// few bins is built again sooner, its bins cut afresh around them.
KIVdynBlock::KIVdynBlock(int dim, int buffer_cap)
    : dim_(dim),
      buffer_cap_(buffer_cap),
      bin_cap_(2 * buffer_cap / kBins > 0 ? 2 * buffer_cap / kBins : 1) {
    build(nullptr, nullptr, 0, 1, KIV_SPLIT_SUGGEST, false);
}

KIVdynBlock::~KIVdynBlock() { releaseBase(); }

void KIVdynBlock::releaseBase() {
    tree_.reset();
    if (base_pts_ != nullptr) kivDeallocPts(base_pts_);
    n_base_ = 0;
}

// One allocation for the ids, the marks and the bins' boxes, for n points in
// the base and a full buffer (each piece a multiple of 8 bytes but the
// last); the buffer's own room starts empty.
void KIVdynBlock::makeStore(int n) {
    const std::size_t slots = static_cast<std::size_t>(n) + static_cast<std::size_t>(buffer_cap_);
    const std::size_t dd = static_cast<std::size_t>(dim_);
    const std::size_t box_bytes = kBins * 2 * dd * sizeof(KIVcoord);
    const std::size_t id_bytes = slots * sizeof(KIVid);
    std::unique_ptr<unsigned char[]> store(new unsigned char[box_bytes + id_bytes + slots]);
    unsigned char* at = store.get();
    bin_box_ = reinterpret_cast<KIVcoord*>(at);
    ids_ = reinterpret_cast<KIVid*>(at += box_bytes);
    dead_ = at + id_bytes;
    std::memset(dead_, 0, slots);
    for (int b = 0; b < kBins; b++) bin_n_[b] = 0;
    store_ = std::move(store);
    buffer_store_.reset();
    buf_ = nullptr;
    bin_lanes_ = nullptr;
    bin_slots_ = nullptr;
    buf_room_ = bin_room_ = 0;
}

// Twice the room (16 a bin at first), the points kept in their places: a
// bin's lanes are blocks of positions, whatever its room.
void KIVdynBlock::growBuffer() {
    const int bin_room = std::min(bin_cap_, std::max(16, 2 * bin_room_));
    const int buf_room = std::min(buffer_cap_, kBins * bin_room);
    const std::size_t dd = static_cast<std::size_t>(dim_);
    const std::size_t bin_lanes = kivLeafCopySize(bin_room, dim_);
    const std::size_t coord_bytes = static_cast<std::size_t>(buf_room) * dd * sizeof(KIVcoord);
    const std::size_t lane_bytes = kBins * bin_lanes * sizeof(KIVcoord);
    const std::size_t slot_bytes = kBins * static_cast<std::size_t>(bin_room) * sizeof(KIVidx);
    std::unique_ptr<unsigned char[]> store(
        new unsigned char[coord_bytes + lane_bytes + slot_bytes]);
    KIVcoord* buf = reinterpret_cast<KIVcoord*>(store.get());
    KIVcoord* lanes = reinterpret_cast<KIVcoord*>(store.get() + coord_bytes);
    KIVidx* slots = reinterpret_cast<KIVidx*>(store.get() + coord_bytes + lane_bytes);
    std::memset(lanes, 0, lane_bytes);
    if (n_buf_ > 0)
        std::memcpy(buf, buf_, static_cast<std::size_t>(n_buf_) * dd * sizeof(KIVcoord));
    for (int b = 0; b < kBins; b++) {
        if (bin_n_[b] == 0) continue;
        std::memcpy(lanes + static_cast<std::size_t>(b) * bin_lanes, binLanes(b),
                    kivLeafCopySize(bin_n_[b], dim_) * sizeof(KIVcoord));
        std::memcpy(slots + static_cast<std::size_t>(b) * bin_room, binSlots(b),
                    static_cast<std::size_t>(bin_n_[b]) * sizeof(KIVidx));
    }
    buffer_store_ = std::move(store);
    buf_ = buf;
    bin_lanes_ = lanes;
    bin_slots_ = slots;
    buf_room_ = buf_room;
    bin_room_ = bin_room;
}

// The cuts between the bins, from a sample of the base: the median of the
// sample along its dimension of largest spread, then the same within each
// side, kBinLevels deep. New points come from where the block's points are,
// so the bins fill about evenly however the points crowd inside the box.
void KIVdynBlock::cutBins(const KIVcoord* coords, int n) {
    const int step = n > kBinSample ? n / kBinSample : 1;
    std::vector<const KIVcoord*> sample;
    for (int i = 0; i < n && static_cast<int>(sample.size()) < kBinSample; i += step)
        sample.push_back(coords + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim_));
    cutBinsBelow(0, 0, sample.data(), static_cast<int>(sample.size()));
}

void KIVdynBlock::cutBinsBelow(int node, int level, const KIVcoord** sample, int m) {
    if (level == kBinLevels) return;
    int cd = 0;
    KIVcoord widest = -1;
    for (int d = 0; d < dim_; d++) {
        KIVcoord lo = m > 0 ? sample[0][d] : 0, hi = lo;
        for (int i = 1; i < m; i++) {
            lo = std::min(lo, sample[i][d]);
            hi = std::max(hi, sample[i][d]);
        }
        if (hi - lo > widest) {
            widest = hi - lo;
            cd = d;
        }
    }
    const int half = m / 2;
    std::nth_element(sample, sample + half, sample + m,
                     [cd](const KIVcoord* a, const KIVcoord* b) { return a[cd] < b[cd]; });
    bin_cd_[node] = cd;
    bin_cv_[node] = m > 0 ? sample[half][cd] : 0;
    cutBinsBelow(2 * node + 1, level + 1, sample, half);
    cutBinsBelow(2 * node + 2, level + 1, sample + half, m - half);
}

void KIVdynBlock::makeTree(int bs, KIVsplitRule split, bool leaf_order) {
    tree_.emplace(base_pts_, n_base_, dim_, bs, split);
    if (leaf_order) tree_->kivLeafOrder(true);
}

void KIVdynBlock::build(const KIVcoord* coords, const KIVid* ids, int n, int bs, KIVsplitRule split,
                        bool leaf_order) {
    releaseBase();
    n_buf_ = 0;
    n_dead_ = 0;
    makeStore(n);
    if (n == 0) {
        cutBins(nullptr, 0);
        return;
    }
    cutBins(coords, n);
    std::copy(ids, ids + n, ids_);
    base_pts_ = kivAllocPts(n, dim_);
    std::memcpy(base_pts_[0], coords,
                static_cast<std::size_t>(n) * static_cast<std::size_t>(dim_) * sizeof(KIVcoord));
    n_base_ = n;
    makeTree(bs, split, leaf_order);
}

int KIVdynBlock::rebuild(const KIVcoord* extra, const KIVid* extra_ids, int n_extra, int bs,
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
    int unmoved = -1;
    for (int s = 0; s < nHeld(); s++) {
        if (dead(s)) {
            if (unmoved < 0) unmoved = j;
            continue;
        }
        take(coords(s), id(s));
    }
    if (unmoved < 0) unmoved = j;
    for (int i = 0; i < n_extra; i++) take(extra + static_cast<std::size_t>(i) * dd, extra_ids[i]);
    releaseBase();
    n_buf_ = 0;
    n_dead_ = 0;
    base_pts_ = pts;
    makeStore(n);
    if (n > 0) cutBins(base_pts_[0], n);
    std::copy(ids.begin(), ids.end(), ids_);
    n_base_ = n;
    if (n > 0) makeTree(bs, split, leaf_order);
    return unmoved;
}

int KIVdynBlock::append(const KIVcoord* p, KIVid id) {
    const int b = binOf(p);
    if (n_buf_ == buf_room_ || bin_n_[b] == bin_room_) growBuffer();
    const std::size_t at = static_cast<std::size_t>(n_buf_), dd = static_cast<std::size_t>(dim_);
    std::memcpy(buf_ + at * dd, p, dd * sizeof(KIVcoord));
    const std::size_t pos = static_cast<std::size_t>(bin_n_[b]++);
    KIVcoord* lane = binLanes(b) + (pos / kKivLanes) * kKivLanes * dd + pos % kKivLanes;
    for (std::size_t d = 0; d < dd; d++) lane[d * kKivLanes] = p[d];
    bin_slots_[static_cast<std::size_t>(b) * bin_room_ + pos] = static_cast<KIVidx>(at);
    KIVcoord* lo = bin_box_ + static_cast<std::size_t>(2 * b) * dd;
    KIVcoord* hi = lo + dd;
    for (std::size_t d = 0; d < dd; d++) {
        if (pos == 0 || p[d] < lo[d]) lo[d] = p[d];
        if (pos == 0 || p[d] > hi[d]) hi[d] = p[d];
    }
    ids_[n_base_ + n_buf_] = id;
    return n_base_ + n_buf_++;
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
