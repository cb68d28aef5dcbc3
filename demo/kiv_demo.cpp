// kiv_demo: reads data points and query points from two text files, builds a
// kd-tree over the data points and prints the k nearest data points of each
// query with their Euclidean distances.
//
//     kiv_demo [-d dim] [-max m] [-nn k] [-e eps] -df data -qf query
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace {

int dim = 2;                     // dimension of the space
int maxPts = 1000;               // most data points read
int k = 1;                       // near neighbours per query
double eps = 0.0;                // error bound
std::istream* dataIn = nullptr;  // data points, once that file is open
std::istream* queryIn = nullptr; // query points, once that file is open

const char* const usageText =
    "Usage:\n\n"
    "  kiv_demo [-d dim] [-max m] [-nn k] [-e eps] [-df data] [-qf query]\n\n"
    "  where:\n"
    "    dim      dimension of the space (default = 2)\n"
    "    m        maximum number of data points (default = 1000)\n"
    "    k        number of nearest neighbors per query (default 1)\n"
    "    eps      the error bound (default = 0.0)\n"
    "    data     name of file containing data points\n"
    "    query    name of file containing query points\n\n"
    " Results are sent to the standard output.\n"
    "\n"
    " To run this demo use:\n"
    "    kiv_demo -df data.pts -qf query.pts\n";

[[noreturn]] void fail(const char* msg) {
    std::cerr << msg;
    std::exit(1);
}

// Base-10 conversion as atoi does it (leading white space, a sign, digits up
// to the first non-digit, 0 without digits), but defined for values out of
// range: they are clamped to int, so the range checks below reject or accept
// them like any other value.
int toInt(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void getArgs(int argc, char** argv) {
    static std::ifstream dataStream;
    static std::ifstream queryStream;

    if (argc < 2) {
        std::cerr << usageText;
        std::exit(0);
    }
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt != "-d" && opt != "-max" && opt != "-nn" && opt != "-e" && opt != "-df" &&
            opt != "-qf")
            fail("Unrecognized option.\n");
        if (i + 1 >= argc) {
            std::cerr << "Missing value for option " << opt << "\n";
            std::exit(1);
        }
        const char* val = argv[i + 1];
        if (opt == "-d") {
            dim = toInt(val);
        } else if (opt == "-max") {
            maxPts = toInt(val);
        } else if (opt == "-nn") {
            k = toInt(val);
        } else if (opt == "-e") {
            // A value that does not convert leaves eps as it was.
            std::sscanf(val, "%lf", &eps);
        } else if (opt == "-df") {
            // A second -df finds the stream already open, and that open fails.
            dataStream.open(val);
            if (dataStream.fail()) fail("Cannot open data file\n");
            dataIn = &dataStream;
        } else {
            queryStream.open(val);
            if (queryStream.fail()) fail("Cannot open query file\n");
            queryIn = &queryStream;
        }
    }
    if (dataIn == nullptr || queryIn == nullptr) fail("-df and -qf options must be specified\n");
    // Checked after every option is read, since the last value of each wins.
    if (dim < 1) fail("Dimension must be at least 1\n");
    if (maxPts < 0) fail("Maximum number of points must not be negative\n");
    if (k < 0) fail("Number of near neighbors must not be negative\n");
    // The library would refuse it at the first query; before any output is
    // plainer. -0 is 0; infinity is allowed (any k points will do).
    if (!(eps >= 0)) fail("Error bound must not be negative or NaN\n");
}

// Reads one point of dim coordinates and appends it to coords. Points grow
// the storage one coordinate at a time, so memory follows what the file
// holds, not the sizes -d and -max allow. On failure the partial point is
// dropped and false returned.
bool readPt(std::istream& in, std::vector<KIVcoord>& coords) {
    const std::size_t start = coords.size();
    for (int d = 0; d < dim; d++) {
        KIVcoord c;
        if (!(in >> c)) {
            coords.resize(start);
            return false;
        }
        coords.push_back(c);
    }
    return true;
}

void printPt(std::ostream& out, const KIVcoord* p) {
    out << "(" << p[0];
    for (int d = 1; d < dim; d++) out << ", " << p[d];
    out << ")\n";
}

int runDemo() {
    std::vector<KIVcoord> coords;
    std::cout << "Data Points:\n";
    int n = 0;
    while (n < maxPts && readPt(*dataIn, coords)) {
        printPt(std::cout, coords.data() + static_cast<std::size_t>(n) * dim);
        n++;
    }
    std::vector<KIVpoint> dataPts(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) dataPts[i] = coords.data() + static_cast<std::size_t>(i) * dim;

    {
        KIVkd_tree tree(dataPts.data(), n, dim, 1, KIV_SPLIT_SUGGEST);
        // k > n ends the program at the first query before the search writes
        // anything, so the results never need more than n entries; a huge -nn
        // over a small file asks for no memory it cannot use.
        const std::size_t slots = static_cast<std::size_t>(std::min(k, n));
        std::vector<KIVidx> nnIdx(slots);
        std::vector<KIVdist> dists(slots);
        std::vector<KIVcoord> query;
        for (;;) {
            query.clear();
            if (!readPt(*queryIn, query)) break;
            std::cout << "Query point: ";
            printPt(std::cout, query.data());
            tree.kivkSearch(query.data(), k, nnIdx.data(), dists.data(), eps);
            std::cout << "\tNN:\tIndex\tDistance\n";
            for (int i = 0; i < k; i++) {
                dists[i] = std::sqrt(dists[i]);
                std::cout << "\t" << i << "\t" << nnIdx[i] << "\t" << dists[i] << "\n";
            }
        }
    } // result arrays released, then the tree destroyed
    kivClose();
    // Results that could not be written (a full disk, say) must not
    // pass for success.
    if (!std::cout.flush()) fail("Cannot write to standard output\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Unsynchronised streams are buffered by the library instead of stdio,
    // which the output of a million points needs. std::cerr stays tied to
    // std::cout, so a fatal message still follows everything written before
    // it, and std::exit flushes std::cout.
    std::ios_base::sync_with_stdio(false);
    getArgs(argc, argv);
    try {
        return runDemo();
    } catch (const std::bad_alloc&) {
        fail("Not enough memory\n");
    }
}
