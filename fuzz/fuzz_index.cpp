// Fuzz target: the library's index-file reader (built once per precision).
// See index_harness.h for what one input exercises.
#include <cstdio>
#include <cstdlib>

#include "index_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kivfuzz::runIndexInput(data, size);
    } catch (const kivfuzz::Broken& b) {
        std::fprintf(stderr, "kivfuzz: property broken: %s\n", b.what());
        std::abort();
    }
    return 0;
}
