// Heap accounting of the benchmark process (see mem_hook.cpp).
#ifndef KIV_BENCH_MEM_HOOK_H
#define KIV_BENCH_MEM_HOOK_H

namespace kivbench {

long long heapInUse(); ///< bytes held by live blocks, each with its header word
long long heapPeak();  ///< the most heapInUse has been since the last reset
void heapResetPeak();  ///< starts a new peak from the present use

} // namespace kivbench

#endif
