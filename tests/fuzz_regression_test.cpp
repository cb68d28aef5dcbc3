// kiv-test: both precisions
//
// Replays the fuzz corpora in the ordinary test run: every input the fuzzers
// once failed on (fuzz/regressions/<target>/) and every seed (fuzz/corpus/
// <target>/) goes through the same harness as in the fuzz target. The dump
// and index readers run in this process; kivdraw and kiv_demo run as the
// built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/dump_harness.h"
#include "../fuzz/index_harness.h"
#include "../fuzz/program_harness.h"
#include "kivtest.h"

namespace {

namespace fs = std::filesystem;

/// The files of fuzz/<kind>/<target>/ for both kinds, sorted.
std::vector<fs::path> inputs(const std::string& target) {
    std::vector<fs::path> v;
    for (const char* kind : {"regressions", "corpus"}) {
        const fs::path dir = fs::path(KIV_SOURCE_DIR) / "fuzz" / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) v.push_back(e.path());
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::uint8_t> bytes(const fs::path& p) {
    const std::string s = kivtest::readFile(p.string());
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(FuzzRegression, DumpReader) {
    const std::vector<fs::path> files = inputs("dump");
    EXPECT_FALSE(files.empty());
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const std::vector<std::uint8_t> b = bytes(p);
        try {
            kivfuzz::runDumpInput(b.data(), b.size());
        } catch (const kivfuzz::Broken& e) {
            ADD_FAILURE() << e.what();
        }
    }
    kivClose();
}

TEST(FuzzRegression, IndexReader) {
    // Each precision has its own seeds: a library opens its own precision's files.
    const std::vector<fs::path> files = inputs(sizeof(KIVcoord) == 4 ? "index_f" : "index");
    EXPECT_FALSE(files.empty());
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const std::vector<std::uint8_t> b = bytes(p);
        try {
            kivfuzz::runIndexInput(b.data(), b.size());
        } catch (const kivfuzz::Broken& e) {
            ADD_FAILURE() << e.what();
        }
    }
    kivClose();
}

#if !defined(KIV_SINGLE_PRECISION) // the programs are built in double precision

TEST(FuzzRegression, Kivdraw) {
    const std::vector<fs::path> files = inputs("kivdraw");
    EXPECT_FALSE(files.empty());
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const std::vector<std::uint8_t> b = bytes(p);
        const kivfuzz::ProgramRun run = kivfuzz::kivdrawRun(b.data(), b.size());
        const kivfuzz::Outcome o = kivfuzz::runExecutable(KIVDRAW_PATH, "kivdraw", run);
        EXPECT_EQ(kivfuzz::checkKivdraw(o, kivfuzz::captionOf("kivdraw", run)), "") << o.err;
    }
}

TEST(FuzzRegression, KivDemo) {
    const std::vector<fs::path> files = inputs("kiv_demo");
    EXPECT_FALSE(files.empty());
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const std::vector<std::uint8_t> b = bytes(p);
        const kivfuzz::ProgramRun run = kivfuzz::kivDemoRun(b.data(), b.size());
        const kivfuzz::Outcome o = kivfuzz::runExecutable(KIV_DEMO_PATH, "kiv_demo", run);
        EXPECT_EQ(kivfuzz::checkKivDemo(o, kivfuzz::demoSettings(b.data(), b.size())), "") << o.err;
    }
}

#endif

} // namespace
