// The box priority queue of the priority search: a min-heap of (squared cell
// distance, node) pairs, positions 1..count. Internal to the library.
#ifndef KIV_SEARCH_BOX_QUEUE_H
#define KIV_SEARCH_BOX_QUEUE_H

#include "core/small_buffer.h"
#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

class KIVboxQueue {
public:
    struct Entry {
        KIVdist key;
        KIVkd_ptr info;
        int rec; ///< the cell's gap record (see priority_search.h), or -1
    };

private:
    // The heap's slots. The array starts small and doubles on demand up to
    // capacity, so a search that queues few cells does not pay for a
    // tree-sized array; the first kStartRoom positions are inside the object
    // and cost no allocation. First, as entries points into it.
    static constexpr int kStartRoom = 256;
    KIVsmallBuffer<Entry, kStartRoom + 1> slots_;

public:
    int count;      ///< pairs held
    int capacity;   ///< the most pairs the queue may hold ("overflow" beyond)
    Entry* entries; ///< the heap, positions 1..count; position 0 is unused

    /// An empty queue that may hold up to max pairs (none when max <= 0).
    explicit KIVboxQueue(int max);
    KIVboxQueue(const KIVboxQueue&) = delete;
    KIVboxQueue& operator=(const KIVboxQueue&) = delete;

    bool empty() const { return count == 0; }
    /// Adds a pair; "Priority queue overflow." (fatal) when the queue already
    /// holds capacity pairs. An equal key stays below its parent.
    void insert(KIVdist kv, KIVkd_ptr inf, int rec = -1);
    /// Removes a pair of smallest key (the queue must not be empty). On equal
    /// keys the left child moves up, and the moved entry stops above an equal
    /// child.
    void extractMin(KIVdist& kv, KIVkd_ptr& inf, int& rec);
    void extractMin(KIVdist& kv, KIVkd_ptr& inf) {
        int rec;
        extractMin(kv, inf, rec);
    }

private:
    // The highest heap position the array has room for (it holds room + 1
    // slots).
    int room;
    void grow();
};

} // inline namespace KIV_PRECISION_NS

#endif
