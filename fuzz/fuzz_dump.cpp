// Fuzz target: the library's dump reader, for both tree kinds (built once per
// precision). See dump_harness.h for what one input exercises.
#include <cstdio>
#include <cstdlib>

#include "dump_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kivfuzz::runDumpInput(data, size);
    } catch (const kivfuzz::Broken& b) {
        std::fprintf(stderr, "kivfuzz: property broken: %s\n", b.what());
        std::abort();
    }
    return 0;
}
