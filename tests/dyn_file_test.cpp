// kiv-test: both precisions
// The dynamic tree's index files: a tree saved and opened (from a path, a
// stream, memory) holds the same ids and points, hands out the same ids
// next and answers alike; every damaged or truncated file is refused with
// a message naming the section at fault; files of the other kind are told
// apart; saving runs beside updates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dynamic/dyn_index.h"
#include "indexbytes.h"
#include "io/index_format.h"
#include "kivtest.h"

namespace {

using namespace kivindex;

using kivtest::Fatal;
using kivtest::Throwing;

// Goes through the stream overload of SaveIndex, so the bytes can be held against those of the
// path overload and IndexBytes, and then cut, changed or resealed by the tests below.
std::string saved(const KIVdyn_tree& t) {
    std::ostringstream out(std::ios::binary);
    t.SaveIndex(out);
    return out.str();
}

// The process id and a suffix for the precision keep test processes, and the two builds of this
// test, off each other's files. In single precision, "dyn.kvx" in process 123 ends as
// "dyn.kvx.123.f".
std::string tmpPath(const std::string& name) {
    return std::string(KIV_TEST_TMP) + "/" + name + "." + std::to_string(getpid()) +
           (sizeof(KIVcoord) == 4 ? ".f" : ".d");
}

/// A tree after `adds` points in batches of 7, with small blocks so that
/// there are many, every third point removed and then, when `drain`, all.
std::unique_ptr<KIVdyn_tree> grown(kivtest::Shape shape, int dim, int bucket, int adds, bool drain,
                                   KIVsplitRule split = KIV_SPLIT_SUGGEST) {
    std::unique_ptr<KIVdyn_tree> t(new KIVdyn_tree(dim, bucket, split));
    // Set while the tree is still empty, so that every point added below is placed under these
    // limits.
    kivDynIndexOf(*t).tuning.block_max = 24;
    kivDynIndexOf(*t).tuning.buffer_cap = 6;
    // Asks for at least one point even when `adds` is 0. The loop that adds them then does not
    // run, and the tree stays empty.
    kivtest::Points pts(std::max(adds, 1), dim);
    kivtest::Rng rng(7);
    kivtest::fill(pts, shape, rng);
    // The last batch takes what is left: 300 points go in as 42 batches of 7 and one of 6.
    for (int i = 0; i < adds; i += 7) t->kivAdd(pts.pts() + i, std::min(7, adds - i));
    std::vector<KIVid> gone;
    // Counts on a new tree numbering its points from 0. With 8 points the ids 0, 3 and 6 go and 1,
    // 2, 4, 5 and 7 stay, which the table of faults further down relies on.
    for (KIVid id = 0; id < adds; id += 3) gone.push_back(id);
    t->kivRemove(gone.data(), static_cast<std::int64_t>(gone.size()));
    // Clearing empties the tree but does not take the next id back, so a drained tree still has
    // something to save: the number its next point gets.
    if (drain) t->kivClear();
    return t;
}

/// Everything two trees should agree on at seeded queries: every search's
/// distances bit for bit, the k-nearest ids where no tie makes the last
/// slot's choice open, the ball searches' sets and counts.
void expectAnswersAlike(const KIVdyn_tree& a, const KIVdyn_tree& b) {
    const int dim = a.theDim();
    const int k = 5;
    kivtest::Rng rng(11);
    std::vector<KIVcoord> q(static_cast<std::size_t>(dim));
    for (int i = 0; i < 20; i++) {
        for (int d = 0; d < dim; d++)
            q[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(rng.uniform(-1.2, 1.2));
        std::vector<KIVid> ia(k), ib(k);
        std::vector<KIVdist> da(k), db(k);
        // Both kinds of search run at each query. The distances of the second, the priority
        // search, are the ones left in `da` for the radius below.
        for (const bool priority : {false, true}) {
            if (priority) {
                a.kivkPriSearch(q.data(), k, ia.data(), da.data());
                b.kivkPriSearch(q.data(), k, ib.data(), db.data());
            } else {
                a.kivkSearch(q.data(), k, ia.data(), da.data());
                b.kivkSearch(q.data(), k, ib.data(), db.data());
            }
            // Compares all k slots, so trees of fewer than k points must also agree on which slots
            // stay at KIV_DIST_INF.
            EXPECT_EQ(da, db);
            for (int j = 0; j < k; j++) {
                // Several points may tie for the last slot and either tree may pick another of
                // them, so ids at that distance are not compared. With distances 1, 2, 2, 3, 3 the
                // slots 0 to 2 are checked and 3 and 4 are not. When the last slot is infinite
                // there were fewer than k points, nothing was left to choose, and every slot is
                // checked, the unfilled ones too.
                if (da[j] < da[k - 1] || da[k - 1] == KIV_DIST_INF) {
                    EXPECT_EQ(ia[j], ib[j]) << "slot " << j;
                }
            }
        }
        // The third nearest distance puts a point exactly on the ball's boundary. With fewer than
        // three points there is no such distance, and 1 is used instead.
        const KIVdist r2 = da[2] == KIV_DIST_INF ? KIVdist(1) : da[2];
        std::vector<KIVid> ba, bb;
        EXPECT_EQ(a.kivBallSearch(q.data(), r2, ba), b.kivBallSearch(q.data(), r2, bb));
        // The comparison is of sets: the order in which a ball search lists its ids is left open,
        // so both lists are sorted first.
        std::sort(ba.begin(), ba.end());
        std::sort(bb.begin(), bb.end());
        EXPECT_EQ(ba, bb);
        // With k = 0 the search takes no output arrays and gives just the count of points in the
        // ball.
        EXPECT_EQ(a.kivkFRSearch(q.data(), r2, 0), b.kivkFRSearch(q.data(), r2, 0));
    }
}

/// Whether two trees hold the same points under the same ids and will hand
/// out the same ids next, and answer alike.
void expectSameTree(const KIVdyn_tree& a, const KIVdyn_tree& b) {
    // Stops here on a mismatch, because the queries are sized by the dimension of `a` and would
    // not fit a `b` of another one.
    ASSERT_EQ(a.theDim(), b.theDim());
    EXPECT_EQ(a.nPoints(), b.nPoints());
    EXPECT_EQ(a.nextId(), b.nextId());
    std::vector<KIVid> ia, ib;
    std::vector<KIVcoord> ca, cb;
    // The lists are compared as they come, without sorting, so the order of the ids and the
    // coordinates that go with them must match as well.
    a.kivIds(ia, &ca);
    b.kivIds(ib, &cb);
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(ca, cb);
    expectAnswersAlike(a, b);
}

/// The message of the fatal error that opening the bytes makes, or "" when
/// they open; an opened tree is searched and saved again.
std::string openError(const std::string& bytes) {
    // Turns fatal errors into exceptions for the length of this call, so that one test can go
    // through thousands of damaged files in one process and read each message.
    Throwing throwing;
    const kivtest::Block block(bytes);
    try {
        std::unique_ptr<KIVdyn_tree> t = kivOpenDynIndexMemory(block.data(), block.size());
        // Bytes that open are put to use, search and save, so that a tree opened from bad data has
        // a chance to show it. This is inside the try block, so a fatal error raised here is
        // returned as the message too.
        expectAnswersAlike(*t, *t);
        saved(*t);
        return "";
    } catch (const Fatal& e) {
        return e.what();
    }
}

} // namespace

// Each case is saved in three ways, which must give the same bytes, and opened in three ways,
// which must each give the saved tree. Then the original and one opened tree are both added to, to
// show that they go on alike.
TEST(DynIndexFile, OpenedTreesAreTheSavedTrees) {
    struct Case {
        const char* what;
        kivtest::Shape shape;
        int dim, bucket, adds;
        bool drain;
        KIVsplitRule split;
    };
    const Case cases[] = {
        {"empty", kivtest::Shape::Uniform, 3, 16, 0, false, KIV_SPLIT_SUGGEST},
        {"one point", kivtest::Shape::Uniform, 2, 1, 1, false, KIV_SPLIT_STD},
        {"uniform, many blocks", kivtest::Shape::Uniform, 3, 2, 300, false, KIV_SPLIT_SUGGEST},
        {"clustered", kivtest::Shape::Clustered, 4, 5, 200, false, KIV_SPLIT_FAIR},
        {"lattice: ties", kivtest::Shape::Lattice, 2, 3, 150, false, KIV_SPLIT_MIDPT},
        {"duplicates", kivtest::Shape::Duplicates, 1, 4, 100, false, KIV_SPLIT_SL_FAIR},
        {"everything removed", kivtest::Shape::Uniform, 3, 16, 50, true, KIV_SPLIT_SUGGEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<KIVdyn_tree> t = grown(c.shape, c.dim, c.bucket, c.adds, c.drain, c.split);
        const std::string bytes = saved(*t);
        std::string made;
        // The third way of saving, into a string, must agree with the stream's bytes exactly.
        t->IndexBytes(made);
        EXPECT_EQ(made, bytes);
        const std::string path = tmpPath("dyn.kvx");
        // The path overload returns 0 when the file was written. Going on without the file would
        // make the open below a fatal error.
        ASSERT_EQ(t->SaveIndex(path.c_str()), 0);
        std::istringstream in(bytes);
        std::vector<std::unique_ptr<KIVdyn_tree>> opened;
        opened.push_back(kivOpenDynIndex(path));
        opened.push_back(kivReadDynIndex(in));
        opened.push_back(kivOpenDynIndexMemory(bytes.data(), bytes.size()));
        for (const std::unique_ptr<KIVdyn_tree>& o : opened) {
            expectSameTree(*t, *o);
            // Built from the points at once, its box is theirs.
            std::vector<KIVid> ids;
            std::vector<KIVcoord> coords;
            o->kivIds(ids, &coords);
            const std::size_t dd = static_cast<std::size_t>(c.dim);
            // The expected box starts inside out, low at infinity and high at minus infinity, so
            // that the first point sets both ends.
            std::vector<KIVcoord> lo(dd), hi(dd), want_lo(dd, KIV_DIST_INF),
                want_hi(dd, -KIV_DIST_INF);
            for (std::size_t i = 0; i < coords.size(); i++) {
                // The coordinates lie point after point, so position i belongs to dimension i %
                // dd. In three dimensions position 7 is dimension 1 of the third point.
                want_lo[i % dd] = std::min(want_lo[i % dd], coords[i]);
                want_hi[i % dd] = std::max(want_hi[i % dd], coords[i]);
            }
            // kivBounds reports by its result whether there is a box at all. An empty tree has
            // none, and its corners are then not looked at.
            ASSERT_EQ(o->kivBounds(lo.data(), hi.data()), !ids.empty());
            if (!ids.empty()) {
                EXPECT_EQ(lo, want_lo);
                EXPECT_EQ(hi, want_hi);
            }
            // The bucket size and the split rule do not show in exact answers, so they are read
            // from the index itself.
            const KIVdynIndex& ix = kivDynIndexOf(*o);
            EXPECT_EQ(ix.bs, c.bucket);
            EXPECT_EQ(ix.split, c.split);
            // Saved again, the same bytes.
            EXPECT_EQ(saved(*o), bytes);
        }
        // Both go on alike: the same ids for the same points, the same
        // answers after them.
        std::unique_ptr<KIVdyn_tree>& o = opened.front();
        const std::vector<KIVcoord> more(static_cast<std::size_t>(c.dim) * 9, KIVcoord(0.25));
        // Nine copies of one point go into both trees. Each call returns the first id it gave out,
        // so after 300 additions both must return 300, even though a third of those points are
        // gone.
        EXPECT_EQ(t->kivAddBlock(more.data(), 9), o->kivAddBlock(more.data(), 9));
        expectSameTree(*t, *o);
        std::remove(path.c_str());
    }
}

TEST(DynIndexFile, AnOpenBuildsTheCellsAndBlocksAFirstBatchBuilds) {
    // An open cuts and builds on every core; one thread builds the same
    // cells (cuts, boxes, numbers) and blocks (slots, ids) from the same
    // points, so visits and approximate answers are the same too.
    for (const kivtest::Shape shape : {kivtest::Shape::Clustered, kivtest::Shape::Duplicates}) {
        SCOPED_TRACE(kivtest::shapeName(shape));
        const int n = 70000, dim = 2;
        kivtest::Points pts(n, dim);
        kivtest::Rng rng(21);
        kivtest::fill(pts, shape, rng);
        KIVdyn_tree t(dim, 4, KIV_SPLIT_MIDPT);
        // One batch into an empty tree under its own tuning: this is the build that an open is
        // expected to repeat cell for cell.
        t.kivAdd(pts.pts(), n);
        const std::string bytes = saved(t);
        std::unique_ptr<KIVdyn_tree> o = kivOpenDynIndexMemory(bytes.data(), bytes.size());
        const KIVdynIndex &a = kivDynIndexOf(t), &b = kivDynIndexOf(*o);
        // Makes sure there are more than a handful of blocks, as the comparison would show little
        // on a tree of one or two.
        ASSERT_GT(a.blocks.size(), 8u);
        ASSERT_EQ(a.nodes.size(), b.nodes.size());
        EXPECT_EQ(a.root, b.root);
        // The boxes are one flat array indexed by cell number, so they can be equal only if both
        // builds numbered their cells alike.
        EXPECT_EQ(a.boxes, b.boxes);
        for (std::size_t i = 0; i < a.nodes.size(); i++) {
            const KIVdynNode &x = a.nodes[i], &y = b.nodes[i];
            EXPECT_TRUE(x.parent == y.parent && x.kid[0] == y.kid[0] && x.kid[1] == y.kid[1] &&
                        x.block == y.block && x.cd == y.cd && x.cv == y.cv && x.held == y.held &&
                        x.height == y.height)
                << "cell " << i;
        }
        ASSERT_EQ(a.blocks.size(), b.blocks.size());
        for (std::size_t k = 0; k < a.blocks.size(); k++) {
            // The counts must match before the slots are read, or the loop could ask `b` for a
            // slot it does not hold.
            ASSERT_EQ(a.blocks[k]->nHeld(), b.blocks[k]->nHeld());
            for (int slot = 0; slot < a.blocks[k]->nHeld(); slot++)
                ASSERT_EQ(a.blocks[k]->id(slot), b.blocks[k]->id(slot)) << "block " << k;
        }
        std::vector<KIVid> ia(6), ib(6);
        std::vector<KIVdist> da(6), db(6);
        // The queries are points of the tree, numbers 0, 7, 14 and so on up to 294, each run
        // exactly and then with an error bound.
        for (int i = 0; i < 300; i += 7) {
            for (const double eps : {0.0, 0.5}) {
                t.kivkSearch(pts[i], 6, ia.data(), da.data(), eps);
                // Copied before the second search, which sets the same variable again.
                const int va = KIVptsVisited;
                o->kivkSearch(pts[i], 6, ib.data(), db.data(), eps);
                EXPECT_EQ(KIVptsVisited, va);
                // Ids are compared even among ties here, unlike in expectAnswersAlike: the same
                // cells searched the same way must settle ties the same way.
                EXPECT_EQ(ia, ib);
                EXPECT_EQ(da, db);
            }
        }
    }
}

TEST(DynIndexFile, IdsSkippedAndRemovedStayHandedOut) {
    KIVdyn_tree t(2);
    const KIVcoord p[] = {1, 2, 3, 4};
    t.kivAddBlock(p, 2);
    // Moves the next id up to 1000; it does not add 1000 to it. Two points were added, so a sum
    // would give 1002 and the checks below would fail.
    t.kivSkipIds(1000);
    const KIVid last = 1;
    t.kivRemove(&last, 1);
    // The saved bytes live only inside this lambda. They are gone when the tree is first used, so
    // the tree must not lean on them.
    std::unique_ptr<KIVdyn_tree> o = [&] {
        const std::string b = saved(t);
        return kivOpenDynIndexMemory(b.data(), b.size());
    }();
    EXPECT_EQ(o->nextId(), 1000);
    EXPECT_TRUE(o->kivHas(0));
    // Id 1 was removed before the save. It must stay unknown and must not be given to the next
    // point, which gets 1000.
    EXPECT_FALSE(o->kivHas(1));
    EXPECT_EQ(o->kivAddBlock(p, 1), 1000);
}

TEST(DynIndexFile, EveryChangedByteIsRefusedNamingItsPlace) {
    // Eight points keep the file short, which matters because each of its bytes costs three opens.
    std::unique_ptr<KIVdyn_tree> t = grown(kivtest::Shape::Uniform, 2, 2, 8, false);
    const std::string bytes = saved(*t);
    for (std::size_t at = 0; at < bytes.size(); at++)
        for (unsigned char x : {0x01, 0x80, 0xff}) {
            std::string damaged = bytes;
            // None of the three masks is 0, so the byte does change: in its lowest bit, in its
            // highest bit, or in all eight.
            damaged[at] = static_cast<char>(damaged[at] ^ x);
            const std::string err = openError(damaged);
            ASSERT_NE(err, "") << "byte " << at << " ^ " << int(x);
            // The region is looked up in the undamaged bytes, since the damaged ones may have a
            // broken section table.
            EXPECT_NE(err.find(kivtest::regionOf(bytes, at)), std::string::npos)
                << "byte " << at << " ^ " << int(x) << ": " << err;
        }
}

TEST(DynIndexFile, EveryTruncationIsRefusedNamingItsPlace) {
    std::unique_ptr<KIVdyn_tree> t = grown(kivtest::Shape::Uniform, 2, 2, 8, false);
    const std::string bytes = saved(*t);
    // Runs from the empty file to one byte short of the whole. The region expected in the message
    // is that of byte `len`, the first one missing.
    for (std::size_t len = 0; len < bytes.size(); len++) {
        const std::string err = openError(bytes.substr(0, len));
        ASSERT_NE(err, "") << "length " << len;
        EXPECT_NE(err.find(kivtest::regionOf(bytes, len)), std::string::npos)
            << "length " << len << ": " << err;
    }
    // The other way round: a file with one byte too many is refused as well.
    EXPECT_EQ(openError(bytes + std::string(1, '\0')),
              "1 bytes after the last section (points) of the index file");
}

TEST(DynIndexFile, FaultsBehindValidChecksumsHaveClearMessages) {
    std::unique_ptr<KIVdyn_tree> t = grown(kivtest::Shape::Uniform, 2, 2, 8, false);
    const std::string d = saved(*t);
    const std::size_t state = kivtest::sectionAt(d, kDynState), ids = kivtest::sectionAt(d, kIds),
                      pts = kivtest::sectionAt(d, kPoints);
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const KIVcoord nan = std::numeric_limits<KIVcoord>::quiet_NaN();
    const KIVcoord inf = std::numeric_limits<KIVcoord>::infinity();
    // One change to the saved file: where it goes, how wide it is, and the exact message it must
    // bring. `coord` is used when `bytes` is 0 and `value` otherwise.
    struct Fault {
        const char* what;
        std::size_t at;
        int bytes; // 1, 4, 8, or 0 for a coordinate
        std::int64_t value;
        KIVcoord coord;
        const char* message;
    };
    // The tree holds ids 1, 2, 4, 5, 7 (0, 3 and 6 removed); next id 8.
    const Fault faults[] = {
        {"negative id", ids, 8, -1, 0,
         "Ids not increasing from 0 in the ids section of the index file"},
        {"ids out of order", ids + 8, 8, 1, 0,
         "Ids not increasing from 0 in the ids section of the index file"},
        {"id at the next id", ids + 32, 8, 8, 0,
         "An id not below the next id in the ids section of the index file"},
        {"next id negative", state, 8, -1, 0,
         "Next id out of range in the state section of the index file"},
        {"next id the largest", state, 8, max, 0,
         "Next id out of range in the state section of the index file"},
        {"split rule", state + 8, 4, 6, 0,
         "Split rule out of range in the state section of the index file"},
        {"reserved", state + 12, 4, 1, 0,
         "Reserved field not zero in the state section of the index file"},
        {"NaN", pts + sizeof(KIVcoord), 0, 0, nan,
         "NaN or infinite coordinate in the points section of the index file"},
        {"infinity", pts, 0, 0, -inf,
         "NaN or infinite coordinate in the points section of the index file"},
        {"dimension 0", kOffDim, 4, 0, 0, "Dimension out of range in the header of the index file"},
        {"a root", kOffRoot, 4, 0, 0,
         "Nodes not allowed in a dynamic tree: the header of the index file names a root or "
         "counts nodes"},
        {"a leaf counted", kOffLeaves, 4, 1, 0,
         "Nodes not allowed in a dynamic tree: the header of the index file names a root or "
         "counts nodes"},
        {"kind kd", kOffKind, 1, kKindKd, 0,
         "Section not allowed in a kd-tree: the state section of the index file"},
        {"kind out of range", kOffKind, 1, 3, 0,
         "Tree kind out of range in the header of the index file"},
        {"bucket", kOffBucket, 4, 0, 0, "Bucket size out of range in the header of the index file"},
        {"count", kOffN, 4, 4, 0,
         "Size does not match the counts for the ids section of the index file in the section "
         "table"},
        {"a box section", kFixedSize, 4, kBox, 0,
         "Section not allowed in a dynamic tree: the box section of the index file"},
        {"no state", kFixedSize, 4, 99, 0,
         "Unknown required section (type 99) in the index file (written by a newer kiv?)"},
        {"precision", kOffCoordSize, 1, sizeof(KIVcoord) == 8 ? 4 : 8, 0,
         sizeof(KIVcoord) == 8 ? "The index file holds single-precision coordinates: open it with "
                                 "the single-precision library (kiv::kivf)"
                               : "The index file holds double-precision coordinates: open it with "
                                 "the double-precision library (kiv::kiv)"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        std::string file = d;
        unsigned char* p = reinterpret_cast<unsigned char*>(&file[f.at]);
        // The type passed to `put` sets how many bytes are written, hence the cast for the 4-byte
        // fields: a plain `value` would overwrite the 4 bytes after them too.
        if (f.bytes == 0)
            put(p, f.coord);
        else if (f.bytes == 1)
            *p = static_cast<unsigned char>(f.value);
        else if (f.bytes == 4)
            put(p, static_cast<std::uint32_t>(f.value));
        else
            put(p, f.value);
        // Makes the checksums fit the changed bytes. Without this each case would stop at a
        // checksum mismatch and not reach the check it is meant for.
        kivtest::reseal(file);
        EXPECT_EQ(openError(file), f.message);
    }
    // An optional section of an unknown type is skipped.
    std::string skipped = d;
    put(reinterpret_cast<unsigned char*>(&skipped[kFixedSize]), std::uint32_t(99));
    // Clears the word after the type, which marks the section as required. Type 99 is then passed
    // over, and the error is that no state section is left. With the word kept, as in the "no
    // state" case above, type 99 is itself the error.
    put(reinterpret_cast<unsigned char*>(&skipped[kFixedSize + 4]), std::uint32_t(0));
    kivtest::reseal(skipped);
    EXPECT_EQ(openError(skipped),
              "No entry for the state section of the index file in the section table");
}

TEST(DynIndexFile, EachKindOpensOnlyAsItself) {
    Throwing throwing;
    kivtest::Points pts(20, 2);
    kivtest::Rng rng(3);
    kivtest::fill(pts, kivtest::Shape::Uniform, rng);
    KIVkd_tree kd(pts.pts(), 20, 2);
    std::ostringstream out(std::ios::binary);
    kd.SaveIndex(out);
    const std::string s = out.str();
    // The tree is a temporary that lasts to the end of this statement. That is enough, because
    // `saved` returns a string of its own.
    const std::string d = saved(*grown(kivtest::Shape::Uniform, 2, 3, 20, false));
    EXPECT_EQ(openError(s), "The index file holds a static tree: open it with kivOpenIndex");
    try {
        kivOpenIndexMemory(d.data(), d.size());
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "The index file holds a dynamic tree: open it with kivOpenDynIndex");
    }
    KIVindexInfo info;
    // Reads the facts about a file of either kind, without opening it as a tree.
    ASSERT_TRUE(kivIndexInfo(d.data(), d.size(), info));
    EXPECT_TRUE(info.dynamic);
    EXPECT_FALSE(info.bd);
    EXPECT_EQ(info.dim, 2);
    // 20 points were added and the ids 0, 3, up to 18 removed, which is 7, so 13 are left.
    EXPECT_EQ(info.n, 13);
    EXPECT_EQ(info.bucket_size, 3);
    ASSERT_TRUE(kivIndexInfo(s.data(), s.size(), info));
    EXPECT_FALSE(info.dynamic);
}

TEST(DynIndexFile, FileErrors) {
    KIVdyn_tree t(3);
    const std::string missing = tmpPath("missing.kvx");
    {
        // The inner scope ends the throwing before the death tests below, which need a fatal error
        // to print its message and exit with code 1.
        Throwing throwing;
        try {
            kivOpenDynIndex(missing);
            ADD_FAILURE();
        } catch (const Fatal& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot open the index file " + missing + ": No such file or directory");
        }
    }
    // A path that cannot be opened is not fatal when saving: the error number comes back to the
    // caller. Opening a missing file, above, is fatal.
    EXPECT_EQ(t.SaveIndex((std::string(KIV_TEST_TMP) + "/no/such/dir/x.kvx").c_str()), ENOENT);
    // On Linux, writes to /dev/full fail as on a full disk, so the stream goes bad during the
    // save.
    std::ofstream full("/dev/full", std::ios::binary);
    EXPECT_EXIT(
        t.SaveIndex(full), testing::ExitedWithCode(1),
        kivtest::exactly(kivtest::kivErrorText("Cannot write the index file: the stream failed")));
    std::string bytes = saved(t);
    // One bit is changed and the file is not resealed, so this time the checksum is what must
    // catch it.
    bytes[kivtest::sectionAt(bytes, kDynState)] ^= 1;
    EXPECT_EXIT(kivOpenDynIndexMemory(bytes.data(), bytes.size()), testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText(
                    "Checksum mismatch in the state section of the index file")));
}

TEST(DynIndexFile, SavesBesideUpdatesSeeWholeUpdates) {
    // Batches of 10 added on one thread while another saves: each file holds
    // whole batches, ids 0 .. n-1, and the next id n.
    KIVdyn_tree t(2);
    // Tells the saving loop that the last batch is in. It is atomic because one thread sets it
    // while the other reads it.
    std::atomic<bool> done(false);
    std::thread adder([&] {
        std::vector<KIVcoord> batch(20);
        for (int b = 0; b < 200; b++) {
            for (int i = 0; i < 20; i++) batch[static_cast<std::size_t>(i)] = KIVcoord(b + i);
            t.kivAddBlock(batch.data(), 10);
        }
        done = true;
    });
    int checked = 0;
    // The second condition makes at least one save happen even if the adder finishes before the
    // loop starts.
    while (!done || checked == 0) {
        const std::string b = saved(t);
        std::unique_ptr<KIVdyn_tree> o = kivOpenDynIndexMemory(b.data(), b.size());
        // A save that caught a batch half done would hold a count such as 1234. Nothing is removed
        // here, so the next id must equal the count as well.
        EXPECT_EQ(o->nPoints() % 10, 0);
        EXPECT_EQ(o->nextId(), o->nPoints());
        checked++;
    }
    adder.join();
}
