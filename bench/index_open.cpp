// Index files: building a tree of n uniform 3-D points (bucket 16 with the
// leaf-ordered copy, on one thread, as the Python module builds it), saving it, and opening
// it copied, mapped, and mapped with its checksums verified, beside
// nanoflann's saveIndex / loadIndex of its own tree (leaf 16) on the same
// points; the file's size beside the arrays it holds; and what four
// processes that map the same index and search it add to the machine's
// memory each (Pss and private bytes, /proc/self/smaps_rollup).
//
// Every open and build is timed in a process of its own, started afresh
// (the program runs itself), so each pays what a first open in a program
// pays; the figures are the minimum and the median of the runs.
//
//   build/bench/bench/kiv_index_open [n] [runs] [dir]   (default 1000000 9 /tmp)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/kiv.h"

#if defined(KIV_BENCH_NANOFLANN)
#include <nanoflann.hpp>
#endif

namespace {

const int kDim = 3;
const int kBucket = 16;
// As the Python module builds by default: one thread, the leaf-ordered copy
// made during the build.
const KIVbuildOptions kModuleDefaults{1, true};

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<double> uniformPoints(int n) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> v(static_cast<std::size_t>(n) * kDim);
    for (double& x : v) x = u(rng);
    return v;
}

std::vector<KIVpoint> rowsOf(std::vector<double>& v, int n) {
    std::vector<KIVpoint> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++)
        rows[static_cast<std::size_t>(i)] = v.data() + static_cast<std::size_t>(i) * kDim;
    return rows;
}

// A field of /proc/self/smaps_rollup, in kB.
long rollup(const char* field) {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    const std::size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0 && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

long privateKb() { return rollup("Private_Clean") + rollup("Private_Dirty"); }

// A batch of queries and room for their answers (k = 10), made before the
// memory a process adds is first read, so that only the index is counted.
struct Batch {
    std::vector<double> q;
    std::vector<KIVpoint> rows;
    std::vector<KIVidx> idx;
    std::vector<KIVdist> dist;
    explicit Batch(int queries) {
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> u(0, 1);
        q.resize(static_cast<std::size_t>(queries) * kDim);
        for (double& x : q) x = u(rng);
        rows = rowsOf(q, queries);
        idx.resize(static_cast<std::size_t>(queries) * 10);
        dist.resize(idx.size());
    }
    // Searches the tree, touching the pages searches read.
    void run(KIVkd_tree& t) {
        t.kivkSearchBatch(rows.data(), static_cast<int>(rows.size()), 10, idx.data(), dist.data(),
                          0, 1);
    }
};

#if defined(KIV_BENCH_NANOFLANN)
struct Cloud {
    const double* p;
    std::size_t n;
    std::size_t kdtree_get_point_count() const { return n; }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return p[i * kDim + d]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        return false;
    }
};
typedef nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud,
                                            kDim, std::uint32_t>
    NanoTree;
#endif

// One measurement in this process: prints its seconds (or its memory).
int child(const std::string& what, const std::string& path, int n) {
    if (what == "build") {
        std::vector<double> v = uniformPoints(n);
        std::vector<KIVpoint> rows = rowsOf(v, n);
        const auto t0 = std::chrono::steady_clock::now();
        KIVkd_tree t(rows.data(), n, kDim, kBucket, KIV_SPLIT_SUGGEST, kModuleDefaults);
        std::printf("%.9f\n", seconds(t0));
        return 0;
    }
    if (what == "copy" || what == "map" || what == "verify") {
        const unsigned flags = what == "copy"  ? KIV_INDEX_COPY
                               : what == "map" ? KIV_INDEX_MAP
                                               : KIV_INDEX_MAP | KIV_INDEX_VERIFY;
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<KIVkd_tree> t = kivOpenIndex(path, flags);
        std::printf("%.9f\n", seconds(t0));
        return 0;
    }
    if (what == "share") {
        // Each of the four: the memory it adds by opening and searching,
        // read while all four hold the index (the parent's go, on stdin).
        Batch batch(200000);
        const long pss0 = rollup("Pss"), priv0 = privateKb();
        std::unique_ptr<KIVkd_tree> t = kivOpenIndex(path, KIV_INDEX_MAP);
        batch.run(*t);
        std::printf("ready\n");
        std::fflush(stdout);
        char go;
        if (std::fread(&go, 1, 1, stdin) != 1) return 1;
        std::printf("%ld %ld\n", rollup("Pss") - pss0, privateKb() - priv0);
        return 0;
    }
#if defined(KIV_BENCH_NANOFLANN)
    if (what == "nanoflann-build" || what == "nanoflann-load") {
        std::vector<double> v = uniformPoints(n);
        Cloud cloud{v.data(), static_cast<std::size_t>(n)};
        const nanoflann::KDTreeSingleIndexAdaptorParams params(kBucket);
        if (what == "nanoflann-build") {
            const auto t0 = std::chrono::steady_clock::now();
            NanoTree tree(kDim, cloud, params);
            std::printf("%.9f\n", seconds(t0));
            return 0;
        }
        // loadIndex fills a tree made without building it.
        const auto t0 = std::chrono::steady_clock::now();
        NanoTree tree(
            kDim, cloud,
            nanoflann::KDTreeSingleIndexAdaptorParams(
                kBucket, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex));
        std::ifstream in(path, std::ios::binary);
        tree.loadIndex(in);
        std::printf("%.9f\n", seconds(t0));
        return 0;
    }
#endif
    return 2;
}

// Runs this program as `--child what path n` and reads the seconds it prints.
double runChild(const char* self, const std::string& what, const std::string& path, int n) {
    const std::string cmd =
        std::string(self) + " --child " + what + " " + path + " " + std::to_string(n);
    FILE* p = popen(cmd.c_str(), "r");
    double s = -1;
    if (p == nullptr || std::fscanf(p, "%lf", &s) != 1) s = -1;
    if (p != nullptr) pclose(p);
    return s;
}

struct Timing {
    double min, median;
};

Timing timed(const char* self, const std::string& what, const std::string& path, int n, int runs) {
    std::vector<double> t;
    for (int r = 0; r < runs; r++) t.push_back(runChild(self, what, path, n));
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], std::atoi(argv[4]));
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::string dir = argc > 3 ? argv[3] : "/tmp";
    const std::string path = dir + "/kiv_index_open." + std::to_string(getpid()) + ".kvx";
    const std::string nano_path = path + ".nanoflann";

    std::vector<double> v = uniformPoints(n);
    std::vector<KIVpoint> rows = rowsOf(v, n);
    KIVkd_tree tree(rows.data(), n, kDim, kBucket, KIV_SPLIT_SUGGEST, kModuleDefaults);
    double save_s = 1e30;
    for (int r = 0; r < 3; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (tree.SaveIndex(path.c_str()) != 0) return 1;
        save_s = std::min(save_s, seconds(t0));
    }
    KIVkdStats st;
    tree.getStats(st);
    const double arrays = static_cast<double>(n) * kDim * sizeof(KIVcoord) * 2 // points, leaf copy
                          + static_cast<double>(n) * sizeof(KIVidx)            // index array
                          + st.n_splits * (3.0 * sizeof(KIVcoord) + 16)        // split records
                          + (st.n_leaves - st.n_trivial) * 8.0;                // leaf records
    const long size = fileSize(path);

    std::printf(
        "kiv index files: n %d, dim %d, bucket %d, leaf-ordered copy; %ld cores; runs %d, each in "
        "a fresh process\n",
        n, kDim, kBucket, sysconf(_SC_NPROCESSORS_ONLN), runs);
    std::printf(
        "file %.1f MB: %.0f bytes beyond the arrays it holds (points, leaf copy, index, %d split "
        "and %d leaf records)\n",
        size / 1e6, size - arrays, st.n_splits, st.n_leaves - st.n_trivial);
    // Four processes map the index and search it; each reports what it added
    // (first, before the timed opens have mapped and read the file).
    std::vector<FILE*> to(4), from(4);
    std::vector<pid_t> pids(4);
    for (int i = 0; i < 4; i++) {
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return 1;
        pids[static_cast<std::size_t>(i)] = fork();
        if (pids[static_cast<std::size_t>(i)] == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            close(in_pipe[1]);
            close(out_pipe[0]);
            execl(argv[0], argv[0], "--child", "share", path.c_str(), "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        to[static_cast<std::size_t>(i)] = fdopen(in_pipe[1], "w");
        from[static_cast<std::size_t>(i)] = fdopen(out_pipe[0], "r");
    }
    char word[16];
    for (FILE* f : from)
        if (std::fscanf(f, "%15s", word) != 1) return 1;
    for (FILE* f : to) {
        std::fputc('g', f);
        std::fflush(f);
    }
    std::printf("four processes mapping the index, each after 200k queries (k = 10):\n");
    for (int i = 0; i < 4; i++) {
        long pss = -1, priv = -1;
        if (std::fscanf(from[static_cast<std::size_t>(i)], "%ld %ld", &pss, &priv) != 2) return 1;
        // smaps counts in KiB.
        const double pss_b = pss * 1024.0, priv_b = priv * 1024.0;
        std::printf("  process %d adds Pss %.1f MB (%.3f of the file), private %.1f MB (%.3f)\n",
                    i + 1, pss_b / 1e6, pss_b / size, priv_b / 1e6, priv_b / size);
        waitpid(pids[static_cast<std::size_t>(i)], nullptr, 0);
    }
    const Timing build = timed(argv[0], "build", path, n, runs);
    const Timing copy = timed(argv[0], "copy", path, n, runs);
    const Timing map = timed(argv[0], "map", path, n, runs);
    const Timing verify = timed(argv[0], "verify", path, n, runs);
    std::printf("%-32s %10s %10s %10s\n", "", "min ms", "median ms", "/ build");
    auto row = [&](const char* what, Timing t) {
        std::printf("%-32s %10.2f %10.2f %10.3f\n", what, t.min * 1e3, t.median * 1e3,
                    t.median / build.median);
    };
    row("kiv build (with leaf copy)", build);
    std::printf("%-32s %10.2f\n", "kiv save (in this process)", save_s * 1e3);
    row("kiv open, copied", copy);
    row("kiv open, mapped", map);
    row("kiv open, mapped and verified", verify);
#if defined(KIV_BENCH_NANOFLANN)
    {
        Cloud cloud{v.data(), static_cast<std::size_t>(n)};
        NanoTree nano(kDim, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kBucket));
        std::ofstream out(nano_path, std::ios::binary);
        nano.saveIndex(out);
    }
    const Timing nbuild = timed(argv[0], "nanoflann-build", nano_path, n, runs);
    const Timing nload = timed(argv[0], "nanoflann-load", nano_path, n, runs);
    std::printf("%-32s %10.2f %10.2f %10.3f\n", "nanoflann build (leaf 16)", nbuild.min * 1e3,
                nbuild.median * 1e3, nbuild.median / nbuild.median);
    std::printf("%-32s %10.2f %10.2f %10.3f   (file %.1f MB, no points, no checks)\n",
                "nanoflann loadIndex", nload.min * 1e3, nload.median * 1e3,
                nload.median / nbuild.median, fileSize(nano_path) / 1e6);
    std::remove(nano_path.c_str());
#else
    std::printf("nanoflann not found at build time (libnanoflann-dev): its rows are left out\n");
#endif

    std::remove(path.c_str());
    return 0;
}
