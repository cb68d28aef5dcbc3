// The library's index-file reader on outside input: one harness shared by
// the fuzz target and by the test that replays the regression corpus.
//
// An input is opened from memory twice, with a fatal-error handler that
// throws: copied with its checksums verified, and used in place without
// (so that the checks of the structure, not the checksums, decide what
// gets through). The bytes lie in a block of exactly their size, so the
// sanitizers see any read past the end. A tree that opened is searched with
// all three searches, printed, summarised and dumped, and saved as an index
// again, which must open to the same tree and save to the same bytes.
#ifndef KIV_FUZZ_INDEX_HARNESS_H
#define KIV_FUZZ_INDEX_HARNESS_H

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "dump_harness.h"

namespace kivfuzz {

inline std::string indexBytes(KIVkd_tree& t) {
    std::ostringstream out(std::ios::binary);
    t.SaveIndex(out);
    return out.str();
}

/// Opens the size bytes at data with flags; the dump of what opened, or
/// nothing when the reader refused them. The answers are checked against
/// the tree's points when its values are trusted.
inline bool openAndCheck(const unsigned char* data, std::size_t size, unsigned flags, bool trusted,
                         std::string& dumped) {
    std::string again;
    try {
        std::unique_ptr<KIVkd_tree> t = kivOpenIndexMemory(data, size, flags);
        dumped = exercise(*t, trusted);
        again = indexBytes(*t);
    } catch (const Fatal&) {
        return false;
    }
    try {
        std::unique_ptr<KIVkd_tree> back = kivOpenIndexMemory(again.data(), again.size());
        if (dumpText(*back) != dumped) broken("a saved index opens to another tree");
        if (indexBytes(*back) != again) broken("a saved index saves to other bytes");
    } catch (const Fatal& f) {
        broken(std::string("the index saved from an opened tree is refused: ") + f.what());
    }
    return true;
}

/// One input of the index fuzz target.
inline void runIndexInput(const std::uint8_t* data, std::size_t size) {
    Quiet quiet;
    std::unique_ptr<unsigned char[]> block(new unsigned char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(block.get(), data, size);
    // A file whose checksums hold is what a kiv writer wrote: its answers
    // are checked. The checksums only ever refuse more.
    std::string copied, mapped;
    const bool copy_ok = openAndCheck(block.get(), size, KIV_INDEX_COPY, true, copied);
    const bool map_ok = openAndCheck(block.get(), size, KIV_INDEX_MAP, copy_ok, mapped);
    if (copy_ok && !map_ok) broken("a file that opens verified is refused unverified");
    if (copy_ok && copied != mapped) broken("a file opens to another tree when verified");
}

} // namespace kivfuzz

#endif
