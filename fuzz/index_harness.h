// The library's index-file reader on outside input: one harness shared by
// the fuzz target and by the test that replays the regression corpus.
//
// An input is opened from memory twice, with a fatal-error handler that
// throws: copied with its checksums verified, and used in place without
// (so that the checks of the structure, not the checksums, decide what
// gets through). The bytes lie in a block of exactly their size, so the
// sanitizers see any read past the end. A tree that opened is searched with
// all three searches, printed, summarised and dumped, and saved as an index
// again, which must open to the same tree and save to the same bytes (opened
// as its source was where only verifying would refuse it).
#ifndef KIV_FUZZ_INDEX_HARNESS_H
#define KIV_FUZZ_INDEX_HARNESS_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
        std::unique_ptr<KIVkd_tree> back;
        try {
            back = kivOpenIndexMemory(again.data(), again.size());
        } catch (const Fatal& f) {
            // A mapped open leaves the check that no point index repeats to
            // verifying: a tree it opened from a file that repeats one saves
            // a file that a copying open refuses for that alone, and that
            // opens mapped as its source did.
            if ((flags & KIV_INDEX_MAP) == 0 ||
                std::string(f.what()) !=
                    "Point index repeated in the index section of the index file")
                throw;
            back = kivOpenIndexMemory(again.data(), again.size(), KIV_INDEX_MAP);
        }
        if (dumpText(*back) != dumped) broken("a saved index opens to another tree");
        if (indexBytes(*back) != again) broken("a saved index saves to other bytes");
    } catch (const Fatal& f) {
        broken(std::string("the index saved from an opened tree is refused: ") + f.what());
    }
    return true;
}

/// Opens the size bytes at data as a dynamic tree's file; whether it
/// opened. Every checksum is verified on that open, so what opens was
/// written by kiv: its k-nearest distances and its counts are checked
/// against a brute force over the points it holds, and saved again it must
/// open to the same ids and points and save to the same bytes.
inline bool openDynAndCheck(const unsigned char* data, std::size_t size) {
    std::string again;
    try {
        std::unique_ptr<KIVdyn_tree> t = kivOpenDynIndexMemory(data, size);
        std::vector<KIVid> ids;
        std::vector<KIVcoord> pts;
        t->kivIds(ids, &pts);
        const int dim = t->theDim();
        const std::size_t n = ids.size();
        const int k = 3;
        for (std::size_t qi = 0; qi < n && qi < 8; qi++) {
            const KIVcoord* q = pts.data() + qi * static_cast<std::size_t>(dim);
            std::vector<KIVdist> all;
            for (std::size_t j = 0; j < n; j++)
                all.push_back(pointDist(q, pts.data() + j * static_cast<std::size_t>(dim), dim));
            std::sort(all.begin(), all.end());
            std::vector<KIVid> nn(k);
            std::vector<KIVdist> dd(k);
            t->kivkSearch(q, k, nn.data(), dd.data());
            for (int i = 0; i < k; i++) {
                const KIVdist expect = static_cast<std::size_t>(i) < n
                                           ? all[static_cast<std::size_t>(i)]
                                           : KIV_DIST_INF;
                if (dd[i] != expect) broken("a dynamic tree opened answers another distance");
            }
            const KIVdist r2 = all[(n - 1) / 2];
            const std::int64_t within = std::upper_bound(all.begin(), all.end(), r2) - all.begin();
            if (t->kivBallCount(q, r2) != within) broken("a dynamic tree opened counts otherwise");
        }
        std::ostringstream out(std::ios::binary);
        t->SaveIndex(out);
        again = out.str();
        std::unique_ptr<KIVdyn_tree> back = kivOpenDynIndexMemory(again.data(), again.size());
        std::vector<KIVid> ids2;
        std::vector<KIVcoord> pts2;
        back->kivIds(ids2, &pts2);
        if (ids2 != ids || pts2 != pts || back->nextId() != t->nextId())
            broken("a saved dynamic tree opens to another tree");
        std::string bytes;
        back->IndexBytes(bytes);
        if (bytes != again) broken("a saved dynamic tree saves to other bytes");
    } catch (const Fatal& f) {
        if (!again.empty())
            broken(std::string("the index saved from an opened dynamic tree is refused: ") +
                   f.what());
        return false;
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
    // Either a static tree's file or a dynamic tree's, never both.
    if (openDynAndCheck(block.get(), size) && (copy_ok || map_ok))
        broken("a file opens as a static tree and as a dynamic tree");
}

} // namespace kivfuzz

#endif
