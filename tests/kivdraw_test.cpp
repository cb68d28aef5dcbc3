// kivdraw run as a program on hand-written dump files: the FIG text it
// writes, its messages and exit status, and a real FIG reader (fig2dev) on
// its output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kivtest.h"

namespace {

const std::string kDraw = KIVDRAW_PATH;
const std::string kHead = "#KIV 1.1.2\n";

// The framing is part of what is compared: tests match the whole of stderr, so an extra message or
// a missing newline fails them.
std::string errText(const std::string& msg) {
    return "kivdraw: ERROR------->" + msg + "<-------------ERROR\n";
}
std::string warnText(const std::string& msg) {
    return "kivdraw: WARNING----->" + msg + "<-------------WARNING\n";
}

// A space is added only once there is text, so joining nothing gives an empty string and there is
// no leading blank.
std::string join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// stat follows symbolic links and also succeeds for a directory, so this tells whether the name
// leads to something, not whether it is a regular file.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Expected FIG text, object by object.
struct Fig {
    // Each method appends one FIG object and returns the same Fig, so a chain of calls reads in
    // the order in which the objects must appear in the file.
    std::string s;
    Fig& header(int upi = 1200) {
        s += "#FIG 3.1\nPortrait\nCenter\nInches\n" + std::to_string(upi) + " 2\n";
        return *this;
    }
    // A FIG box is a closed polyline of five points, so the first corner is written again at the
    // end. Callers pass the mapped low corner first; as FIG's y grows downward, y0 is normally the
    // larger y.
    Fig& box(long x0, long y0, long x1, long y1) {
        std::ostringstream o;
        o << "2 2 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 5\n\t" << x0 << " " << y0 << " " << x1 << " "
          << y0 << " " << x1 << " " << y1 << " " << x0 << " " << y1 << " " << x0 << " " << y0
          << "\n";
        s += o.str();
        return *this;
    }
    // The doubled backslash puts the four characters \001 into the text, which is how FIG marks
    // the end of a string.
    Fig& caption(long x, long y, const std::string& text) {
        s += "4 0 -1 0 0 0 20 0.0000 4 255 2000 " + std::to_string(x) + " " + std::to_string(y) +
             " " + text + "\\001\n";
        return *this;
    }
    // A point is a circle given by centre, radii, centre again and a point at (x + r, y + r). The
    // arguments are long long because a clamped centre of 2147483647 with radius 10 needs
    // 2147483657, beyond a 32-bit int.
    Fig& point(long long x, long long y, long long r = 10) {
        std::ostringstream o;
        o << "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 " << x << " " << y << " " << r << " " << r << " "
          << x << " " << y << " " << x + r << " " << y + r << "\n";
        s += o.str();
        return *this;
    }
    Fig& line(long x0, long y0, long x1, long y1) {
        std::ostringstream o;
        o << "2 1 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 2\n\t" << x0 << " " << y0 << " " << x1 << " "
          << y1 << "\n";
        s += o.str();
        return *this;
    }
};

// The worked example: box (0,0)-(2,1), one split at x = 1.
const std::string kEx = kHead +
                        "points 2 3\n0 0 0\n1 0.5 1\n2 2 0.25\n"
                        "tree 2 3 2\n0 0\n2 1\n"
                        "split 0 1 0 2\nleaf 2 0 1\nleaf 1 2\n";

// The bd-tree of the dump format's worked example: a shrinking root whose
// inner box [0,1]^2 is split at x = 0.5.
const std::string kBd = kHead +
                        "points 2 4\n0 0 0\n1 0.25 0.5\n2 0.75 0.625\n3 4 4\n"
                        "tree 2 4 2\n0 0\n4 4\n"
                        "shrink 2\n0 1 -1\n1 1 -1\n"
                        "split 0 0.5 0 1\nleaf 2 0 1\nleaf 1 2\nleaf 1 3\n";

// Three dimensions, viewed along 0 and 1 and sliced along 2 (box [-1,1]).
// The first shrinking node's inner box (z >= 0.5) misses the default slice;
// the second one's ([0,1]^2, all z) contains it.
const std::string kBd3 = kHead +
                         "points 3 3\n0 1 1 0.75\n1 3 3 0\n2 0.5 0.5 0\n"
                         "tree 3 3 1\n0 0 -1\n4 4 1\n"
                         "shrink 1\n2 0.5 1\n"
                         "split 0 2 0 4\nleaf 1 0\nleaf 0\n"
                         "shrink 2\n0 1 -1\n1 1 -1\nleaf 1 2\nleaf 1 1\n";

// Each test works in a scratch directory named after it. dump() writes name.dmp there, draw() runs
// the program with that directory as its second argument to run(), and fig() reads name.fig back,
// so a test passes the bare name on the command line.
class KivdrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kivtest::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void dump(const std::string& name, const std::string& text) const {
        kivtest::writeFile(path(name + ".dmp"), text);
    }
    std::string fig(const std::string& name) const {
        return kivtest::readFile(path(name + ".fig"));
    }

    // Runs the program under its full path, which is why caption() starts with kDraw.
    kivtest::RunResult draw(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {kDraw};
        argv.insert(argv.end(), args.begin(), args.end());
        return kivtest::run(argv, dir_);
    }
    // Runs kivdraw with argv[0] set to argv0, to control the caption.
    kivtest::RunResult drawAs(const std::string& argv0,
                              const std::vector<std::string>& args) const {
        // bash -c takes the next word as $0 and the rest as "$@", so exec -a gives kDraw the name
        // argv0 and passes the arguments on unchanged. It has to be bash, because exec -a is not
        // part of the POSIX shell.
        std::vector<std::string> argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", argv0, kDraw};
        argv.insert(argv.end(), args.begin(), args.end());
        return kivtest::run(argv, dir_);
    }
    // The caption is the whole command line with single spaces between words. A word is kept as
    // given, inner and leading blanks included.
    static std::string caption(const std::vector<std::string>& args) {
        return join({kDraw, join(args)});
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

TEST_F(KivdrawTest, WorkedExampleByteForByte) {
    // The longer box side, 2, spans 5 inches of 1200 units, so one data unit is 3000. x = 0.5 maps
    // to 1200 + 1500 = 2700. The y axis is flipped: y = 0 maps to 4200 and y = 0.25 to 4200 - 750
    // = 3450. The low leaf's two points come first, then the cut, then the high leaf's point.
    dump("ex", kEx);
    kivtest::RunResult r = drawAs("kivdraw", {"ex"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fig("ex"),
              "#FIG 3.1\n"
              "Portrait\n"
              "Center\n"
              "Inches\n"
              "1200 2\n"
              "2 2 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 5\n"
              "\t1200 4200 7200 4200 7200 1200 1200 1200 1200 4200\n"
              "4 0 -1 0 0 0 20 0.0000 4 255 2000 1200 4800 kivdraw ex\\001\n"
              "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 1200 4200 10 10 1200 4200 1210 4210\n"
              "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 2700 1200 10 10 2700 1200 2710 1210\n"
              "2 1 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 2\n"
              "\t4200 4200 4200 1200\n"
              "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 7200 3450 10 10 7200 3450 7210 3460\n");
}

TEST_F(KivdrawTest, NoArgumentsWritesUsageAndCreatesNothing) {
    kivtest::RunResult r = draw({});
    // Usage goes to stderr but is not treated as a failure: the status is 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Syntax:\n"
              "        kivdraw [-upi scale] [-x low_x] [-y low_y]\n"
              "                [-sz size] [-dx dim_x] [-dy dim_y] [-sl dim value]*\n"
              "                file\n"
              "        \n"
              "        where:\n"
              "            -upi scale          fig units per inch (default = 1200)\n"
              "            -x low_x            x and y offset of upper left corner (inches)\n"
              "            -y low_y            ...(default = 1)\n"
              "            -sz size            maximum side length of figure (in inches)\n"
              "                                ...(default = 5)\n"
              "            -dx dim_x           horizontal dimension (default = 0)\n"
              "            -dy dim_y           vertical dimension (default = 1)\n"
              "            -sv value           default slice value (default = 0)\n"
              "            -sl dim value       each such pair defines the value along the\n"
              "                                ...given dimension at which to slice.  This\n"
              "                                ...may be supplied for each dimension except\n"
              "                                ...dim_x and dim_y.\n"
              "            -ps pointsize       size of points in fig units (def = 10)\n"
              "            file                file (input=file.dmp, output=file.fig)\n");
    // ls -A also lists hidden names, so a count of 0 means nothing at all was left in the
    // directory.
    EXPECT_EQ(kivtest::run({"/bin/sh", "-c", "ls -A | wc -l"}, dir_).out, "0\n");
}

// One point (0.5, 1) in the box (0,0)-(2,1), drawn under various settings.
// Each row gives the resolution line, the mapped box corners, the caption's
// place and the point with its radius, all worked out by hand.
TEST_F(KivdrawTest, OptionsAndTheirConversions) {
    dump("one", kHead + "points 2 1\n0 0.5 1\ntree 2 1 1\n0 0\n2 1\nleaf 1 0\n");
    struct Case {
        std::vector<std::string> args;
        int upi;
        long x0, y0, x1, y1, cx, cy, px, py, r;
    };
    // Numbers may have leading blanks or trailing text (600units is 600), and a word that is no
    // number keeps the default. Point sizes take C prefixes, so 010 is 8 and 0x10 is 16. The
    // caption sits half an inch below the box: at 1000.7 units per inch the low edge is 3502.45,
    // the caption 3502.45 + 500.35 = 4002.8, written as 4002.
    const Case cases[] = {
        {{"one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
        {{"-ps", "010", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 8},
        {{"one", "-ps", "0x10"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 16},
        {{"-ps", "16", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 16},
        {{"-ps", " 7", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 7},
        {{"-ps", "abc", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
        {{"-ps", "3", "-ps", "5", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 5},
        // 1000.7 units per inch: the header truncates, the mapping does not.
        {{"-upi", "1000.7", "one"}, 1000, 1000, 3502, 6004, 1000, 1000, 4002, 2251, 1000, 10},
        {{"-upi", " 2400", "one"}, 2400, 2400, 8400, 14400, 2400, 2400, 9600, 5400, 2400, 10},
        {{"-upi", "600units", "one"}, 600, 600, 2100, 3600, 600, 600, 2400, 1350, 600, 10},
        {{"-upi", "abc", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
        {{"one", "-x", "2", "-y", "0.5"}, 1200, 2400, 3600, 8400, 600, 2400, 4200, 3900, 600, 10},
        {{"-x", "abc", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
        {{"-sz", "2.5", "one"}, 1200, 1200, 2700, 4200, 1200, 1200, 3300, 1950, 1200, 10},
        // x offset -0.12 units: -0.12 is written 0 and 5999.88 as 5999.
        {{"-x", "-0.0001", "one"}, 1200, 0, 4200, 5999, 1200, 0, 4800, 1499, 1200, 10},
        // Axes swapped: the longer side (2, now vertical) spans 6000 units.
        {{"-dx", "1", "-dy", "0", "one"}, 1200, 1200, 7200, 4200, 1200, 1200, 7800, 4200, 5700, 10},
        // Two dimensions are drawn whole, even when both axes show dimension
        // 0 and the slice along 1 misses the box.
        {{"-dx", "0", "-dy", "0", "-sl", "1", "5", "one"},
         1200,
         1200,
         7200,
         7200,
         1200,
         1200,
         7800,
         2700,
         5700,
         10},
        {{"-dx", "abc", "one"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
        // Option arguments are never the file; the last file word counts.
        {{"-upi", "1200", "zzz", "-x", "1", "one", "-y", "1"},
         1200,
         1200,
         4200,
         7200,
         1200,
         1200,
         4800,
         2700,
         1200,
         10},
        // "%s" takes the first whitespace-delimited part of the word.
        {{"  one trailing"}, 1200, 1200, 4200, 7200, 1200, 1200, 4800, 2700, 1200, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.args));
        // All rows share one output name. Without the removal, a run that wrote nothing could pass
        // on the figure of the row before.
        std::remove(path("one.fig").c_str());
        kivtest::RunResult r = draw(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fig("one"), Fig()
                                  .header(c.upi)
                                  .box(c.x0, c.y0, c.x1, c.y1)
                                  .caption(c.cx, c.cy, caption(c.args))
                                  .point(c.px, c.py, c.r)
                                  .s);
    }
}

// Mapped coordinates are truncated toward zero; values beyond int are
// clamped rather than converted with undefined results.
TEST_F(KivdrawTest, MappedCoordinatesTruncateTowardZero) {
    // The scale is 3000 and the x offset 0, so -0.5001 maps to -1500.3 and -0.0002 to -0.6. The
    // last point has a huge negative y, but the flipped axis turns it into a huge positive one, so
    // both coordinates end at the upper clamp.
    dump("t", kHead +
                  "points 2 3\n0 -0.5001 1\n1 -0.0002 1\n2 1e300 -1e300\n"
                  "tree 2 3 1\n0 0\n2 1\nleaf 3 0 1 2\n");
    kivtest::RunResult r = draw({"-x", "0", "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fig("t"), Fig()
                            .header()
                            .box(0, 4200, 6000, 1200)
                            .caption(0, 4800, caption({"-x", "0", "t"}))
                            .point(-1500, 1200) // -1500.3 -> -1500, not -1501
                            .point(0, 1200)     // -0.6 -> 0
                            .point(2147483647, 2147483647)
                            .s);
}

// A box that is one point in the view draws at u_size units per data unit.
TEST_F(KivdrawTest, BoxOfZeroExtentGetsAFiniteScale) {
    dump("z", kHead + "points 2 1\n0 1 1\ntree 2 1 1\n1 1\n1 1\nleaf 1 0\n");
    kivtest::RunResult r = draw({"z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Fig f;
    // With both sides 0, dividing 6000 by the extent would give infinity, and infinity times 0 is
    // NaN. A finite scale puts all corners and the point on the offset (1200, 1200), with the
    // caption 600 below.
    f.header().box(1200, 1200, 1200, 1200).caption(1200, 1800, caption({"z"})).point(1200, 1200);
    EXPECT_EQ(fig("z"), f.s);
}

// Four dimensions viewed along 0 and 1. The root cuts dimension 2 at 5; the
// box spans [2,4] along dimension 3, which the default slice 0 misses.
TEST_F(KivdrawTest, SliceValuesDecideWhatIsDrawn) {
    dump("s", kHead +
                  "points 4 3\n0 1 1 2 3\n1 3 3 8 3\n2 1 3 8 3\n"
                  "tree 4 3 1\n0 0 0 2\n4 4 10 4\n"
                  "split 2 5 0 10\nleaf 1 0\nsplit 0 2 0 4\nleaf 1 2\nleaf 1 1\n");
    // What each side of the root cut contributes at 1500 units per data unit: the low side one
    // point, the high side a point, the cut at x = 2 and another point. The root cut adds no line
    // of its own because dimension 2 is not in view.
    auto low = [](Fig& f) { f.point(2700, 5700); };
    auto high = [](Fig& f) { f.point(2700, 2700).line(4200, 7200, 4200, 1200).point(5700, 2700); };
    struct Case {
        std::vector<std::string> args;
        bool low, high;
    };
    // Options apply in the order given, and -sv sets all dimensions, so it wipes out an earlier
    // -sl. A cell is drawn when the slice lies within its bounds, ends included: at 5 both sides
    // of the root cut are drawn, at 10.5 neither. Slicing along 999 is accepted although the tree
    // has four dimensions.
    const Case cases[] = {
        {{"s"}, false, false},
        {{"-sv", "3", "-sl", "2", "7", "s"}, false, true},       // 7 along 2, 3 elsewhere
        {{"-sl", "2", "7", "-sv", "3", "s"}, true, false},       // -sv overrides: 3 everywhere
        {{"-sv", "3", "-sl", "2", "5", "s"}, true, true},        // on the cut: both sides
        {{"-sl", "3", "3", "-sl", "2", "10", "s"}, false, true}, // bounds count as inside
        {{"-sl", "3", "4", "-sl", "2", "0", "s"}, true, false},
        {{"-sl", "3", "3", "-sl", "2", "abc", "s"}, true, false}, // value word unchanged: 0
        {{"-sl", "3", "3", "-sl", "2", "10.5", "s"}, false, false},
        {{"-sl", "999", "1", "-sl", "3", "2", "s"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.args));
        kivtest::RunResult r = draw(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Fig f;
        f.header().box(1200, 7200, 7200, 1200).caption(1200, 7800, caption(c.args));
        if (c.low) low(f);
        if (c.high) high(f);
        EXPECT_EQ(fig("s"), f.s);
    }
}

TEST_F(KivdrawTest, OneDimensionalDumpNeedsBothAxesOnDimensionZero) {
    dump("d1",
         kHead + "points 1 2\n0 1\n1 3\ntree 1 2 1\n0\n4\nsplit 0 2 0 4\nleaf 1 0\nleaf 1 1\n");
    // The default vertical dimension is 1, which a one-dimensional tree lacks. The check comes
    // before any output, so the figure is empty.
    kivtest::RunResult r = draw({"d1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errText("Dimensions out of bounds"));
    EXPECT_EQ(fig("d1"), "");

    r = draw({"-dy", "0", "d1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Both axes show the same coordinate, so points fall on the diagonal: 1 maps to (2700, 5700).
    // The cut at 2 is flat on both axes and its line shrinks to the single place (4200, 4200).
    EXPECT_EQ(fig("d1"), Fig()
                             .header()
                             .box(1200, 7200, 7200, 1200)
                             .caption(1200, 7800, caption({"-dy", "0", "d1"}))
                             .point(2700, 5700)
                             .line(4200, 4200, 4200, 4200)
                             .point(5700, 2700)
                             .s);
}

TEST_F(KivdrawTest, BdTreeInnerBoxComesBeforeItsSubtree) {
    dump("bd", kBd);
    kivtest::RunResult r = draw({"bd"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // One data unit is 1500. The inner box [0,1]^2 is drawn first, then its two leaves with the
    // cut between them, and last the outer child's point (4,4). The cut runs from 7200 to 5700,
    // the height of the inner box and not of the root. 0.625 maps to 6262.5, written as 6262.
    EXPECT_EQ(fig("bd"), Fig()
                             .header()
                             .box(1200, 7200, 7200, 1200)
                             .caption(1200, 7800, caption({"bd"}))
                             .box(1200, 7200, 2700, 5700)
                             .point(1200, 7200)
                             .point(1575, 6450)
                             .line(1950, 7200, 1950, 5700)
                             .point(2325, 6262)
                             .point(7200, 1200)
                             .s);
}

TEST_F(KivdrawTest, BdTreeSlice) {
    dump("bd3", kBd3);
    kivtest::RunResult r = draw({"bd3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The first inner box (z >= 0.5) misses slice 0, so its split and leaves must be read but draw
    // nothing. The objects here come from the second shrinking node, which is the first one's
    // outer child.
    Fig f;
    f.header().box(1200, 7200, 7200, 1200).caption(1200, 7800, caption({"bd3"}));
    f.box(1200, 7200, 2700, 5700).point(1950, 6450).point(5700, 2700);
    EXPECT_EQ(fig("bd3"), f.s);

    // At z = 0.75 the first inner box holds the slice, and the outer child
    // is drawn in the whole cell again.
    r = draw({"-sl", "2", "0.75", "bd3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Fig g;
    g.header()
        .box(1200, 7200, 7200, 1200)
        .caption(1200, 7800, caption({"-sl", "2", "0.75", "bd3"}));
    // The first inner box limits only z, so in this view it covers the whole root box and is drawn
    // as a second box of the same size.
    g.box(1200, 7200, 7200, 1200).point(2700, 5700).line(4200, 7200, 4200, 1200);
    g.box(1200, 7200, 2700, 5700).point(1950, 6450).point(5700, 2700);
    EXPECT_EQ(fig("bd3"), g.s);
}

TEST_F(KivdrawTest, FishyBoundsWarnAndTheCellWins) {
    // The root split records [-5, 2] where the cell spans [0, 2], and the second records [0, 3]
    // where it spans [0, 1]. Each gives one warning, and the exit status stays 0.
    dump("f", kHead +
                  "points 2 3\n0 0 0\n1 0.5 1\n2 2 0.25\ntree 2 3 2\n0 0\n2 1\n"
                  "split 0 1 -5 2\nleaf 1 0\nsplit 1 0.5 0 3\nleaf 1 1\nleaf 1 2\n");
    kivtest::RunResult r = draw({"f"});
    EXPECT_EQ(r.status, 0);
    const std::string fishy = warnText("Bounding box coordinates are fishy");
    EXPECT_EQ(r.err, fishy + fishy);
    EXPECT_EQ(fig("f"),
              Fig()
                  .header()
                  .box(1200, 4200, 7200, 1200)
                  .caption(1200, 4800, caption({"f"}))
                  .point(1200, 4200)
                  .line(4200, 4200, 4200, 1200)
                  .point(2700, 1200)
                  .line(4200, 2700, 7200, 2700) // across x in [1,2], the cell, not the record
                  .point(7200, 3450)
                  .s);
}

// Bounds are compared as numbers and exactly: another notation of the same
// value is no warning, one unit in the last place is.
TEST_F(KivdrawTest, FishyBoundsAreComparedExactly) {
    struct Case {
        const char* split;
        bool fishy;
    };
    // Next to 2 the doubles are about 4.4e-16 apart above and 2.2e-16 below, so the last two rows
    // are the direct neighbours of 2. -0 equals 0 and must not warn.
    const Case cases[] = {
        {"split 0 1 0 2", false},
        {"split 0 1 0e0 20e-1", false},
        {"split 0 1 -0 2.000", false},
        {"split 0 1 0 2.0000000000000004", true},
        {"split 0 1 0 1.9999999999999998", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.split);
        dump("x", kHead + "tree 2 0 1\n0 0\n2 1\n" + c.split + "\nleaf 0\nleaf 0\n");
        kivtest::RunResult r = draw({"x"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.fishy ? warnText("Bounding box coordinates are fishy") : "");
        EXPECT_EQ(fig("x"), Fig()
                                .header()
                                .box(1200, 4200, 7200, 1200)
                                .caption(1200, 4800, caption({"x"}))
                                .line(4200, 4200, 4200, 1200)
                                .s);
    }
}

// Dumps outside the common case that are still drawn, without a message.
TEST_F(KivdrawTest, AcceptedDumps) {
    const std::string box01 = "tree 2 0 1\n0 0\n2 1\n";
    struct Case {
        const char* what;
        std::string dump;
        std::string after_caption; // expected objects after header, box and caption
    };
    Fig line;
    line.line(4200, 4200, 4200, 1200);
    // The blank after #KIV counts as version text, so 498 letters make 499 characters. In the row
    // off the slice, z spans [1,2] and misses 0, so leaf indices 5 and 7 are not looked up. The
    // largest double printed with 15 digits rounds up past the range and must still be read. In
    // the last row index 1 has no line of its own and is drawn at the origin.
    const Case cases[] = {
        {"no points, empty leaves", kHead + box01 + "split 0 1 0 2\nleaf 0\nleaf 0\n", line.s},
        {"items spread over lines",
         kHead + "\n  tree\n2 0\n1\n\n0 0 2\n1 split 0\n1 0 2 leaf\n0\n\nleaf 0", line.s},
        {"version text of 499 characters",
         "#KIV " + std::string(498, 'v') + "\n" + box01 + "leaf 0\n", ""},
        {"no version text", "#KIV\n" + box01 + "leaf 0\n", ""},
        {"the exact dump's header", "#KIV 1.1.2 exact double bd\n" + box01 + "leaf 0\n", ""},
        {"3-D leaf off the slice needs no points", kHead + "tree 3 0 1\n0 0 1\n2 1 2\nleaf 2 5 7\n",
         ""},
        {"the largest double as the library writes it",
         kHead + "points 2 2\n0 1.79769313486232e+308 0\n1 0 -1.79769313486232e+308\n"
                 "tree 2 2 1\n0 0\n2 1\nleaf 2 0 1\n",
         Fig().point(2147483647, 4200).point(1200, 2147483647).s},
        {"repeated point index: the later line wins",
         kHead + "points 2 2\n0 1 1\n0 2 0.25\ntree 2 2 1\n0 0\n2 1\nleaf 2 0 1\n",
         Fig().point(7200, 3450).point(1200, 4200).s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dump("a", c.dump);
        kivtest::RunResult r = draw({"a"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fig("a"),
                  Fig().header().box(1200, 4200, 7200, 1200).caption(1200, 4800, caption({"a"})).s +
                      c.after_caption);
    }
}

TEST_F(KivdrawTest, NullSectionAndNullRoot) {
    dump("n", kHead + "points 2 1\n0 0 0\nnull\n");
    // An empty tree is a valid dump: the output file is created but holds nothing, not even the
    // FIG header.
    kivtest::RunResult r = draw({"n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists(path("n.fig")));
    EXPECT_EQ(fig("n"), "");

    // What was written before the error stays in the file.
    dump("n", kHead + "tree 2 0 1\n0 0\n2 1\nnull\n");
    // As a section heading null is accepted, but as a node record it is not. By then the heading
    // and box have been read, so header, box and caption are already written.
    r = draw({"n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errText("Illegal node type in dump file"));
    EXPECT_EQ(fig("n"),
              Fig().header().box(1200, 4200, 7200, 1200).caption(1200, 4800, caption({"n"})).s);
}

// Nesting far deeper than a recursive reader's stack would allow. Cuts on
// the sliced dimension draw nothing, so only the one point is drawn.
TEST_F(KivdrawTest, DeepNestingIsRead) {
    const int depth = 300000;
    std::string text = kHead + "points 3 1\n0 1 1 0\ntree 3 1 1\n0 0 -1\n2 1 1\nsplit 2 0 -1 1\n";
    // The records are in preorder and each split nests in the low child of the one before. The
    // first cut leaves z in [-1, 0]; cutting that at 0 leaves the same low cell, so the bounds 0
    // -1 0 repeat. The innermost leaf follows, then one high leaf per split, which makes depth + 1
    // leaves.
    for (int i = 1; i < depth; i++) text += "split 2 0 -1 0\n";
    text += "leaf 1 0\n";
    for (int i = 0; i < depth; i++) text += "leaf 0\n";
    dump("deep", text);
    kivtest::RunResult r = draw({"deep"});
    EXPECT_EQ(r.status, 0);
    // A stack overflow would end the process by a signal, which status alone might not show.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    Fig f;
    f.header().box(1200, 4200, 7200, 1200).caption(1200, 4800, caption({"deep"})).point(4200, 1200);
    EXPECT_EQ(fig("deep"), f.s);

    // Inner boxes z >= 0.5 miss the slice; only the outermost outer child
    // (the whole cell) draws its point.
    text = kHead + "points 3 1\n0 1 1 0\ntree 3 1 1\n0 0 -1\n2 1 1\n";
    // Each shrinking node is the inner child of the one before. After the innermost leaf come the
    // outer children from the deepest outward, so the last leaf belongs to the first node. The
    // others lie in a cell with z >= 0.5 and miss the slice. The command and the expected objects
    // are unchanged, so f is reused.
    for (int i = 0; i < depth; i++) text += "shrink 1\n2 0.5 1\n";
    text += "leaf 0\n";
    for (int i = 0; i < depth; i++) text += "leaf 1 0\n";
    dump("deep", text);
    r = draw({"deep"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fig("deep"), f.s);
}

// ---------------------------------------------------------------------------
// Random trees against a recursive drawing of the same records
// ---------------------------------------------------------------------------

// Writes a random dump and, alongside, the FIG text that drawing it must
// give, computed recursively. Coordinates are multiples of 0.5 in [0, 4], so
// cuts often fall on bounds, on each other and on the slice value 2.
class RandomDump {
public:
    // Writes the points and the tree heading, then the FIG header, root box and caption, and
    // finally lets node() extend both texts together. That order matches the order of objects in
    // the figure. dx and dy must be below dim, and cap must be the caption of the command that
    // will draw the dump.
    RandomDump(kivtest::Rng& rng, int dim, int dx, int dy, const std::string& cap)
        : rng_(rng), dim_(dim), dx_(dx), dy_(dy) {
        const int n = 1 + rng_.below(12);
        dump_ << "#KIV 1.1.2\npoints " << dim << " " << n << "\n";
        for (int i = 0; i < n; i++) {
            std::vector<double> p(dim);
            dump_ << i;
            for (double& c : p) {
                c = rng_.below(9) * 0.5;
                dump_ << " " << c;
            }
            dump_ << "\n";
            pts_.push_back(p);
        }
        std::vector<double> lo(dim, 0), hi(dim, 4);
        dump_ << "tree " << dim << " " << n << " 1\n" << join(lo) << "\n" << join(hi) << "\n";
        // The root box is [0,4] in all dimensions, so a data unit is 1500 and a lattice step 750.
        // Mapped lattice values are whole numbers, and truncation cannot make the two sides
        // differ.
        scale_ = 6000.0 / 4;
        off_x_ = 1200 - lo[dx] * scale_;
        off_y_ = hi[dy] * scale_ + 1200;
        fig_.header();
        box(lo, hi);
        fig_.caption(mapX(lo[dx]), static_cast<long>(off_y_ - lo[dy] * scale_ + 600), cap);
        node(lo, hi, 0);
    }
    std::string dump() const { return dump_.str(); }
    std::string fig() const { return fig_.s; }

private:
    static std::string join(const std::vector<double>& v) {
        std::ostringstream o;
        for (std::size_t i = 0; i < v.size(); i++) o << (i ? " " : "") << v[i];
        return o.str();
    }
    long mapX(double x) const { return static_cast<long>(x * scale_ + off_x_); }
    long mapY(double y) const { return static_cast<long>(off_y_ - y * scale_); }
    // The slice value 2 is fixed here, so the command must pass -sv 2. Bounds count as inside, and
    // a two-dimensional tree is shown whole even when both axes show the same dimension and one is
    // left over.
    bool visible(const std::vector<double>& lo, const std::vector<double>& hi) const {
        if (dim_ == 2) return true;
        for (int i = 0; i < dim_; i++)
            if (i != dx_ && i != dy_ && (lo[i] > 2 || 2 > hi[i])) return false;
        return true;
    }
    void box(const std::vector<double>& lo, const std::vector<double>& hi) {
        fig_.box(mapX(lo[dx_]), mapY(lo[dy_]), mapX(hi[dx_]), mapY(hi[dy_]));
    }
    // The ends are multiples of 0.5, so the division is exact: [1, 2.5] has 3 steps and gives 1,
    // 1.5, 2 or 2.5. When a == b there are no steps and the result is a.
    double between(double a, double b) { // a lattice value in [a, b]
        const int steps = static_cast<int>((b - a) / 0.5);
        return a + 0.5 * rng_.below(steps + 1);
    }
    // Writes one subtree in preorder to the dump and its drawing to the figure. lo and hi are the
    // caller's cell; a split changes them in place and puts them back before returning, since the
    // caller goes on using them. At depth 7 a leaf is forced, which ends the recursion.
    void node(std::vector<double>& lo, std::vector<double>& hi, int depth) {
        const int kind = depth >= 7 ? 0 : rng_.below(5);
        if (kind <= 1) {
            const int k = rng_.below(3);
            dump_ << "leaf " << k;
            for (int i = 0; i < k; i++) {
                // Indices are drawn freely, so a point may repeat or lie outside the leaf's cell.
                // The drawing depends on whether the cell is visible, not on where the point is.
                const int j = rng_.below(static_cast<int>(pts_.size()));
                dump_ << " " << j;
                if (visible(lo, hi)) fig_.point(mapX(pts_[j][dx_]), mapY(pts_[j][dy_]));
            }
            dump_ << "\n";
        } else if (kind <= 3) {
            const int cd = rng_.below(dim_);
            const double cv = between(lo[cd], hi[cd]);
            // The bounds are written before hi or lo changes, so they are those of the cell being
            // cut and the program has no reason to warn.
            dump_ << "split " << cd << " " << cv << " " << lo[cd] << " " << hi[cd] << "\n";
            const double old_lo = lo[cd], old_hi = hi[cd];
            hi[cd] = cv;
            node(lo, hi, depth + 1);
            // hi[cd] is still cv at this moment, so the cell is flat and describes the cut itself.
            // Its line comes between the two subtrees, and only if the cut's dimension is in view.
            lo[cd] = cv;
            if (visible(lo, hi) && (cd == dx_ || cd == dy_))
                fig_.line(mapX(lo[dx_]), mapY(lo[dy_]), mapX(hi[dx_]), mapY(hi[dy_]));
            // The high child needs the old upper bound back. Leaving it at cv would give the child
            // a flat cell.
            hi[cd] = old_hi;
            node(lo, hi, depth + 1);
            lo[cd] = old_lo;
        } else {
            const int m = rng_.below(4);
            // The inner box starts as a copy because the outer child is later drawn with the full
            // cell. With m = 0 the two are the same box.
            std::vector<double> ilo = lo, ihi = hi;
            dump_ << "shrink " << m << "\n";
            for (int i = 0; i < m; i++) {
                const int cd = rng_.below(dim_);
                const double cv = between(lo[cd], hi[cd]);
                const int sd = rng_.below(2) ? 1 : -1;
                dump_ << cd << " " << cv << " " << sd << "\n";
                // Both corners are moved to the kept side, so half-spaces that exclude each other
                // give a flat box and not an inverted one. From [0,4], keeping values >= 3 gives
                // [3,4], and then keeping values <= 1 gives [1,1].
                for (std::vector<double>* c : {&ilo, &ihi})
                    if (((*c)[cd] - cv) * sd < 0) (*c)[cd] = cv;
            }
            // The inner box is drawn before its subtree, and the inner child comes before the
            // outer one, as in the dump.
            if (visible(ilo, ihi)) box(ilo, ihi);
            node(ilo, ihi, depth + 1);
            node(lo, hi, depth + 1);
        }
    }

    // Held by reference, so the generator must outlive the object, and building a tree advances
    // the caller's sequence.
    kivtest::Rng& rng_;
    int dim_, dx_, dy_;
    std::vector<std::vector<double>> pts_;
    double scale_, off_x_, off_y_;
    std::ostringstream dump_;
    Fig fig_;
};

TEST_F(KivdrawTest, RandomTreesDrawLikeARecursiveReading) {
    const std::uint64_t seed = 20240607;
    kivtest::Rng rng(seed);
    for (int t = 0; t < 60; t++) {
        const int dim = 2 + rng.below(3);
        // Above two dimensions, dy is dx plus an offset from 1 to dim - 1, taken modulo dim, so
        // the axes differ. With dim 3 and dx 2, the offsets 1 and 2 give dy 0 and 1.
        const int dx = rng.below(dim);
        // In two dimensions both axes may show one dimension: everything is
        // still drawn, whatever the slice.
        const int dy = dim == 2 ? rng.below(2) : (dx + 1 + rng.below(dim - 1)) % dim;
        const std::vector<std::string> args = {
            "-dx", std::to_string(dx), "-dy", std::to_string(dy), "-sv", "2", "r"};
        // The same args feed the caption and the run. The -sv 2 among them must agree with the
        // slice value built into visible().
        RandomDump d(rng, dim, dx, dy, caption(args));
        // The trace holds the whole dump, so a failing tree can be drawn again by hand without
        // replaying the generator.
        SCOPED_TRACE("seed " + std::to_string(seed) + ", tree " + std::to_string(t) + "\n" +
                     d.dump());
        dump("r", d.dump());
        kivtest::RunResult r = draw(args);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.err, "");
        ASSERT_EQ(fig("r"), d.fig());
    }
}

// Trees built and dumped by the library: every cell kivdraw tracks agrees
// with the bounds the writer recorded (no warning), and in two dimensions
// each point is drawn exactly once, each split as one line and each
// shrinking node as one box.
TEST_F(KivdrawTest, LibraryDumpsDrawEveryPointOnce) {
    struct Case {
        kivtest::Shape shape;
        KIVsplitRule split;
        KIVshrinkRule shrink; // KIV_SHRINK_NONE: a kd-tree
        int bucket;
    };
    const Case cases[] = {
        {kivtest::Shape::Uniform, KIV_SPLIT_SUGGEST, KIV_SHRINK_NONE, 1},
        {kivtest::Shape::Lattice, KIV_SPLIT_STD, KIV_SHRINK_NONE, 2},
        {kivtest::Shape::Duplicates, KIV_SPLIT_MIDPT, KIV_SHRINK_NONE, 1},
        {kivtest::Shape::Clustered, KIV_SPLIT_FAIR, KIV_SHRINK_NONE, 3},
        {kivtest::Shape::Lattice, KIV_SPLIT_SL_FAIR, KIV_SHRINK_NONE, 1},
        {kivtest::Shape::Clustered, KIV_SPLIT_SUGGEST, KIV_SHRINK_SIMPLE, 1},
        {kivtest::Shape::Clustered, KIV_SPLIT_MIDPT, KIV_SHRINK_CENTROID, 2},
        {kivtest::Shape::Lattice, KIV_SPLIT_SL_MIDPT, KIV_SHRINK_SUGGEST, 1},
    };
    kivtest::Rng rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kivtest::shapeName(c.shape)) + " split " +
                     std::to_string(c.split) + " shrink " + std::to_string(c.shrink));
        kivtest::Points p(150, 2);
        kivtest::fill(p, c.shape, rng);
        std::ostringstream out;
        // Each tree lives in its own branch and is gone before the drawing starts. kivClose() at
        // the end therefore runs when no tree is left.
        if (c.shrink == KIV_SHRINK_NONE) {
            KIVkd_tree t(p.pts(), p.n(), 2, c.bucket, c.split);
            // KIVtrue includes the points in the dump; without that section the leaves could not
            // be drawn.
            t.Dump(KIVtrue, out);
        } else {
            KIVbd_tree t(p.pts(), p.n(), 2, c.bucket, c.split, c.shrink);
            t.Dump(KIVtrue, out);
        }
        const std::string text = out.str();
        dump("lib", text);
        kivtest::RunResult r = draw({"lib"});
        ASSERT_EQ(r.status, 0);
        // An empty stderr is the check on bounds: a recorded bound that differed from the tracked
        // cell would give the fishy warning.
        EXPECT_EQ(r.err, "");

        // The points as kivdraw reads them, mapped by hand from the box.
        std::istringstream in(text);
        std::string word;
        int dim = 0, n = 0, splits = 0, shrinks = 0;
        in >> word >> word >> word >> dim >> n;
        // The coordinates are taken from the dump text and not from p, because printing may round
        // them and the program sees only the printed values.
        std::vector<double> x(n), y(n);
        for (int i = 0; i < n; i++) in >> word >> x[i] >> y[i];
        double lo[2], hi[2];
        in >> word >> word >> word >> word >> lo[0] >> lo[1] >> hi[0] >> hi[1];
        // The rest of the dump holds node records, so counting the words split and shrink counts
        // the nodes.
        while (in >> word) {
            splits += word == "split";
            shrinks += word == "shrink";
        }
        const double scale =
            hi[0] - lo[0] > hi[1] - lo[1] ? 6000 / (hi[0] - lo[0]) : 6000 / (hi[1] - lo[1]);
        const double off_x = 1200 - lo[0] * scale, off_y = hi[1] * scale + 1200;
        std::vector<std::string> expected, drawn;
        for (int i = 0; i < n; i++) {
            Fig f;
            f.point(static_cast<long>(x[i] * scale + off_x),
                    static_cast<long>(off_y - y[i] * scale));
            expected.push_back(f.s);
        }
        std::istringstream figIn(fig("lib"));
        std::string line;
        int lines = 0, boxes = 0;
        while (std::getline(figIn, line)) {
            // A point is a single line of output, so adding the newline that getline dropped gives
            // the same text as Fig::point. The second line of a box or a cut starts with a tab, so
            // the prefix tests below count each object once.
            if (line.rfind("1 3 0 ", 0) == 0) drawn.push_back(line + "\n");
            lines += line.rfind("2 1 0 ", 0) == 0;
            boxes += line.rfind("2 2 0 ", 0) == 0;
        }
        // The figure lists points in tree order and expected lists them by index. Sorting compares
        // them as multisets, so duplicates must appear the right number of times, and a point
        // drawn twice or left out is noticed.
        std::sort(expected.begin(), expected.end());
        std::sort(drawn.begin(), drawn.end());
        EXPECT_EQ(drawn, expected);
        EXPECT_EQ(lines, splits);
        // The extra box is the root's bounding box, which is drawn for every tree.
        EXPECT_EQ(boxes, 1 + shrinks);
        // Guards against an empty check: if clustered data produced no shrinking nodes, the box
        // count above would hold without testing any.
        if (c.shrink != KIV_SHRINK_NONE && c.shape == kivtest::Shape::Clustered) {
            EXPECT_GT(shrinks, 0);
        }
    }
    kivClose();
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

TEST_F(KivdrawTest, CommandLineErrors) {
    // The dump is valid, so in the rows that name ex the error can come only from the command
    // line.
    dump("ex", kEx);
    struct Case {
        std::vector<std::string> args;
        std::string msg;
    };
    // 1000 is the first slice dimension refused. In "-upi 2 -x 1" both plain words are option
    // values, which leaves no file, and a word made of blanks does not name one either.
    const Case cases[] = {
        {{"-sl", "1000", "1", "ex"}, "Slice dimension out of bounds"},
        {{"-sl", "-1", "1", "ex"}, "Slice dimension out of bounds"},
        {{"-sl", "99999999999", "1", "ex"}, "Slice dimension out of bounds"},
        {{"-sl", "two", "1", "ex"}, "Slice dimension is not a number"},
        {{"-sv", "high", "ex"}, "Slice value is not a number"},
        {{"-upi", "2", "-x", "1"}, "File argument is required"},
        {{"-upi", "2", "  "}, "File argument is required"},
        {{"nosuch"}, "Cannot open input file"},
        {{"ex", "-upi"}, "Missing argument for option -upi"},
        {{"ex", "-x"}, "Missing argument for option -x"},
        {{"ex", "-y"}, "Missing argument for option -y"},
        {{"ex", "-sz"}, "Missing argument for option -sz"},
        {{"ex", "-dx"}, "Missing argument for option -dx"},
        {{"ex", "-dy"}, "Missing argument for option -dy"},
        {{"ex", "-sv"}, "Missing argument for option -sv"},
        {{"ex", "-ps"}, "Missing argument for option -ps"},
        {{"ex", "-sl"}, "Missing arguments for option -sl"},
        {{"ex", "-sl", "2"}, "Missing arguments for option -sl"},
        {{std::string(300, 'a'), std::string(300, 'b')},
         "Command line too long (at most 499 characters)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.args));
        kivtest::RunResult r = draw(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, errText(c.msg));
        // These errors must be found before the output is opened, or an existing figure would be
        // lost to a mistyped command.
        EXPECT_FALSE(exists(path("ex.fig")));
    }

    // A directory in the output's place cannot be opened for writing, whatever the user's
    // permissions.
    mkdir(path("ex.fig").c_str(), 0755);
    kivtest::RunResult r = draw({"ex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errText("Cannot open output file"));
}

// The caption holds at most 499 characters and the file argument at most
// 495, so that ".dmp" and ".fig" fit.
TEST_F(KivdrawTest, LengthLimitsOfTheCommandLine) {
    dump("ex", kEx);
    // 496 characters, a space and "ex" make exactly 499. One more k makes 500 and is refused.
    const std::string argv0 = std::string(496, 'k');
    kivtest::RunResult r = drawAs(argv0, {"ex"}); // 499 characters
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(fig("ex").find(" " + argv0 + " ex\\001\n"), std::string::npos);
    // The accepted run above left a figure behind, and it would make the check that none is
    // created fail.
    std::remove(path("ex.fig").c_str());
    r = drawAs(argv0 + "k", {"ex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errText("Command line too long (at most 499 characters)"));
    EXPECT_FALSE(exists(path("ex.fig")));

    // A file argument of 495 characters, made of short directory names.
    std::string name;
    // A single path component is commonly limited to 255 bytes, so the length is built from nested
    // directories, each made before the next. Each round adds 9 characters and the loop stops at
    // 486, leaving 9 for the file name.
    while (name.size() + 9 < 495) {
        name += "dddddddd";
        mkdir(path(name).c_str(), 0755);
        name += "/";
    }
    name += std::string(495 - name.size(), 'f');
    ASSERT_EQ(name.size(), 495u);
    dump(name, kEx);
    // The short program name keeps the caption at 1 + 1 + 495 = 497 characters. With one more f it
    // is 498, still within the caption's limit, so the refusal below is due to the file argument
    // alone.
    r = drawAs("k", {name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(fig(name).find("k " + name + "\\001\n"), std::string::npos);

    r = drawAs("k", {name + "f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, errText("File argument too long (at most 495 characters)"));
}

// A figure that cannot be written is an error, whether the disk fills at
// the first buffer or only when the file is closed.
TEST_F(KivdrawTest, FullDiskIsAnError) {
    kivtest::Rng rng(5);
    kivtest::Points p(3000, 2);
    kivtest::fill(p, kivtest::Shape::Uniform, rng);
    std::ostringstream big;
    {
        KIVkd_tree t(p.pts(), p.n(), 2);
        t.Dump(KIVtrue, big);
    }
    kivClose();
    // The small figure fits in an output buffer, so its failure shows only at flush or close. The
    // one with 3000 points fills buffers on the way and fails earlier. Both must end with the same
    // message.
    for (const std::string& text : {kEx, big.str()}) {
        SCOPED_TRACE(text.size());
        dump("full", text);
        // symlink fails if the name exists, so the link from the first round has to go.
        std::remove(path("full.fig").c_str());
        // On Linux /dev/full can be opened, but writing to it fails with "no space left on
        // device", which imitates a full disk without filling one.
        ASSERT_EQ(symlink("/dev/full", path("full.fig").c_str()), 0);
        kivtest::RunResult r = draw({"full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, errText("Cannot write output file"));
    }
}

TEST_F(KivdrawTest, DumpErrors) {
    const std::string pt1 = "points 2 1\n0 0 0\n";
    const std::string tree0 = "tree 2 0 1\n0 0\n1 1\n"; // no points, box [0,1]^2
    const std::string tree1 = pt1 + "tree 2 1 1\n0 0\n1 1\n";
    struct Case {
        std::string dump;
        std::vector<std::string> options;
        std::string msg;
        // Has a default so that rows without leading text can leave it out.
        std::string before = ""; // what comes before the framed message
    };
    const std::string early = "Dump file ends early: expecting ";
    const std::string bad = "Illegal number in dump file: expecting ";
    // Many dumps stop right after the faulty item, which also fixes the order of the checks: the
    // axis options are tested as soon as the tree heading is read, before the box. The limits are
    // taken from both sides: a 499-letter word is read and then refused as a node type, while 500
    // letters are too long to read. 1e400 is not an error itself; the complaint is about the
    // section missing after it.
    const Case cases[] = {
        {"", {}, "Incorrect header for dump file"},
        {"#KIV1.1.2\n" + tree0 + "leaf 0\n", {}, "Incorrect header for dump file"},
        {"KIV 1.1.2\n" + tree0 + "leaf 0\n", {}, "Incorrect header for dump file"},
        {"#KIV " + std::string(499, 'v') + "\n" + tree0 + "leaf 0\n",
         {},
         "Header line longer than 499 characters in dump file"},
        {kHead, {}, early + "a section heading"},
        {"#KIV", {}, early + "a section heading"},
        {kHead + "points 2 2\n0 0 0\n2 1 1\n", {}, "Point index is out of range"},
        {kHead + "points 2 2\n-1 0 0\n", {}, "Point index is out of range"},
        {kHead + pt1 + "forest 2 1 1\n",
         {},
         "Illegal kiv format.  Expecting section heading",
         "Input string: forest\n"},
        {kHead + "points 2 x\n", {}, bad + "the number of points"},
        {kHead + "points\n", {}, early + "the dimension of the points"},
        {kHead + "points 2 2\n0 0 0\n1 0\n", {}, early + "a point coordinate"},
        // Beyond the range is the largest value, as in the library's reader.
        {kHead + "points 2 1\n0 0 1e400\n", {}, early + "a section heading"},
        // A heading may claim far more points than the file holds.
        {kHead + "points 1000 2000000000\n0 1\n", {}, early + "a point coordinate"},
        {kHead + "points 2 1\n0 0 0\n", {}, early + "a section heading"},
        {kHead + "points -1 2\n", {}, "Negative dimension in points heading"},
        {kHead + "points 2 -1\n", {}, "Negative number of points in points heading"},
        {kHead + "points 1001 0\n", {}, "Dimension of the points exceeds 1000"},
        {kHead + "tree 1001 0 1\n", {}, "Dimension of the tree exceeds 1000"},
        {kHead + "tree two 0 1\n", {}, bad + "the dimension of the tree"},
        // A tree heading beyond the points section would have leaves index
        // points that do not exist.
        {kHead + pt1 + "tree 3 1 1\n", {}, "Tree dimension exceeds that of the points"},
        {kHead + pt1 + "tree 2 2 1\n", {}, "Tree has more points than the points section"},
        {kHead + "tree 2 -1 1\n", {}, "Negative number of points in tree heading"},
        {kHead + "tree 2 0\n", {}, early + "the bucket size"},
        {kHead + "tree 2 0 1\n0 0\n1\n", {}, early + "a bounding box coordinate"},
        {kHead + "tree 2 0 1\n0 0\n1 one\n", {}, bad + "a bounding box coordinate"},
        {kHead + "tree 2 0 1\n", {"-dx", "2"}, "Dimensions out of bounds"},
        {kHead + "tree 2 0 1\n", {"-dy", "-1"}, "Dimensions out of bounds"},
        {kHead + "tree -2 0 1\n", {}, "Dimensions out of bounds"},
        {kHead + tree0, {}, early + "a node record"},
        {kHead + tree0 + "nodex\n", {}, "Illegal node type in dump file"},
        {kHead + tree0 + std::string(499, 'w') + "\n", {}, "Illegal node type in dump file"},
        {kHead + tree0 + std::string(500, 'w') + "\n",
         {},
         "Word longer than 499 characters in dump file"},
        {kHead + tree0 + "leaf\n", {}, early + "the point count of a leaf"},
        {kHead + tree0 + "leaf -1\n", {}, "Negative point count in leaf record"},
        {kHead + tree0 + "leaf 1 0\n",
         {},
         "Leaf points to draw, but the dump has no points section"},
        {kHead + tree1 + "leaf 1 1\n", {}, "Leaf point index is out of range"},
        {kHead + tree1 + "leaf 1 -1\n", {}, "Leaf point index is out of range"},
        {kHead + tree1 + "leaf 2 0\n", {}, early + "a point index of a leaf"},
        {kHead + tree0 + "split 2 0.5 0 1\n", {}, "Cutting dimension of split is out of range"},
        {kHead + tree0 + "split -1 0.5 0 1\n", {}, "Cutting dimension of split is out of range"},
        {kHead + tree0 + "split 0 x 0 1\n", {}, bad + "the cutting value of a split"},
        {kHead + tree0 + "split 0 0.5 0\n", {}, early + "the high bound of a split"},
        {kHead + tree0 + "split 0 0.5 0 1\nleaf 0\n", {}, early + "a node record"},
        {kHead + tree0 + "shrink -1\n", {}, "Negative half-space count in shrink record"},
        {kHead + tree0 + "shrink 1\n2 0.5 1\n",
         {},
         "Cutting dimension of half-space is out of range"},
        {kHead + tree0 + "shrink 1\n0 0.5\n", {}, early + "the side of a half-space"},
        {kHead + tree0 + "shrink 1\n0 0.5 1\nleaf 0\n", {}, early + "a node record"},
    };
    for (const Case& c : cases) {
        // Cuts the trace to 200 characters, as some dumps hold words or headers of about 500.
        SCOPED_TRACE(c.dump.substr(0, 200));
        dump("e", c.dump);
        std::vector<std::string> args = c.options;
        args.push_back("e");
        kivtest::RunResult r = draw(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.before + errText(c.msg));
        // Unlike the command line errors, these come after the output was opened, so the file
        // exists even if nothing was written.
        EXPECT_TRUE(exists(path("e.fig")));
    }
}

// ---------------------------------------------------------------------------
// A real FIG reader
// ---------------------------------------------------------------------------

std::string findProgram(const std::string& name) {
    // getenv returns null when PATH is unset, and building a string from null is undefined, so an
    // empty list is used instead and the search finds nothing.
    const char* env = std::getenv("PATH");
    std::istringstream dirs(env ? env : "");
    std::string d;
    // Directories are tried in order and the first executable match wins, as in a shell. Empty
    // entries are skipped, and an empty result means not found.
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

TEST_F(KivdrawTest, Fig2devConvertsTheOutputWithoutComplaint) {
    const std::string fig2dev = findProgram("fig2dev");
    if (fig2dev.empty())
        GTEST_SKIP() << "fig2dev is not installed: FIG output not checked with a real reader";

    kivtest::Rng rng(7);
    const std::vector<std::string> rargs = {"-dx", "2", "-dy", "0", "-sv", "2", "rnd"};
    // Dimension 3 with axes 2 and 0 must agree with -dx 2 -dy 0 in rargs. This case is checked
    // only for being readable by fig2dev, not against rnd.fig().
    RandomDump rnd(rng, 3, 2, 0, caption(rargs));
    struct Case {
        const char* name;
        std::string dump;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"kd", kEx, {"kd"}},
        {"bd", kBd, {"bd"}},
        {"bd3", kBd3, {"-sl", "2", "0.75", "bd3"}},
        {"rnd", rnd.dump(), rargs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dump(c.name, c.dump);
        kivtest::RunResult r = draw(c.args);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.err, "");
        for (const char* lang : {"svg", "png"}) {
            SCOPED_TRACE(lang);
            const std::string out = path(std::string(c.name) + "." + lang);
            // The converter's stderr must stay empty as well, since it may report a doubtful
            // object and still exit with 0.
            r = kivtest::run({fig2dev, "-L", lang, path(std::string(c.name) + ".fig"), out}, dir_);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            const std::string img = kivtest::readFile(out);
            // An SVG file starts with an XML declaration, and a PNG file with byte 0x89 followed
            // by PNG. The hex escape ends before P because P is not a hexadecimal digit.
            const std::string magic = std::string(lang) == "svg" ? "<?xml" : "\x89PNG";
            EXPECT_EQ(img.substr(0, magic.size()), magic);
        }
        // The SVG shows every point as a circle.
        const std::string svg = kivtest::readFile(path(std::string(c.name) + ".svg"));
        const std::string figText = fig(c.name);
        // Counts occurrences by searching again from one character past the last match.
        auto count = [](const std::string& s, const std::string& w) {
            std::size_t n = 0;
            for (std::size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1)) n++;
            return n;
        };
        // The newline in the pattern ties it to the start of a line. No point is missed by that,
        // because the header always comes first.
        EXPECT_EQ(count(svg, "<circle"), count(figText, "\n1 3 0 "));
    }
}

} // namespace
