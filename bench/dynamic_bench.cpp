// The dynamic tree against nanoflann's dynamic adaptor and against a static
// kiv tree built again after every change, in one run on the same data:
// n 3-D points added in batches, k-nearest queries afterwards, half of the
// points removed in batches; uniform and clustered data.
//
//   kiv_dynamic_bench [n] [batch] [queries] [rounds]     (1000000 1000 100000 3)
//
// Every figure is the fastest of `rounds` rounds; within a round the
// contestants take turns, and their queries run in alternating slices, so
// that a machine shared with other work slows them alike. The static tree is
// the library's KIVkd_tree at the same bucket size with its leaf-ordered
// copy made while building, on one thread (as the Python module builds it
// with workers=1). Built again on each change, it is timed at every 20th
// batch and the sum scaled by 20. The dynamic tree's
// answers are checked against the static tree's after the additions and
// after the removals. After the additions, the dynamic tree is saved as an
// index file and opened again (its answers checked too), beside the static
// tree's own index file.
//
// KIV_DYN_BLOCK, KIV_DYN_BUFFER and KIV_DYN_DEAD override the dynamic tree's
// block size, buffer and share of removed points that rebuilds a block
// (percent), for choosing them; KIV_DYN_QUICK leaves out the static tree
// rebuilt on each change, the slow row, while they are chosen.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_rng.h"
#include "dynamic/dyn_index.h"
#include "kiv/kiv.h"

#ifdef KIV_BENCH_NANOFLANN
// The adaptor's constructor leaves a box it fills later, which GCC cannot
// see (clang does not warn of it).
#if defined(__clang__)
#include <nanoflann.hpp>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <nanoflann.hpp>
#pragma GCC diagnostic pop
#endif
#endif

namespace {

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

const int kDim = 3;
const int kK = 10;
const int kBucket = 16;
const int kRebuildSample = 20;

// The points of one draw, in the shapes of kiv_bench: uniform in the unit
// cube, or 32 Gaussian clusters of deviation 0.02. The clusters' centres are
// the same in every draw, so that the queries come from the clusters of the
// data.
std::vector<double> makePoints(bool clustered, int n, std::uint64_t seed) {
    Rng centre_rng(0x6b6976);
    std::vector<double> centres(32 * kDim);
    for (double& c : centres) c = centre_rng.uniform();
    Rng rng(seed);
    std::vector<double> p(static_cast<std::size_t>(n) * kDim);
    for (int i = 0; i < n; i++) {
        const std::size_t c = rng.next() % 32;
        for (int d = 0; d < kDim; d++)
            p[static_cast<std::size_t>(i) * kDim + d] =
                clustered ? centres[c * kDim + d] + 0.02 * rng.normal() : rng.uniform();
    }
    return p;
}

// One contestant: adds points by batch, answers k-nearest queries (squared
// distances into dist), removes points by batch.
class Contestant {
public:
    virtual ~Contestant() {}
    virtual void add(const double* pts, int first, int n) = 0;
    virtual void query(const double* q, double* dist) = 0;
    virtual void remove(const std::int64_t* ids, int n) = 0;
};

class KivDynamic : public Contestant {
public:
    KivDynamic() : tree_(kDim, kBucket) {
        KIVdynTuning& t = kivDynIndexOf(tree_).tuning;
        if (std::getenv("KIV_DYN_BLOCK")) t.block_max = std::atoi(std::getenv("KIV_DYN_BLOCK"));
        if (std::getenv("KIV_DYN_BUFFER")) t.buffer_cap = std::atoi(std::getenv("KIV_DYN_BUFFER"));
        if (std::getenv("KIV_DYN_DEAD")) t.dead_percent = std::atoi(std::getenv("KIV_DYN_DEAD"));
    }
    void add(const double* pts, int, int n) override { tree_.kivAddBlock(pts, n); }
    void query(const double* q, double* dist) override {
        KIVid ids[kK];
        tree_.kivkSearch(q, kK, ids, dist);
    }
    void remove(const std::int64_t* ids, int n) override { tree_.kivRemove(ids, n); }
    const KIVdyn_tree& tree() const { return tree_; }

private:
    KIVdyn_tree tree_;
};

// A dynamic tree opened from a file, answering as a contestant.
class KivOpened : public Contestant {
public:
    explicit KivOpened(std::unique_ptr<KIVdyn_tree> t) : tree_(std::move(t)) {}
    void add(const double*, int, int) override {}
    void query(const double* q, double* dist) override {
        KIVid ids[kK];
        tree_->kivkSearch(q, kK, ids, dist);
    }
    void remove(const std::int64_t*, int) override {}

private:
    std::unique_ptr<KIVdyn_tree> tree_;
};

// Saving and opening the trees over all the points: the dynamic tree's
// index file (its blocks built again on open) beside the static tree's.
struct Files {
    double dyn_save = 1e30, dyn_open = 1e30, static_save = 1e30, static_open = 1e30;
    double dyn_mb = 0, static_mb = 0;
};

#ifdef KIV_BENCH_NANOFLANN
// The points nanoflann's adaptor reads: all of them, added or not; the
// adaptor indexes the ranges it is given.
struct Cloud {
    const double* base;
    std::size_t n;
    std::size_t kdtree_get_point_count() const { return n; }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return base[i * kDim + d]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

class NanoflannDynamic : public Contestant {
public:
    typedef nanoflann::KDTreeSingleIndexDynamicAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                       Cloud, kDim>
        Tree;
    NanoflannDynamic(const double* all, std::size_t n)
        : cloud_{all, 0},
          tree_(kDim, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(kBucket), n) {
        cloud_.n = n;
    }
    void add(const double*, int first, int n) override {
        tree_.addPoints(static_cast<std::uint32_t>(first),
                        static_cast<std::uint32_t>(first + n - 1));
    }
    void query(const double* q, double* dist) override {
        std::size_t idx[kK];
        nanoflann::KNNResultSet<double> result(kK);
        result.init(idx, dist);
        tree_.findNeighbors(result, q, nanoflann::SearchParams());
    }
    void remove(const std::int64_t* ids, int n) override {
        for (int i = 0; i < n; i++) tree_.removePoint(static_cast<std::size_t>(ids[i]));
    }

private:
    Cloud cloud_;
    Tree tree_;
};
#endif

// A static tree over the points held, as the reference: built once for the
// build time and the queries, and the answers to check the others against.
struct Static {
    Static(const double* pts, int n) : pa(kivAllocPts(n, kDim)) {
        std::memcpy(pa[0], pts, sizeof(double) * static_cast<std::size_t>(n) * kDim);
        const Clock::time_point t = Clock::now();
        tree.reset(
            new KIVkd_tree(pa, n, kDim, kBucket, KIV_SPLIT_SUGGEST, KIVbuildOptions{1, true}));
        build = since(t);
    }
    ~Static() {
        tree.reset();
        kivDeallocPts(pa);
    }
    void query(const double* q, double* dist) {
        KIVidx idx[kK];
        tree->kivkSearch(q, kK, idx, dist);
    }
    KIVpointArray pa;
    std::unique_ptr<KIVkd_tree> tree;
    double build = 0;
};

// The time a static tree takes to be built again after every batch while the
// points held go from `from` to `to` (batch by batch), from a sample.
double rebuildEveryBatch(const std::vector<double>& pts, int from, int to, int batch) {
    double total = 0;
    const int step = from < to ? batch : -batch;
    int j = 0;
    for (int held = from + step; from < to ? held <= to : held >= to; held += step, j++) {
        if (j % kRebuildSample != 0 || held == 0) continue;
        Static s(pts.data(), held);
        total += s.build * kRebuildSample;
    }
    return total;
}

struct Row {
    double add = 1e30, query = 1e30, remove = 1e30, query_left = 1e30;
};

void keepFastest(Row& best, const Row& r) {
    best.add = std::min(best.add, r.add);
    best.query = std::min(best.query, r.query);
    best.remove = std::min(best.remove, r.remove);
    best.query_left = std::min(best.query_left, r.query_left);
}

// Queries in slices of 2000, each contestant in turn, per query seconds.
std::vector<double> timeQueries(
    const std::vector<double>& qs, int m,
    const std::vector<std::function<void(const double*, double*)>>& who) {
    std::vector<double> t(who.size(), 0);
    double dist[kK];
    for (int from = 0; from < m; from += 2000)
        for (std::size_t c = 0; c < who.size(); c++) {
            const Clock::time_point at = Clock::now();
            for (int i = from; i < std::min(m, from + 2000); i++)
                who[c](qs.data() + static_cast<std::size_t>(i) * kDim, dist);
            t[c] += since(at);
        }
    for (double& x : t) x /= m;
    return t;
}

// Whether the contestant's distances are the static tree's on the first
// queries.
bool sameAnswers(Contestant& c, Static& s, const std::vector<double>& qs, int m) {
    double a[kK], b[kK];
    for (int i = 0; i < std::min(m, 2000); i++) {
        c.query(qs.data() + static_cast<std::size_t>(i) * kDim, a);
        s.query(qs.data() + static_cast<std::size_t>(i) * kDim, b);
        for (int j = 0; j < kK; j++)
            if (a[j] != b[j]) return false;
    }
    return true;
}

void runShape(bool clustered, int n, int batch, int m, int rounds) {
    const bool quick = std::getenv("KIV_DYN_QUICK") != nullptr;
    const char* shape = clustered ? "clustered" : "uniform";
    const std::vector<double> pts = makePoints(clustered, n, clustered ? 2 : 1);
    const std::vector<double> qs = makePoints(clustered, m, clustered ? 4 : 3);
    // Half of the points, in random order, go in batches.
    std::vector<std::int64_t> gone(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) gone[static_cast<std::size_t>(i)] = i;
    std::shuffle(gone.begin(), gone.end(), std::mt19937_64(5));
    gone.resize(static_cast<std::size_t>(n / 2));
    std::vector<double> left;
    {
        std::vector<char> out(static_cast<std::size_t>(n), 0);
        for (const std::int64_t id : gone) out[static_cast<std::size_t>(id)] = 1;
        for (int i = 0; i < n; i++)
            if (!out[static_cast<std::size_t>(i)])
                left.insert(left.end(), pts.begin() + static_cast<std::ptrdiff_t>(i) * kDim,
                            pts.begin() + static_cast<std::ptrdiff_t>(i + 1) * kDim);
    }

    double build = 1e30, build_left = 1e30, static_query = 1e30, static_query_left = 1e30;
    Row kiv, nano, rebuilt;
    Files files;
    bool kiv_exact = true, opened_exact = true;
    const std::string dyn_path = "/tmp/kiv_dynamic_bench." + std::to_string(::getpid()) + ".kvx";
    const std::string static_path = dyn_path + ".static";
    for (int r = 0; r < rounds; r++) {
        Static full(pts.data(), n);
        build = std::min(build, full.build);
        std::vector<std::unique_ptr<Contestant>> who;
        who.emplace_back(new KivDynamic());
#ifdef KIV_BENCH_NANOFLANN
        who.emplace_back(new NanoflannDynamic(pts.data(), static_cast<std::size_t>(n)));
#endif
        std::vector<Row> rows(who.size());
        for (std::size_t c = 0; c < who.size(); c++) {
            const Clock::time_point t = Clock::now();
            for (int first = 0; first < n; first += batch)
                who[c]->add(pts.data() + static_cast<std::size_t>(first) * kDim, first,
                            std::min(batch, n - first));
            rows[c].add = since(t);
        }
        {
            const KIVdyn_tree& dt = static_cast<KivDynamic&>(*who[0]).tree();
            Clock::time_point t = Clock::now();
            if (dt.SaveIndex(dyn_path.c_str()) != 0) std::abort();
            files.dyn_save = std::min(files.dyn_save, since(t));
            t = Clock::now();
            KivOpened opened(kivOpenDynIndex(dyn_path));
            files.dyn_open = std::min(files.dyn_open, since(t));
            opened_exact = opened_exact && sameAnswers(opened, full, qs, m);
            t = Clock::now();
            if (full.tree->SaveIndex(static_path.c_str()) != 0) std::abort();
            files.static_save = std::min(files.static_save, since(t));
            t = Clock::now();
            std::unique_ptr<KIVkd_tree> back = kivOpenIndex(static_path);
            files.static_open = std::min(files.static_open, since(t));
            struct stat st;
            if (::stat(dyn_path.c_str(), &st) == 0) files.dyn_mb = st.st_size / 1e6;
            if (::stat(static_path.c_str(), &st) == 0) files.static_mb = st.st_size / 1e6;
            std::remove(dyn_path.c_str());
            std::remove(static_path.c_str());
        }
        std::vector<std::function<void(const double*, double*)>> ask;
        ask.push_back([&](const double* q, double* d) { full.query(q, d); });
        for (auto& c : who) ask.push_back([&c](const double* q, double* d) { c->query(q, d); });
        std::vector<double> qt = timeQueries(qs, m, ask);
        static_query = std::min(static_query, qt[0]);
        for (std::size_t c = 0; c < who.size(); c++) rows[c].query = qt[c + 1];
        kiv_exact = kiv_exact && sameAnswers(*who[0], full, qs, m);

        Static half(left.data(), n - n / 2);
        build_left = std::min(build_left, half.build);
        for (std::size_t c = 0; c < who.size(); c++) {
            const Clock::time_point t = Clock::now();
            for (int from = 0; from < n / 2; from += batch)
                who[c]->remove(gone.data() + from, std::min(batch, n / 2 - from));
            rows[c].remove = since(t);
        }
        ask.clear();
        ask.push_back([&](const double* q, double* d) { half.query(q, d); });
        for (auto& c : who) ask.push_back([&c](const double* q, double* d) { c->query(q, d); });
        qt = timeQueries(qs, m, ask);
        static_query_left = std::min(static_query_left, qt[0]);
        for (std::size_t c = 0; c < who.size(); c++) rows[c].query_left = qt[c + 1];
        kiv_exact = kiv_exact && sameAnswers(*who[0], half, qs, m);
        keepFastest(kiv, rows[0]);
#ifdef KIV_BENCH_NANOFLANN
        keepFastest(nano, rows[1]);
#endif
        Row rb;
        if (!quick) {
            rb.add = rebuildEveryBatch(pts, 0, n, batch);
            rb.remove = rebuildEveryBatch(pts, n, n - n / 2, batch);
        }
        rb.query = static_query;
        rb.query_left = static_query_left;
        keepFastest(rebuilt, rb);
    }

    std::printf(
        "\n%s 3-D, %d points added in batches of %d, %d queries k = %d, %d removed in batches of "
        "%d\n",
        shape, n, batch, m, kK, n / 2, batch);
    std::printf(
        "one static build: %.3f s (%d points), %.3f s (%d points); static query %.3f us (%.3f us "
        "on the half)\n",
        build, n, build_left, n - n / 2, static_query * 1e6, static_query_left * 1e6);
    std::printf("%-28s %10s %11s %10s %11s %11s %12s\n", "", "add s", "adds/s", "query us",
                "remove s", "removals/s", "query after");
    auto print = [&](const char* name, const Row& r) {
        std::printf("%-28s %10.3f %11.0f %10.3f %11.3f %11.0f %12.3f\n", name, r.add, n / r.add,
                    r.query * 1e6, r.remove, (n / 2) / r.remove, r.query_left * 1e6);
    };
    print("kiv dynamic tree", kiv);
#ifdef KIV_BENCH_NANOFLANN
    print("nanoflann dynamic adaptor", nano);
#endif
    if (!quick) print("kiv static tree, rebuilt", rebuilt);
    std::printf(
        "targets: adds %.2f x one build (<= 3), query %.2f x static (<= 1.5), removals %.2f x one "
        "build (<= 2)\n",
        kiv.add / build, kiv.query / static_query, kiv.remove / build);
#ifdef KIV_BENCH_NANOFLANN
    std::printf(
        "against nanoflann's adaptor (below 1 is faster): adds %.3f, query %.3f, removals %.3f\n",
        kiv.add / nano.add, kiv.query / nano.query, kiv.remove / nano.remove);
#endif
    std::printf("kiv dynamic answers: %s\n", kiv_exact ? "the static tree's distances, bit for bit"
                                                       : "DIFFER from the static tree's");
    std::printf(
        "index files of the %d points: dynamic tree save %.3f s, open %.3f s (%.2f x one build), "
        "%.1f MB; static tree save %.3f s, open %.3f s, %.1f MB\n",
        n, files.dyn_save, files.dyn_open, files.dyn_open / build, files.dyn_mb, files.static_save,
        files.static_open, files.static_mb);
    std::printf("the dynamic tree opened answers: %s\n",
                opened_exact ? "the static tree's distances, bit for bit"
                             : "DIFFER from the static tree's");
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int batch = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int m = argc > 3 ? std::atoi(argv[3]) : 100000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    const KIVdynTuning t;
    std::printf(
        "kiv_dynamic_bench: n %d, batch %d, queries %d, rounds %d, bucket %d; block %s, buffer "
        "%s\n",
        n, batch, m, rounds, kBucket,
        std::getenv("KIV_DYN_BLOCK") ? std::getenv("KIV_DYN_BLOCK")
                                     : std::to_string(t.block_max).c_str(),
        std::getenv("KIV_DYN_BUFFER") ? std::getenv("KIV_DYN_BUFFER")
                                      : std::to_string(t.buffer_cap).c_str());
#ifndef KIV_BENCH_NANOFLANN
    std::printf("(nanoflann not found: measured without it)\n");
#endif
    runShape(false, n, batch, m, rounds);
    runShape(true, n, batch, m, rounds);
    kivClose();
}
