// The k-best list shared by the three searches: the k smallest (squared
// distance, point index) pairs offered so far. Internal to the library.
#ifndef KIV_SEARCH_K_BEST_H
#define KIV_SEARCH_K_BEST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/small_buffer.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The k smallest (key, info) pairs offered so far, equal keys in the order
/// of offering. Small k keeps them in a sorted array, a pair put behind the
/// last key not above its own by a scan from the end, where most pairs land.
/// From kivHeapFrom on they are kept in a max-heap ordered by key and then
/// by the order of offering, which holds the same pairs as the array at
/// every step (its top is the array's last pair) and is sorted into the
/// array's order when read.
class KIVkBest {
    struct Entry {
        KIVdist key;
        KIVidx info;
    };
    // A heap's pair also carries its place in the order of offering, which
    // settles equal keys as the array's scan does.
    struct Ranked {
        KIVdist key;
        KIVidx info;
        std::uint32_t seq;
    };
    // A short list (k below 16) lives in the object itself, which spares each
    // search an allocation for the common small k. First, as entries points
    // into it.
    KIVsmallBuffer<Entry, 16> room_;

public:
    /// The smallest k kept in a heap. Measured on 200k uniform 3-D points
    /// (bench/README.md, "Large k"): the array's shifts are cheaper than the
    /// heap's sifts and its final sort up to k = 300, dearer from 400.
    static constexpr int kivHeapFrom = 350;

    int capacity;   ///< k
    int count;      ///< pairs held, 0..capacity
    Entry* entries; ///< capacity + 1 slots; the last is a spare for a full list

    /// A list for the k smallest pairs with keys at most cap (inclusive;
    /// +infinity, the default, for no bound).
    explicit KIVkBest(int k, KIVdist cap = std::numeric_limits<KIVdist>::infinity())
        : capacity(k),
          count(0),
          entries(k >= kivHeapFrom ? nullptr : room_.get(static_cast<std::size_t>(k) + 1)),
          cap_(cap) {
        if (k >= kivHeapFrom) heap_ = heapRoom_.get(static_cast<std::size_t>(k));
    }
    KIVkBest(const KIVkBest&) = delete;
    KIVkBest& operator=(const KIVkBest&) = delete;

    /// Offers a pair. Equal keys keep the order of offering; when the list is
    /// full the largest pair falls into the spare slot and is dropped.
    void add(KIVdist key, KIVidx info) {
        if (heap_ != nullptr) {
            heapAdd(key, info);
            return;
        }
        int j = count;
        while (j > 0 && entries[j - 1].key > key) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j].key = key;
        entries[j].info = info;
        if (count < capacity) ++count;
    }
    /// The k-th smallest key when the list is full, else KIV_DIST_INF.
    KIVdist maxKey() const { return hasKth() ? lastKey() : KIV_DIST_INF; }
    /// Whether the list holds its k pairs.
    bool full() const { return count == capacity; }
    /// Whether a cell at (scaled) squared distance d may still hold a point
    /// for the list: while it has room, unless d is beyond the cap (also
    /// when d has overflowed, without a cap); once full, only when d is
    /// below the k-th key.
    bool admits(double d) const { return full() ? d < maxKey() : !(d > cap_); }
    /// Whether a cell at (scaled) squared distance d is certainly beyond
    /// what the list takes: once full, at or past the k-th key; before, past
    /// the cap. A NaN distance (an overflow) is never beyond.
    bool beyond(double d) const { return full() ? d >= maxKey() : d > cap_; }
    /// What the list compares cells with: the k-th key when full, else the
    /// cap.
    double limit() const { return full() ? maxKey() : cap_; }
    /// The largest squared distance a point may have to enter the list: the
    /// k-th key when full, else the cap (by default no bound at all: the
    /// squared distance of points far enough apart overflows to infinity,
    /// beyond KIV_DIST_INF, and such a point is still a neighbour while the
    /// list has room).
    KIVdist bound() const { return hasKth() ? lastKey() : cap_; }
    /// The i-th pair in the array's order (a heap is sorted on first read).
    KIVdist keyAt(int i) const {
        if (i >= count) return KIV_DIST_INF;
        return heap_ != nullptr ? sortedHeap()[count - 1 - i].key : entries[i].key;
    }
    KIVidx infoAt(int i) const {
        if (i >= count) return KIV_NULL_IDX;
        return heap_ != nullptr ? sortedHeap()[count - 1 - i].info : entries[i].info;
    }

private:
    // Whether a's place is before b's: the smaller key, or the one offered
    // first.
    // (Without a branch: the outcome is unpredictable.)
    static bool before(const Ranked& a, const Ranked& b) {
        return (a.key < b.key) | ((a.key == b.key) & (a.seq < b.seq));
    }
    KIVdist lastKey() const { return heap_ != nullptr ? heap_[0].key : entries[count - 1].key; }

    void heapAdd(KIVdist key, KIVidx info) {
        // A NaN key stops the array's scan where it stands and leaves the
        // array out of order, which no heap order reproduces: the list goes
        // back to the array, in the array's order, and goes on as one.
        if (key != key) {
            toArray();
            add(key, info);
            return;
        }
        sorted_ = false;
        const Ranked r{key, info, seq_++};
        if (count < capacity) {
            // Until the list is full its pairs lie as offered, made a heap
            // at once when the last arrives: the nearer cells come first,
            // so pairs come in roughly rising order, each of which would
            // rise to the top of the heap.
            heap_[count++] = r;
            if (count == capacity) std::make_heap(heap_, heap_ + count, before);
            return;
        }
        // Full: a pair not before the top (the k-th; offered last, so a tie
        // with it is behind it) is dropped, as the array drops it.
        if (!(key < heap_[0].key)) return;
        int j = 0;
        for (;;) {
            int c = 2 * j + 1;
            if (c >= count) break;
            c += static_cast<int>(c + 1 < count && before(heap_[c], heap_[c + 1]));
            if (!before(r, heap_[c])) break;
            heap_[j] = heap_[c];
            j = c;
        }
        heap_[j] = r;
    }
    // The heap sorted from the last pair to the first, itself a heap, so
    // that offers may go on after a read.
    const Ranked* sortedHeap() const {
        if (!sorted_) {
            std::sort(heap_, heap_ + count,
                      [](const Ranked& a, const Ranked& b) { return before(b, a); });
            sorted_ = true;
        }
        return heap_;
    }
    void toArray() {
        entries = room_.get(static_cast<std::size_t>(capacity) + 1);
        const Ranked* h = sortedHeap();
        for (int i = 0; i < count; i++)
            entries[i] = Entry{h[count - 1 - i].key, h[count - 1 - i].info};
        heap_ = nullptr;
    }

    // Full with at least one pair: the last pair holds the k-th key.
    bool hasKth() const { return count == capacity && capacity >= 1; }
    KIVdist cap_;
    KIVsmallBuffer<Ranked, 1> heapRoom_;
    Ranked* heap_ = nullptr;      ///< the heap of large k, else null
    std::uint32_t seq_ = 0;       ///< pairs offered to the heap
    mutable bool sorted_ = false; ///< the heap is in descending order
};

} // inline namespace KIV_PRECISION_NS

#endif
