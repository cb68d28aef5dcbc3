// kiv-test: both precisions
// The dump reader: what valid files may look like, the warning, and every
// malformed file ending in its one fatal message (also when the fatal
// handler throws, which must leave nothing allocated behind).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz/dump_harness.h"
#include "dumptest.h"
#include "kiv/kiv.h"
#include "kivtest.h"

using dumptest::BdProbe;
using dumptest::dumpOf;
using dumptest::Loaded;
using kivtest::exactly;
using kivtest::kivErrorText;
using kivtest::kivWarningText;

namespace {

// A kd-tree of three points in the plane.
const std::string kKdDump =
    "#KIV 1.1.2\n"
    "points 2 3\n"
    "0 0 0\n"
    "1 1 0\n"
    "2 0.5 1\n"
    "tree 2 3 1\n"
    "0 0\n"
    "1 1\n"
    "split 0 0.5 0 1\n"
    "leaf 1 0\n"
    "split 1 0.5 0 1\n"
    "leaf 1 1\n"
    "leaf 1 2\n";

// A bd-tree of the same points with a shrink of three half-spaces.
const std::string kBdDump =
    "#KIV 1.1.2\n"
    "points 2 3\n"
    "0 0 0\n"
    "1 1 0\n"
    "2 0.5 1\n"
    "tree 2 3 1\n"
    "0 0\n"
    "1 1\n"
    "shrink 3\n"
    "0 0.25 1\n"
    "0 0.75 -1\n"
    "1 0.5 1\n"
    "leaf 1 2\n"
    "split 0 0.5 0 1\n"
    "leaf 1 0\n"
    "leaf 1 1\n";

// text with the first occurrence of `from` replaced by `to`.
std::string with(const std::string& text, const std::string& from, const std::string& to) {
    // Only the first match is replaced, so the text to look for must first occur at the place
    // meant. In kKdDump "1 1 0" hits the line of point 1, and "leaf 1 0" the leaf that is the low
    // child of the root.
    const std::size_t at = text.find(from);
    // A fixture edit that no longer matches would otherwise leave the text valid and test nothing.
    // The type is logic_error so that handlers for runtime_error, which stand for a refused file,
    // do not catch it.
    if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// Reads text into a tree of the kind asked for and drops it.
void readAndDrop(const std::string& text, bool bd) {
    // The kind decides whether a shrink node is allowed: the same bd dump reads as a KIVbd_tree
    // and is refused as a KIVkd_tree. The tree is destroyed at the end of its branch, so a
    // successful read exercises the destructor as well.
    if (bd) {
        Loaded<KIVbd_tree> t(text);
    } else {
        Loaded<KIVkd_tree> t(text);
    }
}

struct BadFile {
    const char* what;
    std::string text;
    std::string message;
    bool bd = true; // read as a bd-tree; false for a kd-tree
};

// The tab is part of the message, and both tests compare the whole text, so it has to match the
// reader's wording to the character.
std::string expecting(const std::string& what) { return "Illegal dump format.\tExpecting " + what; }

std::string precisionName() {
    return sizeof(KIVcoord) == sizeof(float) ? "single precision" : "double precision";
}

// The dump writer's text of the largest value (15 digits, which round it up
// past the range), with or without a sign.
std::string writtenMax(const char* sign = "") {
    std::ostringstream out;
    out.precision(KIVcoordPrec);
    out << sign << std::numeric_limits<KIVcoord>::max();
    return out.str();
}

// A little above the largest value, and beyond the range: in double that
// text with one more digit; in single the writer's text rounds down to the
// largest float, and the range ends half a unit above it.
std::string beyondMax() {
#ifdef KIV_SINGLE_PRECISION
    return "3.4028236e+38";
#else
    std::string t = writtenMax();
    return t.insert(t.find('e'), "1");
#endif
}

// One point in the low corner of a chain of splits, each cutting its cell
// in half along alternate dimensions until the cell is [0, 0.5]^2, then at
// its upper edge.
std::string deepChain(int depth) {
    std::string text = "#KIV 1.1.2\npoints 2 1\n0 0.25 0.25\ntree 2 1 1\n0 0\n1 1\n";
    for (int i = 0; i < depth; i++)
        text += "split " + std::to_string(i % 2) + (i < 2 ? " 0.5 0 1\n" : " 0.5 0 0.5\n");
    text += "leaf 1 0\n";
    for (int i = 0; i < depth; i++) text += "leaf 0\n";
    return text;
}

// One point under a split whose two sides are chains of `half` splits: as
// deep as half + 1, with 2 * half + 1 splits.
std::string wideTree(int half) {
    std::string text = "#KIV 1.1.2\npoints 1 1\n0 0\ntree 1 1 1\n0\n1\nsplit 0 0.5 0 1\n";
    for (int side = 0; side < 2; side++) {
        for (int i = 0; i < half; i++)
            text += side == 0 ? "split 0 0.5 0 0.5\n" : "split 0 1 0.5 1\n";
        text += side == 0 ? "leaf 1 0\n" : "leaf 0\n";
        for (int i = 0; i < half; i++) text += "leaf 0\n";
    }
    return text;
}

std::vector<BadFile> badFiles() {
    const std::string& K = kKdDump;
    const std::string& B = kBdDump;
    const std::string long_word(600, 'x');
    return {
        // The messages the format names.
        {"empty file", "", "Incorrect header for dump file"},
        {"wrong keyword", with(K, "#KIV", "#kiv"), "Incorrect header for dump file"},
        {"keyword glued to the version", with(K, "#KIV ", "#KIV"),
         "Incorrect header for dump file"},
        {"overlong first word", long_word + K, "Incorrect header for dump file"},
        {"header only", "#KIV 1.1.2\n", "Points must be supplied in the dump file"},
        {"version on a line of its own", with(K, "#KIV 1.1.2\n", "#KIV\n1.1.2\n"),
         "Points must be supplied in the dump file"},
        {"no points section", with(K, "points 2 3\n0 0 0\n1 1 0\n2 0.5 1\n", ""),
         "Points must be supplied in the dump file"},
        {"overlong section word", with(K, "points", "points" + long_word),
         "Points must be supplied in the dump file"},
        {"point index n", with(K, "2 0.5 1", "3 0.5 1"), "Point index is out of range"},
        {"negative point index", with(K, "1 1 0", "-1 1 0"), "Point index is out of range"},
        {"misspelt tree heading", with(K, "tree 2", "Tree 2"),
         "Illegal dump format.\tExpecting section heading"},
        {"no tree section", K.substr(0, K.find("tree")),
         "Illegal dump format.\tExpecting section heading"},
        {"shrink in a kd-tree", B, "Shrinking node not allowed in kd-tree", false},
        {"unknown node", with(K, "leaf 1 0", "Leaf 1 0"), "Illegal node type in dump file"},
        {"overlong node word", with(K, "leaf 1 0", "leaf" + long_word + " 1 0"),
         "Illegal node type in dump file"},
        {"file ends inside the tree", K.substr(0, K.find("leaf 1 1")),
         "Illegal node type in dump file"},
        // Where a number is missing or is not a number.
        {"points heading cut short", "#KIV 1.1.2\npoints",
         expecting("the dimension of the points section")},
        {"points dimension not a number", with(K, "points 2", "points two"),
         expecting("the dimension of the points section")},
        {"point count missing", "#KIV 1.1.2\npoints 2\n",
         expecting("the number of points of the points section")},
        {"point count beyond int", with(K, "points 2 3", "points 2 99999999999"),
         expecting("the number of points of the points section")},
        {"point index not a number", with(K, "1 1 0", "one 1 0"), expecting("a point index")},
        {"point coordinate not a number", with(K, "1 1 0", "1 1 zero"),
         expecting("a point coordinate")},
        {"point lines end early", K.substr(0, K.find("2 0.5")) + "2 0.5",
         expecting("a point coordinate")},
        {"more points announced than given", with(K, "points 2 3", "points 2 4"),
         expecting("a point index")},
        {"tree dimension missing", with(K, "tree 2 3 1", "tree x 3 1"),
         expecting("the dimension of the tree section")},
        {"tree point count missing", with(K, "tree 2 3 1", "tree 2 x 1"),
         expecting("the number of points of the tree section")},
        {"bucket size missing", with(K, "tree 2 3 1", "tree 2 3 x"),
         expecting("the bucket size of the tree section")},
        {"box line short", with(K, "1 1\nsplit", "1\nsplit"),
         expecting("a bounding box coordinate")},
        {"leaf count missing", with(K, "leaf 1 0", "leaf x 0"),
         expecting("the number of points of a leaf")},
        {"leaf index missing", with(K, "leaf 1 0", "leaf 1 x"),
         expecting("a point index of a leaf")},
        {"split dimension missing", with(K, "split 0 0.5", "split x 0.5"),
         expecting("the cutting dimension of a split")},
        {"split value missing", with(K, "split 0 0.5", "split 0 x"),
         expecting("the cutting value of a split")},
        {"split lower bound missing", with(K, "split 0 0.5 0 1", "split 0 0.5 x 1"),
         expecting("the lower bound of a split")},
        {"split upper bound missing", with(K, "split 0 0.5 0 1", "split 0 0.5 0 x"),
         expecting("the upper bound of a split")},
        {"half-space count missing", with(B, "shrink 3", "shrink x"),
         expecting("the number of half-spaces of a shrink")},
        {"half-space dimension missing", with(B, "0 0.25 1", "x 0.25 1"),
         expecting("the cutting dimension of a half-space")},
        {"half-space value missing", with(B, "0 0.25 1", "0 x 1"),
         expecting("the cutting value of a half-space")},
        {"half-space side missing", with(B, "0 0.25 1", "0 0.25 x"),
         expecting("the side of a half-space")},
        {"half-spaces end early", B.substr(0, B.find("1 0.5 1")) + "1 0.5",
         expecting("the side of a half-space")},
        // Values no tree can use.
        {"negative dimension", with(K, "points 2 3", "points -2 3"),
         "Dimension of the points section is out of range"},
        {"negative point count", with(K, "points 2 3", "points 2 -3"),
         "Number of points of the points section is out of range"},
        {"tree dimension above the points'",
         with(K, "tree 2 3 1\n0 0\n1 1", "tree 3 3 1\n0 0 0\n1 1 1"),
         "Dimension of the tree section is out of range"},
        {"negative tree dimension", with(K, "tree 2 3 1", "tree -1 3 1"),
         "Dimension of the tree section is out of range"},
        {"tree point count above the points'", with(K, "tree 2 3 1", "tree 2 4 1"),
         "Number of points of the tree section is out of range"},
        {"negative tree point count", with(K, "tree 2 3 1", "tree 2 -1 1"),
         "Number of points of the tree section is out of range"},
        {"negative leaf count", with(K, "leaf 1 0", "leaf -1"),
         "Number of points of a leaf is out of range"},
        {"one leaf with more than n", with(K, "leaf 1 0", "leaf 4 0 1 2 0"),
         "Saw more points than expected"},
        {"leaves adding up to more than n", with(K, "leaf 1 2", "leaf 2 2 0"),
         "Saw more points than expected"},
        {"leaf index n", with(K, "leaf 1 2", "leaf 1 3"), "Point index of a leaf is out of range"},
        {"negative leaf index", with(K, "leaf 1 2", "leaf 1 -1"),
         "Point index of a leaf is out of range"},
        {"split dimension dim", with(K, "split 1 0.5", "split 2 0.5"),
         "Cutting dimension of a split is out of range"},
        {"negative split dimension", with(K, "split 1 0.5", "split -1 0.5"),
         "Cutting dimension of a split is out of range"},
        {"negative half-space count", with(B, "shrink 3", "shrink -1"),
         "Number of half-spaces of a shrink is out of range"},
        {"half-space dimension dim", with(B, "1 0.5 1", "2 0.5 1"),
         "Cutting dimension of a half-space is out of range"},
        {"negative half-space dimension", with(B, "1 0.5 1", "-1 0.5 1"),
         "Cutting dimension of a half-space is out of range"},
        {"null low child", with(K, "leaf 1 0", "null"), "Null node not allowed as a child"},
        {"null outer child", with(B, "split 0 0.5 0 1\nleaf 1 0\nleaf 1 1\n", "null\n"),
         "Null node not allowed as a child"},
        {"too deep", deepChain(KIV_MAX_DEPTH + 1), "Tree too deep in dump file"},
        // Trees no builder makes.
        {"bucket size 0", with(K, "tree 2 3 1", "tree 2 3 0"),
         "Bucket size of the tree section is out of range"},
        {"negative bucket size", with(K, "tree 2 3 1", "tree 2 3 -5"),
         "Bucket size of the tree section is out of range"},
        {"index in two leaves", with(K, "leaf 1 2", "leaf 1 0"),
         "A point appears in more than one leaf of the dump file"},
        {"index twice in one leaf", with(with(K, "leaf 1 0", "leaf 0"), "leaf 1 2", "leaf 2 2 2"),
         "A point appears in more than one leaf of the dump file"},
        {"leaves missing a point", with(K, "leaf 1 0", "leaf 0"),
         "Didn't see as many points as expected"},
        {"null root over points", K.substr(0, K.find("split")) + "null\n",
         "Didn't see as many points as expected"},
        {"more nodes than any builder makes", wideTree(KIV_MAX_DEPTH / 2 + 1),
         "Too many nodes in dump file"},
        {"more half-spaces than faces", with(B, "shrink 3", "shrink 5"),
         "Number of half-spaces of a shrink is out of range"},
        {"a face twice", with(B, "1 0.5 1", "0 0.25 1"),
         "A face appears twice in a shrink of the dump file"},
        {"half-space side 0", with(B, "1 0.5 1", "1 0.5 0"),
         "Side of a half-space is out of range"},
        {"half-space side 2", with(B, "0 0.75 -1", "0 0.75 2"),
         "Side of a half-space is out of range"},
        // Trees that do not fit their points, so that the searches would
        // prune cells holding nearer points than the ones they report.
        {"point line repeated", with(K, "2 0.5 1", "0 7 8"),
         "A point has two lines in the dump file"},
        {"box short of a point", with(K, "1 1\nsplit", "1 0.75\nsplit"),
         "A point lies outside the bounding box of the dump file"},
        {"box beside the points", with(K, "0 0\n1 1\nsplit", "2 2\n3 3\nsplit"),
         "A point lies outside the bounding box of the dump file"},
        {"leaves exchanged", with(K, "leaf 1 1\nleaf 1 2", "leaf 1 2\nleaf 1 1"),
         "A point lies outside the cell of its leaf in the dump file"},
        {"point moved across a cut", with(K, "1 1 0", "1 0.25 0"),
         "A point lies outside the cell of its leaf in the dump file"},
        {"point moved across an inner box", with(B, "2 0.5 1", "2 0.1 1"),
         "A point lies outside the cell of its leaf in the dump file"},
        {"outer point moved across its cut", with(B, "1 1 0", "1 0.25 0"),
         "A point lies outside the cell of its leaf in the dump file"},
        {"split bounds wider than its cell", with(K, "split 1 0.5 0 1", "split 1 0.5 -1 1"),
         "Bounds of a split reach outside its cell in the dump file"},
        {"split bounds of the parent's cell", with(K, "split 1 0.5 0 1", "split 0 0.75 0 1"),
         "Bounds of a split reach outside its cell in the dump file"},
        {"inner split bounds of the outer cell",
         with(B, "leaf 1 2", "split 0 0.5 0 1\nleaf 1 2\nleaf 0"),
         "Bounds of a split reach outside its cell in the dump file"},
        // Reals beyond the reading type's range, which once read as its
        // largest value.
        {"coordinate beyond the range", with(K, "1 1 0", "1 1e999 0"),
         "A point coordinate is beyond the range of " + precisionName()},
        {"negative coordinate beyond the range", with(K, "1 1 0", "1 -1e999 0"),
         "A point coordinate is beyond the range of " + precisionName()},
        {"just beyond the writer's largest value", with(K, "1 1 0", "1 " + beyondMax() + " 0"),
         "A point coordinate is beyond the range of " + precisionName()},
        {"cut beyond the range", with(K, "split 0 0.5 0 1", "split 0 1e400 0 1"),
         "The cutting value of a split is beyond the range of " + precisionName()},
        {"box beyond the range", with(K, "1 1\nsplit", "1 2e308\nsplit"),
         "A bounding box coordinate is beyond the range of " + precisionName()},
#ifdef KIV_SINGLE_PRECISION
        {"the double writer's largest value", with(K, "1 1 0", "1 1.79769313486232e+308 0"),
         "A point coordinate is beyond the range of single precision"},
        {"a double beyond single precision", with(K, "1 1 0", "1 0 -3.5e38"),
         "A point coordinate is beyond the range of single precision"},
#endif
    };
}

} // namespace

// The default handling of a fatal error ends the process, so each file is read in a child process
// of its own. The child must exit with status 1 and write exactly the expected text to stderr; a
// read that simply returns counts as a failure too.
TEST(DumpReaderDeath, EachMalformedFileEndsInItsMessage) {
    for (const BadFile& f : badFiles()) {
        SCOPED_TRACE(f.what);
        EXPECT_EXIT(readAndDrop(f.text, f.bd), ::testing::ExitedWithCode(1),
                    exactly(kivErrorText(f.message)));
    }
}

namespace {
void throwingHandler(const char* msg) { throw std::runtime_error(msg); }
} // namespace

// The exception leaves the constructor of Loaded, whose destructor then does not run. Whatever was
// allocated before the error has to be released by the code the exception passes through.
TEST(DumpReader, ThrowingFatalHandlerLeavesNothingBehind) {
    // Run under LeakSanitizer, this shows that every partial state is freed.
    KIVfatalHandler old = kivSetFatalHandler(throwingHandler);
    for (const BadFile& f : badFiles()) {
        SCOPED_TRACE(f.what);
        try {
            readAndDrop(f.text, f.bd);
            // Reached only when the reader accepted the file; ADD_FAILURE records this and the
            // loop goes on with the next one.
            ADD_FAILURE() << "read without error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), f.message);
        }
    }
    // The handler is a setting of the whole process, so later tests would get exceptions if the
    // old one were not put back.
    kivSetFatalHandler(old);
}

namespace {
// The limit of 256 << 20 bytes holds for the rest of the process, as the hard limit is lowered
// along with the soft one. This must therefore be called only in the child process of a death
// test.
void readUnderMemoryLimit(const std::string& text) {
    const rlim_t limit = rlim_t(256) << 20;
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = limit;
    setrlimit(RLIMIT_AS, &lim);
    // Read as a bd-tree because one of the cases contains a shrink node.
    readAndDrop(text, true);
}

void readNullRoot(const std::string& text) {
    Loaded<KIVkd_tree> t(text);
    // Status 2 keeps a wrong root apart from a fatal error, which exits with 1. std::exit does not
    // destroy local objects, so the tree is not torn down here.
    std::exit(t->root == nullptr ? 0 : 2);
}

void readQuietly(const std::string& text) {
    readAndDrop(text, true);
    std::exit(0);
}
} // namespace

TEST(DumpReaderDeath, AbsurdCountsFailOnTheDataNotOnMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
#endif
    // Under a 256 MB address-space limit, an allocation of the announced
    // size would fail with an exception instead of the message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with(kKdDump, "points 2 3", "points 2 2000000000"), expecting("a point index")},
        {with(kKdDump, "points 2 3", "points 1000000000 3"), expecting("a point coordinate")},
        {"#KIV\npoints 2000000000 0\ntree 2000000000 0 1\n0 0\n",
         expecting("a bounding box coordinate")},
        {"#KIV\npoints 3 1\n0 1 2 3\ntree 3 1 1\n0 0 0\n3 3 3\nshrink 2000000000\n0 0 1\n",
         "Number of half-spaces of a shrink is out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(readUnderMemoryLimit(c.first), ::testing::ExitedWithCode(1),
                    exactly(kivErrorText(c.second)));
    }
}

// A null node is accepted only as the root of a tree without points. Over points it leaves the
// count short, and as a child it is refused; badFiles has both cases.
TEST(DumpReaderDeath, NullRootOfNoPointsReadsQuietly) {
    EXPECT_EXIT(readNullRoot("#KIV 1.1.2\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nnull\n"),
                ::testing::ExitedWithCode(0), "^$");
}

// The rest of the header line after "#KIV" is free text of any length and may be missing, and
// reading stops after the last node. The pattern "^$" demands that stderr stays empty, so a
// warning would fail the test as well.
TEST(DumpReaderDeath, ValidFilesReadWithoutAWord) {
    const std::vector<std::string> quiet = {
        kKdDump,
        kBdDump,
        "#KIV 1.1.2\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nleaf 0\n",
        with(kKdDump, "#KIV 1.1.2", "#KIV any text at all, 1.0 or 9.9"),
        with(kKdDump, "#KIV 1.1.2", "#KIV"),
        with(kKdDump, "#KIV 1.1.2", "#KIV " + std::string(2000, 'v')),
        kKdDump + "anything after the last record\n",
    };
    for (const std::string& text : quiet) {
        EXPECT_EXIT(readQuietly(text), ::testing::ExitedWithCode(0), "^$");
    }
}

TEST(DumpReader, SpacingAndLineBreaksDoNotMatter) {
    std::string spread = kKdDump;
    // The search starts at 12, behind the 11 characters of the header line, because that line ends
    // at its newline. The blank at 17 becomes a tab and two blanks (17 % 3 is 2); the next one
    // then stands at 21 and becomes two newlines. Going on at at + 4 steps over the inserted
    // blanks, which would otherwise be replaced again; a blank skipped this way just stays single.
    for (std::string::size_type at = spread.find(' ', 12); at != std::string::npos;
         at = spread.find(' ', at + 4))
        spread.replace(at, 1, at % 3 == 0 ? "\n\n" : "\t  ");
    Loaded<KIVkd_tree> t(spread);
    // Writing the tree gives the plain layout again, so comparing with the untouched dump checks
    // the values and the structure at once.
    EXPECT_EQ(dumpOf(*t), kKdDump);
}

TEST(DumpReader, ZeroPointsAndLeafZeroGiveTheSharedEmptyLeaf) {
    // Also when no tree has been made yet in the process.
    kivClose();
    ASSERT_EQ(KD_TRIVIAL, nullptr);
    Loaded<KIVkd_tree> t("#KIV 1.1.2\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nleaf 0\n");
    ASSERT_NE(KD_TRIVIAL, nullptr);
    EXPECT_EQ(t->root, KD_TRIVIAL);
    EXPECT_EQ(t->nPoints(), 0);
    EXPECT_EQ(dumpOf(*t), "#KIV 1.1.2\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nleaf 0\n");

    Loaded<KIVkd_tree> k(with(kKdDump, "split 0 0.5 0 1\nleaf 1 0\nsplit 1 0.5 0 1\nleaf 1 1\n",
                              "split 0 0 0 1\nleaf 0\nsplit 1 0.5 0 1\nleaf 2 0 1\n"));
    auto* s = kivAsSplit(k->root);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lo_child, KD_TRIVIAL);
}

TEST(DumpReader, BdTreeReadsKdDumpAndKeepsLeafOrder) {
    Loaded<KIVbd_tree> t(kKdDump);
    EXPECT_EQ(dumpOf(*t), kKdDump);
    Loaded<KIVbd_tree> b(kBdDump);
    EXPECT_EQ(dumpOf(*b), kBdDump);
    // The leaves fill the index array from the start, in file order.
    EXPECT_EQ(b->pt_idx[0], 2);
    EXPECT_EQ(b->pt_idx[1], 0);
    EXPECT_EQ(b->pt_idx[2], 1);
    auto* sh = kivAsShrink(b->root);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(static_cast<KIVkd_leaf*>(sh->in_child)->bucket, b->pt_idx);
}

TEST(DumpReader, SmallerTreeHeadingIsTheTreesShape) {
    // The tree takes dim and n from its own heading; the point array keeps the
    // shape of the points section.
    const std::string text =
        "#KIV 1.1.2\npoints 2 3\n0 0 5\n1 1 5\n2 0.5 5\ntree 1 2 1\n0\n1\n"
        "split 0 0.5 0 1\nleaf 1 0\nleaf 1 1\n";
    Loaded<KIVkd_tree> t(text);
    // Both values come from "tree 1 2 1", although the points section says 2 and 3.
    EXPECT_EQ(t->theDim(), 1);
    EXPECT_EQ(t->nPoints(), 2);
    EXPECT_EQ(t->pts[2][1], 5);
    // Distances are squared and use the one dimension of the tree: point 1 is at 0.25 * 0.25 =
    // 0.0625 and point 0 at 0.75 * 0.75 = 0.5625. Point 2, at 0.5, would tie with point 1, but it
    // is in no leaf and must not turn up.
    KIVcoord q[1] = {0.75};
    KIVidx idx[2];
    KIVdist dd[2];
    t->kivkSearch(q, 2, idx, dd);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(dd[0], static_cast<KIVdist>(0.0625));
    EXPECT_EQ(idx[1], 0);
}

TEST(DumpReader, ValuesAreReadAsWritten) {
    // One leaf over two points whose box holds them.
    auto twoPoints = [](const std::string& p0, const std::string& p1, const std::string& lo,
                        const std::string& hi) {
        return "#KIV 1.1.2\npoints 2 2\n0 " + p0 + "\n1 " + p1 + "\ntree 2 2 2\n" + lo + "\n" + hi +
               "\nleaf 2 0 1\n";
    };
    Loaded<KIVkd_tree> t(twoPoints("0.333333333333333 -0", "1e0 +0.0E+00", "0 -0", "1 0"));
    EXPECT_EQ(t->pts[0][0], static_cast<KIVcoord>(0.333333333333333));
#ifndef KIV_SINGLE_PRECISION
    EXPECT_NE(t->pts[0][0], 1.0 / 3);
#endif
    EXPECT_TRUE(std::signbit(t->pts[0][1]));
    // Exponent notation and a plus sign are numbers too.
    EXPECT_EQ(t->pts[1][0], 1);
    EXPECT_EQ(t->pts[1][1], 0);
    // The writer's 15 digits of the largest value, of either sign and in any
    // spelling of the same number, read as the largest value; below the
    // smallest is 0.
    const KIVcoord big = std::numeric_limits<KIVcoord>::max();
    std::string other = writtenMax();
    other = "0" + other.substr(0, 1) + other.substr(2, other.find('e') - 2) + "000E" +
            std::to_string(std::stoi(other.substr(other.find('e') + 1)) - 17);
    Loaded<KIVkd_tree> r(twoPoints(writtenMax("-") + " 1e-999", other + " 0",
                                   writtenMax("-") + " 0", writtenMax() + " 0"));
    EXPECT_EQ(r->pts[0][0], -big);
    EXPECT_EQ(r->pts[0][1], 0);
    EXPECT_EQ(r->pts[1][0], big);
    EXPECT_EQ(r->box_hi[0], big);
    // Numbers end where extraction ends them: at a second point or sign.
    Loaded<KIVkd_tree> g(twoPoints("0.5 0.25", "0.5 0.25", "0.5 0.25", "0.5.25"));
    EXPECT_EQ(g->box_hi[1], static_cast<KIVcoord>(0.25));
}

TEST(DumpReader, DeepestAcceptedTreeIsUsable) {
    // The deepest tree the reader takes, as deep as the builders go, is
    // searched, measured, written and destroyed by recursions of its depth.
    const int depth = KIV_MAX_DEPTH;
    // badFiles refuses the same chain with one more split, so the two tests together pin the limit
    // to exactly KIV_MAX_DEPTH.
    const std::string text = deepChain(depth);
    Loaded<KIVkd_tree> t(text);
    KIVkdStats st;
    t->getStats(st);
    EXPECT_EQ(st.depth, depth);
    // Each split of the chain has one empty leaf as its high child, hence as many trivial leaves
    // as splits.
    EXPECT_EQ(st.n_trivial, depth);
    EXPECT_EQ(dumpOf(*t), text);
    KIVcoord q[2] = {0, 0};
    KIVidx idx[1];
    KIVdist dd[1];
    t->kivkSearch(q, 1, idx, dd);
    EXPECT_EQ(idx[0], 0);
    t->kivkPriSearch(q, 1, idx, dd);
    EXPECT_EQ(idx[0], 0);
    // The radius is squared: the only point, (0.25, 0.25), lies at 0.0625 + 0.0625 = 0.125 from
    // the origin, within 1, so the count is 1.
    EXPECT_EQ(t->kivkFRSearch(q, 1, 1, idx, dd), 1);
}

namespace {

// The dump of a tree built over p: a kd-tree for KIV_SHRINK_NONE, else a
// bd-tree with that rule.
std::string builtDump(const kivtest::Points& p, int bucket, KIVsplitRule split,
                      KIVshrinkRule shrink) {
    if (shrink == KIV_SHRINK_NONE) {
        KIVkd_tree t(p.pts(), p.n(), p.dim(), bucket, split);
        return dumpOf(t);
    }
    KIVbd_tree t(p.pts(), p.n(), p.dim(), bucket, split, shrink);
    return dumpOf(t);
}

// The answers of all three searches at a few queries, as text.
std::string answersOf(KIVkd_tree& t, const std::vector<std::vector<KIVcoord>>& queries) {
    // Distances are printed with the stream's default of six significant digits, so equal texts
    // mean equal indices and distances that agree to that many digits.
    std::ostringstream out;
    const int k = 4;
    KIVidx idx[k];
    KIVdist dd[k];
    for (const auto& q_in : queries) {
        // The queries are const, and the searches get a pointer to a copy that may be written to.
        std::vector<KIVcoord> q = q_in;
        t.kivkSearch(q.data(), k, idx, dd);
        for (int i = 0; i < k; i++) out << idx[i] << ":" << dd[i] << " ";
        t.kivkPriSearch(q.data(), k, idx, dd);
        for (int i = 0; i < k; i++) out << idx[i] << ":" << dd[i] << " ";
        // The radius is the distance of the fourth neighbour from the priority search just above,
        // so the order of the calls matters. Only the number of points in range goes into the
        // text; idx and dd are overwritten.
        out << t.kivkFRSearch(q.data(), dd[k - 1], k, idx, dd) << "\n";
    }
    return out.str();
}

} // namespace

TEST(DumpReader, EveryPrefixOfASavedDumpIsRefusedOrAnswersAlike) {
    // A file cut short (a full disk, a copy stopped half-way) must never read
    // as a different tree: the last index cut to a shorter number names a
    // point that is already in a leaf.
    struct Case {
        int n, dim, bucket;
        KIVsplitRule split;
        KIVshrinkRule shrink; // KIV_SHRINK_NONE: a kd-tree
    };
    const Case cases[] = {
        {60, 2, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_NONE},
        {45, 3, 3, KIV_SPLIT_STD, KIV_SHRINK_NONE},
        {50, 2, 2, KIV_SPLIT_MIDPT, KIV_SHRINK_SIMPLE},
        {40, 2, 1, KIV_SPLIT_FAIR, KIV_SHRINK_CENTROID},
    };
    KIVfatalHandler old = kivSetFatalHandler(throwingHandler);
    kivtest::Rng rng(1515);
    for (const Case& c : cases) {
        SCOPED_TRACE("split " + std::to_string(c.split) + " shrink " + std::to_string(c.shrink));
        kivtest::Points p(c.n, c.dim);
        kivtest::fill(p, kivtest::Shape::Clustered, rng);
        std::vector<std::vector<KIVcoord>> queries;
        for (int i = 0; i < 12; i++) {
            std::vector<KIVcoord> q;
            for (int d = 0; d < c.dim; d++)
                q.push_back(static_cast<KIVcoord>(rng.uniform(-0.2, 1.2)));
            queries.push_back(q);
        }
        const std::string text = builtDump(p, c.bucket, c.split, c.shrink);
        std::string want;
        {
            Loaded<KIVbd_tree> whole(text);
            want = answersOf(*whole, queries);
        }
        int loaded = 0;
        for (std::size_t len = 0; len <= text.size(); len++) {
            const std::string prefix = text.substr(0, len);
            try {
                Loaded<KIVbd_tree> t(prefix);
                loaded++;
                ASSERT_EQ(answersOf(*t, queries), want) << "prefix of " << len << " bytes:\n"
                                                        << prefix;
            } catch (const std::runtime_error&) {
            }
        }
        // The whole file and the file without its last newline.
        EXPECT_EQ(loaded, 2);
    }
    kivSetFatalHandler(old);
}

TEST(DumpReader, EditedDumpsAreRefusedOrAnswerAsBruteForce) {
    // Hand edits of saved dumps: a number changed (a point moved, a cut,
    // bound or face shifted, the box changed) or two lines exchanged. The
    // reader must refuse every edited file whose tree no longer fits its
    // points: what it accepts is searched exactly as brute force over its
    // own points (the fuzz harness's checks).
    struct Case {
        int n, dim, bucket;
        KIVsplitRule split;
        KIVshrinkRule shrink; // KIV_SHRINK_NONE: a kd-tree
        kivtest::Shape shape;
    };
    const Case cases[] = {
        {40, 2, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_NONE, kivtest::Shape::Uniform},
        {40, 3, 2, KIV_SPLIT_STD, KIV_SHRINK_NONE, kivtest::Shape::Lattice},
        {50, 2, 2, KIV_SPLIT_MIDPT, KIV_SHRINK_SIMPLE, kivtest::Shape::Clustered},
        {40, 3, 1, KIV_SPLIT_FAIR, KIV_SHRINK_CENTROID, kivtest::Shape::Clustered},
    };
    kivtest::Rng rng(2323);
    int refused = 0, accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("split " + std::to_string(c.split) + " shrink " + std::to_string(c.shrink));
        kivtest::Points p(c.n, c.dim);
        kivtest::fill(p, c.shape, rng);
        const std::string text = builtDump(p, c.bucket, c.split, c.shrink);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        const std::size_t first = 2 + static_cast<std::size_t>(c.n); // the tree heading
        for (int edit = 0; edit < 300; edit++) {
            std::vector<std::string> e = lines;
            if (edit % 3 == 2) {
                // Two node records (or point lines) exchanged.
                const bool nodes = edit % 2 == 0;
                const std::size_t lo = nodes ? first + 3 : 2, hi = nodes ? e.size() : first;
                std::swap(e[lo + static_cast<std::size_t>(rng.below(static_cast<int>(hi - lo)))],
                          e[lo + static_cast<std::size_t>(rng.below(static_cast<int>(hi - lo)))]);
            } else {
                // One real changed: a coordinate, cut, bound, face or box value.
                std::size_t line;
                std::vector<std::size_t> starts;
                do {
                    line = 2 + static_cast<std::size_t>(rng.below(static_cast<int>(e.size() - 2)));
                    starts.clear();
                    const std::string& l = e[line];
                    for (std::size_t i = 0; i < l.size(); i++)
                        if ((i == 0 || l[i - 1] == ' ') &&
                            l.find_first_of(".e", i) < l.find(' ', i))
                            starts.push_back(i);
                } while (starts.empty());
                const std::size_t at =
                    starts[static_cast<std::size_t>(rng.below(static_cast<int>(starts.size())))];
                std::ostringstream v;
                v << rng.uniform(-12, 12);
                const std::size_t end = e[line].find(' ', at);
                e[line].replace(at, end == std::string::npos ? std::string::npos : end - at,
                                v.str());
            }
            std::string edited;
            for (const std::string& l : e) edited += l + "\n";
            if (edited == text) continue;
            kivfuzz::Quiet quiet;
            std::string dumped;
            try {
                if (kivfuzz::readAndCheck<KIVbd_tree>(edited, dumped))
                    accepted++;
                else
                    refused++;
            } catch (const kivfuzz::Broken& b) {
                ADD_FAILURE() << b.what() << " after the edit:\n" << edited;
                return;
            }
        }
    }
    // Both kinds of outcome occur: many edits break the fit, some do not.
    EXPECT_GT(refused, 100);
    EXPECT_GT(accepted, 10);
}
