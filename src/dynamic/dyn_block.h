// A block of a dynamic tree: the points of one cell. Internal to the library.
#ifndef KIV_DYN_BLOCK_H
#define KIV_DYN_BLOCK_H

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/point_source.h"
#include "kiv/kiv.h"
#include "tree/leaf_copy.h"

inline namespace KIV_PRECISION_NS {

/// The points of one cell of a dynamic tree. Most lie in a static kd-tree,
/// the base, over the block's own copy of them; the points added since the
/// base was built wait in a buffer, which a search scans point by point. The
/// buffer is kept in bins, the parts of space cut kBinLevels deep at the
/// medians of the base, each with the tight box of its points, so that a
/// search scans only the bins its bound reaches.
/// Removed points stay where they are, marked, until the block is built
/// again. A point's slot is its place: base points 0 .. nBase()-1 in the
/// order the base was built from, then the buffer in order of arrival. The
/// slots are in increasing order of id: a base is built from points in that
/// order, and a point reaches the buffer after every point of the base was
/// given its id.
class KIVdynBlock {
public:
    KIVdynBlock(int dim, int buffer_cap);
    ~KIVdynBlock();
    KIVdynBlock(const KIVdynBlock&) = delete;
    KIVdynBlock& operator=(const KIVdynBlock&) = delete;

    /// Makes the n points (coordinates in a row, n*dim of them, and their ids,
    /// increasing) the base, in that order, with an empty buffer and no
    /// removed points.
    void build(const KIVcoord* coords, const KIVid* ids, int n, int bs, KIVsplitRule split,
               bool leaf_order);

    /// Builds the base again from the live points (in slot order) and the n
    /// extra ones (ids above every id the block holds), and writes the tight
    /// box of them all into lo and hi. Returns the first slot whose point is
    /// not the one it held before: points before it kept their slots.
    int rebuild(const KIVcoord* extra, const KIVid* extra_ids, int n, int bs, KIVsplitRule split,
                bool leaf_order, KIVcoord* lo, KIVcoord* hi);

    int nBase() const { return n_base_; }
    int nBuffer() const { return n_buf_; }
    int nHeld() const { return n_base_ + n_buf_; }
    int nDead() const { return n_dead_; }
    int nLive() const { return n_base_ + n_buf_ - n_dead_; }
    /// Whether the buffer has room for p (in all and in p's bin).
    bool takes(const KIVcoord* p) const {
        return n_buf_ < buffer_cap_ && bin_n_[binOf(p)] < bin_cap_;
    }
    /// Puts a point in the buffer (takes(p) must hold; its id above every id
    /// the block holds) and returns its slot.
    int append(const KIVcoord* p, KIVid id);
    /// Marks the point in slot as removed.
    void kill(int slot) {
        dead_[slot] = 1;
        n_dead_++;
    }
    /// Clears the mark of kill (for a removal that is called off).
    void revive(int slot) {
        dead_[slot] = 0;
        n_dead_--;
    }
    bool dead(int slot) const { return dead_[slot] != 0; }
    /// The marks by slot: of the base, a filter over its tree's points.
    const unsigned char* marks() const { return dead_; }
    /// Asks for the mark of slot ahead of kill.
    void prefetchMark(int slot) const { __builtin_prefetch(dead_ + slot); }
    const KIVcoord* coords(int slot) const {
        return slot < n_base_ ? base_pts_[slot]
                              : buf_ + static_cast<std::size_t>(slot - n_base_) * dim_;
    }
    /// Ids by slot: the base's, then the buffer's, one array.
    KIVid id(int slot) const { return ids_[slot]; }
    /// Appends the coordinates and ids of the points not removed, by slot.
    void gatherLive(std::vector<KIVcoord>& coords, std::vector<KIVid>& ids) const;

    /// Asks for the buffer's memory ahead of its scan, which then does not
    /// wait for it while the base is searched.
    void prefetchBuffer() const {
        for (int b = 0; b < kBins; b++) {
            const char* p = reinterpret_cast<const char*>(binLanes(b));
            const std::size_t bytes = kivLeafCopySize(bin_n_[b], dim_) * sizeof(KIVcoord);
            for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
        }
    }
    /// The base's tree (null while the base is empty).
    KIVkd_tree* base() const { return n_base_ > 0 ? &*tree_ : nullptr; }

    static constexpr int kBinLevels = 4;
    static constexpr int kBins = 1 << kBinLevels;
    /// Points in bin b, and the tight box of them.
    int binCount(int b) const { return bin_n_[b]; }
    const KIVcoord* binLo(int b) const { return bin_box_ + static_cast<std::size_t>(2 * b) * dim_; }
    const KIVcoord* binHi(int b) const { return binLo(b) + dim_; }
    /// Bin b as the leaf scan reads it: a source whose leaf-ordered copy is
    /// the bin in the layout of a tree's copy (leaf_order.h), and the bin's
    /// run of buffer positions (slot minus nBase()), which names its points.
    KIVpointSource binSource(int b) const {
        return KIVpointSource(nullptr, buf_, dim_, binLanes(b), binSlots(b));
    }
    const KIVidx* binSlots(int b) const {
        return bin_slots_ + static_cast<std::size_t>(b) * bin_room_;
    }

private:
    void releaseBase();
    void makeStore(int n);
    void makeTree(int bs, KIVsplitRule split, bool leaf_order);
    static constexpr int kBinSample = 63;
    void cutBins(const KIVcoord* coords, int n);
    void cutBinsBelow(int node, int level, const KIVcoord** sample, int m);
    int binOf(const KIVcoord* p) const {
        int node = 0;
        for (int level = 0; level < kBinLevels; level++)
            node = 2 * node + 1 + (p[bin_cd_[node]] >= bin_cv_[node]);
        return node - (kBins - 1);
    }
    KIVcoord* binLanes(int b) const {
        return bin_lanes_ + static_cast<std::size_t>(b) * kivLeafCopySize(bin_room_, dim_);
    }
    void growBuffer();

    int dim_;
    int buffer_cap_;
    int n_base_ = 0;
    int n_buf_ = 0;
    int n_dead_ = 0;
    KIVpointArray base_pts_ = nullptr; // kivAllocPts(n_base_, dim_), owned
    // The tree lives in the block itself, and the block's arrays in one
    // allocation: a search of the block meets few separate pieces of memory.
    mutable std::optional<KIVkd_tree> tree_; // over base_pts_
    std::unique_ptr<unsigned char[]> store_;
    // The buffer's room grows as it fills (to buffer_cap_ points, bin_cap_ a
    // bin), in an allocation of its own: a block's buffer is mostly far from
    // full, and filling one is what builds the block again.
    std::unique_ptr<unsigned char[]> buffer_store_;
    KIVcoord* buf_ = nullptr; // the buffer, point after point: buf_room_ of them
    int buf_room_ = 0;
    int bin_room_ = 0;           // points each bin has room for now
    int bin_cap_;                // points a bin takes
    int bin_cd_[kBins - 1];      // the cuts between bins: node i's children are
    KIVcoord bin_cv_[kBins - 1]; // 2i+1 (below cv) and 2i+2
    int bin_n_[kBins] = {};
    KIVcoord* bin_lanes_ = nullptr; // each bin laid out for the leaf scan
    KIVidx* bin_slots_ = nullptr;   // each bin's buffer positions
    KIVcoord* bin_box_ = nullptr;   // each bin's tight box
    KIVid* ids_ = nullptr;          // by slot: n_base_ + buffer_cap_
    unsigned char* dead_ = nullptr; // by slot
};

} // inline namespace KIV_PRECISION_NS

#endif
