// The working memory of one thread's build, reused from cell to cell.
// Internal to the library.
#ifndef KIV_BUILD_SCRATCH_H
#define KIV_BUILD_SCRATCH_H

#include <cstddef>
#include <memory>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Room for the coordinates a cut gathers. Memory taken and given back for
/// each large cell costs a page fault per page every time it is touched
/// anew (and, on several threads at once, waits on the system's lock over
/// the process's memory); a thread's build keeps one room instead, as large
/// as its largest cell has needed. A build's first cell is its largest, so
/// the room grows once.
class KIVbuildScratch {
public:
    /// Room for at least n coordinates, valid until the next call.
    KIVcoord* coords(std::size_t n) {
        if (n > size_) {
            room_.reset();
            room_.reset(new KIVcoord[n]);
            size_ = n;
        }
        return room_.get();
    }

private:
    std::unique_ptr<KIVcoord[]> room_;
    std::size_t size_ = 0;
};

} // inline namespace KIV_PRECISION_NS

#endif
