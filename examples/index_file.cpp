// Builds a kd-tree over a file of 2-D points, keeps its leaf-ordered copy,
// saves it as an index file, and opens the file again twice: copied into
// memory, and mapped so that the tree answers from the file's pages. Both
// answer as the tree saved:
//
//     kiv_example_index_file data.pts saved.kvx
#include <kiv/kiv.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "read_points.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kiv_example_index_file data.pts saved.kvx\n";
        return 2;
    }
    const int dim = 2;
    int n;
    KIVpointArray data = readPoints(argv[1], dim, n);
    KIVcoord query[dim] = {5.0, 5.0};
    KIVidx idx[3];
    KIVdist dist[3];
    {
        KIVkd_tree tree(data, n, dim, 16);
        tree.kivLeafOrder(true); // the copy goes into the file too
        if (const int err = tree.SaveIndex(argv[2])) {
            std::cerr << "cannot save " << argv[2] << ": " << std::strerror(err) << "\n";
            return 1;
        }
        tree.kivkSearch(query, 3, idx, dist);
    }
    // The caller's points may go now: an opened tree has its own.
    kivDeallocPts(data);
    std::unique_ptr<KIVkd_tree> copied = kivOpenIndex(argv[2]); // checksums verified
    std::unique_ptr<KIVkd_tree> mapped = kivOpenIndex(argv[2], KIV_INDEX_MAP);
    mapped->kivVerifyIndex(); // the checksums of a mapped file, when wanted
    std::cout << "opened " << mapped->nPoints() << " points in " << mapped->theDim()
              << " dimensions, leaf-ordered: " << (mapped->kivLeafOrdered() ? "yes" : "no") << "\n";
    for (KIVkd_tree* t : {copied.get(), mapped.get()}) {
        KIVidx i[3];
        KIVdist d[3];
        t->kivkSearch(query, 3, i, d);
        std::cout << (t == copied.get() ? "copied:" : "mapped:");
        for (int j = 0; j < 3; j++)
            std::cout << " " << i[j] << " (" << d[j]
                      << (i[j] == idx[j] && d[j] == dist[j] ? ", as saved)" : ")");
        std::cout << "\n";
    }
    copied.reset();
    mapped.reset();
    kivClose();
    return 0;
}
