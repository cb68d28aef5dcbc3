// The checksum of index files: xxHash's XXH3 64-bit hash, seed 0.
#include <xxhash.h>

#include <new>

#include "io/index_format.h"

inline namespace KIV_PRECISION_NS {

namespace kivindex {

std::uint64_t checksum(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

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

}  // namespace kivindex

} // inline namespace KIV_PRECISION_NS
