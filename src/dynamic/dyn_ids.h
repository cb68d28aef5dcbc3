// Where each point of a dynamic tree is, its block and its slot there, found
// by id. Internal to the library.
#ifndef KIV_DYN_IDS_H
#define KIV_DYN_IDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// A point's place: its block and its slot in the block.
struct KIVdynLoc {
    std::uint32_t block;
    std::uint32_t slot;
};

/// The places of the points held, by id. Ids are handed out in increasing
/// order and never again, so they index a table directly. The table is cut
/// into pages of kPage ids, and a page whose ids have all been removed is
/// freed, so that a long life of adding and removing keeps only the pages of
/// the ids still held (and 8 bytes of directory for every kPage ids given
/// out).
class KIVdynIdTable {
public:
    static constexpr std::uint32_t kNoBlock = 0xffffffffu;
    static constexpr int kPageBits = 12;
    static constexpr std::int64_t kPage = std::int64_t(1) << kPageBits;

    /// Records that id (0 or more) is held at loc, or moves it there.
    void set(KIVid id, KIVdynLoc loc);
    /// The place of id; its block is kNoBlock when id is not held.
    KIVdynLoc find(KIVid id) const {
        const KIVdynLoc* l = entry(id);
        return l != nullptr ? *l : KIVdynLoc{kNoBlock, 0};
    }
    /// Asks for id's entry ahead of a find.
    void prefetch(KIVid id) const {
        const KIVdynLoc* l = entry(id);
        if (l != nullptr) __builtin_prefetch(l);
    }
    /// Forgets a held id.
    void erase(KIVid id);
    /// Calls f(id, loc) for every id held, in increasing order.
    template <class F>
    void forEach(F f) const {
        for (std::size_t pg = 0; pg < pages_.size(); pg++) {
            const Page* p = pages_[pg].get();
            if (p == nullptr) continue;
            const KIVid base = static_cast<KIVid>(pg) << kPageBits;
            for (std::int64_t i = 0; i < kPage; i++)
                if (p->loc[i].block != kNoBlock) f(base + i, p->loc[i]);
        }
    }
    /// Drops every id (the next id to record stays where it is).
    void clear();

private:
    struct Page {
        KIVdynLoc loc[kPage];
        std::int64_t held = 0;
    };
    const KIVdynLoc* entry(KIVid id) const {
        if (id < 0 || id >= next_) return nullptr;
        const std::size_t pg = static_cast<std::size_t>(id >> kPageBits);
        if (pg >= pages_.size() || pages_[pg] == nullptr) return nullptr;
        return &pages_[pg]->loc[id & (kPage - 1)];
    }
    std::vector<std::unique_ptr<Page>> pages_;
    KIVid next_ = 0; // one past the largest id recorded since the last clear
};

} // inline namespace KIV_PRECISION_NS

#endif
