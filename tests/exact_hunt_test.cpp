// kiv-test: both precisions
// A random hunt for exact searches (eps = 0) that miss a nearer point:
// small tie-heavy data sets, every rule, bucket and k, kd- and bd-trees; the
// standard and the priority search must report exactly the distances of a
// brute force summed in the same order, and the fixed-radius search at the
// k-th of them must count exactly the points within it.
//
// The CI run is bounded; a long hunt by hand:
//     KIV_HUNT_CASES=3000000 build/release/tests/exact_hunt_test
//     KIV_HUNT_CASES=3000000 build/release/tests/exact_hunt_test_f
// (KIV_HUNT_SEED picks another sequence of cases.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::Points;
using kivtest::Rng;

namespace {

long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Few values, so that distances tie and cells touch; 0.001 is inexact in
// both precisions, so sums round.
const double kValues[] = {0, -0.0, 1, 2, 0.5, -3, 0.001};

struct Case {
    int dim, n, bucket, k;
    KIVsplitRule split;
    KIVshrinkRule shrink;
    std::string describe(long i, const Points& p, const KIVcoord* q) const {
        std::ostringstream s;
        s << "case " << i << ": dim " << dim << " n " << n << " bucket " << bucket << " k " << k
          << " split " << split << " shrink " << shrink << "\n  query";
        for (int d = 0; d < dim; d++) s << " " << q[d];
        s << "\n  points";
        for (int j = 0; j < n; j++) {
            s << " (";
            for (int d = 0; d < dim; d++) s << (d ? " " : "") << p[j][d];
            s << ")";
        }
        return s.str();
    }
};

// The first fault found in a case, or "".
std::string check(KIVkd_tree& t, const Points& p, const KIVcoord* q, int k,
                  const std::vector<KIVdist>& want) {
    std::vector<KIVidx> idx(static_cast<std::size_t>(k));
    std::vector<KIVdist> dist(static_cast<std::size_t>(k));
    KIVpoint qq = const_cast<KIVpoint>(q);
    for (int pri = 0; pri < 2; pri++) {
        if (pri)
            t.kivkPriSearch(qq, k, idx.data(), dist.data(), 0.0);
        else
            t.kivkSearch(qq, k, idx.data(), dist.data(), 0.0);
        for (int i = 0; i < k; i++) {
            if (!(dist[i] == want[i]) || !(kivtest::sqDist(p[idx[i]], qq, p.dim()) == dist[i])) {
                std::ostringstream s;
                s.precision(17);
                s << (pri ? "priority" : "standard") << " search: slot " << i << " reports "
                  << idx[i] << " at " << dist[i] << ", brute force " << want[i];
                return s.str();
            }
        }
    }
    const KIVdist r2 = want[static_cast<std::size_t>(k) - 1];
    const int count = t.kivkFRSearch(qq, r2, 0);
    if (count != kivtest::countWithin(p, qq, r2)) return "fixed-radius count";
    return "";
}

} // namespace

TEST(ExactHunt, NoExactSearchMissesANearerPoint) {
    const long cases = envLong("KIV_HUNT_CASES", 40000);
    Rng rng(static_cast<std::uint64_t>(envLong("KIV_HUNT_SEED", 15)));
    long faults = 0;
    for (long i = 0; i < cases && faults < 5; i++) {
        Case c;
        c.dim = 1 + rng.below(5);
        c.n = 1 + rng.below(40);
        c.bucket = 1 + rng.below(12);
        c.k = 1 + rng.below(c.n);
        c.split = static_cast<KIVsplitRule>(rng.below(KIV_N_SPLIT_RULES));
        c.shrink = static_cast<KIVshrinkRule>(rng.below(KIV_N_SHRINK_RULES));
        Points p(c.n, c.dim);
        for (int j = 0; j < c.n; j++)
            for (int d = 0; d < c.dim; d++) p[j][d] = static_cast<KIVcoord>(kValues[rng.below(7)]);
        KIVkd_tree kd(p.pts(), c.n, c.dim, c.bucket, c.split);
        KIVbd_tree bd(p.pts(), c.n, c.dim, c.bucket, c.split, c.shrink);
        std::vector<KIVcoord> q(static_cast<std::size_t>(c.dim));
        for (int query = 0; query < 3; query++) {
            for (int d = 0; d < c.dim; d++) q[d] = static_cast<KIVcoord>(kValues[rng.below(7)]);
            const std::vector<KIVdist> want = kivtest::sortedDists(p, q.data());
            for (KIVkd_tree* t : {&kd, static_cast<KIVkd_tree*>(&bd)}) {
                const std::string fault = check(*t, p, q.data(), c.k, want);
                if (!fault.empty()) {
                    ADD_FAILURE() << (t == &kd ? "kd-tree " : "bd-tree ") << fault << "\n"
                                  << c.describe(i, p, q.data());
                    faults++;
                }
            }
        }
    }
    EXPECT_EQ(faults, 0);
}

// Cases the hunt found before the searches tested cells by their gaps, each
// missing a point one ulp nearer than the k-th reported (in the precision
// named; in the other the case is checked all the same).
TEST(ExactHunt, CasesFoundByTheHunt) {
    struct Found {
        const char* name;
        int dim, bucket, k;
        KIVsplitRule split;
        KIVshrinkRule shrink;
        const char* query;
        const char* points; // "(x y z) (x y z) ..."
    };
    const Found found[] = {
        {"float, kd standard", 3, 1, 4, KIVsplitRule(0), KIVshrinkRule(2), "0.001 0.5 0.5",
         "(1 0 -0) (0.5 0.001 -0) (0.5 2 2) (-3 -3 2) (0.5 0.001 -0) (-3 1 1) (-0 0 2) (1 -3 -3) "
         "(-0 1 2) (0.001 2 0) (-3 -3 -3) (0.001 0.5 0) (2 0.001 0.001) (0.5 -3 -3) (2 1 -0) (1 -3 "
         "0.5) (-0 0.5 0) (0.001 -3 -3) (0.5 0 0) (1 2 2) (-3 0.001 0.5) (0 0 0) (0 0 0) (1 0.001 "
         "0) (1 -0 0.001) (-3 2 -3) (2 1 0.5) (-0 0.5 2) (0 0.001 -0) (-0 -0 1) (-0 1 0.001) "
         "(0.001 0.001 0.001) (-0 2 2) (0.5 2 0.5)"},
        {"float, kd and bd priority", 3, 1, 18, KIVsplitRule(1), KIVshrinkRule(0), "-0 0.5 2",
         "(-0 1 0) (0.001 1 1) (0 -0 -3) (2 0.5 0.001) (1 0.001 -0) (0.5 -3 0) (0.5 1 0) (-0 0.001 "
         "0) (1 0 -0) (0 -3 1) (1 0 0.001) (-3 0.5 2) (0.001 1 0.001) (0.5 0 0.5) (0 0.5 0.001) "
         "(-0 0 -3) (1 -0 2) (2 0.001 2) (0.001 0 -3)"},
        {"double, bd priority", 3, 1, 24, KIVsplitRule(5), KIVshrinkRule(1), "-3 0 0",
         "(0 0 1) (-3 1 2) (0.001 0 2) (1 -3 1) (1 2 0.001) (0.001 0.001 0.001) (-3 0 1) (-0 0.001 "
         "-0) (0.001 -3 2) (-0 1 -3) (0 2 1) (1 1 2) (-0 0.001 -3) (1 -0 2) (0.001 0 1) (0.001 -0 "
         "1) (0.001 -0 -3) (-3 -0 -0) (-0 0 0.5) (1 0.001 0.5) (0.001 -3 1) (-0 0.001 2) (-0 0 "
         "0.5) (0.001 0.5 1) (0.5 -3 2) (-3 0.001 -3) (-3 2 1) (-3 2 0.5) (0.5 -3 0) (-0 -3 0.001) "
         "(0.001 0.001 -3) (2 0.001 0.5) (1 0 -3) (0 0.001 -3) (1 1 0.001) (0.001 2 -0) (2 2 -3) "
         "(-0 1 -0) (-3 -0 0.001)"},
        {"double, kd and bd standard", 3, 1, 25, KIVsplitRule(1), KIVshrinkRule(0),
         "-3 0.001 0.001",
         "(0.5 -3 0.5) (-3 2 1) (-0 2 -0) (1 -3 -0) (2 -3 0.001) (1 -0 2) (1 -3 0) (0.5 -3 0) (-0 "
         "1 -3) (0.001 2 0.5) (-0 -3 1) (0 0 2) (-0 0.001 0) (2 0 -0) (0.001 -0 2) (-3 -0 1) (-0 "
         "-3 -3) (-0 0.5 0.001) (0 0.001 0) (0.001 0 -3) (-0 2 2) (0 0.5 1) (-0 1 -3) (0 -3 1) "
         "(0.001 2 0.5) (-3 -0 0) (2 0.5 0.5) (0.001 0.5 -0) (0.5 0 -3) (1 2 -0) (1 -3 0) (0 2 0) "
         "(0.5 1 -3) (0 -0 1) (-0 0 1) (1 0 1) (-0 -0 1) (-3 1 1) (-3 0 0)"},
    };
    for (const Found& f : found) {
        SCOPED_TRACE(f.name);
        std::string text = f.points;
        for (char& ch : text)
            if (ch == '(' || ch == ')') ch = ' ';
        std::istringstream in(text);
        std::vector<double> values;
        for (double v; in >> v;) values.push_back(v);
        const int n = static_cast<int>(values.size()) / f.dim;
        Points p(n, f.dim);
        for (int j = 0; j < n; j++)
            for (int d = 0; d < f.dim; d++)
                p[j][d] = static_cast<KIVcoord>(values[static_cast<std::size_t>(j * f.dim + d)]);
        std::istringstream qin(f.query);
        std::vector<KIVcoord> q(static_cast<std::size_t>(f.dim));
        for (int d = 0; d < f.dim; d++) {
            double v;
            qin >> v;
            q[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(v);
        }
        const std::vector<KIVdist> want = kivtest::sortedDists(p, q.data());
        KIVkd_tree kd(p.pts(), n, f.dim, f.bucket, f.split);
        KIVbd_tree bd(p.pts(), n, f.dim, f.bucket, f.split, f.shrink);
        EXPECT_EQ(check(kd, p, q.data(), f.k, want), "") << "kd-tree";
        EXPECT_EQ(check(bd, p, q.data(), f.k, want), "") << "bd-tree";
    }
}
