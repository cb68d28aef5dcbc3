// A tree built on every core, its leaf-ordered copy made as it goes: the
// very tree, and copy, that one thread builds.
//
//     kiv_example_parallel_build 1000000      (points)
#include <kiv/kiv.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string exactDump(KIVkd_tree& tree) {
    std::ostringstream out;
    tree.DumpExact(KIVfalse, out);
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kiv_example_parallel_build points\n";
        return 2;
    }
    const int n = std::atoi(argv[1]), dim = 3;
    std::mt19937 rng(11); // fixed: the same points and tree on every run
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) pts[i][d] = static_cast<KIVcoord>(rng() / 4294967296.0);
    bool same;
    {
        KIVkd_tree one(pts, n, dim, 16); // one thread, then the copy in a pass of its own
        one.kivLeafOrder(true);

        KIVbuildOptions options;
        options.threads = 0;       // every core
        options.leaf_order = true; // the copy made while building
        KIVkd_tree all(pts, n, dim, 16, KIV_SPLIT_SUGGEST, options);

        same = exactDump(one) == exactDump(all) && all.kivLeafOrdered();
        const double q[dim] = {0.5, 0.5, 0.5};
        KIVidx i1[3], i2[3];
        KIVdist d1[3], d2[3];
        one.kivkSearch(q, 3, i1, d1);
        all.kivkSearch(q, 3, i2, d2);
        for (int j = 0; j < 3; j++) same = same && i1[j] == i2[j] && d1[j] == d2[j];
    }
    std::cout << n << " points: the tree built on every core is the one-thread tree, answers "
              << "and all: " << (same ? "yes" : "no") << "\n";
    kivClose();
    kivDeallocPts(pts);
    return same ? 0 : 1;
}
