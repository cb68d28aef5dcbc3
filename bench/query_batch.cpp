// The C++ side of bench/query_bench.py: the batch search of the library on
// the tree the Python module builds (bucket 16, the suggested rule, the
// leaf-ordered copy), over the points and queries that script wrote, so that
// the module's cost per query can be set beside the library's in one run;
// and of bench/batch_order.py, which times the batch's order against the
// caller's.
//
//   kiv_query_batch DATA.npy QUERIES.npy K THREADS REPEAT [BUCKET [ORDER]]
//
// ORDER "batch" (the default) times kivkSearchBatch, which answers large
// batches along a Z-order curve; "caller" times the same searches
// (kivkSearch) in the caller's order on the same threads (kivParallelFor,
// 64 queries at a time).
//
// DATA.npy and QUERIES.npy are 2-D float64 arrays in numpy's .npy format,
// C order, with the same number of columns. THREADS 0 is all cores. Prints
// one line: "seconds S" with S the fastest of REPEAT batches (build not
// included), then "checksum C", the sum of the squared distances, for a
// check against the module's answers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace {

// A 2-D float64 C-order array read from a .npy file.
struct Matrix {
    std::vector<double> values;
    long rows = 0;
    long cols = 0;
};

Matrix readNpy(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0)
        throw std::runtime_error(std::string(path) + " is not a .npy file");
    std::uint32_t header_len = 0;
    if (magic[6] == 1) {
        unsigned char b[2];
        in.read(reinterpret_cast<char*>(b), 2);
        header_len = b[0] | (b[1] << 8);
    } else {
        unsigned char b[4];
        in.read(reinterpret_cast<char*>(b), 4);
        header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::string header(header_len, '\0');
    in.read(&header[0], header_len);
    if (header.find("'<f8'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(std::string(path) + ": want a C-order float64 array");
    const std::size_t shape = header.find("'shape': (");
    if (shape == std::string::npos) throw std::runtime_error(std::string(path) + ": no shape");
    Matrix m;
    if (std::sscanf(header.c_str() + shape, "'shape': (%ld, %ld)", &m.rows, &m.cols) != 2)
        throw std::runtime_error(std::string(path) + ": want a 2-D array");
    m.values.resize(static_cast<std::size_t>(m.rows * m.cols));
    in.read(reinterpret_cast<char*>(m.values.data()),
            static_cast<std::streamsize>(m.values.size() * sizeof(double)));
    if (!in) throw std::runtime_error(std::string(path) + " is cut short");
    return m;
}

std::vector<KIVpoint> rowsOf(Matrix& m) {
    std::vector<KIVpoint> rows(static_cast<std::size_t>(m.rows));
    for (long i = 0; i < m.rows; i++) rows[static_cast<std::size_t>(i)] = &m.values[i * m.cols];
    return rows;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s DATA.npy QUERIES.npy K THREADS REPEAT [BUCKET [ORDER]]\n",
                     argv[0]);
        return 2;
    }
    try {
        Matrix data = readNpy(argv[1]);
        Matrix queries = readNpy(argv[2]);
        const int k = std::atoi(argv[3]);
        const int threads = std::atoi(argv[4]);
        const int repeat = std::max(1, std::atoi(argv[5]));
        const int bucket = argc > 6 ? std::atoi(argv[6]) : 16;
        const std::string order = argc > 7 ? argv[7] : "batch";
        if (order != "batch" && order != "caller")
            throw std::runtime_error("ORDER must be batch or caller");
        if (data.cols != queries.cols) throw std::runtime_error("data and queries differ in width");
        std::vector<KIVpoint> pts = rowsOf(data);
        std::vector<KIVpoint> qs = rowsOf(queries);
        const int n = static_cast<int>(data.rows);
        const int m = static_cast<int>(queries.rows);
        const int dim = static_cast<int>(data.cols);
        double best = 1e300;
        double checksum = 0;
        {
            KIVbuildOptions build;
            build.leaf_order = true;
            KIVkd_tree tree(pts.data(), n, dim, bucket, KIV_SPLIT_SUGGEST, build);
            std::vector<KIVidx> idx(static_cast<std::size_t>(m) * k);
            std::vector<KIVdist> dist(static_cast<std::size_t>(m) * k);
            for (int r = 0; r < repeat; r++) {
                const auto t0 = std::chrono::steady_clock::now();
                if (order == "batch") {
                    tree.kivkSearchBatch(qs.data(), m, k, idx.data(), dist.data(), 0.0, threads);
                } else {
                    kivParallelFor(m, threads, 64, [&](int lo, int hi, int) {
                        for (int i = lo; i < hi; i++)
                            tree.kivkSearch(qs[static_cast<std::size_t>(i)], k,
                                            idx.data() + static_cast<std::size_t>(i) * k,
                                            dist.data() + static_cast<std::size_t>(i) * k, 0.0);
                    });
                }
                const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
                best = std::min(best, t.count());
            }
            for (double d : dist) checksum += d;
        }
        kivClose();
        std::printf("seconds %.6f\nchecksum %.17g\n", best, checksum);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiv_query_batch: %s\n", e.what());
        return 1;
    }
    return 0;
}
