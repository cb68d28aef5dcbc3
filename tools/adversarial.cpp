// Builds one tree over one adversarial data set and reports what it cost:
//   kiv_adversarial CASE SPLIT [SHRINK]
// CASE is identical, line, exponential, two-clusters, uniform-3d-2m or
// uniform-16d-200k; SPLIT is 0..5; SHRINK (a bd-tree when given) is 0..3.
// Prints one line: case, tree, rules, n, dim, build seconds, peak resident
// memory in MiB and bytes per point, the tree's depth and leaves, and the
// seconds for 1000 standard searches.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kiv/kiv.h"

namespace {

// Looks the named case up in a fixed table, fills a point array from it, builds a kd-tree or
// bd-tree over the points and times that build and a run of 10-neighbour searches. Memory is the
// growth of the process's peak between two readings, so the points must be filled before the first
// reading and nothing else large may be allocated before the second. Fixed seeds make the points
// and queries the same on each run.
struct Case {
    const char* name;
    int n;
    int dim;
};

const Case cases[] = {
    {"identical", 200000, 3},    {"line", 200000, 3},           {"exponential", 200000, 3},
    {"two-clusters", 200000, 3}, {"uniform-3d-2m", 2000000, 3}, {"uniform-16d-200k", 200000, 16},
};

void fill(const std::string& name, KIVpointArray pts, int n, int dim) {
    std::mt19937_64 rng(20261220);
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1).
    auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    for (int i = 0; i < n; i++) {
        for (int d = 0; d < dim; d++) {
            double v;
            if (name == "identical") {
                v = 0.5;
            } else if (name == "line") {
                v = (d + 1) * (static_cast<double>(i) / n);
            } else if (name == "exponential") {
                // Exponents run from 0 down to -1069 and repeat every 1070 points, so the set
                // holds many duplicates. Point 1 has 7, 20 and 33 as its negated exponents.
                v = std::ldexp(1.0, -((i * 7 + d * 13) % 1070));
            } else if (name == "two-clusters") {
                v = (i % 2 == 0) ? 0.0 : 1.0;
            } else {
                v = uniform();
            }
            pts[i][d] = static_cast<KIVcoord>(v);
        }
    }
}

// A high-water mark that never falls; Linux gives ru_maxrss in KiB, hence the division.
double peakMiB() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kiv_adversarial CASE SPLIT [SHRINK]\n");
        return 2;
    }
    const Case* c = nullptr;
    for (const Case& k : cases)
        if (std::strcmp(k.name, argv[1]) == 0) c = &k;
    if (c == nullptr) {
        std::fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    const int split = std::atoi(argv[2]);
    // A negative value selects the kd-tree below.
    const int shrink = argc > 3 ? std::atoi(argv[3]) : -1;

    KIVpointArray pts = kivAllocPts(c->n, c->dim);
    fill(c->name, pts, c->n, c->dim);
    const double base_mib = peakMiB();

    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<KIVkd_tree> tree;
    if (shrink < 0)
        tree.reset(new KIVkd_tree(pts, c->n, c->dim, 1, static_cast<KIVsplitRule>(split)));
    else
        tree.reset(new KIVbd_tree(pts, c->n, c->dim, 1, static_cast<KIVsplitRule>(split),
                                  static_cast<KIVshrinkRule>(shrink)));
    auto t1 = std::chrono::steady_clock::now();
    const double tree_mib = peakMiB() - base_mib;

    KIVkdStats st;
    tree->getStats(st);

    std::mt19937_64 rng(7);
    KIVpoint q = kivAllocPt(c->dim);
    KIVidx idx[10];
    KIVdist dist[10];
    auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++) {
        // Each coordinate comes from a freshly drawn point, so q may match no data point: with
        // two-clusters it can be (0, 1, 0).
        for (int d = 0; d < c->dim; d++) q[d] = pts[rng() % c->n][d];
        tree->kivkSearch(q, 10, idx, dist, 0.0);
    }
    auto t3 = std::chrono::steady_clock::now();

    std::printf(
        "%-17s %s split=%d shrink=%2d n=%8d dim=%2d build=%7.3fs tree=%8.1fMiB (%6.1f B/pt) "
        "depth=%6d leaves=%8d search1000=%7.3fs\n",
        c->name, shrink < 0 ? "kd" : "bd", split, shrink, c->n, c->dim,
        std::chrono::duration<double>(t1 - t0).count(), tree_mib, tree_mib * 1048576.0 / c->n,
        st.depth, st.n_leaves, std::chrono::duration<double>(t3 - t2).count());
    kivDeallocPt(q);
    // Freed by hand because the unique_ptr would otherwise delete the tree only at return, after
    // kivClose and the release of the points.
    tree.reset();
    kivClose();
    kivDeallocPts(pts);
    return 0;
}
