// The k nearest data points of every query, both read from text files of
// 2-D points:
//
//     kiv_example_knn_from_file data.pts query.pts 3
#include <kiv/kiv.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "read_points.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kiv_example_knn_from_file data.pts query.pts k\n";
        return 2;
    }
    const int dim = 2, k = std::atoi(argv[3]);
    int n, m;
    KIVpointArray data = readPoints(argv[1], dim, n);
    KIVpointArray queries = readPoints(argv[2], dim, m);
    {
        // Bucket 16 and the suggested rule: a good choice for most data.
        KIVkd_tree tree(data, n, dim, 16);
        std::vector<KIVidx> idx(k);
        std::vector<KIVdist> dist(k);
        for (int q = 0; q < m; q++) {
            tree.kivkSearch(queries[q], k, idx.data(), dist.data());
            std::cout << "query " << q << " (" << queries[q][0] << ", " << queries[q][1] << "):";
            // The tree reports squared distances.
            for (int i = 0; i < k; i++) std::cout << " " << idx[i] << " at " << std::sqrt(dist[i]);
            std::cout << "\n";
        }
    }
    kivClose();
    kivDeallocPts(queries);
    kivDeallocPts(data);
    return 0;
}
