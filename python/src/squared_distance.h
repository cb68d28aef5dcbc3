// Python's radii and bounds as the squared ones of the tree's type that
// scipy's cKDTree compares with, so that the library's searches (summing in
// scipy's order, KIV_SUM_FOUR_WAY) find exactly the points scipy finds at the
// boundary of a ball.
#ifndef KIVPY_SQUARED_DISTANCE_H
#define KIVPY_SQUARED_DISTANCE_H

#include <cmath>
#include <limits>

namespace kivpy {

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
    if (!(static_cast<double>(t) < b2))
        t = std::nextafter(t, -std::numeric_limits<Real>::infinity());
    return t;
}

} // namespace kivpy

#endif
