// The k-best list shared by the three searches: the k smallest (squared
// distance, point index) pairs offered so far. Internal to the library.
#ifndef KIV_SEARCH_K_BEST_H
#define KIV_SEARCH_K_BEST_H

#include <cstddef>
#include <limits>

#include "core/small_buffer.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

class KIVkBest {
    struct Entry {
        KIVdist key;
        KIVidx info;
    };
    // A short list (k below 16) lives in the object itself, which spares each
    // search an allocation for the common small k. First, as entries points
    // into it.
    KIVsmallBuffer<Entry, 16> room_;

public:
    int capacity;   ///< k
    int count;      ///< pairs held, 0..capacity
    Entry* entries; ///< capacity + 1 slots; the last is a spare for a full list

    /// A list for the k smallest pairs with keys at most cap (inclusive;
    /// +infinity, the default, for no bound).
    explicit KIVkBest(int k, KIVdist cap = std::numeric_limits<KIVdist>::infinity())
        : capacity(k), count(0), entries(room_.get(static_cast<std::size_t>(k) + 1)),
          cap_(cap) {}
    KIVkBest(const KIVkBest&) = delete;
    KIVkBest& operator=(const KIVkBest&) = delete;

    /// Offers a pair. Equal keys keep the order of offering; when the list is
    /// full the largest pair falls into the spare slot and is dropped.
    void add(KIVdist key, KIVidx info) {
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
    KIVdist maxKey() const { return hasKth() ? entries[count - 1].key : KIV_DIST_INF; }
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
    KIVdist bound() const { return hasKth() ? entries[count - 1].key : cap_; }
    KIVdist keyAt(int i) const { return i < count ? entries[i].key : KIV_DIST_INF; }
    KIVidx infoAt(int i) const { return i < count ? entries[i].info : KIV_NULL_IDX; }

private:
    // Full with at least one pair: entries[count - 1] is the k-th key.
    bool hasKth() const { return count == capacity && capacity >= 1; }
    KIVdist cap_;
};

} // inline namespace KIV_PRECISION_NS

#endif
