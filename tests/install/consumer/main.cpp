// Builds a small tree and prints the nearest neighbour of one query; the
// precision comes from the linked target alone.
#include <kiv/kiv.h>

#include <iostream>

int main() {
    const int n = 5, dim = 2;
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++) {
        pts[i][0] = static_cast<KIVcoord>(i);
        pts[i][1] = static_cast<KIVcoord>(i * i);
    }
    KIVcoord q[dim] = {2.25, 4.5};
    KIVidx idx[1];
    KIVdist dist[1];
    {
        KIVkd_tree tree(pts, n, dim);
        tree.kivkSearch(q, 1, idx, dist);
    }
    kivClose();
    kivDeallocPts(pts);
    std::cout << sizeof(KIVcoord) << " " << idx[0] << " " << dist[0] << "\n";
    return 0;
}
