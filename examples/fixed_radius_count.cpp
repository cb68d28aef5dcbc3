// How many data points lie within a radius of each query, and the nearest
// two of them:
//
//     kiv_example_fixed_radius_count data.pts query.pts 1.5
#include <kiv/kiv.h>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "read_points.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kiv_example_fixed_radius_count data.pts query.pts radius\n";
        return 2;
    }
    const int dim = 2;
    const double radius = std::atof(argv[3]);
    int n, m;
    KIVpointArray data = readPoints(argv[1], dim, n);
    KIVpointArray queries = readPoints(argv[2], dim, m);
    {
        KIVkd_tree tree(data, n, dim, 16);
        const KIVdist sq_radius = radius * radius; // the search takes a squared radius
        for (int q = 0; q < m; q++) {
            KIVidx idx[2];
            KIVdist dist[2];
            int count = tree.kivkFRSearch(queries[q], sq_radius, 2, idx, dist);
            std::cout << "query " << q << ": " << count << " within " << radius;
            for (int i = 0; i < 2 && idx[i] != KIV_NULL_IDX; i++)
                std::cout << (i == 0 ? ", nearest " : ", ") << idx[i] << " at "
                          << std::sqrt(dist[i]);
            std::cout << "\n";
        }
    }
    kivClose();
    kivDeallocPts(queries);
    kivDeallocPts(data);
    return 0;
}
