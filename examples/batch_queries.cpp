// Many queries at once on every core: kivkSearchBatch over random points in
// the unit cube, checked row by row against one query at a time.
//
//     kiv_example_batch_queries 200000 20000 5      (points, queries, k)
#include <kiv/kiv.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

namespace {

KIVpointArray randomPoints(int n, int dim, std::mt19937& rng) {
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) pts[i][d] = static_cast<KIVcoord>(rng() / 4294967296.0);
    return pts;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kiv_example_batch_queries points queries k\n";
        return 2;
    }
    const int n = std::atoi(argv[1]), m = std::atoi(argv[2]), k = std::atoi(argv[3]), dim = 3;
    std::mt19937 rng(7); // fixed: the same points and answers on every run
    KIVpointArray data = randomPoints(n, dim, rng);
    KIVpointArray queries = randomPoints(m, dim, rng);
    int mismatches = 0;
    double sum = 0;
    {
        KIVkd_tree tree(data, n, dim, 32);
        // Row q of the results, entries q*k to q*k+k-1, answers queries[q].
        std::vector<KIVidx> idx(static_cast<std::size_t>(m) * k);
        std::vector<KIVdist> dist(idx.size());
        tree.kivkSearchBatch(queries, m, k, idx.data(), dist.data(), 0.0, 0); // 0: all cores
        std::vector<KIVidx> one_idx(k);
        std::vector<KIVdist> one_dist(k);
        for (int q = 0; q < m; q++) {
            tree.kivkSearch(queries[q], k, one_idx.data(), one_dist.data());
            for (int i = 0; i < k; i++) {
                const std::size_t at = static_cast<std::size_t>(q) * k + i;
                if (idx[at] != one_idx[i] || dist[at] != one_dist[i]) mismatches++;
                sum += dist[at];
            }
        }
        std::cout << "query 0: nearest " << idx[0] << ", " << k << "th nearest " << idx[k - 1]
                  << "\n";
    }
    std::cout << m << " queries, k = " << k << ": " << mismatches
              << " entries differ from the one-at-a-time search\n";
    std::cout << "mean squared distance of the answers " << sum / (static_cast<double>(m) * k)
              << "\n";
    kivClose();
    kivDeallocPts(queries);
    kivDeallocPts(data);
    return mismatches == 0 ? 0 : 1;
}
