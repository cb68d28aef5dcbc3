// Shared helpers of the tests: seeded data, a brute-force oracle, exact
// standard-error matching for death tests, and running the programs.
#ifndef KIV_TESTS_KIVTEST_H
#define KIV_TESTS_KIVTEST_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace kivtest {

/// A regular expression matching exactly `text` (for EXPECT_EXIT / EXPECT_DEATH).
inline std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "$";
}

/// The framed fatal message of the library.
inline std::string kivErrorText(const std::string& msg) {
    return "KIV: ERROR------->" + msg + "<-------------ERROR\n";
}

/// A fatal error of the library, thrown by the handler Throwing installs.
struct Fatal : std::runtime_error {
    explicit Fatal(const char* m) : std::runtime_error(m) {}
};

/// While alive, fatal errors throw Fatal.
class Throwing {
public:
    Throwing() : old_(kivSetFatalHandler(&Throwing::raise)) {}
    ~Throwing() { kivSetFatalHandler(old_); }
    Throwing(const Throwing&) = delete;
    Throwing& operator=(const Throwing&) = delete;

private:
    static void raise(const char* m) { throw Fatal(m); }
    KIVfatalHandler old_;
};
inline std::string kivWarningText(const std::string& msg) {
    return "KIV: WARNING----->" + msg + "<-------------WARNING\n";
}

/// A seeded generator whose values are the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : g_(seed) {}
    double uniform() { return static_cast<double>(g_() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    int below(int n) { return static_cast<int>(g_() % static_cast<std::uint64_t>(n)); }
    double normal() { // Box-Muller; fine for test data
        double u = uniform(), v = uniform();
        if (u < 1e-300) u = 1e-300;
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    std::uint64_t next() { return g_(); }

private:
    std::mt19937_64 g_;
};

/// Points owned by the test, laid out by kivAllocPts.
class Points {
public:
    Points(int n, int dim) : n_(n), dim_(dim), pts_(kivAllocPts(n, dim)) {}
    ~Points() { kivDeallocPts(pts_); }
    Points(const Points&) = delete;
    Points& operator=(const Points&) = delete;
    int n() const { return n_; }
    int dim() const { return dim_; }
    KIVpointArray pts() const { return pts_; }
    KIVpoint operator[](int i) const { return pts_[i]; }

private:
    int n_, dim_;
    KIVpointArray pts_;
};

enum class Shape { Uniform, Clustered, Duplicates, Lattice };

inline const char* shapeName(Shape s) {
    switch (s) {
        case Shape::Uniform: return "uniform";
        case Shape::Clustered: return "clustered";
        case Shape::Duplicates: return "duplicates";
        case Shape::Lattice: return "lattice";
    }
    return "?";
}

/// Fills p with points of the given shape. Lattice and duplicate points are
/// small multiples of 1/8, exact in both precisions, so ties and points on
/// cutting planes are common.
inline void fill(Points& p, Shape s, Rng& rng) {
    const int n = p.n(), dim = p.dim();
    std::vector<std::vector<double>> centres;
    for (int c = 0; c < 4; c++) {
        std::vector<double> ctr(dim);
        for (int d = 0; d < dim; d++) ctr[d] = rng.uniform(-10, 10);
        centres.push_back(ctr);
    }
    for (int i = 0; i < n; i++) {
        for (int d = 0; d < dim; d++) {
            double v = 0;
            switch (s) {
                case Shape::Uniform: v = rng.uniform(-1, 1); break;
                case Shape::Clustered: v = centres[i % 4][d] + 0.01 * rng.normal(); break;
                case Shape::Duplicates: v = rng.below(3) * 0.125; break;
                case Shape::Lattice: v = rng.below(6) * 0.25; break;
            }
            p[i][d] = static_cast<KIVcoord>(v);
        }
    }
}

/// Squared distance summed from coordinate 0 upward, as the library sums it.
inline KIVdist sqDist(const KIVpoint a, const KIVpoint b, int dim) {
    KIVdist s = 0;
    for (int d = 0; d < dim; d++) {
        KIVdist t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

/// The squared distance as scipy sums it (KIV_SUM_FOUR_WAY): four running
/// sums over the coordinates taken four at a time, added up, then the rest
/// one by one.
inline KIVdist fourWaySqDist(const KIVcoord* a, const KIVcoord* b, int dim) {
    int d = 0;
    KIVdist s = 0;
    if (dim >= 4) {
        KIVdist acc[4] = {0, 0, 0, 0};
        for (; d + 4 <= dim; d += 4)
            for (int j = 0; j < 4; j++) {
                const KIVdist t = a[d + j] - b[d + j];
                acc[j] = acc[j] + t * t;
            }
        s = acc[0] + acc[1] + acc[2] + acc[3];
    }
    for (; d < dim; d++) {
        const KIVdist t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

/// The squared distance summed in the given order.
inline KIVdist sqDistIn(const KIVcoord* a, const KIVcoord* b, int dim, KIVsumOrder order) {
    return order == KIV_SUM_FOUR_WAY
               ? fourWaySqDist(a, b, dim)
               : sqDist(const_cast<KIVpoint>(a), const_cast<KIVpoint>(b), dim);
}

/// A kd-tree over p, or a bd-tree with the centroid rule.
inline std::unique_ptr<KIVkd_tree> makeTree(const Points& p, int bucket, bool bd) {
    if (bd)
        return std::unique_ptr<KIVkd_tree>(new KIVbd_tree(p.pts(), p.n(), p.dim(), bucket,
                                                          KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID));
    return std::unique_ptr<KIVkd_tree>(new KIVkd_tree(p.pts(), p.n(), p.dim(), bucket));
}

/// All squared distances from q, ascending.
inline std::vector<KIVdist> sortedDists(const Points& p, const KIVpoint q) {
    std::vector<KIVdist> d(p.n());
    for (int i = 0; i < p.n(); i++) d[i] = sqDist(p[i], q, p.dim());
    std::sort(d.begin(), d.end());
    return d;
}

/// Number of points within squared radius r2 of q.
inline int countWithin(const Points& p, const KIVpoint q, KIVdist r2) {
    int c = 0;
    for (int i = 0; i < p.n(); i++)
        if (sqDist(p[i], q, p.dim()) <= r2) c++;
    return c;
}

/// Output of a program run.
struct RunResult {
    int status = -1; ///< exit status, or -1 when killed by a signal
    int signal = 0;  ///< the signal that ended it, if any
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/// A fresh scratch directory below the build tree's test folder.
inline std::string scratchDir(const std::string& name) {
    std::string dir = std::string(KIV_TEST_TMP) + "/" + name + "." + std::to_string(getpid());
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return KIV_TEST_TMP;
    return dir;
}

/// Runs argv[0] with the arguments in `cwd`, feeding `input` on standard input,
/// and returns its status and both output streams.
inline RunResult run(const std::vector<std::string>& argv, const std::string& cwd = ".",
                     const std::string& input = "") {
    static int counter = 0;
    std::string base = std::string(KIV_TEST_TMP) + "/run." + std::to_string(getpid()) + "." +
                       std::to_string(counter++);
    std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
    writeFile(in_path, input);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int fi = open(in_path.c_str(), O_RDONLY);
        int fo = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    RunResult r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = readFile(out_path);
    r.err = readFile(err_path);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

} // namespace kivtest

#endif
