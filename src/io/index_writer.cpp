// Index files: the writer. The nodes become records in the order a
// depth-first walk meets them, each kind numbered on its own, children
// named by reference; the arrays are written as the tree holds them.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "io/index_format.h"
#include "io/safe_file.h"
#include "kiv/kiv.h"
#include "tree/leaf_copy.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

namespace {

using namespace kivindex;

// The record sections of a tree, filled by one walk from the root.
struct KIVrecords {
    const KIVidx* pidx;
    std::size_t next_pos = 0; // where the next leaf's run must start
    std::vector<unsigned char> splits, leaves, shrinks, halfspaces;

    static unsigned char* grow(std::vector<unsigned char>& v, std::size_t bytes) {
        v.resize(v.size() + bytes);
        return v.data() + v.size() - bytes;
    }
    static std::uint32_t count(const std::vector<unsigned char>& v, std::size_t record) {
        return static_cast<std::uint32_t>(v.size() / record);
    }

    std::uint32_t add(const KIVkd_node* node) {
        if (node == nullptr) return kRefNone;
        if (node->kind == KIVkd_node::kLeaf) {
            const KIVkd_leaf* leaf = static_cast<const KIVkd_leaf*>(node);
            // The dump writes an empty leaf as "leaf 0", which reads back as
            // the shared one; so does this.
            if (leaf == KD_TRIVIAL || leaf->n_pts <= 0) return kRefEmptyLeaf;
            const std::size_t start = static_cast<std::size_t>(leaf->bucket - pidx);
            // Built and read trees take their runs in walk order; the
            // format relies on it, so a tree that did not would be lost.
            if (start != next_pos)
                kivError(
                    "A leaf's points do not follow the previous leaf's in the index array:"
                    " the tree cannot be saved as an index",
                    KIVabort);
            const std::uint32_t ref = makeRef(kRefLeaf, count(leaves, kLeafSize));
            unsigned char* r = grow(leaves, kLeafSize);
            put(r, static_cast<std::uint32_t>(start));
            put(r + 4, static_cast<std::uint32_t>(leaf->n_pts));
            next_pos += static_cast<std::size_t>(leaf->n_pts);
            return ref;
        }
        if (node->kind == KIVkd_node::kSplit) {
            const KIVkd_split* split = static_cast<const KIVkd_split*>(node);
            const std::uint32_t number = count(splits, kSplitSize);
            const std::size_t at = splits.size();
            grow(splits, kSplitSize);
            const std::uint32_t lo = add(split->lo_child);
            const std::uint32_t hi = add(split->hi_child);
            unsigned char* r = splits.data() + at;
            put(r, split->cv);
            put(r + kCoord, split->lbnd);
            put(r + 2 * kCoord, split->hbnd);
            put(r + 3 * kCoord, static_cast<std::int32_t>(split->cd));
            put(r + 3 * kCoord + 4, lo);
            put(r + 3 * kCoord + 8, hi);
            put(r + 3 * kCoord + 12, std::uint32_t(0));
            return makeRef(kRefSplit, number);
        }
        const KIVbd_shrink* shrink = static_cast<const KIVbd_shrink*>(node);
        const std::uint32_t number = count(shrinks, kShrinkSize);
        const std::size_t at = shrinks.size();
        grow(shrinks, kShrinkSize);
        const std::uint32_t first = count(halfspaces, kHalfSpaceSize);
        for (int i = 0; i < shrink->n_halfspaces; i++) {
            unsigned char* h = grow(halfspaces, kHalfSpaceSize);
            put(h, shrink->halfspaces[i].cv);
            put(h + kCoord, static_cast<std::int32_t>(shrink->halfspaces[i].cd));
            put(h + kCoord + 4, static_cast<std::int32_t>(shrink->halfspaces[i].sd));
        }
        const std::uint32_t in = add(shrink->in_child);
        const std::uint32_t out = add(shrink->out_child);
        unsigned char* r = shrinks.data() + at;
        put(r, first);
        put(r + 4, static_cast<std::uint32_t>(shrink->n_halfspaces));
        put(r + 8, in);
        put(r + 12, out);
        return makeRef(kRefShrink, number);
    }
};

// A section's bytes, in pieces.
struct KIVpieces {
    std::vector<KIVindexPiece> parts;
    std::uint64_t size = 0;
    void add(const void* p, std::size_t n) {
        if (n == 0) return;
        parts.push_back({p, n});
        size += n;
    }
};

} // namespace

std::vector<KIVindexPiece> KIVkd_tree::IndexPieces(std::string& made, bool with_leaf_copy) {
    // Without a point array there is nothing to save; the tree is written as
    // one of no points, as the dump writer does.
    const int n = pts == nullptr && index_image == nullptr ? 0 : n_pts;
    const KIVkd_ptr top = n == 0 && root != nullptr && root != KD_TRIVIAL ? nullptr : root;
    KIVrecords rec;
    rec.pidx = pt_idx;
    const std::uint32_t root_ref = rec.add(top);

    KIVpieces box, points, index, copy, splits, leaves, shrinks, halfspaces;
    const std::size_t row = static_cast<std::size_t>(dim) * kCoord;
    if (box_lo != nullptr && box_hi != nullptr) {
        box.add(box_lo, row);
        box.add(box_hi, row);
    }
    if (n > 0 && row > 0) {
        if (pts_block != nullptr) {
            points.add(pts_block, row * static_cast<std::size_t>(n));
        } else {
            for (int i = 0; i < n; i++) points.add(pts[i], row);
        }
    }
    index.add(pt_idx, sizeof(KIVidx) * static_cast<std::size_t>(n));
    const bool copied = with_leaf_copy && leaf_copy != nullptr && n > 0;
    if (copied) copy.add(leaf_copy, kivLeafCopySize(n, dim) * kCoord);
    splits.add(rec.splits.data(), rec.splits.size());
    leaves.add(rec.leaves.data(), rec.leaves.size());
    shrinks.add(rec.shrinks.data(), rec.shrinks.size());
    halfspaces.add(rec.halfspaces.data(), rec.halfspaces.size());

    struct Planned {
        std::uint32_t type;
        const KIVpieces* bytes;
        bool tree_owns; // one stretch of the tree's own memory, handed out as it is
    };
    // What an open reads first comes first; the arrays searches read follow
    // as one stretch.
    std::vector<Planned> plan;
    // A tree has a bounding box unless it was built over no points.
    if (box_lo != nullptr && box_hi != nullptr) plan.push_back({kBox, &box, false});
    plan.insert(plan.end(), {{kSplits, &splits, false},
                             {kLeaves, &leaves, false},
                             {kShrinks, &shrinks, false},
                             {kHalfSpaces, &halfspaces, false},
                             {kIndex, &index, index.parts.size() == 1},
                             {kPoints, &points, points.parts.size() == 1}});
    if (copied) plan.push_back({kLeafCopy, &copy, copy.parts.size() == 1});

    const std::uint32_t n_sections = static_cast<std::uint32_t>(plan.size());
    std::vector<unsigned char> header(headerSize(n_sections), 0);
    unsigned char* h = header.data();
    std::memcpy(h, KIV_INDEX_MAGIC, sizeof KIV_INDEX_MAGIC);
    put(h + kOffVersion, kVersion);
    put(h + kOffByteOrder, kByteOrder);
    put(h + kOffHeaderSize, static_cast<std::uint32_t>(header.size()));
    put(h + kOffFlags, std::uint32_t(0));
    h[kOffCoordSize] = static_cast<unsigned char>(kCoord);
    h[kOffKind] = dynamic_cast<KIVbd_tree*>(this) != nullptr ? kKindBd : kKindKd;
    h[kOffLanes] = static_cast<unsigned char>(kLanes);
    h[kOffReserved] = 0;
    put(h + kOffDim, static_cast<std::int32_t>(dim));
    put(h + kOffN, static_cast<std::int32_t>(n));
    put(h + kOffBucket, static_cast<std::int32_t>(bucket_size));
    put(h + kOffRoot, root_ref);
    put(h + kOffSplits, KIVrecords::count(rec.splits, kSplitSize));
    put(h + kOffLeaves, KIVrecords::count(rec.leaves, kLeafSize));
    put(h + kOffShrinks, KIVrecords::count(rec.shrinks, kShrinkSize));
    put(h + kOffHalfSpaces, KIVrecords::count(rec.halfspaces, kHalfSpaceSize));
    put(h + kOffSections, n_sections);
    std::vector<std::vector<KIVindexPiece>> strings;
    for (const Planned& p : plan) strings.push_back(p.bytes->parts);
    const std::vector<std::uint64_t> sums = checksums(strings);
    std::uint64_t at = header.size();
    for (std::uint32_t i = 0; i < n_sections; i++) {
        Section s;
        s.type = plan[i].type;
        s.flags = plan[i].type == kLeafCopy ? 0 : kRequired;
        s.offset = aligned(at);
        s.size = plan[i].bytes->size;
        s.checksum = sums[i];
        putSection(h, i, s);
        at = s.offset + s.size;
    }
    put(h + header.size() - kChecksumSize, checksum(h, header.size() - kChecksumSize));

    // The stretches of the file in order: runs of `made`, or the tree's own
    // arrays. `made` is complete before any piece points into it.
    struct Stretch {
        const void* tree; // null for a run of made
        std::size_t at, size;
    };
    std::vector<Stretch> stretches;
    made.assign(reinterpret_cast<const char*>(h), header.size());
    stretches.push_back({nullptr, 0, header.size()});
    auto addMade = [&](const void* p, std::size_t size) {
        if (size == 0) return;
        if (stretches.back().tree != nullptr) stretches.push_back({nullptr, made.size(), 0});
        made.append(static_cast<const char*>(p), size);
        stretches.back().size += size;
    };
    static const char zeros[kAlign] = {};
    at = header.size();
    for (const Planned& p : plan) {
        addMade(zeros, static_cast<std::size_t>(aligned(at) - at));
        at = aligned(at) + p.bytes->size;
        if (p.tree_owns) {
            stretches.push_back({p.bytes->parts[0].data, 0, p.bytes->parts[0].size});
        } else {
            for (const KIVindexPiece& part : p.bytes->parts) addMade(part.data, part.size);
        }
    }
    std::vector<KIVindexPiece> pieces;
    for (const Stretch& st : stretches)
        pieces.push_back({st.tree != nullptr ? st.tree : made.data() + st.at, st.size});
    return pieces;
}

namespace {

void kivWritePieces(const std::vector<KIVindexPiece>& pieces, std::ostream& out) {
    for (const KIVindexPiece& p : pieces)
        out.write(static_cast<const char*>(p.data), static_cast<std::streamsize>(p.size));
}

} // namespace

void KIVkd_tree::SaveIndex(std::ostream& out) {
    std::string made;
    kivWritePieces(IndexPieces(made), out);
    out.flush();
    if (!out) kivError("Cannot write the index file: the stream failed", KIVabort);
}

int KIVkd_tree::SaveIndex(const char* path, KIVinterruptCheck interrupted) {
    std::string made;
    const std::vector<KIVindexPiece> pieces = IndexPieces(made);
    return kivWriteFile(
        path, [&](std::ostream& out) { kivWritePieces(pieces, out); }, interrupted);
}

} // inline namespace KIV_PRECISION_NS
