// The box priority queue of the priority search: a min-heap of (squared cell
// distance, node) pairs, positions 1..count. Internal to the library.
#ifndef KIV_BOX_QUEUE_H
#define KIV_BOX_QUEUE_H

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

class KIVboxQueue {
public:
    struct Entry {
        KIVdist key;
        KIVkd_ptr info;
    };

    int count;      ///< pairs held
    int capacity;   ///< the most pairs the queue may hold ("overflow" beyond)
    Entry* entries; ///< the heap, positions 1..count; see kd_pr_search.cpp

    explicit KIVboxQueue(int max);
    ~KIVboxQueue();
    KIVboxQueue(const KIVboxQueue&) = delete;
    KIVboxQueue& operator=(const KIVboxQueue&) = delete;

    bool empty() const { return count == 0; }
    /// Adds a pair; "Priority queue overflow." when the queue is full.
    void insert(KIVdist kv, KIVkd_ptr inf);
    /// Removes a pair of smallest key (the queue must not be empty).
    void extractMin(KIVdist& kv, KIVkd_ptr& inf);
};

} // inline namespace KIV_PRECISION_NS

#endif
