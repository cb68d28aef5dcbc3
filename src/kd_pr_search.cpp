// Priority search: the box queue and the best-first descent of kd-tree nodes.
#include "kiv/kd_pr_search.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "kiv/cell_bound.h"
#include "kiv/kd_leaf_scan.h"
#include "kiv/kd_tree.h"
#include "kiv/search_args.h"

inline namespace KIV_PRECISION_NS {

thread_local int KIVprDim = 0;
thread_local KIVpoint KIVprQ = nullptr;
thread_local double KIVprMaxErr = 0;
thread_local KIVpointArray KIVprPts = nullptr;
thread_local const KIVcoord* KIVprBlock = nullptr;
thread_local KIVboxQueue* KIVprBoxPQ = nullptr;
thread_local KIVkBest* KIVprPointMK = nullptr;
thread_local KIVprGapRecs KIVprRecs = {nullptr, 0, 0, -1};

namespace {
thread_local std::vector<KIVcoord> pr_gaps;
// The records' storage, kept from search to search; the searches reach it
// through the plain pointer above.
thread_local std::vector<KIVprGapRec> pr_recs;

// The gap sum of the cell of record rec in a tree whose box is [lo, hi].
__attribute__((noinline)) KIVdist kivPrGapSum(int rec, const KIVcoord* lo, const KIVcoord* hi) {
    pr_gaps.resize(static_cast<std::size_t>(KIVprDim));
    KIVcoord* gap = pr_gaps.data();
    kivBoxGaps(KIVprQ, lo, hi, KIVprDim, gap);
    for (int r = rec; r >= 0; r = KIVprRecs.at[r].parent) {
        const KIVprGapRec& g = KIVprRecs.at[r];
        if (g.gap > gap[g.cd]) gap[g.cd] = g.gap;
    }
    return kivGapSum(gap, KIVprDim);
}
}  // namespace

__attribute__((noinline)) void kivPrGrowRecs() {
    pr_recs.resize(pr_recs.size() < 64 ? 64 : 2 * pr_recs.size());
    KIVprRecs.at = pr_recs.data();
    KIVprRecs.room = static_cast<int>(pr_recs.size());
}

// ---------------------------------------------------------------------------
// The box queue
// ---------------------------------------------------------------------------

KIVboxQueue::KIVboxQueue(int max)
    : count(0), capacity(max < 0 ? 0 : max), entries(local), room(std::min(capacity, kStartRoom)) {}

KIVboxQueue::~KIVboxQueue() {
    if (entries != local) delete[] entries;
}

void KIVboxQueue::grow() {
    const int new_room = (capacity - room < room) ? capacity : 2 * room;
    Entry* bigger = new Entry[static_cast<std::size_t>(new_room) + 1];
    std::copy(entries + 1, entries + count + 1, bigger + 1);
    if (entries != local) delete[] entries;
    entries = bigger;
    room = new_room;
}

void KIVboxQueue::insert(KIVdist kv, KIVkd_ptr inf, int rec) {
    // Checked before anything changes, so a fatal handler that throws leaves
    // the queue as it was.
    if (count >= capacity) kivError("Priority queue overflow.", KIVabort);
    if (count == room) grow();
    int r = ++count;
    while (r > 1) {
        const int p = r / 2;
        if (entries[p].key <= kv) break;
        entries[r] = entries[p];
        r = p;
    }
    entries[r].key = kv;
    entries[r].info = inf;
    entries[r].rec = rec;
}

void KIVboxQueue::extractMin(KIVdist& kv, KIVkd_ptr& inf, int& rec) {
    kv = entries[1].key;
    inf = entries[1].info;
    rec = entries[1].rec;
    const Entry last = entries[count--];
    int p = 1, r = 2;
    while (r <= count) {
        if (r < count && entries[r].key > entries[r + 1].key) r++;
        if (last.key <= entries[r].key) break;
        entries[p] = entries[r];
        p = r;
        r = 2 * p;
    }
    entries[p] = last;
}

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

void KIVkd_tree::kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                               double eps) {
    KIVprQ = q;
    KIVptsVisited = 0;
    const int max_pts = KIVmaxPtsVisited.load(std::memory_order_relaxed);
    KIVprDim = dim;
    KIVprMaxErr = (1 + eps) * (1 + eps);
    KIVprPts = pts;
    KIVprBlock = pts_block;
    if (k < 0) kivError("Requesting a negative number of near neighbors", KIVabort);
    kivCheckEps(eps);
    kivCheckQuery(q, dim);

    // A tree without points has no root or box to start from.
    if (root == nullptr || box_lo == nullptr || box_hi == nullptr || n_pts <= 0) {
        for (int i = 0; i < k; i++) {
            nbrDist[i] = KIV_DIST_INF;
            nbrIdx[i] = KIV_NULL_IDX;
        }
        return;
    }

    // The list never holds more than the tree's points, so a k beyond them
    // needs no room (and a full list of all n points leaves no cell to visit).
    KIVkBest best(k < n_pts ? k : n_pts);
    KIVprPointMK = &best;
    const KIVdist root_dist = kivBoxDistance(q, box_lo, box_hi, dim);
    // Each node is queued at most once, so the queue never holds more cells
    // than the tree has nodes. It grows as cells arrive, and no cap tied to
    // the points is set: a tree read from a dump may have many more nodes
    // than points, and whatever the reader accepts must be answered.
    KIVboxQueue queue(std::numeric_limits<int>::max());
    KIVprBoxPQ = &queue;

    KIVprRecs.n = 0;
    const double margin = 1 + kivPruneMargin(dim);
    queue.insert(root_dist, root, -1);
    while (!queue.empty()) {
        // The limit is tested only here, so the leaf a descent reaches is
        // always searched to its end.
        if (max_pts != 0 && KIVptsVisited > max_pts) break;
        KIVdist box_dist;
        KIVkd_ptr node;
        int rec;
        queue.extractMin(box_dist, node, rec);
        // Until the list is full no cell is too far, also not one whose
        // distance has overflowed. A cell just beyond the k-th distance is
        // decided by its gaps (see cell_bound.h), and a later one may still
        // hold a nearer point; past the margin no cell does.
        if (best.full() && box_dist * KIVprMaxErr >= best.maxKey()) {
            if (!(box_dist * KIVprMaxErr <= best.maxKey() * margin)) break;
            if (!(kivPrGapSum(rec, box_lo, box_hi) * KIVprMaxErr < best.maxKey())) continue;
        }
        KIVprRecs.cur = rec;
        node->kiv_pri_search(box_dist);
    }

    for (int i = 0; i < k; i++) {
        nbrDist[i] = best.keyAt(i);
        nbrIdx[i] = best.infoAt(i);
    }
    KIVprPointMK = nullptr;
    KIVprBoxPQ = nullptr;
}

// The farther child is queued with the parent's distance, this dimension's
// share replaced; the closer one is searched at once with the same distance.
void KIVkd_split::kiv_pri_search(KIVdist box_dist) {
    const KIVcoord cut_diff = KIVprQ[cd] - cv;
    if (cut_diff < 0) {
        KIVcoord box_diff = lbnd - KIVprQ[cd];
        if (box_diff < 0) box_diff = 0;
        if (hi_child != KD_TRIVIAL)
            KIVprBoxPQ->insert(box_dist + (cut_diff * cut_diff - box_diff * box_diff), hi_child,
                               kivPrPushRec(KIVprRecs.cur, cd, -cut_diff));
        lo_child->kiv_pri_search(box_dist);
    } else {
        KIVcoord box_diff = KIVprQ[cd] - hbnd;
        if (box_diff < 0) box_diff = 0;
        if (lo_child != KD_TRIVIAL)
            KIVprBoxPQ->insert(box_dist + (cut_diff * cut_diff - box_diff * box_diff), lo_child,
                               kivPrPushRec(KIVprRecs.cur, cd, cut_diff));
        hi_child->kiv_pri_search(box_dist);
    }
}

void KIVkd_leaf::kiv_pri_search(KIVdist /*box_dist*/) {
    KIVkBest* const best = KIVprPointMK;
    kivScanBucket(KIVprQ, KIVprPts, KIVprBlock, bucket, n_pts, KIVprDim, best->bound(),
                  [best](KIVdist dist, KIVidx idx) {
                      best->add(dist, idx);
                      return best->bound();
                  });
    KIVptsVisited += n_pts;
}

} // inline namespace KIV_PRECISION_NS
