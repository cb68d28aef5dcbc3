// The choice of the leaf-copy scan's form for this processor.
#include "search/leaf_copy_scan.h"

inline namespace KIV_PRECISION_NS {

namespace {
bool kivHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
} // namespace

std::atomic<bool> kivLeafScanWide{kivHasAvx2()};

} // inline namespace KIV_PRECISION_NS
