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

// The record sections of a tree, by two walks from the root: the first
// counts the records of each kind (and checks the leaves' runs), the second,
// given where each section lies, writes them there. So the records are
// written once, in place, into memory of their final size.
struct KIVrecords {
    const KIVidx* pidx;
    // Where each kind's records go; null in the counting walk.
    unsigned char* at_split = nullptr;
    unsigned char* at_leaf = nullptr;
    unsigned char* at_shrink = nullptr;
    unsigned char* at_hs = nullptr;
    std::uint32_t n_split = 0, n_leaf = 0, n_shrink = 0, n_hs = 0;
    std::size_t next_pos = 0; // where the next leaf's run must start

    void restart() {
        n_split = n_leaf = n_shrink = n_hs = 0;
        next_pos = 0;
    }

    std::uint32_t add(const KIVkd_node* node) {
        if (node == nullptr) return kRefNone;
        const bool write = at_split != nullptr;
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
            if (write) {
                unsigned char* r = at_leaf + std::size_t(n_leaf) * kLeafSize;
                put(r, static_cast<std::uint32_t>(start));
                put(r + 4, static_cast<std::uint32_t>(leaf->n_pts));
            }
            next_pos += static_cast<std::size_t>(leaf->n_pts);
            return makeRef(kRefLeaf, n_leaf++);
        }
        if (node->kind == KIVkd_node::kSplit) {
            const KIVkd_split* split = static_cast<const KIVkd_split*>(node);
            const std::uint32_t number = n_split++;
            const std::uint32_t lo = add(split->lo_child);
            const std::uint32_t hi = add(split->hi_child);
            if (write) {
                unsigned char* r = at_split + std::size_t(number) * kSplitSize;
                put(r, split->cv);
                put(r + kCoord, split->lbnd);
                put(r + 2 * kCoord, split->hbnd);
                put(r + 3 * kCoord, static_cast<std::int32_t>(split->cd));
                put(r + 3 * kCoord + 4, lo);
                put(r + 3 * kCoord + 8, hi);
                put(r + 3 * kCoord + 12, std::uint32_t(0));
            }
            return makeRef(kRefSplit, number);
        }
        const KIVbd_shrink* shrink = static_cast<const KIVbd_shrink*>(node);
        const std::uint32_t number = n_shrink++;
        const std::uint32_t first = n_hs;
        if (write) {
            for (int i = 0; i < shrink->n_halfspaces; i++) {
                unsigned char* h = at_hs + std::size_t(first + i) * kHalfSpaceSize;
                put(h, shrink->halfspaces[i].cv);
                put(h + kCoord, static_cast<std::int32_t>(shrink->halfspaces[i].cd));
                put(h + kCoord + 4, static_cast<std::int32_t>(shrink->halfspaces[i].sd));
            }
        }
        n_hs += static_cast<std::uint32_t>(shrink->n_halfspaces);
        const std::uint32_t in = add(shrink->in_child);
        const std::uint32_t out = add(shrink->out_child);
        if (write) {
            unsigned char* r = at_shrink + std::size_t(number) * kShrinkSize;
            put(r, first);
            put(r + 4, static_cast<std::uint32_t>(shrink->n_halfspaces));
            put(r + 8, in);
            put(r + 12, out);
        }
        return makeRef(kRefShrink, number);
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

    // Each section: where its bytes are when they are the tree's own (one
    // stretch of its memory, handed out as it is), or the pieces to copy
    // into `made`, or (the records) bytes the second walk writes there.
    struct Planned {
        std::uint32_t type;
        std::uint64_t size;
        const void* tree = nullptr;        // the tree's own bytes, or null
        std::vector<KIVindexPiece> copied; // else these, copied into made
        std::size_t at = 0;                // where in made (when not the tree's)
    };
    const std::size_t row = static_cast<std::size_t>(dim) * kCoord;
    const bool has_box = box_lo != nullptr && box_hi != nullptr;
    const bool copied = with_leaf_copy && leaf_copy != nullptr && n > 0;
    const std::size_t nn = static_cast<std::size_t>(n);
    // What an open reads first comes first; the arrays searches read follow
    // as one stretch. A tree has a bounding box unless it was built over no
    // points.
    auto section = [](std::uint32_t type, std::uint64_t size, const void* tree = nullptr) {
        Planned p;
        p.type = type;
        p.size = size;
        p.tree = tree;
        return p;
    };
    std::vector<Planned> plan;
    if (has_box) {
        plan.push_back(section(kBox, 2 * row));
        plan.back().copied = {{box_lo, row}, {box_hi, row}};
    }
    plan.push_back(section(kSplits, std::uint64_t(rec.n_split) * kSplitSize));
    plan.push_back(section(kLeaves, std::uint64_t(rec.n_leaf) * kLeafSize));
    plan.push_back(section(kShrinks, std::uint64_t(rec.n_shrink) * kShrinkSize));
    plan.push_back(section(kHalfSpaces, std::uint64_t(rec.n_hs) * kHalfSpaceSize));
    plan.push_back(section(kIndex, sizeof(KIVidx) * nn, nn > 0 ? pt_idx : nullptr));
    plan.push_back(section(kPoints, row * nn));
    if (row * nn > 0 && pts_block != nullptr) {
        plan.back().tree = pts_block;
    } else if (row * nn > 0) {
        for (int i = 0; i < n; i++) plan.back().copied.push_back({pts[i], row});
    }
    if (copied) plan.push_back(section(kLeafCopy, kivLeafCopySize(n, dim) * kCoord, leaf_copy));

    // The file's layout, and the stretches of it: runs of made, or the
    // tree's own arrays.
    struct Stretch {
        const void* tree; // null for a run of made
        std::size_t at, size;
    };
    const std::uint32_t n_sections = static_cast<std::uint32_t>(plan.size());
    const std::size_t header_size = headerSize(n_sections);
    std::vector<Stretch> stretches{{nullptr, 0, header_size}};
    std::size_t made_size = header_size;
    auto addMade = [&](std::size_t size) {
        if (size == 0) return made_size;
        if (stretches.back().tree != nullptr) stretches.push_back({nullptr, made_size, 0});
        stretches.back().size += size;
        made_size += size;
        return made_size - size;
    };
    std::vector<std::uint64_t> sizes;
    for (const Planned& p : plan) sizes.push_back(p.size);
    const std::vector<std::uint64_t> offsets = placeSections(sizes);
    std::uint64_t at = header_size;
    for (std::size_t i = 0; i < plan.size(); i++) {
        Planned& p = plan[i];
        addMade(static_cast<std::size_t>(offsets[i] - at)); // zero padding
        at = offsets[i] + p.size;
        if (p.tree != nullptr)
            stretches.push_back({p.tree, 0, static_cast<std::size_t>(p.size)});
        else
            p.at = addMade(static_cast<std::size_t>(p.size));
    }
    made.assign(made_size, '\0');
    unsigned char* m = reinterpret_cast<unsigned char*>(&made[0]);
    for (Planned& p : plan) {
        std::size_t to = p.at;
        for (const KIVindexPiece& part : p.copied) {
            std::memcpy(m + to, part.data, part.size);
            to += part.size;
        }
    }
    auto placeOf = [&](std::uint32_t type) {
        for (const Planned& p : plan)
            if (p.type == type) return m + p.at;
        return m;
    };
    rec.at_split = placeOf(kSplits);
    rec.at_leaf = placeOf(kLeaves);
    rec.at_shrink = placeOf(kShrinks);
    rec.at_hs = placeOf(kHalfSpaces);
    rec.restart();
    rec.add(top);

    std::vector<std::vector<KIVindexPiece>> strings;
    for (const Planned& p : plan)
        strings.push_back(
            {{p.tree != nullptr ? p.tree : m + p.at, static_cast<std::size_t>(p.size)}});
    const std::vector<std::uint64_t> sums = checksums(strings);
    HeaderFields f;
    f.kind = dynamic_cast<KIVbd_tree*>(this) != nullptr ? kKindBd : kKindKd;
    f.dim = static_cast<std::int32_t>(dim);
    f.n = static_cast<std::int32_t>(n);
    f.bucket = static_cast<std::int32_t>(bucket_size);
    f.root = root_ref;
    f.splits = rec.n_split;
    f.leaves = rec.n_leaf;
    f.shrinks = rec.n_shrink;
    f.half_spaces = rec.n_hs;
    std::vector<Section> table(n_sections);
    for (std::uint32_t i = 0; i < n_sections; i++) {
        table[i].type = plan[i].type;
        table[i].flags = plan[i].type == kLeafCopy ? 0 : kRequired;
        table[i].offset = offsets[i];
        table[i].size = plan[i].size;
        table[i].checksum = sums[i];
    }
    putHeader(m, f, table);

    std::vector<KIVindexPiece> pieces;
    for (const Stretch& st : stretches)
        pieces.push_back({st.tree != nullptr ? st.tree : m + st.at, st.size});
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
