// The table of where each point of a dynamic tree is.
#include "dynamic/dyn_ids.h"

// Keeps the pages behind the id table: set makes a page for its first id, and erase frees it with
// its last.
inline namespace KIV_PRECISION_NS {

void KIVdynIdTable::set(KIVid id, KIVdynLoc loc) {
    const std::size_t pg = static_cast<std::size_t>(id >> kPageBits);
    if (pages_.size() <= pg) pages_.resize(pg + 1);
    if (pages_[pg] == nullptr) {
        pages_[pg].reset(new Page);
        for (KIVdynLoc& l : pages_[pg]->loc) l.block = kNoBlock;
    }
    Page& p = *pages_[pg];
    KIVdynLoc& l = p.loc[id & (kPage - 1)];
    // Moving an id already held must not count it again, or the page would never get back to zero
    // and be freed.
    if (l.block == kNoBlock) p.held++;
    l = loc;
    if (id >= next_) next_ = id + 1;
}

void KIVdynIdTable::erase(KIVid id) {
    const std::size_t pg = static_cast<std::size_t>(id >> kPageBits);
    Page& p = *pages_[pg];
    p.loc[id & (kPage - 1)].block = kNoBlock;
    if (--p.held == 0) pages_[pg].reset();
}

void KIVdynIdTable::clear() {
    pages_.clear();
    next_ = 0;
}

} // inline namespace KIV_PRECISION_NS
