// A dynamic tree as an index file: the ids held, their points, the next id
// and how its blocks are built, written and read through the index files'
// header, table and checks. The blocks themselves are not kept: an open
// builds them afresh from the points (docs/index-format.md).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dynamic/dyn_impl.h"
#include "io/index_format.h"
#include "io/index_image.h"
#include "io/index_layout.h"
#include "io/safe_file.h"

inline namespace KIV_PRECISION_NS {

using namespace kivindex;

void KIVdyn_tree::IndexBytes(std::string& out) const {
    std::shared_lock<KIVdynLock> hold(impl_->lock);
    const KIVdynIndex& ix = impl_->index;
    if (ix.n_live > std::numeric_limits<std::int32_t>::max())
        kivError("Too many points for an index file (at most 2147483647)", KIVabort);
    const std::size_t n = static_cast<std::size_t>(ix.n_live);
    const std::size_t row = static_cast<std::size_t>(ix.dim) * kCoord;
    // The state first, then the ids, then the points: the order an open
    // reads them in.
    const std::uint32_t types[] = {kDynState, kIds, kPoints};
    const std::vector<std::uint64_t> sizes = {kDynStateSize, n * sizeof(KIVid), n * row};
    const std::vector<std::uint64_t> offsets = placeSections(sizes);
    out.assign(static_cast<std::size_t>(offsets[2] + sizes[2]), '\0');
    unsigned char* file = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char* state = file + offsets[0];
    put(state, static_cast<std::int64_t>(ix.next_id));
    put(state + 8, static_cast<std::int32_t>(ix.split));
    put(state + 12, std::uint32_t(0));
    unsigned char* ids = file + offsets[1];
    unsigned char* pts = file + offsets[2];
    std::size_t i = 0;
    ix.where.forEach([&](KIVid id, const KIVdynLoc& at) {
        put(ids + i * sizeof(KIVid), static_cast<std::int64_t>(id));
        std::memcpy(pts + i * row, ix.blocks[at.block]->coords(static_cast<int>(at.slot)), row);
        i++;
    });
    std::vector<std::vector<KIVindexPiece>> strings;
    for (std::size_t s = 0; s < sizes.size(); s++)
        strings.push_back({{file + offsets[s], static_cast<std::size_t>(sizes[s])}});
    const std::vector<std::uint64_t> sums = checksums(strings);
    std::vector<Section> table(sizes.size());
    for (std::size_t s = 0; s < sizes.size(); s++) {
        table[s].type = types[s];
        table[s].flags = kRequired;
        table[s].offset = offsets[s];
        table[s].size = sizes[s];
        table[s].checksum = sums[s];
    }
    HeaderFields f;
    f.kind = kKindDyn;
    f.dim = static_cast<std::int32_t>(ix.dim);
    f.n = static_cast<std::int32_t>(n);
    f.bucket = static_cast<std::int32_t>(ix.bs);
    putHeader(file, f, table);
}

void KIVdyn_tree::SaveIndex(std::ostream& out) const {
    std::string bytes;
    IndexBytes(bytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) kivError("Cannot write the index file: the stream failed", KIVabort);
}

int KIVdyn_tree::SaveIndex(const char* path, KIVinterruptCheck interrupted) const {
    std::string bytes;
    IndexBytes(bytes);
    return kivWriteFile(
        path,
        [&](std::ostream& out) {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        },
        interrupted);
}

namespace {

// The values of a section as an array of T: where they lie when aligned for
// T, else copied into `copy`.
template <class T>
const T* kivValuesOf(const unsigned char* at, std::size_t count, std::vector<T>& copy) {
    if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) == 0)
        return reinterpret_cast<const T*>(at);
    copy.resize(count);
    if (count > 0) std::memcpy(copy.data(), at, count * sizeof(T));
    return copy.data();
}

// The tree of a dynamic tree's index file, every checksum verified and every
// value checked before a block is built.
std::unique_ptr<KIVdyn_tree> kivOpenDyn(KIVindexImage* image) {
    const std::unique_ptr<KIVindexImage> held(image);
    const KIVindexLayout L = kivIndexLayout(*image);
    if (L.kind != kKindDyn)
        kivIndexFail("The index file holds a static tree: open it with kivOpenIndex");
    kivIndexVerify(L);

    const unsigned char* state = L.at[kDynState];
    const std::int64_t next = get<std::int64_t>(state);
    const std::int32_t rule = get<std::int32_t>(state + 8);
    // The largest id is never handed out: the one after it would not fit.
    if (next < 0 || next == std::numeric_limits<std::int64_t>::max())
        kivIndexFail("Next id out of range in " + kivIndexIn(kDynState));
    if (rule < KIV_SPLIT_STD || rule > KIV_SPLIT_SUGGEST)
        kivIndexFail("Split rule out of range in " + kivIndexIn(kDynState));
    if (get<std::uint32_t>(state + 12) != 0)
        kivIndexFail("Reserved field not zero in " + kivIndexIn(kDynState));

    const std::size_t n = static_cast<std::size_t>(L.n);
    const std::size_t dim = static_cast<std::size_t>(L.dim);
    std::vector<KIVid> id_copy;
    const KIVid* ids = kivValuesOf(L.at[kIds], n, id_copy);
    for (std::size_t i = 0; i < n; i++) {
        if (ids[i] < (i == 0 ? 0 : ids[i - 1] + 1))
            kivIndexFail("Ids not increasing from 0 in " + kivIndexIn(kIds));
        if (ids[i] >= next) kivIndexFail("An id not below the next id in " + kivIndexIn(kIds));
    }
    std::vector<KIVcoord> coord_copy;
    const KIVcoord* coords = kivValuesOf(L.at[kPoints], n * dim, coord_copy);
    for (std::size_t i = 0; i < n * dim; i++)
        if (!std::isfinite(coords[i]))
            kivIndexFail("NaN or infinite coordinate in " + kivIndexIn(kPoints));

    std::unique_ptr<KIVdyn_tree> tree(
        new KIVdyn_tree(L.dim, L.bucket, static_cast<KIVsplitRule>(rule)));
    // The blocks are built on every core, as the static trees' opens read
    // on every core; the tree is the same for any number of threads.
    kivDynIndexOf(*tree).build_threads = 0;
    tree->kivAddWithIds(coords, ids, static_cast<std::int64_t>(n));
    kivDynIndexOf(*tree).build_threads = 1;
    tree->kivSkipIds(next);
    return tree;
}

} // namespace

std::unique_ptr<KIVdyn_tree> kivOpenDynIndex(const std::string& path) {
    return kivOpenDyn(KIVindexImage::readFile(path));
}

std::unique_ptr<KIVdyn_tree> kivOpenDynIndexMemory(const void* data, std::size_t size) {
    if (data == nullptr && size != 0) kivIndexFail("No bytes to open as an index file");
    const KIVindexPiece piece{data, size};
    return kivOpenDyn(KIVindexImage::borrow(&piece, 1));
}

std::unique_ptr<KIVdyn_tree> kivReadDynIndex(std::istream& in) {
    return kivOpenDyn(KIVindexImage::readStream(in));
}

} // inline namespace KIV_PRECISION_NS
