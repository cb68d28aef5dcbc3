// Writes kivdraw-example.dmp in the working directory: a kd-tree (sliding
// midpoint, bucket size 4) over 200 points in the unit square, 120 of them in
// two clusters, dumped with its points. The picture docs/kivdraw-example.svg
// is this dump drawn by kivdraw:
//
//     kiv_example_kivdraw && kivdraw -ps 20 kivdraw-example
//     fig2dev -L svg kivdraw-example.fig kivdraw-example.svg
#include <cstdint>
#include <fstream>

#include <kiv/kiv.h>

namespace {

// A small fixed generator, so the picture is the same on every platform.
std::uint64_t state = 88172645463325252ULL;
double uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
}

// Roughly normal around 0 with deviation s (sum of four uniforms).
double around(double s) {
    return (uniform() + uniform() + uniform() + uniform() - 2.0) * s * 1.7320508;
}

} // namespace

int main() {
    const int n = 200, dim = 2;
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++) {
        double x, y;
        if (i < 80) {
            x = 0.3 + around(0.07);
            y = 0.65 + around(0.07);
        } else if (i < 120) {
            x = 0.75 + around(0.04);
            y = 0.3 + around(0.04);
        } else {
            x = uniform();
            y = uniform();
        }
        pts[i][0] = x < 0 ? 0 : x > 1 ? 1 : x;
        pts[i][1] = y < 0 ? 0 : y > 1 ? 1 : y;
    }
    {
        KIVkd_tree tree(pts, n, dim, 4, KIV_SPLIT_SUGGEST);
        std::ofstream out("kivdraw-example.dmp");
        tree.Dump(KIVtrue, out);
    }
    kivClose();
    kivDeallocPts(pts);
    return 0;
}
