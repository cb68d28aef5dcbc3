// The coverage counters of the fuzz target, for the harness that runs a
// program in a child and carries the child's counters back. This file must
// not itself be instrumented: the instrumentation of a unit that names the
// section bounds would register no counters at all.
#include <cstddef>
#include <cstdint>

extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace kivfuzz {

std::uint8_t* coverageCounters(std::size_t& size) {
    if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr) {
        size = 0;
        return nullptr;
    }
    size = static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
    return __start___sancov_cntrs;
}

} // namespace kivfuzz
