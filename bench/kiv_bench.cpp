// kiv against the libraries users would pick instead, in one run on the same
// data and queries: nanoflann (KDTreeSingleIndexAdaptor, leaf 1, 10 and 32),
// FLANN's single kd-tree (KDTreeSingleIndex, leaf 10 and 32) and a brute-force
// scan. kiv runs with the caller's points (kiv-kdB, kiv-bdB) and with the
// tree's leaf-ordered copy of them (kiv-loB: the kd-tree built with the copy),
// and builds that tree on all cores too (kiv-loB-all, build rows only).
//
// Every measurement is one Google Benchmark entry; at the end a table gives
// each kiv figure with its ratio to every peer on the same row (kiv / peer,
// below 1 is kiv faster or smaller). All searches run on one thread except the
// "batch" rows, which answer the same queries with kivkSearchBatch on all
// cores.
//
// Size: the quick default is n = 100k and 10k queries; KIV_BENCH_SIZE=full
// (or --size=full) runs n = 100k and 1M with 100k queries. Other settings:
//   KIV_BENCH_N=100000,1000000   data sizes          KIV_BENCH_QUERIES=m
//   KIV_BENCH_DIMS=2,3,8,16      dimensions          KIV_BENCH_SHAPES=uniform,clustered
//   KIV_BENCH_BUCKET=b           kiv's tuned bucket  KIV_BENCH_EXTRA_BUCKETS=2,4,...
//   KIV_BENCH_LO_BUCKETS=32,256  the buckets of the leaf-ordered kd-tree (default: the
//                                tuned one and 64; a bucket of n or more is one leaf: a scan)
//   KIV_BENCH_BUDGET=s           seconds a pass of queries may take (default 10, 0 = no
//                                limit): slower data sets use a prefix of the queries
//   KIV_BENCH_BATCH_THREADS=t    threads of the "batch" rows and the kiv-loB-all builds
//                                (default 0: all cores)
//   KIV_BENCH_DUMP=dir           write each data set and its queries as raw doubles
//                                (for bench/scipy_batch.py)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rng.h"
#include "kiv/kiv.h"
#include "mem_hook.h"

#ifdef KIV_BENCH_NANOFLANN
#include <nanoflann.hpp>
#endif
#ifdef KIV_BENCH_FLANN
#include <flann/flann.hpp>
#endif

namespace {

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

struct Settings {
    std::vector<int> sizes{100000};
    std::vector<int> dims{2, 3, 8, 16};
    std::vector<std::string> shapes{"uniform", "clustered"};
    int queries = 10000;
    // Seconds one pass of kiv's kd-tree (bucket 8, k = 10) may take; fewer
    // queries where it would take longer (0: no limit).
    double budget = 10;
    // The bucket size found best for kiv's kd-tree over this grid once the
    // leaf scan reads points from their block (buckets 8 to 96, min of
    // alternating runs: 32 is best or within a few percent of the best in
    // every dimension, 48 gains a little in 8 and 16, 64 loses everywhere);
    // the bd-tree is measured with it as well.
    int bucket = 32;
    std::vector<int> extra_buckets;
    std::vector<int> lo_buckets; // empty: the tuned bucket and 64
    int batch_threads = 0;
    std::string dump_dir;
    std::string size_name = "quick";
};

Settings settings;

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::vector<int> intList(const std::string& s) {
    std::vector<int> out;
    for (const std::string& w : splitList(s)) out.push_back(std::atoi(w.c_str()));
    return out;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

void readSettings(const std::string& size_flag) {
    std::string size = size_flag;
    if (size.empty() && env("KIV_BENCH_SIZE")) size = env("KIV_BENCH_SIZE");
    if (size == "full") {
        settings.sizes = {100000, 1000000};
        settings.queries = 100000;
        settings.size_name = "full";
    } else if (!size.empty() && size != "quick") {
        std::fprintf(stderr, "kiv_bench: unknown size '%s' (quick or full)\n", size.c_str());
        std::exit(2);
    }
    if (env("KIV_BENCH_N")) settings.sizes = intList(env("KIV_BENCH_N"));
    if (env("KIV_BENCH_QUERIES")) settings.queries = std::atoi(env("KIV_BENCH_QUERIES"));
    if (env("KIV_BENCH_BUDGET")) settings.budget = std::atof(env("KIV_BENCH_BUDGET"));
    if (env("KIV_BENCH_DIMS")) settings.dims = intList(env("KIV_BENCH_DIMS"));
    if (env("KIV_BENCH_SHAPES")) settings.shapes = splitList(env("KIV_BENCH_SHAPES"));
    if (env("KIV_BENCH_BUCKET")) settings.bucket = std::atoi(env("KIV_BENCH_BUCKET"));
    if (env("KIV_BENCH_EXTRA_BUCKETS"))
        settings.extra_buckets = intList(env("KIV_BENCH_EXTRA_BUCKETS"));
    if (env("KIV_BENCH_DUMP")) settings.dump_dir = env("KIV_BENCH_DUMP");
    if (env("KIV_BENCH_BATCH_THREADS"))
        settings.batch_threads = std::atoi(env("KIV_BENCH_BATCH_THREADS"));
    if (env("KIV_BENCH_LO_BUCKETS")) settings.lo_buckets = intList(env("KIV_BENCH_LO_BUCKETS"));
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

// 32 Gaussian clusters with centres uniform in the unit cube and standard
// deviation 0.02 along every axis; the queries come from the same clusters.
const int kClusters = 32;
const double kSigma = 0.02;

struct DataSet {
    std::string shape;
    int dim = 0, n = 0, m = 0;
    KIVpointArray pts = nullptr; // one block, pts[0] is the flat array
    KIVpointArray qs = nullptr;
    KIVdist sq_radius = 0; // fixed-radius searches
    int brute_m = 0;       // the queries brute force answers

    std::string name() const {
        return shape + "/d" + std::to_string(dim) + "/n" + std::to_string(n);
    }
    ~DataSet() {
        kivDeallocPts(pts);
        kivDeallocPts(qs);
    }
};

void generate(DataSet& ds) {
    Rng rng(0x6b6976ull * 1000003ull + static_cast<std::uint64_t>(ds.dim) * 7919ull +
            static_cast<std::uint64_t>(ds.n) + (ds.shape == "clustered" ? 17 : 0));
    std::vector<double> centres(static_cast<std::size_t>(kClusters) * ds.dim);
    for (double& c : centres) c = rng.uniform();
    auto fill = [&](KIVpointArray pa, int count) {
        for (int i = 0; i < count; i++) {
            if (ds.shape == "uniform") {
                for (int d = 0; d < ds.dim; d++) pa[i][d] = rng.uniform();
            } else {
                const std::size_t c = rng.next() % kClusters;
                for (int d = 0; d < ds.dim; d++)
                    pa[i][d] = centres[c * ds.dim + d] + kSigma * rng.normal();
            }
        }
    };
    ds.pts = kivAllocPts(ds.n, ds.dim);
    ds.qs = kivAllocPts(ds.m, ds.dim);
    fill(ds.pts, ds.n);
    fill(ds.qs, ds.m);
}

// ---------------------------------------------------------------------------
// The contestants
// ---------------------------------------------------------------------------

// Results of one run over the first `m` queries: k entries per query.
struct Results {
    int m = 0, k = 0;
    std::vector<long> idx;
    std::vector<double> dist;
    std::vector<int> counts;
};

class Index {
public:
    virtual ~Index() {}
    /// k nearest of each query (priority: the best-first search, where offered).
    virtual void knn(const DataSet& ds, int m, int k, double eps, bool priority, Results& r) = 0;
    /// The number of points within the squared radius of each query.
    virtual void count(const DataSet& ds, int m, KIVdist sq_radius, Results& r) = 0;
};

class KivIndex : public Index {
public:
    /// The leaf-ordered copy is made while building; threads 0 is all cores.
    KivIndex(const DataSet& ds, int bucket, bool bd, bool leaf_order = false, int threads = 1) {
        const KIVbuildOptions options{threads, leaf_order};
        if (bd)
            tree_.reset(new KIVbd_tree(ds.pts, ds.n, ds.dim, bucket, KIV_SPLIT_SUGGEST,
                                       KIV_SHRINK_SUGGEST, options));
        else
            tree_.reset(new KIVkd_tree(ds.pts, ds.n, ds.dim, bucket, KIV_SPLIT_SUGGEST, options));
    }
    void knn(const DataSet& ds, int m, int k, double eps, bool priority, Results& r) override {
        std::vector<KIVidx> idx(static_cast<std::size_t>(k));
        std::vector<KIVdist> dist(static_cast<std::size_t>(k));
        for (int i = 0; i < m; i++) {
            if (priority)
                tree_->kivkPriSearch(ds.qs[i], k, idx.data(), dist.data(), eps);
            else
                tree_->kivkSearch(ds.qs[i], k, idx.data(), dist.data(), eps);
            for (int j = 0; j < k; j++) {
                r.idx[static_cast<std::size_t>(i) * k + j] = idx[j];
                r.dist[static_cast<std::size_t>(i) * k + j] = dist[j];
            }
        }
    }
    void count(const DataSet& ds, int m, KIVdist sq_radius, Results& r) override {
        for (int i = 0; i < m; i++) r.counts[i] = tree_->kivkFRSearch(ds.qs[i], sq_radius, 0);
    }
    /// The whole batch on all cores.
    void batch(const DataSet& ds, int m, int k, Results& r) {
        std::vector<KIVidx> idx(static_cast<std::size_t>(m) * k);
        std::vector<KIVdist> dist(static_cast<std::size_t>(m) * k);
        tree_->kivkSearchBatch(ds.qs, m, k, idx.data(), dist.data(), 0.0, settings.batch_threads);
        for (std::size_t j = 0; j < idx.size(); j++) {
            r.idx[j] = idx[j];
            r.dist[j] = dist[j];
        }
    }

private:
    std::unique_ptr<KIVkd_tree> tree_;
};

// The scan every tree must beat: all points, full distances.
class BruteIndex : public Index {
public:
    void knn(const DataSet& ds, int m, int k, double, bool, Results& r) override {
        const int dim = ds.dim;
        const double* base = ds.pts[0];
        std::vector<double> bd(static_cast<std::size_t>(k) + 1);
        std::vector<long> bi(static_cast<std::size_t>(k) + 1);
        for (int i = 0; i < m; i++) {
            const double* q = ds.qs[i];
            int held = 0;
            for (int p = 0; p < ds.n; p++) {
                const double* x = base + static_cast<std::size_t>(p) * dim;
                double s = 0;
                for (int d = 0; d < dim; d++) {
                    const double t = q[d] - x[d];
                    s += t * t;
                }
                if (held == k && s >= bd[k - 1]) continue;
                int j = held < k ? held++ : k - 1;
                while (j > 0 && bd[j - 1] > s) {
                    bd[j] = bd[j - 1];
                    bi[j] = bi[j - 1];
                    j--;
                }
                bd[j] = s;
                bi[j] = p;
            }
            for (int j = 0; j < k; j++) {
                r.idx[static_cast<std::size_t>(i) * k + j] = bi[j];
                r.dist[static_cast<std::size_t>(i) * k + j] = bd[j];
            }
        }
    }
    void count(const DataSet& ds, int m, KIVdist sq_radius, Results& r) override {
        const int dim = ds.dim;
        const double* base = ds.pts[0];
        for (int i = 0; i < m; i++) {
            const double* q = ds.qs[i];
            int c = 0;
            for (int p = 0; p < ds.n; p++) {
                const double* x = base + static_cast<std::size_t>(p) * dim;
                double s = 0;
                for (int d = 0; d < dim; d++) {
                    const double t = q[d] - x[d];
                    s += t * t;
                }
                if (s <= sq_radius) c++;
            }
            r.counts[i] = c;
        }
    }
};

// nanoflann and FLANN apply their eps to squared distances (they prune when
// dist² × (1 + eps) exceeds the k-th best), kiv to distances. The peers are
// given the eps that makes their bound kiv's: (1 + eps)² − 1.
double peerEps(double eps) { return (1 + eps) * (1 + eps) - 1; }

#ifdef KIV_BENCH_NANOFLANN
// The adaptor nanoflann reads the caller's points through, over the same
// block of coordinates that kiv reads.
struct Cloud {
    const double* base;
    int n, dim;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(n); }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return base[i * dim + d]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

struct CountResultSet {
    double radius;
    std::size_t n = 0;
    std::size_t size() const { return n; }
    bool full() const { return true; }
    bool addPoint(double dist, std::uint32_t) {
        if (dist < radius) n++;
        return true;
    }
    double worstDist() const { return radius; }
};

// nanoflann's own advice: the simple metric in 2 and 3 dimensions, the
// unrolled one with early exit above.
template <class Metric>
class NanoIndexOf : public Index {
    using Tree = nanoflann::KDTreeSingleIndexAdaptor<Metric, Cloud, -1, std::uint32_t>;

public:
    NanoIndexOf(const DataSet& ds, int leaf)
        : cloud_{ds.pts[0], ds.n, ds.dim},
          tree_(new Tree(ds.dim, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(leaf))) {}
    void knn(const DataSet& ds, int m, int k, double eps, bool, Results& r) override {
        std::vector<std::uint32_t> idx(static_cast<std::size_t>(k));
        std::vector<double> dist(static_cast<std::size_t>(k));
        const nanoflann::SearchParams params(32, static_cast<float>(peerEps(eps)));
        for (int i = 0; i < m; i++) {
            nanoflann::KNNResultSet<double, std::uint32_t> rs(static_cast<std::size_t>(k));
            rs.init(idx.data(), dist.data());
            tree_->findNeighbors(rs, ds.qs[i], params);
            for (int j = 0; j < k; j++) {
                r.idx[static_cast<std::size_t>(i) * k + j] = idx[j];
                r.dist[static_cast<std::size_t>(i) * k + j] = dist[j];
            }
        }
    }
    void count(const DataSet& ds, int m, KIVdist sq_radius, Results& r) override {
        const nanoflann::SearchParams params;
        for (int i = 0; i < m; i++) {
            CountResultSet rs{sq_radius};
            tree_->findNeighbors(rs, ds.qs[i], params);
            r.counts[i] = static_cast<int>(rs.n);
        }
    }

private:
    Cloud cloud_;
    std::unique_ptr<Tree> tree_;
};

std::unique_ptr<Index> makeNano(const DataSet& ds, int leaf) {
    if (ds.dim <= 3)
        return std::unique_ptr<Index>(
            new NanoIndexOf<nanoflann::L2_Simple_Adaptor<double, Cloud>>(ds, leaf));
    return std::unique_ptr<Index>(new NanoIndexOf<nanoflann::L2_Adaptor<double, Cloud>>(ds, leaf));
}
#endif

#ifdef KIV_BENCH_FLANN
// FLANN's single kd-tree (points reordered into a copy of its own, as by
// default) at the given leaf size, searched through its matrix interface on
// one core.
class FlannIndex : public Index {
    using Tree = flann::KDTreeSingleIndex<flann::L2<double>>;

public:
    FlannIndex(const DataSet& ds, int leaf)
        : tree_(new Tree(flann::Matrix<double>(ds.pts[0], static_cast<std::size_t>(ds.n),
                                               static_cast<std::size_t>(ds.dim)),
                         flann::KDTreeSingleIndexParams(leaf))) {
        tree_->buildIndex();
    }
    void knn(const DataSet& ds, int m, int k, double eps, bool, Results& r) override {
        flann::Matrix<double> queries(ds.qs[0], static_cast<std::size_t>(m),
                                      static_cast<std::size_t>(ds.dim));
        std::vector<std::size_t> idx(static_cast<std::size_t>(m) * k);
        std::vector<double> dist(static_cast<std::size_t>(m) * k);
        flann::Matrix<std::size_t> mi(idx.data(), static_cast<std::size_t>(m),
                                      static_cast<std::size_t>(k));
        flann::Matrix<double> md(dist.data(), static_cast<std::size_t>(m),
                                 static_cast<std::size_t>(k));
        flann::SearchParams params(flann::FLANN_CHECKS_UNLIMITED, static_cast<float>(peerEps(eps)));
        params.cores = 1;
        tree_->knnSearch(queries, mi, md, static_cast<std::size_t>(k), params);
        for (std::size_t j = 0; j < idx.size(); j++) {
            r.idx[j] = static_cast<long>(idx[j]);
            r.dist[j] = dist[j];
        }
    }
    void count(const DataSet& ds, int m, KIVdist sq_radius, Results& r) override {
        flann::SearchParams params(flann::FLANN_CHECKS_UNLIMITED, 0.0f);
        for (int i = 0; i < m; i++) {
            flann::CountRadiusResultSet<double> rs(sq_radius);
            tree_->findNeighbors(rs, ds.qs[i], params);
            r.counts[i] = static_cast<int>(rs.size());
        }
    }

private:
    std::unique_ptr<Tree> tree_;
};
#endif

// ---------------------------------------------------------------------------
// The run: one data set alive at a time, with its built indexes
// ---------------------------------------------------------------------------

struct Contestant {
    std::string id; // in benchmark names and the table: kiv-kd1, nf10, flann10, brute...
    std::function<std::unique_ptr<Index>(const DataSet&)> make;
    bool is_kiv = false;
    bool priority_too = false; // kiv: also the priority search
    bool build_only = false;   // measured for its build and memory alone
};

// The buckets of the leaf-ordered kd-tree: the tuned one and 64 unless set.
std::vector<int> loBuckets() {
    std::vector<int> lo = settings.lo_buckets;
    if (lo.empty()) {
        lo.push_back(settings.bucket);
        if (settings.bucket != 64) lo.push_back(64);
    }
    return lo;
}

std::vector<Contestant> contestants() {
    std::vector<Contestant> cs;
    std::vector<int> buckets{1, settings.bucket};
    for (int b : settings.extra_buckets)
        if (std::find(buckets.begin(), buckets.end(), b) == buckets.end()) buckets.push_back(b);
    for (int b : buckets) {
        cs.push_back(
            {"kiv-kd" + std::to_string(b),
             [b](const DataSet& ds) { return std::unique_ptr<Index>(new KivIndex(ds, b, false)); },
             true, true});
    }
    // Bucket 10 beside nanoflann's leaf 10, for memory at the same leaf size.
    if (std::find(buckets.begin(), buckets.end(), 10) == buckets.end())
        cs.push_back(
            {"kiv-kd10",
             [](const DataSet& ds) { return std::unique_ptr<Index>(new KivIndex(ds, 10, false)); },
             true, false, true});
    const int bb = settings.bucket;
    cs.push_back(
        {"kiv-bd" + std::to_string(bb),
         [bb](const DataSet& ds) { return std::unique_ptr<Index>(new KivIndex(ds, bb, true)); },
         true, true});
    std::vector<int> lo = loBuckets();
    for (int b : lo)
        cs.push_back({"kiv-lo" + std::to_string(b),
                      [b](const DataSet& ds) {
                          return std::unique_ptr<Index>(new KivIndex(ds, b, false, true));
                      },
                      true, true});
    // The leaf-ordered kd-tree built on the batch rows' threads: its build
    // beside the one-thread builds.
    cs.push_back({"kiv-lo" + std::to_string(settings.bucket) + "-all",
                  [](const DataSet& ds) {
                      return std::unique_ptr<Index>(
                          new KivIndex(ds, settings.bucket, false, true, settings.batch_threads));
                  },
                  true, false, true});
#ifdef KIV_BENCH_NANOFLANN
    for (int leaf : {1, 10, 32})
        cs.push_back({"nf" + std::to_string(leaf),
                      [leaf](const DataSet& ds) { return makeNano(ds, leaf); }});
#endif
#ifdef KIV_BENCH_FLANN
    for (int leaf : {10, 32})
        cs.push_back({"flann" + std::to_string(leaf), [leaf](const DataSet& ds) {
                          return std::unique_ptr<Index>(new FlannIndex(ds, leaf));
                      }});
#endif
    cs.push_back(
        {"brute", [](const DataSet&) { return std::unique_ptr<Index>(new BruteIndex()); }});
    return cs;
}

struct Current {
    std::string key;
    std::unique_ptr<DataSet> ds;
    std::map<std::string, std::unique_ptr<Index>> built;
    // First exact answer of each operation, to check the others against.
    std::map<std::string, Results> reference;
};
Current current;

DataSet& dataSet(const std::string& shape, int dim, int n) {
    const std::string key = shape + "/" + std::to_string(dim) + "/" + std::to_string(n);
    if (current.key == key) return *current.ds;
    current.built.clear();
    current.reference.clear();
    current.ds.reset(new DataSet);
    current.key = key;
    DataSet& ds = *current.ds;
    ds.shape = shape;
    ds.dim = dim;
    ds.n = n;
    ds.m = settings.queries;
    generate(ds);
    // Brute force answers as many queries as about 2e9 coordinate
    // differences allow, at least 100.
    const double budget = 2e9 / (static_cast<double>(n) * dim);
    ds.brute_m = static_cast<int>(std::min<double>(ds.m, std::max(100.0, budget)));
    // A radius holding about ten points: the median squared distance to the
    // 10th nearest neighbour of the first 200 queries.
    // The same pass times the queries: where one pass of them all would
    // take longer than the budget (exact search in 16 dimensions scans most
    // of the points), every contestant answers the same shorter prefix.
    {
        KIVkd_tree t(ds.pts, ds.n, ds.dim, 8);
        std::vector<KIVidx> idx(10);
        std::vector<KIVdist> dist(10);
        std::vector<KIVdist> tenth;
        const int probes = std::min(ds.m, 200);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < probes; i++) {
            t.kivkSearch(ds.qs[i], 10, idx.data(), dist.data());
            tenth.push_back(dist[9]);
        }
        const double per_query =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / probes;
        std::sort(tenth.begin(), tenth.end());
        ds.sq_radius = tenth[tenth.size() / 2];
        if (settings.budget > 0 && per_query * ds.m > settings.budget)
            ds.m = std::max(probes, static_cast<int>(settings.budget / per_query));
        ds.brute_m = std::min(ds.brute_m, ds.m);
    }
    if (!settings.dump_dir.empty()) {
        const std::string base =
            settings.dump_dir + "/" + shape + "_d" + std::to_string(dim) + "_n" + std::to_string(n);
        std::ofstream(base + ".data", std::ios::binary)
            .write(reinterpret_cast<const char*>(ds.pts[0]),
                   static_cast<std::streamsize>(sizeof(double)) * ds.n * ds.dim);
        std::ofstream(base + ".queries", std::ios::binary)
            .write(reinterpret_cast<const char*>(ds.qs[0]),
                   static_cast<std::streamsize>(sizeof(double)) * ds.m * ds.dim);
    }
    return ds;
}

Index& built(DataSet& ds, const Contestant& c) {
    auto it = current.built.find(c.id);
    if (it != current.built.end()) return *it->second;
    return *(current.built[c.id] = c.make(ds));
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Mismatches with the first exact answer of this operation, over the queries
// both answered: the k-th distance must agree (to rounding, since the peers
// sum coordinates in another order), and so must every count.
int mismatches(const std::string& op, const Results& r) {
    auto it = current.reference.find(op);
    if (it == current.reference.end()) {
        current.reference[op] = r;
        return 0;
    }
    const Results& ref = it->second;
    const int m = std::min(ref.m, r.m);
    int bad = 0;
    for (int i = 0; i < m; i++) {
        if (!ref.counts.empty()) {
            if (ref.counts[i] != r.counts[i]) bad++;
            continue;
        }
        const double a = ref.dist[static_cast<std::size_t>(i) * r.k + r.k - 1];
        const double b = r.dist[static_cast<std::size_t>(i) * r.k + r.k - 1];
        if (std::fabs(a - b) > 1e-9 * std::max(1e-300, std::fabs(a))) bad++;
    }
    // A longer run becomes the reference, so later runs are checked in full.
    if (r.m > ref.m) current.reference[op] = r;
    return bad;
}

double tenthSum(const Results& r) {
    double s = 0;
    for (int i = 0; i < r.m; i++) s += r.dist[static_cast<std::size_t>(i) * r.k + 9];
    return s;
}

void runBuild(benchmark::State& state, std::string shape, int dim, int n, Contestant c) {
    DataSet& ds = dataSet(shape, dim, n);
    for (auto _ : state) {
        current.built.erase(c.id);
        const long long before = kivbench::heapInUse();
        kivbench::heapResetPeak();
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<Index> idx = c.make(ds);
        const double s = seconds(t0);
        const long long peak = kivbench::heapPeak() - before;
        const long long held = kivbench::heapInUse() - before;
        state.SetIterationTime(s);
        state.counters["ms"] = s * 1e3;
        state.counters["B_per_pt"] = static_cast<double>(held) / n;
        state.counters["peak_B_per_pt"] = static_cast<double>(peak) / n;
        current.built[c.id] = std::move(idx);
    }
}

// op: "knn1", "knn10", "eps10" (k = 10, eps = 0.5), "count".
void runQuery(benchmark::State& state, std::string shape, int dim, int n, Contestant c,
              std::string op, bool priority) {
    DataSet& ds = dataSet(shape, dim, n);
    Index& index = built(ds, c);
    const int m = c.id == "brute" ? ds.brute_m : ds.m;
    const int k = op == "knn1" ? 1 : 10;
    const double eps = op == "eps10" ? 0.5 : 0.0;
    for (auto _ : state) {
        Results r;
        r.m = m;
        r.k = op == "count" ? 0 : k;
        const auto t0 = std::chrono::steady_clock::now();
        if (op == "count") {
            r.counts.assign(static_cast<std::size_t>(m), 0);
            index.count(ds, m, ds.sq_radius, r);
        } else {
            r.idx.assign(static_cast<std::size_t>(m) * k, -1);
            r.dist.assign(static_cast<std::size_t>(m) * k, 0);
            index.knn(ds, m, k, eps, priority, r);
        }
        const double s = seconds(t0);
        state.SetIterationTime(s);
        state.counters["us_per_q"] = s * 1e6 / m;
        state.counters["queries"] = m;
        state.counters["mismatch"] = op == "eps10" ? 0 : mismatches(op, r);
        if (op == "knn10") state.counters["check10"] = tenthSum(r);
    }
}

void runBatch(benchmark::State& state, std::string shape, int dim, int n, Contestant c) {
    DataSet& ds = dataSet(shape, dim, n);
    KivIndex& index = static_cast<KivIndex&>(built(ds, c));
    for (auto _ : state) {
        Results r;
        r.m = ds.m;
        r.k = 10;
        r.idx.assign(static_cast<std::size_t>(ds.m) * 10, -1);
        r.dist.assign(static_cast<std::size_t>(ds.m) * 10, 0);
        const auto t0 = std::chrono::steady_clock::now();
        index.batch(ds, ds.m, 10, r);
        const double s = seconds(t0);
        state.SetIterationTime(s);
        state.counters["us_per_q"] = s * 1e6 / ds.m;
        state.counters["queries"] = ds.m;
        state.counters["mismatch"] = mismatches("knn10", r);
        state.counters["check10"] = tenthSum(r);
    }
}

void registerAll() {
    const std::vector<Contestant> cs = contestants();
    for (int n : settings.sizes) {
        for (const std::string& shape : settings.shapes) {
            for (int dim : settings.dims) {
                const std::string base =
                    shape + "/d" + std::to_string(dim) + "/n" + std::to_string(n) + "/";
                auto reg = [](const std::string& name, auto fn) {
                    benchmark::RegisterBenchmark(name.c_str(), fn)
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                };
                for (const Contestant& c : cs) {
                    if (c.id == "brute") continue;
                    reg(base + "build/" + c.id,
                        [=](benchmark::State& st) { runBuild(st, shape, dim, n, c); });
                }
                for (const std::string op : {"knn1", "knn10", "eps10", "count"}) {
                    for (const Contestant& c : cs) {
                        if (c.build_only) continue;
                        if (c.id == "brute" && op == std::string("eps10")) continue;
                        const bool kinds = c.is_kiv && op != std::string("count");
                        reg(base + op + "/" + c.id + (kinds ? "-std" : ""),
                            [=](benchmark::State& st) {
                                runQuery(st, shape, dim, n, c, op, false);
                            });
                        if (kinds && c.priority_too)
                            reg(base + op + "/" + c.id + "-pri", [=](benchmark::State& st) {
                                runQuery(st, shape, dim, n, c, op, true);
                            });
                    }
                }
                const Contestant tuned =
                    *std::find_if(cs.begin(), cs.end(), [](const Contestant& c) {
                        return c.id == "kiv-kd" + std::to_string(settings.bucket);
                    });
                reg(base + "batch10/" + tuned.id + "-std",
                    [=](benchmark::State& st) { runBatch(st, shape, dim, n, tuned); });
                for (const Contestant& c : cs)
                    if (c.id.compare(0, 6, "kiv-lo") == 0 && !c.build_only)
                        reg(base + "batch10/" + c.id + "-std",
                            [=](benchmark::State& st) { runBatch(st, shape, dim, n, c); });
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

struct Figure {
    double value = 0;
    double b_per_pt = 0, peak_b_per_pt = 0;
    int mismatch = 0;
    int queries = 0;
    double check = 0; // sum of the squared 10th distances (knn10, batch)
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            Figure f;
            auto get = [&](const char* key) {
                auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second.value);
            };
            f.value = run.counters.count("ms") ? get("ms") : get("us_per_q");
            f.b_per_pt = get("B_per_pt");
            f.peak_b_per_pt = get("peak_B_per_pt");
            f.mismatch = static_cast<int>(get("mismatch"));
            f.queries = static_cast<int>(get("queries"));
            f.check = get("check10");
            // With --benchmark_repetitions the fastest repetition counts.
            const std::string name = run.run_name.function_name;
            auto it = figures_.find(name);
            if (it == figures_.end()) {
                figures_[name] = f;
                order_.push_back(name);
            } else if (f.value < it->second.value) {
                it->second = f;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printTable();
    }

private:
    std::map<std::string, Figure> figures_;
    std::vector<std::string> order_;

    const Figure* find(const std::string& name) const {
        auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

    // The fastest of the figures given (the smallest memory when mem).
    static const Figure* fastest(std::initializer_list<const Figure*> fs, bool mem) {
        const Figure* best = nullptr;
        for (const Figure* f : fs)
            if (f && (!best || (mem ? f->b_per_pt < best->b_per_pt : f->value < best->value)))
                best = f;
        return best;
    }

    static std::string cell(double v, int width = 8, int prec = 2) {
        char buf[64];
        if (v <= 0 || !std::isfinite(v))
            std::snprintf(buf, sizeof buf, "%*s", width, "-");
        else
            std::snprintf(buf, sizeof buf, "%*.*f", width, prec, v);
        return buf;
    }

    void printTable() const {
        std::printf(
            "\nkiv / peer ratios (below 1: kiv is faster or smaller). %s run, %u cores, %s\n",
            settings.size_name.c_str(), std::thread::hardware_concurrency(), today().c_str());
        std::printf(
            "build: ms; searches: microseconds per query, one thread; memory: heap bytes per "
            "point held by the built index,\n8 bytes of allocator header per block included "
            "(peak during the build in parentheses).\neps = 0.5 for kiv is eps = 1.25 for the "
            "peers, whose eps bounds squared distances.\n");
        std::printf(
            "'best nf' / 'best fl' are the fastest of nanoflann's leaf sizes 1, 10, 32 / "
            "FLANN's 10, 32 (the smaller memory of them for 'mem'). 'lo' is kiv's kd-tree "
            "with leaf-ordered coordinates.\n'batch' answers the knn10 queries with "
            "kivkSearchBatch on all cores.\n");
        // Data sets and operations in the order they ran.
        std::vector<std::string> groups;
        for (const std::string& name : order_) {
            const std::string g = name.substr(0, name.rfind('/'));
            if (groups.empty() || groups.back() != g) groups.push_back(g);
        }
        std::string last_ds;
        for (const std::string& g : groups) {
            const std::string ds = g.substr(0, g.rfind('/'));
            const std::string op = g.substr(g.rfind('/') + 1);
            if (ds != last_ds) {
                int queries = 0, brute = 0;
                for (const std::string& name : order_) {
                    if (name.compare(0, ds.size() + 1, ds + "/") != 0) continue;
                    const Figure& f = figures_.at(name);
                    if (name.size() > 6 && name.compare(name.size() - 6, 6, "/brute") == 0)
                        brute = f.queries;
                    else if (f.queries > queries)
                        queries = f.queries;
                }
                std::printf("\n== %s (%d queries, brute force %d)\n", ds.c_str(), queries, brute);
                std::printf("%-8s %-16s %9s %8s %8s %8s %8s %8s %8s  %s\n", "op", "kiv", "figure",
                            "/nf l1", "/nf l10", "/best nf", "/fl l10", "/best fl", "/brute",
                            "check");
                last_ds = ds;
            }
            const Figure* nf1 = find(g + "/nf1");
            const Figure* nf10 = find(g + "/nf10");
            const Figure* nf32 = find(g + "/nf32");
            const Figure* fl = find(g + "/flann10");
            const Figure* fl32 = find(g + "/flann32");
            const Figure* br = find(g + "/brute");
            if (op == "batch10") {
                for (const std::string& name : order_) {
                    if (name.compare(0, g.size() + 1, g + "/") != 0) continue;
                    const std::string who = name.substr(g.size() + 1);
                    const Figure* b = find(name);
                    const Figure* single = find(ds + "/knn10/" + who);
                    if (b && single)
                        std::printf(
                            "%-8s %-16s %9.3f   (%.1f times the single-thread figure, "
                            "%.0f queries/s, checksum %.12g)  %s\n",
                            op.c_str(), who.substr(4).c_str(), b->value, single->value / b->value,
                            1e6 / b->value, b->check,
                            b->mismatch ? ("MISMATCH " + std::to_string(b->mismatch)).c_str()
                                        : "ok");
                }
                continue;
            }
            std::string peers = "  peers:";
            auto peer = [&](const char* label, const Figure* f) {
                if (!f) return;
                char buf[96];
                if (op == "build")
                    std::snprintf(buf, sizeof buf, " %s %.2f ms %.1f (%.1f) B/pt", label, f->value,
                                  f->b_per_pt, f->peak_b_per_pt);
                else
                    std::snprintf(buf, sizeof buf, " %s %.3f", label, f->value);
                peers += buf;
            };
            peer("nf l1", nf1);
            peer("nf l10", nf10);
            peer("nf l32", nf32);
            peer("flann l10", fl);
            peer("flann l32", fl32);
            peer("brute", br);
            std::printf("%-8s%s\n", op.c_str(), peers.c_str());
            for (const std::string& name : order_) {
                if (name.compare(0, g.size() + 1, g + "/") != 0) continue;
                const std::string who = name.substr(g.size() + 1);
                if (who.compare(0, 4, "kiv-") != 0) continue;
                const Figure& f = figures_.at(name);
                auto ratio = [&](const Figure* p, bool mem) {
                    if (!p) return cell(0);
                    return mem ? cell(f.b_per_pt / p->b_per_pt) : cell(f.value / p->value);
                };
                const Figure* best = fastest({nf1, nf10, nf32}, false);
                const Figure* best_fl = fastest({fl, fl32}, false);
                std::string label = who.substr(4);
                std::printf("%-8s %-16s %9.3f %s %s %s %s %s %s  %s\n", "", label.c_str(), f.value,
                            ratio(nf1, false).c_str(), ratio(nf10, false).c_str(),
                            ratio(best, false).c_str(), ratio(fl, false).c_str(),
                            ratio(best_fl, false).c_str(),
                            op == "build" ? cell(0).c_str() : ratio(br, false).c_str(),
                            op == "eps10" || op == "build" ? ""
                            : f.mismatch ? ("MISMATCH " + std::to_string(f.mismatch)).c_str()
                                         : "ok");
                if (op == "build")
                    std::printf(
                        "%-8s %-16s %9.1f %s %s %s %s %s %8s  (peak %.1f B/pt)\n", "mem B/pt", "",
                        f.b_per_pt, ratio(nf1, true).c_str(), ratio(nf10, true).c_str(),
                        ratio(fastest({nf1, nf10, nf32}, true), true).c_str(),
                        ratio(fl, true).c_str(), ratio(fastest({fl, fl32}, true), true).c_str(), "",
                        f.peak_b_per_pt);
            }
        }
        printTargets(groups);
        std::fflush(stdout);
    }

    // One line per data set against the targets: exact kNN of kiv's kd-tree at
    // the tuned bucket (the better of its two searches) at most 0.7 of
    // nanoflann's best leaf size and at most FLANN's best; with leaf-ordered
    // coordinates (the best of its buckets) at most 0.8 of FLANN's best, in at
    // most FLANN's memory; the priority search at most 1.3 times the standard
    // one (the worst of every kiv tree and query kind); builds at most 0.8 of
    // nanoflann's at the same leaf size, memory at most nanoflann's at the
    // same leaf size. A '*' marks a ratio that misses its target.
    void printTargets(const std::vector<std::string>& groups) const {
        const std::string b = std::to_string(settings.bucket);
        std::vector<std::string> los;
        for (int lb : loBuckets()) los.push_back("lo" + std::to_string(lb));
        std::vector<std::string> sets;
        for (const std::string& g : groups) {
            const std::string ds = g.substr(0, g.rfind('/'));
            if (sets.empty() || sets.back() != ds) sets.push_back(ds);
        }
        std::printf(
            "\ntargets: kiv kd b%s (better of std and pri) / best nanoflann <= 0.7 and / best "
            "flann <= 1; best lo / best flann <= 0.8,\nits memory / flann's <= 1; priority / "
            "standard <= 1.3 (worst kiv row); build / nanoflann <= 0.8; memory / nanoflann "
            "<= 1\n(same leaf size). '*' marks a miss.\n",
            b.c_str());
        std::printf("%-22s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "knn1/nf",
                    "knn1/fl", "lo1/fl", "knn10/nf", "knn10/fl", "lo10/fl", "lomem/fl", "pri/std",
                    "bld1", "bld10", "bld32", "mem1", "mem10");
        for (const std::string& ds : sets) {
            auto cellFor = [](double r, double target) {
                char buf[32];
                if (r <= 0 || !std::isfinite(r))
                    std::snprintf(buf, sizeof buf, "%8s", "-");
                else
                    std::snprintf(buf, sizeof buf, "%7.2f%s", r, r > target ? "*" : " ");
                return std::string(buf);
            };
            auto value = [&](const std::string& name) {
                const Figure* f = find(name);
                return f ? f->value : 0.0;
            };
            auto mem = [&](const std::string& name) {
                const Figure* f = find(name);
                return f ? f->b_per_pt : 0.0;
            };
            auto least = [](const std::vector<double>& vs) {
                double best = 0;
                for (double v : vs)
                    if (v > 0 && (best <= 0 || v < best)) best = v;
                return best;
            };
            auto ratio = [](double a, double p) { return a > 0 && p > 0 ? a / p : 0.0; };
            auto flann = [&](const std::string& at) {
                return least({value(at + "flann10"), value(at + "flann32")});
            };
            auto knn = [&](const std::string& op, bool vs_flann) {
                const std::string at = ds + "/" + op + "/";
                const double kiv =
                    least({value(at + "kiv-kd" + b + "-std"), value(at + "kiv-kd" + b + "-pri")});
                const double peer =
                    vs_flann ? flann(at)
                             : least({value(at + "nf1"), value(at + "nf10"), value(at + "nf32")});
                return ratio(kiv, peer);
            };
            // The leaf-ordered tree at its best bucket for this row, and that
            // bucket's memory against the memory of FLANN's faster leaf size.
            std::string lo_used;
            auto lo = [&](const std::string& op) {
                const std::string at = ds + "/" + op + "/";
                double best = 0;
                for (const std::string& l : los) {
                    const double v =
                        least({value(at + "kiv-" + l + "-std"), value(at + "kiv-" + l + "-pri")});
                    if (v > 0 && (best <= 0 || v < best)) {
                        best = v;
                        if (op == "knn10") lo_used = l;
                    }
                }
                return ratio(best, flann(at));
            };
            const double lo1 = lo("knn1"), lo10 = lo("knn10");
            const std::string fl_used =
                value(ds + "/knn10/flann10") > 0 &&
                        value(ds + "/knn10/flann10") <= value(ds + "/knn10/flann32")
                    ? "flann10"
                    : "flann32";
            const double lo_mem =
                ratio(mem(ds + "/build/kiv-" + lo_used), mem(ds + "/build/" + fl_used));
            double pri = 0;
            std::vector<std::string> trees{"kd" + b, "bd" + b};
            trees.insert(trees.end(), los.begin(), los.end());
            for (const char* op : {"knn1", "knn10", "eps10"})
                for (const std::string& t : trees) {
                    const std::string at = ds + "/" + op + "/kiv-" + t;
                    pri = std::max(pri, ratio(value(at + "-pri"), value(at + "-std")));
                }
            auto build = [&](const std::string& kb, const std::string& nb) {
                return ratio(value(ds + "/build/kiv-kd" + kb), value(ds + "/build/nf" + nb));
            };
            std::printf(
                "%-22s %s %s %s %s %s %s %s %s %s %s %s %s %s\n", ds.c_str(),
                cellFor(knn("knn1", false), 0.7).c_str(), cellFor(knn("knn1", true), 1).c_str(),
                cellFor(lo1, 0.8).c_str(), cellFor(knn("knn10", false), 0.7).c_str(),
                cellFor(knn("knn10", true), 1).c_str(), cellFor(lo10, 0.8).c_str(),
                cellFor(lo_mem, 1).c_str(), cellFor(pri, 1.3).c_str(),
                cellFor(build("1", "1"), 0.8).c_str(), cellFor(build("10", "10"), 0.8).c_str(),
                cellFor(build("32", "32"), 0.8).c_str(),
                cellFor(ratio(mem(ds + "/build/kiv-kd1"), mem(ds + "/build/nf1")), 1).c_str(),
                cellFor(ratio(mem(ds + "/build/kiv-kd10"), mem(ds + "/build/nf10")), 1).c_str());
        }
    }

    static std::string today() {
        std::time_t t = std::time(nullptr);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
        return buf;
    }
};

} // namespace

int main(int argc, char** argv) {
    // Our own flag first; Google Benchmark gets the rest.
    std::string size;
    std::vector<char*> args;
    for (int i = 0; i < argc; i++) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = argv[i] + 7;
        else
            args.push_back(argv[i]);
    }
    int n_args = static_cast<int>(args.size());
    readSettings(size);
#ifndef KIV_BENCH_NANOFLANN
    std::printf("kiv_bench: nanoflann not found at build time; its columns stay empty\n");
#endif
#ifndef KIV_BENCH_FLANN
    std::printf("kiv_bench: FLANN not found at build time; its columns stay empty\n");
#endif
    benchmark::Initialize(&n_args, args.data());
    if (benchmark::ReportUnrecognizedArguments(n_args, args.data())) return 1;
    registerAll();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    current.built.clear();
    current.ds.reset();
    kivClose();
    return 0;
}
