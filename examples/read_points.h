// Reads a text file of points, dim whitespace-separated numbers to a point,
// into an array from kivAllocPts; shared by the examples that read files.
#ifndef KIV_EXAMPLES_READ_POINTS_H
#define KIV_EXAMPLES_READ_POINTS_H

#include <kiv/kiv.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

// Returns the points and sets n to their number; exits with a message when
// the file cannot be read or ends inside a point.
inline KIVpointArray readPoints(const char* path, int dim, int& n) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        std::exit(1);
    }
    std::vector<KIVcoord> coords;
    KIVcoord c;
    while (in >> c) coords.push_back(c);
    if (!in.eof() || coords.size() % dim != 0) {
        std::cerr << path << ": not a list of " << dim << "-dimensional points\n";
        std::exit(1);
    }
    n = static_cast<int>(coords.size() / dim);
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) pts[i][d] = coords[static_cast<std::size_t>(i) * dim + d];
    return pts;
}

#endif
