// The layout of index files (docs/index-format.md): the header, the section
// table, the node references and the records, for the writer, the reader and
// the tests that take files apart. Internal to the library.
//
// Fields are read and written through memcpy at their offsets, never by
// casting the file's bytes to a struct, so nothing depends on a compiler's
// padding or on the alignment of the bytes.
#ifndef KIV_IO_INDEX_FORMAT_H
#define KIV_IO_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

namespace kivindex {

constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
/// Sections start at multiples of this.
constexpr std::size_t kAlign = 64;

// Offsets of the header's fields.
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffByteOrder = 12;
constexpr std::size_t kOffHeaderSize = 16;
constexpr std::size_t kOffFlags = 20;
constexpr std::size_t kOffCoordSize = 24;
constexpr std::size_t kOffKind = 25;
constexpr std::size_t kOffLanes = 26;
constexpr std::size_t kOffReserved = 27;
constexpr std::size_t kOffDim = 28;
constexpr std::size_t kOffN = 32;
constexpr std::size_t kOffBucket = 36;
constexpr std::size_t kOffRoot = 40;
constexpr std::size_t kOffSplits = 44;
constexpr std::size_t kOffLeaves = 48;
constexpr std::size_t kOffShrinks = 52;
constexpr std::size_t kOffHalfSpaces = 56;
constexpr std::size_t kOffSections = 60;
/// Where the section table starts; the fixed fields end here.
constexpr std::size_t kFixedSize = 64;
static_assert(kFixedSize == KIV_INDEX_HEAD, "kivIndexInfo reads the fixed fields");
constexpr std::size_t kEntrySize = 32;
/// The header's own checksum follows the table.
constexpr std::size_t kChecksumSize = 8;

inline std::size_t headerSize(std::uint32_t sections) {
    return kFixedSize + kEntrySize * sections + kChecksumSize;
}

enum Kind : unsigned char { kKindKd = 0, kKindBd = 1, kKindDyn = 2 };

enum SectionType : std::uint32_t {
    kBox = 1,
    kPoints = 2,
    kIndex = 3,
    kSplits = 4,
    kLeaves = 5,
    kShrinks = 6,
    kHalfSpaces = 7,
    kLeafCopy = 8,
    // A dynamic tree's: its live ids, and what it hands out and builds with.
    kIds = 9,
    kDynState = 10,
};
constexpr std::uint32_t kLastKnownSection = kDynState;
/// Section flag: a reader that does not know the type must refuse the file.
constexpr std::uint32_t kRequired = 1;

/// The name of a section in messages ("the points section").
inline const char* sectionName(std::uint32_t type) {
    switch (type) {
        case kBox: return "box";
        case kPoints: return "points";
        case kIndex: return "index";
        case kSplits: return "splits";
        case kLeaves: return "leaves";
        case kShrinks: return "shrinks";
        case kHalfSpaces: return "half-spaces";
        case kLeafCopy: return "leaf copy";
        case kIds: return "ids";
        case kDynState: return "state";
        default: return "unknown";
    }
}

/// One entry of the section table.
struct Section {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t checksum = 0;
};

// Node references: the kind in the top two bits, a record number below.
constexpr std::uint32_t kRefLeaf = 0;
constexpr std::uint32_t kRefSplit = 1;
constexpr std::uint32_t kRefShrink = 2;
constexpr std::uint32_t kRefSpecial = 3;
constexpr std::uint32_t kRefEmptyLeaf = 0xC0000000u;
constexpr std::uint32_t kRefNone = 0xFFFFFFFFu;
/// Record numbers, and so record counts, stay below this.
constexpr std::uint32_t kMaxRecords = 1u << 30;

inline std::uint32_t refKind(std::uint32_t ref) { return ref >> 30; }
inline std::uint32_t refNumber(std::uint32_t ref) { return ref & (kMaxRecords - 1); }
inline std::uint32_t makeRef(std::uint32_t kind, std::uint32_t number) {
    return (kind << 30) | number;
}

// Record sizes and the offsets of their fields.
constexpr std::size_t kCoord = sizeof(KIVcoord);
constexpr std::size_t kSplitSize = 3 * kCoord + 16; // cv, lbnd, hbnd, cd, lo, hi, reserved
constexpr std::size_t kLeafSize = 8;                // first, count
constexpr std::size_t kShrinkSize = 16;             // first, count, inner, outer
constexpr std::size_t kHalfSpaceSize = kCoord + 8;  // cv, cd, sd

// The state section of a dynamic tree: the next id to hand out (i64), the
// split rule of its blocks (i32), a reserved u32 (0).
constexpr std::size_t kDynStateSize = 16;

/// Points per block of the leaf-ordered copy that this build lays out.
constexpr unsigned kLanes = static_cast<unsigned>(32 / kCoord);

/// x rounded up to a multiple of kAlign.
inline std::uint64_t aligned(std::uint64_t x) {
    return (x + kAlign - 1) & ~std::uint64_t(kAlign - 1);
}

template <class T>
inline T get(const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <class T>
inline void put(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

/// The section table entry i of a header.
inline Section getSection(const unsigned char* header, std::uint32_t i) {
    const unsigned char* e = header + kFixedSize + kEntrySize * i;
    Section s;
    s.type = get<std::uint32_t>(e);
    s.flags = get<std::uint32_t>(e + 4);
    s.offset = get<std::uint64_t>(e + 8);
    s.size = get<std::uint64_t>(e + 16);
    s.checksum = get<std::uint64_t>(e + 24);
    return s;
}

inline void putSection(unsigned char* header, std::uint32_t i, const Section& s) {
    unsigned char* e = header + kFixedSize + kEntrySize * i;
    put(e, s.type);
    put(e + 4, s.flags);
    put(e + 8, s.offset);
    put(e + 16, s.size);
    put(e + 24, s.checksum);
}

/// The fixed fields of a header, beside the section table.
struct HeaderFields {
    unsigned char kind = kKindKd;
    std::int32_t dim = 0, n = 0, bucket = 1;
    std::uint32_t root = kRefNone;
    std::uint32_t splits = 0, leaves = 0, shrinks = 0, half_spaces = 0;
};

/// Where sections of these sizes go after a header of as many entries: each
/// at the first multiple of kAlign at or after the end of the one before.
std::vector<std::uint64_t> placeSections(const std::vector<std::uint64_t>& sizes);

/// Writes a header of version kVersion in this machine's byte order into the
/// headerSize(table.size()) bytes at h: the fields, the table and, last, the
/// header's checksum.
void putHeader(unsigned char* h, const HeaderFields& f, const std::vector<Section>& table);

/// The XXH3 64-bit checksum of size bytes.
std::uint64_t checksum(const void* data, std::size_t size);

/// The checksums of several strings of bytes, each given in pieces, the
/// strings summed in parts at once (the longest first, each into the part
/// with the fewest bytes so far).
std::vector<std::uint64_t> checksums(const std::vector<std::vector<KIVindexPiece>>& strings);

/// The same checksum of bytes handed over in pieces.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void add(const void* data, std::size_t size);
    std::uint64_t digest() const;

private:
    void* state_;
};

} // namespace kivindex

} // inline namespace KIV_PRECISION_NS

#endif
