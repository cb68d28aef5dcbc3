// The checksum of index files: xxHash's XXH3 64-bit hash, seed 0.
#include <xxhash.h>

#include <algorithm>
#include <new>

#include "io/index_format.h"
#include "io/parts_in_parallel.h"

// Hashes byte ranges in one call, or piece by piece through Hasher, which owns an XXH3 state from
// construction to destruction. checksums takes many strings, each a list of pieces, shares them
// out among parts by size and returns one sum per string in input order.
inline namespace KIV_PRECISION_NS {

namespace kivindex {

std::uint64_t checksum(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

std::vector<std::uint64_t> checksums(const std::vector<std::vector<KIVindexPiece>>& strings) {
    const std::size_t n = strings.size();
    std::vector<std::size_t> bytes(n, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; i++) {
        for (const KIVindexPiece& p : strings[i]) bytes[i] += p.size;
        total += bytes[i];
    }
    const int parts = kivPartsFor(total);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; i++) order[i] = i;
    // Largest first, each to the part with the least load so far, keeps the parts even: sizes 7,
    // 5, 4, 3 on two parts give 7+3 and 5+4.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
    std::vector<int> part_of(n);
    std::vector<std::size_t> load(static_cast<std::size_t>(parts), 0);
    for (std::size_t i : order) {
        const std::size_t p =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        part_of[i] = static_cast<int>(p);
        load[p] += bytes[i];
    }
    std::vector<std::uint64_t> sums(n);
    // Each string belongs to one part, so no two parts write the same element of sums and no lock
    // is needed.
    kivPartsInParallel(parts, [&](int part) {
        for (std::size_t i = 0; i < n; i++) {
            if (part_of[i] != part) continue;
            if (strings[i].size() == 1) {
                sums[i] = checksum(strings[i][0].data, strings[i][0].size);
            } else {
                // The streamed digest equals the one-call hash of the same bytes, so the cuts
                // between pieces do not affect the sum.
                Hasher h;
                for (const KIVindexPiece& p : strings[i]) h.add(p.data, p.size);
                sums[i] = h.digest();
            }
        }
    });
    return sums;
}

Hasher::Hasher() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

Hasher::~Hasher() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void Hasher::add(const void* data, std::size_t size) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

std::uint64_t Hasher::digest() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

} // namespace kivindex

} // inline namespace KIV_PRECISION_NS
