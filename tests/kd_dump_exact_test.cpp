// kiv-test: both precisions
// The exact dump: the same records as the dump with round-trip digits, a
// header line that names the precision and the tree's kind, and trees read
// back from it that are the written tree value for value and answer alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dumptest.h"
#include "kiv/kiv.h"
#include "kivtest.h"

using dumptest::BdProbe;
using dumptest::KdProbe;
using dumptest::Loaded;
using dumptest::sameTree;

namespace {

std::string exactOf(KIVkd_tree& t, KIVbool with_pts = KIVtrue) {
    std::ostringstream out;
    t.DumpExact(with_pts, out);
    return out.str();
}

#ifdef KIV_SINGLE_PRECISION
const char* const kPrecision = "single";
#else
const char* const kPrecision = "double";
#endif

// Values whose 15-digit texts lose bits: thirds, sums, random mantissas, the
// extremes of the range, subnormals and a negative zero.
void fillHard(kivtest::Points& p, int n, int dim) {
    typedef std::numeric_limits<KIVcoord> lim;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < n; i++)
        for (int d = 0; d < dim; d++) p[i][d] = static_cast<KIVcoord>(u(rng) / 3);
    p[0][0] = static_cast<KIVcoord>(0.1 + 0.2);
    p[1][0] = lim::denorm_min();
    p[2][0] = -lim::min();
    p[3][0] = -0.0f;
    p[4][1] = static_cast<KIVcoord>(1.0 / 3);
}

} // namespace

TEST(DumpExact, SameRecordsAsTheDumpWithANamedHeader) {
    // Values with few digits print alike at 15 and at round-trip digits.
    const char* const records =
        "points 2 4\n0 0 0\n1 0.25 0.5\n2 0.75 0.625\n3 4 4\n"
        "tree 2 4 2\n0 0\n4 4\nshrink 2\n0 1 -1\n1 1 -1\n"
        "split 0 0.5 0 1\nleaf 2 0 1\nleaf 1 2\nleaf 1 3\n";
    Loaded<> bd(std::string("#KIV 1.1.2\n") + records);
    EXPECT_EQ(exactOf(*bd), std::string("#KIV 1.1.2 exact ") + kPrecision + " bd\n" + records);
    EXPECT_EQ(exactOf(*bd, KIVfalse), std::string("#KIV 1.1.2 exact ") + kPrecision + " bd\n" +
                                          std::strstr(records, "tree"));
    // The stream's own precision is given back.
    std::ostringstream out;
    out.precision(3);
    bd->DumpExact(KIVtrue, out);
    EXPECT_EQ(out.precision(), 3);

    kivtest::Points none(0, 2);
    KIVkd_tree empty(none.pts(), 0, 2, 1);
    EXPECT_EQ(exactOf(empty), std::string("#KIV 1.1.2 exact ") + kPrecision +
                                  " kd\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nnull\n");
}

TEST(DumpExact, ReadBackIsTheSameTreeAndAnswersAlike) {
    const int n = 300, dim = 3;
    kivtest::Points p(n, dim);
    fillHard(p, n, dim);
    const KIVsplitRule rules[] = {KIV_SPLIT_STD, KIV_SPLIT_MIDPT, KIV_SPLIT_SL_FAIR};
    for (KIVsplitRule rule : rules) {
        for (int kind = 0; kind < 2; kind++) {
            SCOPED_TRACE(testing::Message() << "rule " << rule << " kind " << kind);
            std::unique_ptr<KIVkd_tree> built;
            if (kind == 0)
                built.reset(new KdProbe(p.pts(), n, dim, 4, rule));
            else
                built.reset(new BdProbe(p.pts(), n, dim, 4, rule, KIV_SHRINK_CENTROID));
            const std::string text = exactOf(*built);
#ifndef KIV_SINGLE_PRECISION
            // The 15-digit dump of the same tree loses bits of these values
            // (in single precision 15 digits hold every value).
            std::ostringstream plain;
            built->Dump(KIVtrue, plain);
            Loaded<> rounded(plain.str());
            bool moved = false;
            for (int i = 0; i < n && !moved; i++)
                for (int d = 0; d < dim; d++) moved = moved || rounded->pts[i][d] != p[i][d];
            EXPECT_TRUE(moved);
#endif

            Loaded<> back(text);
            for (int i = 0; i < n; i++)
                for (int d = 0; d < dim; d++)
                    ASSERT_TRUE(dumptest::sameCoord(back->pts[i][d], p[i][d])) << i << " " << d;
            if (kind == 0) {
                Loaded<KIVkd_tree> kd(text);
                EXPECT_TRUE(sameTree(*kd, *static_cast<KdProbe*>(built.get())));
            } else {
                EXPECT_TRUE(sameTree(*back, *static_cast<BdProbe*>(built.get())));
            }
            EXPECT_EQ(exactOf(*back).substr(text.find('\n')), text.substr(text.find('\n')));

            std::mt19937 rng(3);
            std::uniform_real_distribution<double> u(-0.4, 0.4);
            std::vector<KIVcoord> q(dim);
            for (int j = 0; j < 50; j++) {
                for (int d = 0; d < dim; d++)
                    q[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(u(rng));
                KIVidx ia[7], ib[7];
                KIVdist da[7], db[7];
                built->kivkSearch(q.data(), 7, ia, da);
                back->kivkSearch(q.data(), 7, ib, db);
                for (int r = 0; r < 7; r++) {
                    EXPECT_EQ(ia[r], ib[r]);
                    EXPECT_EQ(da[r], db[r]);
                }
                EXPECT_EQ(built->kivkFRSearch(q.data(), da[3], 0),
                          back->kivkFRSearch(q.data(), da[3], 0));
            }
        }
    }
}

TEST(DumpExact, ExtremesSurvive) {
    typedef std::numeric_limits<KIVcoord> lim;
    kivtest::Points p(3, 2);
    p[0][0] = lim::max();
    p[0][1] = -lim::max();
    p[1][0] = lim::denorm_min();
    p[1][1] = -lim::denorm_min();
    p[2][0] = lim::min();
    p[2][1] = -0.0f;
    KdProbe t(p.pts(), 3, 2, 1);
    Loaded<KIVkd_tree> back(exactOf(t));
    EXPECT_TRUE(sameTree(*back, t));
    for (int i = 0; i < 3; i++)
        for (int d = 0; d < 2; d++) EXPECT_TRUE(dumptest::sameCoord(back->pts[i][d], p[i][d]));
}
