// kiv-test: both precisions
// Core: distances, point allocation and printing, rectangles, half-spaces,
// constants, the visit limit and error reporting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kiv/kiv.h"
#include "kivtest.h"

using kivtest::exactly;
using kivtest::kivErrorText;
using kivtest::kivWarningText;
using ::testing::ExitedWithCode;

// The result is the squared distance, with no root taken: 9 + 16 + 0 = 25. With dimension 1 only
// the first coordinates count, giving 9, and a zero or negative dimension sums nothing.
TEST(Core, DistSumsSquaredDifferences) {
    KIVcoord p[3] = {1, 2, 3};
    KIVcoord q[3] = {4, 6, 3};
    EXPECT_EQ(kivDist(3, p, q), 25);
    EXPECT_EQ(kivDist(3, p, p), 0);
    EXPECT_EQ(kivDist(1, p, q), 9);
    EXPECT_EQ(kivDist(0, p, q), 0);
    EXPECT_EQ(kivDist(-2, p, q), 0);
}

TEST(Core, ConstantsAndSentinels) {
    EXPECT_EQ(KIV_DBL_MAX, 1.7976931348623157e308);
    EXPECT_EQ(KIV_NULL_IDX, -1);
    EXPECT_EQ(KIVcoordPrec, 15);
    EXPECT_EQ(KIV_ALLOW_SELF_MATCH, KIVtrue);
    EXPECT_EQ(KIV_N_SPLIT_RULES, 6);
    EXPECT_EQ(KIV_N_SHRINK_RULES, 4);
#ifdef KIV_SINGLE_PRECISION
    // Checked at compile time, so a build whose types don't match its precision setting fails
    // before any test runs.
    static_assert(std::is_same<KIVcoord, float>::value, "float coordinates");
    static_assert(std::is_same<KIVdist, float>::value, "float distances");
    // The largest double does not fit in a float: the sentinel is +infinity.
    EXPECT_TRUE(std::isinf(KIV_DIST_INF));
    // isinf also accepts minus infinity, so the sign needs its own check.
    EXPECT_GT(KIV_DIST_INF, 0);
#else
    static_assert(std::is_same<KIVcoord, double>::value, "double coordinates");
    static_assert(std::is_same<KIVdist, double>::value, "double distances");
    EXPECT_EQ(KIV_DIST_INF, KIV_DBL_MAX);
#endif
    // Holds in both precisions, whether the sentinel is infinity or the largest double.
    EXPECT_GT(KIV_DIST_INF, std::numeric_limits<KIVdist>::max() / 2);
}

// Covers a given fill value, the default fill of 0, and a copy in storage of its own. Deallocation
// takes the pointer by reference and sets it to null; a pointer that is already null is accepted.
TEST(Core, AllocPtFillsAndDeallocClears) {
    KIVpoint p = kivAllocPt(3, 2.5);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p[i], KIVcoord(2.5));
    KIVpoint z = kivAllocPt(4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(z[i], 0);
    KIVpoint c = kivCopyPt(3, p);
    EXPECT_NE(c, p);
    for (int i = 0; i < 3; i++) EXPECT_EQ(c[i], KIVcoord(2.5));
    kivDeallocPt(p);
    kivDeallocPt(z);
    kivDeallocPt(c);
    EXPECT_EQ(p, nullptr);
    KIVpoint null_pt = nullptr;
    kivDeallocPt(null_pt);
    EXPECT_EQ(null_pt, nullptr);
}

TEST(Core, AllocPtsLaysOutOneBlock) {
    KIVpointArray pa = kivAllocPts(5, 3);
    // Rows follow each other without gaps, dim coordinates apart: pa[4] is pa[0] + 12.
    for (int i = 0; i < 5; i++) EXPECT_EQ(pa[i], pa[0] + 3 * i);
    for (int i = 0; i < 5; i++)
        for (int d = 0; d < 3; d++) pa[i][d] = KIVcoord(10 * i + d);
    // The last coordinate of the block, 10 * 4 + 2; writing all fifteen first shows that no row
    // overlaps another.
    EXPECT_EQ(pa[4][2], 42);
    kivDeallocPts(pa);
    EXPECT_EQ(pa, nullptr);
}

TEST(Core, AllocPtsOfNoPointsOrNoCoordinatesReleasesCleanly) {
    // Under the leak checker this shows both allocations are released
    // without reading a point entry.
    KIVpointArray none = kivAllocPts(0, 3);
    // Zero points still give a non-null array, but it has no entry 0 that the release could look
    // at.
    ASSERT_NE(none, nullptr);
    kivDeallocPts(none);
    EXPECT_EQ(none, nullptr);
    KIVpointArray flat = kivAllocPts(4, 0);
    ASSERT_NE(flat, nullptr);
    kivDeallocPts(flat);
    KIVpointArray null_pa = nullptr;
    kivDeallocPts(null_pa);
    EXPECT_EQ(null_pa, nullptr);
}

// EXPECT_EXIT runs each call in a child process, so the exit with status 1 doesn't end the test
// program. The standard error text must match in full.
TEST(CoreDeath, AllocPtsRejectsNegativeSizes) {
    EXPECT_EXIT(kivAllocPts(-1, 2), ExitedWithCode(1),
                exactly(kivErrorText("Negative number of points")));
    EXPECT_EXIT(kivAllocPts(3, -2), ExitedWithCode(1), exactly(kivErrorText("Negative dimension")));
}

TEST(Core, PrintPtSeparatesBySingleSpaces) {
    KIVcoord p[3] = {1.5, -2, 3};
    std::ostringstream s3, s1, s0, sp;
    kivPrintPt(p, 3, s3);
    kivPrintPt(p, 1, s1);
    // Dimension 0 prints nothing at all, and the other cases show that no space follows the last
    // coordinate.
    kivPrintPt(p, 0, s0);
    EXPECT_EQ(s3.str(), "1.5 -2 3");
    EXPECT_EQ(s1.str(), "1.5");
    EXPECT_EQ(s0.str(), "");
    // The stream's own number format is used.
    sp << std::fixed << std::setprecision(2);
    kivPrintPt(p, 2, sp);
    EXPECT_EQ(sp.str(), "1.50 -2.00");
}

// Points on a face or corner are inside. The dimension argument limits which coordinates are
// tested, so with 0 even a point beyond the rectangle is inside.
TEST(Core, RectInsideIsClosed) {
    KIVcoord l[2] = {0, 0}, h[2] = {2, 1};
    KIVorthRect r(2, l, h);
    KIVcoord inner[2] = {1, 0.5}, face[2] = {2, 0.5}, corner[2] = {0, 1}, beyond[2] = {2.5, 0.5},
             below[2] = {1, -0.25};
    EXPECT_EQ(r.inside(2, inner), KIVtrue);
    EXPECT_EQ(r.inside(2, face), KIVtrue);
    EXPECT_EQ(r.inside(2, corner), KIVtrue);
    EXPECT_EQ(r.inside(2, beyond), KIVfalse);
    EXPECT_EQ(r.inside(2, below), KIVfalse);
    EXPECT_EQ(r.inside(1, below), KIVtrue); // only coordinate 0 is tested
    EXPECT_EQ(r.inside(0, beyond), KIVtrue);
}

TEST(Core, RectConstructorsCopyAndAssign) {
    KIVorthRect zero(3, KIVcoord(0), KIVcoord(0));
    KIVorthRect filled(3, KIVcoord(-1), KIVcoord(4));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(zero.lo[i], 0);
        EXPECT_EQ(zero.hi[i], 0);
        EXPECT_EQ(filled.lo[i], -1);
        EXPECT_EQ(filled.hi[i], 4);
    }
    KIVorthRect copy(3, filled);
    // The corners must be separate arrays; with shared ones the write to filled.lo[1] below would
    // show up in the copy.
    EXPECT_NE(copy.lo, filled.lo);
    EXPECT_NE(copy.hi, filled.hi);
    filled.lo[1] = 7; // the copy owns its own corners
    EXPECT_EQ(copy.lo[1], -1);
    // The target comes before the source. The 7 written above arrives in zero.lo[1], and the
    // pointers still differ afterwards because values are copied, not addresses.
    kivAssignRect(3, zero, filled);
    EXPECT_EQ(zero.lo[0], -1);
    EXPECT_EQ(zero.lo[1], 7);
    EXPECT_EQ(zero.hi[2], 4);
    EXPECT_NE(zero.lo, filled.lo);
    // Copying has to go through the calls that are given the dimension, so the compiler must
    // refuse a plain copy or assignment.
    static_assert(!std::is_copy_constructible<KIVorthRect>::value, "no member copy");
    static_assert(!std::is_copy_assignable<KIVorthRect>::value, "no member copy");
}

TEST(Core, HalfSpaceOutAndProject) {
    // A default half-space has side 0 and excludes nothing, however far away the point is.
    KIVorthHalfSpace none;
    EXPECT_EQ(none.cd, 0);
    EXPECT_EQ(none.cv, 0);
    EXPECT_EQ(none.sd, 0);
    KIVcoord far_pt[2] = {-100, 100};
    EXPECT_EQ(none.out(far_pt), KIVfalse);

    // The sign picks the side that is kept. The plane itself belongs to both sides, so a point
    // with q[1] = 2 is out of neither.
    KIVorthHalfSpace upper(1, 2, +1); // keeps q[1] >= 2
    KIVorthHalfSpace lower(1, 2, -1); // keeps q[1] <= 2
    KIVcoord on[2] = {9, 2}, above[2] = {9, 3}, below[2] = {9, 1};
    EXPECT_EQ(upper.out(on), KIVfalse);
    EXPECT_EQ(lower.out(on), KIVfalse);
    EXPECT_EQ(upper.out(above), KIVfalse);
    EXPECT_EQ(upper.out(below), KIVtrue);
    EXPECT_EQ(lower.out(above), KIVtrue);
    EXPECT_EQ(lower.out(below), KIVfalse);

    KIVpoint q = kivAllocPt(2);
    q[0] = 5;
    q[1] = 3;
    upper.project(q); // not out: unchanged
    EXPECT_EQ(q[0], 5);
    EXPECT_EQ(q[1], 3);
    lower.project(q); // out: only coordinate 1 moves onto the plane
    EXPECT_EQ(q[0], 5);
    EXPECT_EQ(q[1], 2);
    kivDeallocPt(q);
}

// The limit is global to the process. The test expects it still at 0 on entry and puts it back to
// 0, or later searches would run with a limit of 17.
TEST(Core, VisitLimitIsSetByMaxPtsVisit) {
    EXPECT_EQ(KIVmaxPtsVisited, 0);
    kivMaxPtsVisit(17);
    EXPECT_EQ(KIVmaxPtsVisited, 17);
    kivMaxPtsVisit(0);
    EXPECT_EQ(KIVmaxPtsVisited, 0);
}

TEST(CoreDeath, WarningReturnsAndErrorExits) {
    // The word "after" can appear only if kivError returns from a warning. The explicit exit then
    // gives the child the status 0 that is expected.
    EXPECT_EXIT(
        {
            kivError("careful", KIVwarn);
            std::cerr << "after";
            std::exit(0);
        },
        ExitedWithCode(0), exactly(kivWarningText("careful") + "after"));
    EXPECT_EXIT(kivError("bad input", KIVabort), ExitedWithCode(1),
                exactly(kivErrorText("bad input")));
}

namespace {
// A type of its own, so the catch below matches only what the handler throws and not some other
// runtime error.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwingHandler(const char* msg) { throw FatalError(msg); }
void returningHandler(const char* msg) { std::cerr << "handled:" << msg << "\n"; }
} // namespace

TEST(Core, FatalHandlerMayThrow) {
    // The setter returns the handler it replaces; null means none was installed.
    EXPECT_EQ(kivSetFatalHandler(throwingHandler), nullptr);
    try {
        kivError("Something broke", KIVabort);
        // Reached only if kivError returns; the exception must leave it before this line.
        ADD_FAILURE() << "kivError returned";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Something broke");
    }
    // Warnings never reach the handler.
    EXPECT_NO_THROW(kivError("just a warning", KIVwarn));
    // Removes the handler, so that later tests in this process don't inherit it, and checks that
    // the one replaced is the one installed above.
    EXPECT_EQ(kivSetFatalHandler(nullptr), throwingHandler);
}

// A handler that returns doesn't cancel the error: its own output comes first, then the usual
// report, and the process exits with status 1. The handler is set inside the child process, so
// nothing needs restoring here.
TEST(CoreDeath, FatalHandlerThatReturnsIsFollowedByTheReport) {
    EXPECT_EXIT(
        {
            kivSetFatalHandler(returningHandler);
            kivError("oops", KIVabort);
        },
        ExitedWithCode(1), exactly("handled:oops\n" + kivErrorText("oops")));
}
