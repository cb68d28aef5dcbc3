// Writes the seed corpora of the fuzz targets: dumps and index files of
// kd-trees and bd-trees built by the library over small seeded data sets,
// and data and query files for kiv_demo.
//
//     kiv_fuzz_seeds <corpus dir> [<examples dir>]
//
// writes <dir>/dump, <dir>/kivdraw, <dir>/index (double precision),
// <dir>/index_f (single precision) and <dir>/kiv_demo; with the examples
// directory, its data.pts and query.pts become one more kiv_demo seed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace {

// Shared by all draws in the program, so the order of the calls decides the data: adding a tree
// row or changing its n shifts the values of each random seed written after it.
std::uint64_t state = 20240611;

// Steps a linear congruential generator modulo 2^64 and keeps its top 53 bits, scaled by 2^-53.
// The result is at least 0 and below 1, so a cast of uniform() * 5 to int yields 0 to 4 and never
// 5.
double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
}

enum Shape { kUniform, kLattice, kDuplicates, kClustered };
// Indexed by Shape, so the names must stay in the order of the enumerators.
const char* const shapeNames[] = {"uniform", "lattice", "duplicates", "clustered"};

// Values with few digits, so that the dumps stay short and exact.
double coordinate(Shape s, int i, int d) {
    switch (s) {
        // 0 to 9.99 in steps of 0.01: a draw of 0.4567 gives 456, then 4.56.
        case kUniform: return static_cast<int>(uniform() * 1000) / 100.0;
        case kLattice: return static_cast<int>(uniform() * 5) * 0.5;
        // Only 0 or 0.25 on each axis, so 20 points in the plane share at most four positions and
        // must repeat.
        case kDuplicates: return static_cast<int>(uniform() * 2) * 0.25;
        // Even and odd points form two tight groups 10 apart on each axis; i = 3, d = 1 lands
        // between 11 and 11.099.
        case kClustered: return (i % 2) * 10 + d + static_cast<int>(uniform() * 100) / 1000.0;
    }
    return 0;
}

// Binary mode keeps the zero byte and line ends of the kiv_demo seeds exactly as built.
void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string dumpOf(KIVkd_tree& t, KIVbool with_pts) {
    std::ostringstream out;
    t.Dump(with_pts, out);
    return out.str();
}

} // namespace

// index_seeds.cpp, compiled for each precision: the tree of a dump saved as
// an index file. Each is named by its precision's namespace, inline there as
// in the library.
inline namespace kiv_f64 {
void kivWriteIndexSeed(const std::string& dump, bool bd, bool leaf_order, const std::string& path);
void kivWriteDynIndexSeed(int dim, int bucket, const std::vector<double>& coords, int removed_every,
                          const std::string& path);
}
inline namespace kiv_f32 {
void kivWriteIndexSeed(const std::string& dump, bool bd, bool leaf_order, const std::string& path);
void kivWriteDynIndexSeed(int dim, int bucket, const std::vector<double>& coords, int removed_every,
                          const std::string& path);
}

namespace {

std::string exactOf(KIVkd_tree& t) {
    std::ostringstream out;
    t.DumpExact(KIVtrue, out);
    return out.str();
}

// One row of the tree table. The shrink rule reaches only the bd constructor; kd rows carry 0,
// which still shows in the file name.
struct SeedTree {
    bool bd;
    int split, shrink, bucket, dim, n;
    Shape shape;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kiv_fuzz_seeds <corpus dir> [<examples dir>]\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* sub : {"", "/dump", "/kivdraw", "/index", "/index_f", "/kiv_demo"})
        mkdir((dir + sub).c_str(), 0755);

    const std::vector<SeedTree> trees = {
        {false, KIV_SPLIT_STD, 0, 1, 2, 8, kUniform},
        {false, KIV_SPLIT_MIDPT, 0, 2, 2, 12, kLattice},
        {false, KIV_SPLIT_FAIR, 0, 1, 3, 10, kUniform},
        {false, KIV_SPLIT_SL_MIDPT, 0, 3, 2, 20, kDuplicates},
        {false, KIV_SPLIT_SL_FAIR, 0, 1, 4, 9, kClustered},
        {false, KIV_SPLIT_SUGGEST, 0, 1, 1, 6, kLattice},
        {false, KIV_SPLIT_SUGGEST, 0, 4, 3, 3, kUniform},
        {true, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE, 1, 2, 10, kClustered},
        {true, KIV_SPLIT_STD, KIV_SHRINK_CENTROID, 1, 2, 12, kUniform},
        {true, KIV_SPLIT_MIDPT, KIV_SHRINK_SIMPLE, 2, 3, 14, kClustered},
        {true, KIV_SPLIT_FAIR, KIV_SHRINK_CENTROID, 1, 1, 8, kLattice},
        {true, KIV_SPLIT_SL_FAIR, KIV_SHRINK_SUGGEST, 1, 4, 10, kClustered},
        {true, KIV_SPLIT_SL_MIDPT, KIV_SHRINK_NONE, 2, 2, 9, kDuplicates},
    };
    int count = 0;
    for (const SeedTree& s : trees) {
        KIVpointArray pa = kivAllocPts(s.n, s.dim);
        for (int i = 0; i < s.n; i++)
            for (int d = 0; d < s.dim; d++)
                pa[i][d] = static_cast<KIVcoord>(coordinate(s.shape, i, d));
        KIVkd_tree* t =
            s.bd ? new KIVbd_tree(pa, s.n, s.dim, s.bucket, static_cast<KIVsplitRule>(s.split),
                                  static_cast<KIVshrinkRule>(s.shrink))
                 : new KIVkd_tree(pa, s.n, s.dim, s.bucket, static_cast<KIVsplitRule>(s.split));
        char name[128];
        std::snprintf(name, sizeof name, "%s-split%d-shrink%d-b%d-d%d-n%d-%s", s.bd ? "bd" : "kd",
                      s.split, s.shrink, s.bucket, s.dim, s.n, shapeNames[s.shape]);
        const std::string with = dumpOf(*t, KIVtrue);
        write(dir + "/dump/" + name + ".dmp", with);
        write(dir + "/kivdraw/" + name + ".dmp", with);
        // kivdraw also reads dumps without their points.
        write(dir + "/kivdraw/" + name + "-nopoints.dmp", dumpOf(*t, KIVfalse));
        // Every other index seed has the leaf-ordered copy.
        const std::string exact = exactOf(*t);
        const bool ordered = count % 2 == 0;
        kiv_f64::kivWriteIndexSeed(exact, s.bd, ordered, dir + "/index/" + name + ".kvx");
        kiv_f32::kivWriteIndexSeed(exact, s.bd, ordered, dir + "/index_f/" + name + ".kvx");
        delete t;
        kivDeallocPts(pa);
        count++;
    }
    // A tree over no points: no root, and a box of zeros.
    {
        KIVkd_tree t(nullptr, 0, 2);
        write(dir + "/dump/kd-empty.dmp", dumpOf(t, KIVtrue));
        write(dir + "/kivdraw/kd-empty.dmp", dumpOf(t, KIVtrue));
        std::ofstream out(dir + "/index/kd-empty.kvx", std::ios::binary);
        t.SaveIndex(out);
        kiv_f32::kivWriteIndexSeed(exactOf(t), false, false, dir + "/index_f/kd-empty.kvx");
    }

    // Dynamic trees: empty, and a few points with some removed (the ids
    // section then has gaps).
    struct DynSeed {
        const char* name;
        int dim, bucket, n, removed_every;
        Shape shape;
    };
    const DynSeed dyn[] = {
        {"dyn-empty", 2, 16, 0, 0, kUniform},
        {"dyn-b1-d2-n10-uniform", 2, 1, 10, 3, kUniform},
        {"dyn-b2-d3-n12-lattice", 3, 2, 12, 4, kLattice},
        {"dyn-b4-d1-n9-duplicates", 1, 4, 9, 0, kDuplicates},
    };
    for (const DynSeed& s : dyn) {
        std::vector<double> coords;
        for (int i = 0; i < s.n; i++)
            for (int d = 0; d < s.dim; d++) coords.push_back(coordinate(s.shape, i, d));
        kiv_f64::kivWriteDynIndexSeed(s.dim, s.bucket, coords, s.removed_every,
                                      dir + "/index/" + s.name + ".kvx");
        kiv_f32::kivWriteDynIndexSeed(s.dim, s.bucket, coords, s.removed_every,
                                      dir + "/index_f/" + s.name + ".kvx");
    }

    // kiv_demo: the data file, a zero byte, the query file.
    auto demo = [&](const std::string& name, const std::string& data, const std::string& query) {
        write(dir + "/kiv_demo/" + name, data + std::string(1, '\0') + query);
    };
    std::string data, query;
    for (int i = 0; i < 30; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f %.3f\n", uniform() * 10, uniform() * 10);
        data += line;
    }
    for (int i = 0; i < 4; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f\t%.3f\n", uniform() * 10, uniform() * 10);
        query += line;
    }
    demo("uniform-2d", data, query);
    demo("notations", "1e2 0\n-3.5 +4\n0.0 1E-3\n\n  7\t8\n9", "1e2 0\n-0 0");
    demo("incomplete", "1 2 3 4 5", "2 2\n3");
    demo("one-point", "0 0", "0 0\n1 1\n");
    demo("no-queries", "0 1\n2 3\n", "");
    demo("malformed", "0 1\n2 x 4\n", "0 0\nnan 1\n");
    if (argc == 3) {
        auto slurp = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            return s.str();
        };
        demo("examples", slurp(std::string(argv[2]) + "/data.pts"),
             slurp(std::string(argv[2]) + "/query.pts"));
    }
    kivClose();
    std::printf("%d trees dumped into %s\n", count, dir.c_str());
    return 0;
}
