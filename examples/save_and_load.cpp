// Builds a bd-tree over a file of 2-D points, saves it with its points to a
// dump file, reads it back and shows that the tree read answers as the tree
// saved:
//
//     kiv_example_save_and_load data.pts saved.dmp
#include <kiv/kiv.h>

#include <fstream>
#include <iostream>
#include <string>

#include "read_points.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kiv_example_save_and_load data.pts saved.dmp\n";
        return 2;
    }
    const int dim = 2;
    int n;
    KIVpointArray data = readPoints(argv[1], dim, n);
    KIVcoord query[dim] = {5.0, 5.0};
    KIVidx saved_idx[3], loaded_idx[3];
    KIVdist saved_dist[3], loaded_dist[3];
    {
        KIVbd_tree tree(data, n, dim, 4, KIV_SPLIT_SUGGEST, KIV_SHRINK_SUGGEST);
        std::ofstream out(argv[2]);
        tree.Dump(KIVtrue, out); // KIVtrue: the points go into the file too
        tree.kivkSearch(query, 3, saved_idx, saved_dist);
    }
    KIVpointArray loaded_pts;
    {
        std::ifstream in(argv[2]);
        KIVbd_tree tree(in); // reads the tree and a new copy of the points
        loaded_pts = tree.thePoints();
        std::cout << "read " << tree.nPoints() << " points in " << tree.theDim() << " dimensions\n";
        KIVkdStats st;
        tree.getStats(st);
        std::cout << st.n_leaves << " leaves, " << st.n_splits << " splits, " << st.n_shrinks
                  << " shrinks, depth " << st.depth << "\n";
        tree.kivkSearch(query, 3, loaded_idx, loaded_dist);
    }
    // The tree read does not own its points: they are released after it.
    kivDeallocPts(loaded_pts);
    for (int i = 0; i < 3; i++) {
        std::cout << "neighbour " << i << ": saved " << saved_idx[i] << " (" << saved_dist[i]
                  << "), loaded " << loaded_idx[i] << " (" << loaded_dist[i] << ")\n";
    }
    kivClose();
    kivDeallocPts(data);
    return 0;
}
