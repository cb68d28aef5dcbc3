// Fuzz target: kivdraw reading a dump file. The program's source is compiled
// into this target with its main renamed; each input runs it in a child.
#include <fstream>

#include "program_harness.h"

int kivdraw_main(int argc, char** argv);
extern std::ofstream ofile; // kivdraw's FIG file

namespace {
void flushFig() { ofile.flush(); }
} // namespace

// Every input forks this process, and a fork costs with the memory the
// process holds; a small quarantine keeps that low.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=10";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kivfuzz::ProgramRun run = kivfuzz::kivdrawRun(data, size);
    const kivfuzz::Outcome o = kivfuzz::runInProcess(kivdraw_main, flushFig, "kivdraw", run);
    kivfuzz::verdict(kivfuzz::checkKivdraw(o, kivfuzz::captionOf("kivdraw", run)), o);
    return 0;
}
