// Which block of a dynamic tree holds each point, found by id. Internal to
// the library.
#ifndef KIV_DYN_IDS_H
#define KIV_DYN_IDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The blocks of the points held, by id; a block finds the point among its
/// own by id, which it keeps in increasing order. Ids are handed out in
/// increasing order and never again, so they index a table directly. The
/// table is cut into pages of kPage ids, and a page whose ids have all been
/// removed is freed, so that a long life of adding and removing keeps only
/// the pages of the ids still held (and 8 bytes of directory for every kPage
/// ids given out).
class KIVdynIdTable {
public:
    static constexpr std::uint32_t kNoBlock = 0xffffffffu;
    static constexpr int kPageBits = 12;
    static constexpr std::int64_t kPage = std::int64_t(1) << kPageBits;

    /// Records that block holds id (0 or more).
    void set(KIVid id, std::uint32_t block);
    /// The block holding id, or kNoBlock when id is not held.
    std::uint32_t find(KIVid id) const {
        if (id < 0 || id >= next_) return kNoBlock;
        const std::size_t pg = static_cast<std::size_t>(id >> kPageBits);
        if (pg >= pages_.size() || pages_[pg] == nullptr) return kNoBlock;
        return pages_[pg]->block[id & (kPage - 1)];
    }
    /// Forgets a held id.
    void erase(KIVid id);
    /// Calls f(id, block) for every id held, in increasing order.
    template <class F>
    void forEach(F f) const {
        for (std::size_t pg = 0; pg < pages_.size(); pg++) {
            const Page* p = pages_[pg].get();
            if (p == nullptr) continue;
            const KIVid base = static_cast<KIVid>(pg) << kPageBits;
            for (std::int64_t i = 0; i < kPage; i++)
                if (p->block[i] != kNoBlock) f(base + i, p->block[i]);
        }
    }
    /// Drops every id (the next id to record stays where it is).
    void clear();

private:
    struct Page {
        std::uint32_t block[kPage];
        std::int64_t held = 0;
    };
    std::vector<std::unique_ptr<Page>> pages_;
    KIVid next_ = 0;  // one past the largest id recorded since the last clear
};

} // inline namespace KIV_PRECISION_NS

#endif
