// Fuzz target: kiv_demo reading its data and query files. The program's
// source is compiled into this target with its main renamed; each input runs
// it in a child.
#include "program_harness.h"

int kiv_demo_main(int argc, char** argv);

// Every input forks this process, and a fork costs with the memory the
// process holds; a small quarantine keeps that low.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=10";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kivfuzz::ProgramRun run = kivfuzz::kivDemoRun(data, size);
    const kivfuzz::Outcome o = kivfuzz::runInProcess(kiv_demo_main, nullptr, "kiv_demo", run);
    kivfuzz::verdict(kivfuzz::checkKivDemo(o, kivfuzz::demoSettings(data, size)), o);
    return 0;
}
