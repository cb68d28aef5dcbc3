// The box priority queue of the priority search.
#include "search/box_queue.h"

#include <algorithm>
#include <cstddef>

inline namespace KIV_PRECISION_NS {

KIVboxQueue::KIVboxQueue(int max)
    : count(0),
      capacity(max < 0 ? 0 : max),
      entries(slots_.data()),
      room(std::min(capacity, kStartRoom)) {}

void KIVboxQueue::grow() {
    const int new_room = (capacity - room < room) ? capacity : 2 * room;
    entries =
        slots_.grow(static_cast<std::size_t>(new_room) + 1, static_cast<std::size_t>(count) + 1);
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
        // The smaller child, the left one on a tie, picked without a branch:
        // which child is smaller is a coin toss. Slot count + 1 still holds
        // the entry just taken out, so reading it when r == count is safe.
        r += static_cast<int>((r < count) & (entries[r].key > entries[r + 1].key));
        if (last.key <= entries[r].key) break;
        entries[p] = entries[r];
        p = r;
        r = 2 * p;
    }
    entries[p] = last;
}

} // inline namespace KIV_PRECISION_NS
