// What the header of an index file says, once checked: shared by the readers
// of the static trees' files and of the dynamic tree's. Internal to the
// library.
#ifndef KIV_IO_INDEX_LAYOUT_H
#define KIV_IO_INDEX_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/index_format.h"
#include "io/index_image.h"

inline namespace KIV_PRECISION_NS {

/// The fields of a checked header and where each known section's bytes lie.
struct KIVindexLayout {
    const KIVindexImage* image = nullptr;
    unsigned char kind = kivindex::kKindKd;
    bool bd = false;
    int dim = 0, n = 0, bucket = 1;
    std::uint32_t root = kivindex::kRefNone;
    std::uint32_t n_splits = 0, n_leaves = 0, n_shrinks = 0, n_hs = 0;
    std::vector<kivindex::Section> sections;                       // in table order
    const unsigned char* at[kivindex::kLastKnownSection + 1] = {}; // by type; null when absent
    std::uint64_t bytes[kivindex::kLastKnownSection + 1] = {};
    std::uint64_t offset[kivindex::kLastKnownSection + 1] = {};
};

/// Checks the header and the section table of an image (the magic, version,
/// byte order, precision, kind, counts, every section's size and place, the
/// padding and the file's length) and says where the sections lie. A fault
/// is a fatal error naming where it is.
KIVindexLayout kivIndexLayout(const KIVindexImage& image);

/// Verifies the checksum of every section; the first mismatch, in the
/// table's order, is a fatal error naming the section.
void kivIndexVerify(const KIVindexLayout& L);

/// A fatal error of a reader of index files.
[[noreturn]] void kivIndexFail(const std::string& msg);

/// "the points section of the index file"; type 0 names the header.
std::string kivIndexIn(std::uint32_t type);

} // inline namespace KIV_PRECISION_NS

#endif
