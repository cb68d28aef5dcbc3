// A small fixed case whose instruction count is a steadier figure than wall
// time on a shared machine:
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null
//       --collect-atstart=no --toggle-collect=kiv_fixed_case_work ./kiv_fixed_case
//
// (one command line) counts the instructions of kiv_fixed_case_work alone
// ("Collected" in the summary): the builds and searches below, not the data
// generation. The checksum it prints must not change when the library is
// optimised. Instructions are not time: a prefetch adds instructions and
// saves a wait for memory, which this count cannot see.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "kiv/kiv.h"

namespace {

const int kDim = 3;
const int kPoints = 20000;
const int kQueries = 2000;

double uniform(std::mt19937_64& g) {
    return static_cast<double>(g() >> 11) * (1.0 / 9007199254740992.0);
}

} // namespace

extern "C" __attribute__((noinline)) double kiv_fixed_case_work(KIVpointArray pts,
                                                                KIVpointArray qs) {
    double sum = 0;
    long count = 0;
    KIVidx idx[10];
    KIVdist dist[10];
    {
        KIVkd_tree kd1(pts, kPoints, kDim, 1, KIV_SPLIT_SUGGEST);
        KIVkd_tree kd16(pts, kPoints, kDim, 16, KIV_SPLIT_SUGGEST);
        KIVbd_tree bd16(pts, kPoints, kDim, 16, KIV_SPLIT_SUGGEST, KIV_SHRINK_SUGGEST);
        KIVkd_tree* trees[] = {&kd1, &kd16, &bd16};
        for (KIVkd_tree* t : trees) {
            for (int i = 0; i < kQueries; i++) {
                t->kivkSearch(qs[i], 10, idx, dist, 0.0);
                sum += dist[9] + idx[0];
                t->kivkPriSearch(qs[i], 10, idx, dist, 0.0);
                sum += dist[9] + idx[0];
                t->kivkSearch(qs[i], 1, idx, dist, 0.5);
                sum += dist[0];
                count += t->kivkFRSearch(qs[i], 0.0004, 0);
            }
        }
    }
    return sum + static_cast<double>(count);
}

int main() {
    std::mt19937_64 g(20240611);
    KIVpointArray pts = kivAllocPts(kPoints, kDim);
    KIVpointArray qs = kivAllocPts(kQueries, kDim);
    for (int i = 0; i < kPoints; i++)
        for (int d = 0; d < kDim; d++) pts[i][d] = uniform(g);
    for (int i = 0; i < kQueries; i++)
        for (int d = 0; d < kDim; d++) qs[i][d] = uniform(g);
    const double check = kiv_fixed_case_work(pts, qs);
    std::printf("kiv_fixed_case: %d points, %d queries, d = %d, checksum %.17g\n", kPoints,
                kQueries, kDim, check);
    kivDeallocPts(qs);
    kivDeallocPts(pts);
    kivClose();
    return 0;
}
