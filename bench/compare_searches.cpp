// The C++ searches timed on fixed data, for bench/compare_builds.py, which
// compiles this file against two builds of the library and runs them in
// turn. Uses only what every 1.x kiv.h declares, so it builds against old
// and new alike.
//
//   compare_searches [repeat]    prints one line "name seconds" per search
#include <kiv/kiv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills n points from one generator, so a seed gives the same points on each run with the same
// standard library. The centres come from that generator too: clustered data (seed 1) and its
// queries (seed 2) therefore have different centres. The caller frees the array with
// kivDeallocPts.
KIVpointArray makePoints(int n, int dim, bool clustered, unsigned seed) {
    KIVpointArray pa = kivAllocPts(n, dim);
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> z(0, 0.01);
    std::vector<std::vector<double>> centres(64, std::vector<double>(dim));
    // Drawn for uniform data as well, so skipping this there would shift every coordinate that
    // follows.
    for (auto& c : centres)
        for (double& x : c) x = u(g);
    // Points take the centres in turn: 0, 64 and 128 share one. With 100000 points, the first 32
    // centres get 1563 each and the other 32 get 1562.
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) pa[i][d] = clustered ? centres[i % 64][d] + z(g) : u(g);
    return pa;
}

// Keeps the minimum, since other load on the machine can only add time. f runs in full each round,
// so it must be repeatable; with repeat below 1 it never runs and 1e300 comes back.
template <class F>
double bestOf(int repeat, F f) {
    double best = 1e300;
    for (int r = 0; r < repeat; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
    }
    return best;
}

// Volatile, so that the results added here count as used and the timed loops cannot be dropped as
// dead code.
volatile double sink = 0;

void run(const char* set, int n, int dim, bool clustered, int m, int repeat) {
    KIVpointArray pa = makePoints(n, dim, clustered, 1);
    KIVpointArray qa = makePoints(m, dim, clustered, 2);
    const int k = 10;
    // Room for m answers of k each, which the batch search needs; the one-query loops overwrite
    // the first slots each time.
    std::vector<KIVidx> idx(static_cast<std::size_t>(m) * k);
    std::vector<KIVdist> dist(static_cast<std::size_t>(m) * k);
    std::vector<int> counts(static_cast<std::size_t>(m));
    auto line = [&](const std::string& what, double t) {
        std::printf("%s/%s %.6f\n", set, what.c_str(), t);
        // Flushed so that each figure reaches a pipe as soon as it is known.
        std::fflush(stdout);
    };
    {
        KIVkd_tree* built = nullptr;
        line("build_kd_b16", bestOf(repeat, [&] {
                 // From the second round on, the time includes freeing the previous tree. The last
                 // one built stays for the searches below, which is why repeat must be at least 1.
                 delete built;
                 built = new KIVkd_tree(pa, n, dim, 16);
             }));
        KIVkd_tree& t = *built;
        // The radius that holds about ten points of the data around a query.
        std::vector<KIVidx> one(k);
        std::vector<KIVdist> d10(k);
        t.kivkSearch(qa[0], k, one.data(), d10.data());
        // Taken from the first query alone, so other queries find more or fewer points within it.
        const KIVdist r2 = d10[k - 1];
        for (bool copy : {false, true}) {
            // Switched outside the timers, on the same tree.
            t.kivLeafOrder(copy);
            const std::string tag = copy ? "_copy" : "";
            for (int kk : {1, 10}) {
                line("std_k" + std::to_string(kk) + tag, bestOf(repeat, [&] {
                         for (int i = 0; i < m; i++)
                             t.kivkSearch(qa[i], kk, idx.data(), dist.data());
                         sink = sink + dist[0];
                     }));
            }
            line("pri_k10" + tag, bestOf(repeat, [&] {
                     for (int i = 0; i < m; i++) t.kivkPriSearch(qa[i], k, idx.data(), dist.data());
                     sink = sink + dist[0];
                 }));
            line("fr_count" + tag, bestOf(repeat, [&] {
                     long total = 0;
                     // With k = 0 and no arrays, only the count is used.
                     for (int i = 0; i < m; i++) total += t.kivkFRSearch(qa[i], r2, 0);
                     sink = sink + total;
                 }));
            line("fr_k10" + tag, bestOf(repeat, [&] {
                     for (int i = 0; i < m; i++)
                         t.kivkFRSearch(qa[i], r2, k, idx.data(), dist.data());
                     sink = sink + dist[0];
                 }));
            line("batch_k10_1thread" + tag, bestOf(repeat, [&] {
                     // One thread, to compare with the std_k10 loop.
                     t.kivkSearchBatch(qa, m, k, idx.data(), dist.data(), 0.0, 1);
                     sink = sink + dist[0];
                 }));
            line("std_k10_eps0.5" + tag, bestOf(repeat, [&] {
                     for (int i = 0; i < m; i++)
                         t.kivkSearch(qa[i], k, idx.data(), dist.data(), 0.5);
                     sink = sink + dist[0];
                 }));
        }
        delete built;
    }
    {
        // The simple rule: the standard search enters both sides of every shrink,
        // which on the centroid rule's deep chains of shrinks costs seconds a run.
        KIVbd_tree t(pa, n, dim, 16, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE);
        line("bd_std_k10", bestOf(repeat, [&] {
                 for (int i = 0; i < m; i++) t.kivkSearch(qa[i], k, idx.data(), dist.data());
                 sink = sink + dist[0];
             }));
        line("bd_pri_k10", bestOf(repeat, [&] {
                 for (int i = 0; i < m; i++) t.kivkPriSearch(qa[i], k, idx.data(), dist.data());
                 sink = sink + dist[0];
             }));
    }
    // Both trees are gone by now.
    kivDeallocPts(pa);
    kivDeallocPts(qa);
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::atoi(argv[1]) : 3;
    run("uniform3", 200000, 3, false, 100000, repeat);
    run("clustered8", 100000, 8, true, 50000, repeat);
    kivClose();
}
