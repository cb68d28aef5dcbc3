// The benchmarks' random numbers: seeded, and the same on every platform
// (no library distributions).
#ifndef KIV_BENCH_RNG_H
#define KIV_BENCH_RNG_H

#include <cmath>
#include <cstdint>
#include <random>

class Rng {
public:
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    double uniform() { return static_cast<double>(g_() >> 11) * (1.0 / 9007199254740992.0); }
    double normal() {
        double u = uniform(), v = uniform();
        if (u < 1e-300) u = 1e-300;
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    std::uint64_t next() { return g_(); }

private:
    std::mt19937_64 g_;
};

#endif
