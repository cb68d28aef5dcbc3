// Index files: the reader. The file is outside input, whether copied or
// mapped: the header and the section table are checked first, then (when
// asked) the checksums, then the index array and the node records, which
// become the tree's nodes in the same walk that checks them. Nothing is
// allocated beyond what the file's own size backs, and a file it cannot
// turn into a tree that searches safely ends in one fatal message naming
// the section at fault.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "io/index_format.h"
#include "io/index_image.h"
#include "io/index_layout.h"
#include "io/parts_in_parallel.h"
#include "kiv/kiv.h"
#include "tree/node_arena.h"
#include "tree/nodes.h"

inline namespace KIV_PRECISION_NS {

using namespace kivindex;

namespace {

// "the points section of the index file"; type 0 is the header.
std::string kivIn(std::uint32_t type) { return kivIndexIn(type); }

const char* const kInHeader = "the header of the index file";

// a * b, or a value beyond any file when the product overflows.
std::uint64_t kivTimes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    if (__builtin_mul_overflow(a, b, &p)) return UINT64_MAX;
    return p;
}

} // namespace

[[noreturn]] void kivIndexFail(const std::string& msg) {
    kivError(msg.c_str(), KIVabort);
    std::abort();
}

std::string kivIndexIn(std::uint32_t type) {
    if (type == 0) return "the header of the index file";
    return std::string("the ") + kivindex::sectionName(type) + " section of the index file";
}

class KIVindexReader {
public:
    /// The tree of an image; when check_sums its checksums are verified
    /// and its index array checked to be a permutation (else to be in range).
    static std::unique_ptr<KIVkd_tree> open(KIVindexImage* image, bool check_sums);
    static const char* checkIndexOnce(const KIVindexLayout& L);

private:
    static const char* checkIndexRange(const KIVindexLayout& L);
    static KIVkd_ptr buildNodes(const KIVindexLayout& L, KIVidxArray pidx, KIVnodeArena& arena);
};

namespace {

// Where the bytes at [offset, offset + size) of the image lie. An image of
// several pieces is used in place only when each part of the file lies in
// one of them (kivInPlace), so this fails only on a broken promise.
const unsigned char* kivSpan(const KIVindexImage& image, std::uint64_t offset, std::uint64_t size) {
    const unsigned char* p = image.span(offset, size);
    if (p == nullptr) kivIndexFail("A part of the index file lies across two of its pieces");
    return p;
}

} // namespace

KIVindexLayout kivIndexLayout(const KIVindexImage& image) {
    KIVindexLayout L;
    L.image = &image;
    const std::uint64_t size = image.size();
    const std::size_t magic =
        size < sizeof KIV_INDEX_MAGIC ? static_cast<std::size_t>(size) : sizeof KIV_INDEX_MAGIC;
    if (magic > 0 && std::memcmp(kivSpan(image, 0, magic), KIV_INDEX_MAGIC, magic) != 0)
        kivIndexFail(std::string("Not a kiv index file: wrong magic bytes in ") + kInHeader);
    if (size < kFixedSize) kivIndexFail(std::string("The file ends inside ") + kInHeader);
    const unsigned char* d = kivSpan(image, 0, kFixedSize);
    // Read before the checksum, whose place they decide: a file of another
    // version or byte order is named as such, not as damaged.
    const std::uint32_t version = get<std::uint32_t>(d + kOffVersion);
    if (get<std::uint32_t>(d + kOffByteOrder) != kByteOrder)
        kivIndexFail(std::string("Index file written in the other byte order (") + kInHeader + ")");
    if (version != kVersion)
        kivIndexFail("Unknown version " + std::to_string(version) + " in " + kInHeader +
                     " (this library reads version " + std::to_string(kVersion) + ")");
    const std::uint32_t n_sections = get<std::uint32_t>(d + kOffSections);
    const std::uint32_t header_size = get<std::uint32_t>(d + kOffHeaderSize);
    if (n_sections > 1024 || header_size != headerSize(n_sections))
        kivIndexFail(std::string("Header size and section count disagree in ") + kInHeader);
    if (size < header_size) kivIndexFail(std::string("The file ends inside ") + kInHeader);
    d = kivSpan(image, 0, header_size);
    if (get<std::uint64_t>(d + header_size - kChecksumSize) !=
        checksum(d, header_size - kChecksumSize))
        kivIndexFail(std::string("Checksum mismatch in ") + kInHeader);

    const unsigned coord = d[kOffCoordSize];
    if (coord != kCoord) {
        if (coord == 4 || coord == 8)
            kivIndexFail(std::string("The index file holds ") + (coord == 4 ? "single" : "double") +
                         "-precision coordinates: open it with the " +
                         (coord == 4 ? "single-precision library (kiv::kivf)"
                                     : "double-precision library (kiv::kiv)"));
        kivIndexFail(std::string("Coordinate size out of range in ") + kInHeader);
    }
    L.kind = d[kOffKind];
    if (L.kind != kKindKd && L.kind != kKindBd && L.kind != kKindDyn)
        kivIndexFail(std::string("Tree kind out of range in ") + kInHeader);
    L.bd = L.kind == kKindBd;
    const bool dyn = L.kind == kKindDyn;
    if (d[kOffLanes] != kLanes)
        kivIndexFail(std::string("Leaf copy block size out of range in ") + kInHeader);
    if (d[kOffReserved] != 0) kivIndexFail(std::string("Reserved byte not zero in ") + kInHeader);
    if (get<std::uint32_t>(d + kOffFlags) != 0)
        kivIndexFail(std::string("Unknown flags in ") + kInHeader + " (written by a newer kiv?)");
    L.dim = get<std::int32_t>(d + kOffDim);
    L.n = get<std::int32_t>(d + kOffN);
    L.bucket = get<std::int32_t>(d + kOffBucket);
    if (L.dim < 0) kivIndexFail(std::string("Dimension out of range in ") + kInHeader);
    if (L.n < 0) kivIndexFail(std::string("Number of points out of range in ") + kInHeader);
    // The builders raise a bucket below 1 to 1, so no saved tree has one.
    if (L.bucket < 1) kivIndexFail(std::string("Bucket size out of range in ") + kInHeader);
    L.root = get<std::uint32_t>(d + kOffRoot);
    L.n_splits = get<std::uint32_t>(d + kOffSplits);
    L.n_leaves = get<std::uint32_t>(d + kOffLeaves);
    L.n_shrinks = get<std::uint32_t>(d + kOffShrinks);
    L.n_hs = get<std::uint32_t>(d + kOffHalfSpaces);
    if (L.n_splits >= kMaxRecords || L.n_leaves >= kMaxRecords || L.n_shrinks >= kMaxRecords ||
        L.n_hs >= kMaxRecords)
        kivIndexFail(std::string("Record count out of range in ") + kInHeader);
    // A dynamic tree's file holds its points, not its blocks' nodes.
    if (dyn && L.dim < 1) kivIndexFail(std::string("Dimension out of range in ") + kInHeader);
    if (dyn && (L.root != kRefNone || L.n_splits != 0 || L.n_leaves != 0 || L.n_shrinks != 0 ||
                L.n_hs != 0))
        kivIndexFail(std::string("Nodes not allowed in a dynamic tree: ") + kInHeader +
                     " names a root or counts nodes");
    if (!L.bd && !dyn && (L.n_shrinks != 0 || L.n_hs != 0))
        kivIndexFail(std::string("Shrinking node not allowed in kd-tree: ") + kInHeader +
                     " counts shrinks");

    // What each known section must hold.
    const std::uint64_t row = kivTimes(static_cast<std::uint64_t>(L.dim), kCoord);
    const std::uint64_t n = static_cast<std::uint64_t>(L.n);
    std::uint64_t expect[kLastKnownSection + 1] = {};
    expect[kBox] = kivTimes(2, row);
    expect[kPoints] = kivTimes(n, row);
    expect[kIndex] = kivTimes(n, sizeof(KIVidx));
    expect[kSplits] = kivTimes(L.n_splits, kSplitSize);
    expect[kLeaves] = kivTimes(L.n_leaves, kLeafSize);
    expect[kShrinks] = kivTimes(L.n_shrinks, kShrinkSize);
    expect[kHalfSpaces] = kivTimes(L.n_hs, kHalfSpaceSize);
    const std::uint64_t blocks = (n + kLanes - 1) / kLanes;
    expect[kLeafCopy] = kivTimes(kivTimes(blocks, kLanes), row);
    expect[kIds] = kivTimes(n, sizeof(KIVid));
    expect[kDynState] = kDynStateSize;
    // The sections each kind holds, and the ones it cannot do without.
    auto belongs = [&](std::uint32_t t) {
        const bool dyn_only = t == kIds || t == kDynState;
        return t == kPoints || dyn == dyn_only;
    };
    const char* const kind_name = dyn ? "a dynamic tree" : L.bd ? "a bd-tree" : "a kd-tree";

    std::uint64_t end = header_size;
    for (std::uint32_t i = 0; i < n_sections; i++) {
        const Section s = getSection(d, i);
        const bool known = s.type >= kBox && s.type <= kLastKnownSection;
        const std::string in = known ? kivIn(s.type) : "an unknown section of the index file";
        if ((s.flags & ~kRequired) != 0)
            kivIndexFail(std::string("Unknown section flags for ") + in + " in the section table");
        if (!known && (s.flags & kRequired) != 0)
            kivIndexFail("Unknown required section (type " + std::to_string(s.type) +
                         ") in the index file (written by a newer kiv?)");
        if (known && L.at[s.type] != nullptr)
            kivIndexFail("Two entries for " + in + " in the section table");
        if (known && !belongs(s.type))
            kivIndexFail(std::string("Section not allowed in ") + kind_name + ": " + in);
        if (s.offset != aligned(end))
            kivIndexFail("Offset out of place for " + in + " in the section table");
        if (known && s.size != expect[s.type])
            kivIndexFail("Size does not match the counts for " + in + " in the section table");
        // The table says where everything lies; the file must hold it.
        if (size < s.offset + s.size || s.offset + s.size < s.offset)
            kivIndexFail(
                std::string(size <= s.offset ? "The file ends before " : "The file ends inside ") +
                in);
        const unsigned char* gap = kivSpan(image, end, s.offset - end);
        for (std::uint64_t p = 0; p < s.offset - end; p++)
            if (gap[p] != 0) kivIndexFail("Padding not zero before " + in);
        if (known) {
            L.at[s.type] = kivSpan(image, s.offset, s.size);
            L.bytes[s.type] = s.size;
            L.offset[s.type] = s.offset;
        }
        L.sections.push_back(s);
        end = s.offset + s.size;
    }
    // The box is there when the tree has one; a dynamic tree has none.
    static const std::uint32_t kStaticNeeds[] = {kPoints, kIndex,   kSplits,
                                                 kLeaves, kShrinks, kHalfSpaces};
    static const std::uint32_t kDynNeeds[] = {kPoints, kIds, kDynState};
    const std::vector<std::uint32_t> needs =
        dyn ? std::vector<std::uint32_t>(std::begin(kDynNeeds), std::end(kDynNeeds))
            : std::vector<std::uint32_t>(std::begin(kStaticNeeds), std::end(kStaticNeeds));
    for (const std::uint32_t t : needs)
        if (L.at[t] == nullptr) kivIndexFail("No entry for " + kivIn(t) + " in the section table");
    if (size != end)
        kivIndexFail(
            std::to_string(size - end) + " bytes after the last section (" +
            (L.sections.empty() ? std::string("the header") : sectionName(L.sections.back().type)) +
            ") of the index file");
    return L;
}

void kivIndexVerify(const KIVindexLayout& L) {
    std::vector<std::vector<KIVindexPiece>> strings;
    for (const Section& s : L.sections)
        strings.push_back(
            {{kivSpan(*L.image, s.offset, s.size), static_cast<std::size_t>(s.size)}});
    const std::vector<std::uint64_t> sums = checksums(strings);
    // The first mismatch in the table's order is the one named.
    for (std::size_t i = 0; i < L.sections.size(); i++) {
        const Section& s = L.sections[i];
        if (sums[i] != s.checksum)
            kivIndexFail("Checksum mismatch in " +
                         (s.type >= kBox && s.type <= kLastKnownSection
                              ? kivIn(s.type)
                              : std::string("an unknown section of the index file")));
    }
}

// Every search reads points through the index array, so each entry must
// name a point: what keeps every search in bounds. One pass without
// branches, in vector registers. Returns the fault, or null.
const char* KIVindexReader::checkIndexRange(const KIVindexLayout& L) {
    const unsigned char* idx = L.at[kIndex];
    const std::uint32_t n = static_cast<std::uint32_t>(L.n);
    const std::size_t count = static_cast<std::size_t>(L.n);
    // A negative entry is a large unsigned one.
    std::uint32_t out = 0;
    for (std::size_t p = 0; p < count; p++) {
        std::uint32_t i;
        std::memcpy(&i, idx + p * sizeof(KIVidx), sizeof i);
        out |= static_cast<std::uint32_t>(i >= n);
    }
    return out != 0 ? "Point index out of range in " : nullptr;
}

// ... and none twice, or a point would answer twice and another never: the
// index array is a permutation. Returns the fault, or null (the first
// entry out of range or repeated decides which).
const char* KIVindexReader::checkIndexOnce(const KIVindexLayout& L) {
    const unsigned char* idx = L.at[kIndex];
    std::vector<std::uint64_t> seen((static_cast<std::size_t>(L.n) + 63) / 64, 0);
    for (std::size_t p = 0; p < static_cast<std::size_t>(L.n); p++) {
        const KIVidx i = get<KIVidx>(idx + p * sizeof(KIVidx));
        if (i < 0 || i >= L.n) return "Point index out of range in ";
        std::uint64_t& w = seen[static_cast<std::size_t>(i) / 64];
        const std::uint64_t bit = std::uint64_t(1) << (i % 64);
        if ((w & bit) != 0) return "Point index repeated in ";
        w |= bit;
    }
    return nullptr;
}

namespace {

// A split or shrink whose second child is still to be made: where the
// pointer to it goes, the reference to it, the section that holds the
// reference, and the child's depth (internal nodes above it).
struct KIVpendingChild {
    KIVkd_ptr* child;
    std::uint32_t ref;
    std::uint32_t where;
    std::uint32_t depth;
};

} // namespace

// The one walk from the root that checks the records and makes the nodes.
// The records of each kind must be met in the order of their numbers, which
// makes every record reached exactly once: the records form one tree. Each
// node is made when its record is met, in walk order, each before its
// subtrees (as a builder lays them), and its children's pointers are filled
// in as they are made.
KIVkd_ptr KIVindexReader::buildNodes(const KIVindexLayout& L, KIVidxArray pidx,
                                     KIVnodeArena& arena) {
    KIVarenaNodes nodes{arena};
    const unsigned char* splits = L.at[kSplits];
    const unsigned char* leaves = L.at[kLeaves];
    const unsigned char* shrinks = L.at[kShrinks];
    const unsigned char* hs = L.at[kHalfSpaces];
    std::uint32_t next_split = 0, next_leaf = 0, next_shrink = 0, next_hs = 0;
    std::uint64_t next_pos = 0;
    const std::uint64_t n = static_cast<std::uint64_t>(L.n);
    // As for dumps: no built tree is deeper, and at most max(n, 1) internal
    // nodes on each level keep a search's work near a built tree's.
    const std::uint64_t max_inner = static_cast<std::uint64_t>(L.n > 1 ? L.n : 1) * KIV_MAX_DEPTH;
    std::vector<KIVpendingChild> stack;
    stack.reserve(64);
    std::vector<unsigned char> faces(2 * static_cast<std::size_t>(L.dim), 0);

    KIVkd_ptr root = nullptr;
    KIVkd_ptr* want = &root; // where the node met next goes
    std::uint32_t ref = L.root;
    std::uint32_t where = 0; // the section of the reference being followed (0: the header)
    std::uint32_t depth = 0;
    for (;;) {
        const std::uint32_t kind = refKind(ref);
        const std::uint32_t num = refNumber(ref);
        if (kind == kRefLeaf) {
            if (num >= L.n_leaves) kivIndexFail("Leaf reference out of range in " + kivIn(where));
            if (num != next_leaf) kivIndexFail("Leaf reached out of order in " + kivIn(where));
            const unsigned char* r = leaves + num * kLeafSize;
            const std::uint32_t first = get<std::uint32_t>(r);
            const std::uint32_t count = get<std::uint32_t>(r + 4);
            if (first != next_pos)
                kivIndexFail("A leaf's points do not follow the previous leaf's in " +
                             kivIn(kLeaves));
            if (count == 0 || count > n - next_pos)
                kivIndexFail("Number of points of a leaf out of range in " + kivIn(kLeaves));
            *want = nodes.leaf(static_cast<int>(count), pidx + first);
            next_pos += count;
            next_leaf++;
        } else if (kind == kRefSplit || kind == kRefShrink) {
            const bool shrink = kind == kRefShrink;
            const std::uint32_t total = shrink ? L.n_shrinks : L.n_splits;
            std::uint32_t& next = shrink ? next_shrink : next_split;
            const char* what = shrink ? "Shrink" : "Split";
            if (num >= total)
                kivIndexFail(std::string(what) + " reference out of range in " + kivIn(where));
            if (num != next)
                kivIndexFail(std::string(what) + " reached out of order in " + kivIn(where));
            const std::uint32_t type = shrink ? kShrinks : kSplits;
            if (depth >= static_cast<std::uint32_t>(KIV_MAX_DEPTH))
                kivIndexFail("Tree too deep in " + kivIn(type));
            if (next_split + next_shrink >= max_inner)
                kivIndexFail("Too many nodes for the points in " + kivIn(type));
            next++;
            KIVkd_ptr* first_child;
            KIVkd_ptr* second_child;
            std::uint32_t first_ref, second_ref;
            if (!shrink) {
                const unsigned char* rec = splits + num * kSplitSize;
                const std::int32_t cd = get<std::int32_t>(rec + 3 * kCoord);
                if (cd < 0 || cd >= L.dim)
                    kivIndexFail("Cutting dimension of a split out of range in " + kivIn(kSplits));
                if (get<std::uint32_t>(rec + 3 * kCoord + 12) != 0)
                    kivIndexFail("Reserved field not zero in " + kivIn(kSplits));
                first_ref = get<std::uint32_t>(rec + 3 * kCoord + 4);
                second_ref = get<std::uint32_t>(rec + 3 * kCoord + 8);
                KIVkd_split* node = static_cast<KIVkd_split*>(nodes.split(
                    nodes.reserveSplit(), cd, get<KIVcoord>(rec), get<KIVcoord>(rec + kCoord),
                    get<KIVcoord>(rec + 2 * kCoord), nullptr, nullptr));
                *want = node;
                first_child = &node->lo_child;
                second_child = &node->hi_child;
            } else {
                const unsigned char* rec = shrinks + num * kShrinkSize;
                const std::uint32_t first = get<std::uint32_t>(rec);
                const std::uint32_t count = get<std::uint32_t>(rec + 4);
                if (first != next_hs)
                    kivIndexFail("A shrink's half-spaces do not follow the previous shrink's in " +
                                 kivIn(kShrinks));
                if (count > 2 * static_cast<std::uint64_t>(L.dim) || count > L.n_hs - next_hs)
                    kivIndexFail("Number of half-spaces of a shrink out of range in " +
                                 kivIn(kShrinks));
                void* slot = nodes.reserveShrink();
                KIVorthHSArray bnds = nodes.halfSpaces(static_cast<int>(count));
                // A builder writes each face of the inner box at most once.
                for (std::uint32_t j = 0; j < count; j++) {
                    const unsigned char* h = hs + (first + j) * kHalfSpaceSize;
                    const std::int32_t cd = get<std::int32_t>(h + kCoord);
                    const std::int32_t sd = get<std::int32_t>(h + kCoord + 4);
                    if (cd < 0 || cd >= L.dim)
                        kivIndexFail("Cutting dimension of a half-space out of range in " +
                                     kivIn(kHalfSpaces));
                    if (sd != 1 && sd != -1)
                        kivIndexFail("Side of a half-space out of range in " + kivIn(kHalfSpaces));
                    unsigned char& face = faces[2 * static_cast<std::size_t>(cd) + (sd > 0)];
                    if (face != 0)
                        kivIndexFail("A face repeated in a shrink in " + kivIn(kHalfSpaces));
                    face = 1;
                    bnds[j] = KIVorthHalfSpace(cd, get<KIVcoord>(h), sd);
                }
                for (std::uint32_t j = 0; j < count; j++)
                    faces[2 * static_cast<std::size_t>(bnds[j].cd) + (bnds[j].sd > 0)] = 0;
                next_hs += count;
                first_ref = get<std::uint32_t>(rec + 8);
                second_ref = get<std::uint32_t>(rec + 12);
                KIVbd_shrink* node = static_cast<KIVbd_shrink*>(
                    nodes.shrinkOver(slot, static_cast<int>(count), bnds, nullptr, nullptr));
                *want = node;
                first_child = &node->in_child;
                second_child = &node->out_child;
            }
            stack.push_back({second_child, second_ref, type, depth + 1});
            want = first_child;
            ref = first_ref;
            where = type;
            depth++;
            continue;
        } else if (ref == kRefEmptyLeaf) {
            *want = KD_TRIVIAL;
        } else if (ref == kRefNone) {
            if (!stack.empty() || want != &root)
                kivIndexFail("A child that is no node in " + kivIn(where));
            if (n != 0) kivIndexFail(std::string("No root for the points in ") + kInHeader);
            return nullptr;
        } else {
            kivIndexFail("Node reference out of range in " + kivIn(where));
        }
        // A leaf is made: the walk goes on at the nearest second child not
        // yet made, or ends.
        if (stack.empty()) {
            if (next_pos != n) kivIndexFail("Points no leaf holds in " + kivIn(kLeaves));
            if (next_leaf != L.n_leaves)
                kivIndexFail("Leaves no node reaches in " + kivIn(kLeaves));
            if (next_split != L.n_splits)
                kivIndexFail("Splits no node reaches in " + kivIn(kSplits));
            if (next_shrink != L.n_shrinks)
                kivIndexFail("Shrinks no node reaches in " + kivIn(kShrinks));
            if (next_hs != L.n_hs)
                kivIndexFail("Half-spaces no shrink holds in " + kivIn(kHalfSpaces));
            return root;
        }
        const KIVpendingChild& p = stack.back();
        want = p.child;
        ref = p.ref;
        where = p.where;
        depth = p.depth;
        stack.pop_back();
    }
}

std::unique_ptr<KIVkd_tree> KIVindexReader::open(KIVindexImage* image, bool check_sums) {
    std::unique_ptr<KIVindexImage> held(image);
    const KIVindexLayout L = kivIndexLayout(*image);
    if (L.kind == kKindDyn)
        kivIndexFail("The index file holds a dynamic tree: open it with kivOpenDynIndex");
    if (check_sums) kivIndexVerify(L);

    // The empty tree holds the shared empty leaf while the nodes are made,
    // and releases everything if a check below fails.
    std::unique_ptr<KIVkd_tree> tree(L.bd ? new KIVbd_tree(0, 0, 1) : new KIVkd_tree(0, 0, 1));
    KIVkd_tree& t = *tree;
    delete[] t.pt_idx;
    t.pt_idx = const_cast<KIVidxArray>(reinterpret_cast<const KIVidx*>(L.at[kIndex]));
    t.index_image = held.release();
    t.dim = L.dim;
    t.n_pts = L.n;
    t.bucket_size = L.bucket;
    const KIVcoord* block = reinterpret_cast<const KIVcoord*>(L.at[kPoints]);
    // Searches read points through the block; only a tree without
    // coordinates, which has no block, needs the row pointers at once.
    t.pts_block = L.dim > 0 ? block : nullptr;
    if (L.dim == 0) t.pts = image->rowPointers(block, L.n, L.dim);
    if (L.at[kBox] != nullptr) {
        t.box_lo = kivAllocPt(L.dim, 0);
        t.box_hi = kivAllocPt(L.dim, 0);
        std::memcpy(t.box_lo, L.at[kBox], static_cast<std::size_t>(L.dim) * kCoord);
        std::memcpy(t.box_hi, L.at[kBox] + static_cast<std::size_t>(L.dim) * kCoord,
                    static_cast<std::size_t>(L.dim) * kCoord);
    }
    const std::size_t node_bytes =
        L.n_splits * sizeof(KIVkd_split) + L.n_leaves * sizeof(KIVkd_leaf) +
        L.n_shrinks * sizeof(KIVbd_shrink) + L.n_hs * sizeof(KIVorthHalfSpace);
    t.node_arena = new KIVnodeArena(node_bytes + 64);
    // The index array is checked beside the making of the nodes: neither
    // needs the other, and on a large tree both take long enough to be
    // worth a second thread. Its fault is reported after the nodes' (whose
    // check reports at once), so that a file with both always gives the
    // same message. A copying (or verifying) open checks that it is a
    // permutation, which takes about as long as the nodes; a mapped one
    // only that every entry is in range, what keeps searches in bounds, in
    // a fraction of the time: verifying finds a repeat later.
    const char* index_fault = nullptr;
    auto part = [&](int i) {
        if (i == 0)
            t.root = buildNodes(L, t.pt_idx, *t.node_arena);
        else
            index_fault = check_sums ? checkIndexOnce(L) : checkIndexRange(L);
    };
    if (L.n >= (1 << 16)) {
        kivPartsInParallel(2, part);
    } else {
        part(0);
        part(1);
    }
    if (index_fault != nullptr) kivIndexFail(index_fault + kivIn(kIndex));
    // The records have become the nodes: a mapped file's pages of them can
    // go, so that the tree holds only the pages its searches read (the
    // writer puts the records in one stretch, from the splits on).
    t.index_image->notNeeded(L.offset[kSplits],
                             L.offset[kHalfSpaces] + L.bytes[kHalfSpaces] - L.offset[kSplits]);
    if (L.at[kLeafCopy] != nullptr && L.n > 0 && L.dim > 0)
        t.leaf_copy = const_cast<KIVcoord*>(reinterpret_cast<const KIVcoord*>(L.at[kLeafCopy]));
    return tree;
}

void KIVkd_tree::kivVerifyIndex() {
    if (index_image == nullptr) return;
    const KIVindexLayout L = kivIndexLayout(*index_image);
    kivIndexVerify(L);
    // A mapped open checked the index array's range only.
    if (const char* fault = KIVindexReader::checkIndexOnce(L)) kivIndexFail(fault + kivIn(kIndex));
}

std::unique_ptr<KIVkd_tree> kivOpenIndex(const std::string& path, unsigned flags) {
    if ((flags & ~unsigned(KIV_INDEX_MAP | KIV_INDEX_VERIFY)) != 0)
        kivIndexFail("Unknown flags for opening an index file");
    if ((flags & KIV_INDEX_MAP) != 0)
        return KIVindexReader::open(KIVindexImage::mapFile(path), (flags & KIV_INDEX_VERIFY) != 0);
    return KIVindexReader::open(KIVindexImage::readFile(path), true);
}

namespace {

// Whether pieces may be used where they lie: the header within the first,
// every section and every stretch of padding within one piece, and the
// sections that searches read aligned for their values. Anything else,
// whatever the pieces hold, is copied into one block (where the reader
// reports what is wrong with it, if anything).
bool kivInPlace(const KIVindexPiece* pieces, int count) {
    KIVindexImage* probe = KIVindexImage::borrow(pieces, count);
    std::unique_ptr<KIVindexImage> held(probe);
    const unsigned char* d = probe->span(0, kFixedSize);
    if (d == nullptr) return false;
    const std::uint32_t n = get<std::uint32_t>(d + kOffSections);
    if (n > 1024 || (d = probe->span(0, headerSize(n))) == nullptr) return false;
    std::uint64_t end = headerSize(n);
    for (std::uint32_t i = 0; i < n; i++) {
        const Section s = getSection(d, i);
        if (s.offset < end || probe->span(end, s.offset - end) == nullptr) return false;
        const unsigned char* at = probe->span(s.offset, s.size);
        if (at == nullptr) return false;
        const bool read_in_place = s.type == kPoints || s.type == kIndex || s.type == kLeafCopy;
        if (read_in_place && reinterpret_cast<std::uintptr_t>(at) % alignof(KIVcoord) != 0)
            return false;
        end = s.offset + s.size;
    }
    return true;
}

} // namespace

std::unique_ptr<KIVkd_tree> kivOpenIndexPieces(const KIVindexPiece* pieces, int count,
                                               unsigned flags) {
    if ((flags & ~unsigned(KIV_INDEX_MAP | KIV_INDEX_VERIFY)) != 0)
        kivIndexFail("Unknown flags for opening an index file");
    if (count < 0 || (count > 0 && pieces == nullptr))
        kivIndexFail("No pieces to open as an index file");
    for (int i = 0; i < count; i++)
        if (pieces[i].data == nullptr && pieces[i].size != 0)
            kivIndexFail("No bytes in a piece of an index file");
    if ((flags & KIV_INDEX_MAP) != 0 && kivInPlace(pieces, count))
        return KIVindexReader::open(KIVindexImage::borrow(pieces, count),
                                    (flags & KIV_INDEX_VERIFY) != 0);
    return KIVindexReader::open(KIVindexImage::copyOf(pieces, count), true);
}

std::unique_ptr<KIVkd_tree> kivOpenIndexMemory(const void* data, std::size_t size, unsigned flags) {
    const KIVindexPiece piece{data, size};
    return kivOpenIndexPieces(&piece, 1, flags);
}

bool kivIndexInfo(const void* head, std::size_t size, KIVindexInfo& info) {
    const unsigned char* d = static_cast<const unsigned char*>(head);
    if (d == nullptr || size < kFixedSize ||
        std::memcmp(d, KIV_INDEX_MAGIC, sizeof KIV_INDEX_MAGIC) != 0)
        return false;
    info.version = static_cast<int>(get<std::uint32_t>(d + kOffVersion));
    info.coord_size = d[kOffCoordSize];
    info.bd = d[kOffKind] == kKindBd;
    info.dynamic = d[kOffKind] == kKindDyn;
    info.dim = get<std::int32_t>(d + kOffDim);
    info.n = get<std::int32_t>(d + kOffN);
    info.bucket_size = get<std::int32_t>(d + kOffBucket);
    return true;
}

std::unique_ptr<KIVkd_tree> kivReadIndex(std::istream& in) {
    return KIVindexReader::open(KIVindexImage::readStream(in), true);
}

} // inline namespace KIV_PRECISION_NS
