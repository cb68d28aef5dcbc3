// Reading a saved tree back: the time to read a dump of n uniform 3-D points,
// the heap bytes the read tree holds per point (points, index array and
// nodes) and its k = 10 query time, each the best of five reads.
//
//   build/bench/bench/kiv_dump_load [n] [bucket]      (default 1000000 1)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "kiv/kiv.h"

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int bucket = argc > 2 ? std::atoi(argv[2]) : 1;
    const int dim = 3, queries = 200000;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    KIVpointArray pa = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) pa[i][d] = u(rng);
    std::string text;
    {
        KIVkd_tree built(pa, n, dim, bucket);
        std::ostringstream out;
        built.DumpExact(KIVtrue, out);
        text = out.str();
    }
    double load_s = 1e30, query_us = 1e30;
    std::size_t held = 0;
    for (int r = 0; r < 5; r++) {
        std::istringstream in(text);
        const std::size_t before = mallinfo2().uordblks;
        const auto t0 = std::chrono::steady_clock::now();
        KIVkd_tree* tree = new KIVkd_tree(in);
        const auto t1 = std::chrono::steady_clock::now();
        held = mallinfo2().uordblks - before;
        load_s = std::min(load_s, std::chrono::duration<double>(t1 - t0).count());
        KIVidx nn[10];
        KIVdist dd[10];
        double q[3];
        const auto s0 = std::chrono::steady_clock::now();
        for (int i = 0; i < queries; i++) {
            for (int d = 0; d < dim; d++) q[d] = u(rng);
            tree->kivkSearch(q, 10, nn, dd, 0);
        }
        const auto s1 = std::chrono::steady_clock::now();
        query_us =
            std::min(query_us, std::chrono::duration<double>(s1 - s0).count() / queries * 1e6);
        delete tree;
    }
    std::printf("n %d bucket %d: read %.1f ms, holds %.1f B/pt, knn10 %.3f us per query\n", n,
                bucket, load_s * 1e3, static_cast<double>(held) / n, query_us);
    kivDeallocPts(pa);
    return 0;
}
