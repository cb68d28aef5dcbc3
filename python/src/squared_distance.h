// The squared distance and the squared radius as scipy's cKDTree computes
// and compares them, shared by every search of the binding that must find
// exactly the points scipy finds at the boundary of a ball.
#ifndef KIVPY_SQUARED_DISTANCE_H
#define KIVPY_SQUARED_DISTANCE_H

#include <cmath>
#include <limits>

namespace kivpy {

// Sums t(d)^2 over d < dim in scipy's order: four running sums over the
// first 4*floor(dim/4) coordinates, added up, then the rest one by one
// (below four coordinates this is the plain order). Stops early with a
// value above `bound` once the sum of the running sums passes it: every
// term is non-negative and rounding is monotone, so the full sum would be
// above it too, and every test against the bound comes out as it would on
// the full sum.
template <class Real, class Diff>
inline Real sumSquares(int dim, Diff t, Real bound) {
    int d = 0;
    Real s = 0;
    if (dim >= 4) {
        Real a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (; d + 4 <= dim; d += 4) {
            const Real t0 = t(d), t1 = t(d + 1), t2 = t(d + 2), t3 = t(d + 3);
            a0 = a0 + t0 * t0;
            a1 = a1 + t1 * t1;
            a2 = a2 + t2 * t2;
            a3 = a3 + t3 * t3;
            s = a0 + a1 + a2 + a3;
            if (s > bound) return s;
        }
    }
    for (; d < dim; d++) {
        const Real x = t(d);
        s = s + x * x;
    }
    return s;
}

// The squared distance between two points in the same order, summed in
// full: stopping early saves little on one pair and costs a branch that
// cannot be predicted.
template <class Real>
inline Real pointDist(const Real* p, const Real* q, int dim) {
    int d = 0;
    Real s = 0;
    if (dim >= 4) {
        Real a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (; d + 4 <= dim; d += 4) {
            const Real t0 = p[d] - q[d], t1 = p[d + 1] - q[d + 1];
            const Real t2 = p[d + 2] - q[d + 2], t3 = p[d + 3] - q[d + 3];
            a0 = a0 + t0 * t0;
            a1 = a1 + t1 * t1;
            a2 = a2 + t2 * t2;
            a3 = a3 + t3 * t3;
        }
        s = a0 + a1 + a2 + a3;
    }
    for (; d < dim; d++) {
        const Real t = p[d] - q[d];
        s = s + t * t;
    }
    return s;
}

// The squared radius in the tree's type: the largest value not above r*r
// (taken in double, as scipy does), so that a distance in single precision
// is compared with the square scipy compares with rather than with a
// rounded-up one (r = sqrt(3) would otherwise take in points at distance
// exactly sqrt(3), whose square lies above r*r).
template <class Real>
inline Real sqRadius(double r) {
    const double r2 = r * r;
    Real t = static_cast<Real>(r2);
    if (static_cast<double>(t) > r2) t = std::nextafter(t, -std::numeric_limits<Real>::infinity());
    return t;
}

// The bound scipy's k-nearest search takes neighbours strictly within
// (d*d < b*b, the square in double), as an inclusive squared radius of the
// tree's type: the largest value below b*b. Negative when nothing can lie
// within it (b = 0).
template <class Real>
inline Real sqBelow(double b) {
    const double b2 = b * b;
    Real t = static_cast<Real>(b2);
    if (!(static_cast<double>(t) < b2)) t = std::nextafter(t, -std::numeric_limits<Real>::infinity());
    return t;
}

} // namespace kivpy

#endif
