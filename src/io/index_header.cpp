// Index files: the header every kind of index file begins with, and where
// its sections go.
#include <cstring>
#include <vector>

#include "io/index_format.h"

// Computes where an index file's sections start and writes the header whose table records those
// places, in the form the reader checks field by field.
inline namespace KIV_PRECISION_NS {

namespace kivindex {

std::vector<std::uint64_t> placeSections(const std::vector<std::uint64_t>& sizes) {
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = headerSize(static_cast<std::uint32_t>(sizes.size()));
    for (const std::uint64_t size : sizes) {
        // Sizes 100 and 10 give a 136-byte header, so offsets 192 and 320 (292 rounded up). The
        // reader refuses any other offset, and padding that is not zero.
        offsets.push_back(aligned(at));
        at = aligned(at) + size;
    }
    return offsets;
}

void putHeader(unsigned char* h, const HeaderFields& f, const std::vector<Section>& table) {
    const std::uint32_t n_sections = static_cast<std::uint32_t>(table.size());
    const std::size_t header_size = headerSize(n_sections);
    std::memcpy(h, KIV_INDEX_MAGIC, sizeof KIV_INDEX_MAGIC);
    put(h + kOffVersion, kVersion);
    put(h + kOffByteOrder, kByteOrder);
    put(h + kOffHeaderSize, static_cast<std::uint32_t>(header_size));
    // The reader refuses a file when these flags or the reserved byte below are not zero.
    put(h + kOffFlags, std::uint32_t(0));
    h[kOffCoordSize] = static_cast<unsigned char>(kCoord);
    h[kOffKind] = f.kind;
    h[kOffLanes] = static_cast<unsigned char>(kLanes);
    h[kOffReserved] = 0;
    put(h + kOffDim, f.dim);
    put(h + kOffN, f.n);
    put(h + kOffBucket, f.bucket);
    put(h + kOffRoot, f.root);
    put(h + kOffSplits, f.splits);
    put(h + kOffLeaves, f.leaves);
    put(h + kOffShrinks, f.shrinks);
    put(h + kOffHalfSpaces, f.half_spaces);
    put(h + kOffSections, n_sections);
    for (std::uint32_t i = 0; i < n_sections; i++) putSection(h, i, table[i]);
    // Covers every header byte before it, the sections' own checksums included, so the table must
    // be final by now.
    put(h + header_size - kChecksumSize, checksum(h, header_size - kChecksumSize));
}

} // namespace kivindex

} // inline namespace KIV_PRECISION_NS
