// kiv-test: both precisions
// Index files: trees saved and opened (copied, mapped, from memory and from
// streams) are the saved trees and answer bit for bit alike; every damaged
// file is refused with a message naming the section at fault, and none that
// is opened unverified can make a search read out of bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "indexbytes.h"
#include "io/index_format.h"
#include "kivtest.h"
#include "search/fixed_radius_search.h"
#include "tree/leaf_copy.h"

namespace {

using namespace kivindex;
using kivtest::Block;
using kivtest::regionOf;
using kivtest::reseal;
using kivtest::sectionAt;

using kivtest::Fatal;
using kivtest::Throwing;

// The index bytes of t as one string, through the stream form of SaveIndex. Tests compare these
// strings whole, so two trees pass as the same only if they save the same file byte for byte.
std::string saved(KIVkd_tree& t) {
    std::ostringstream out(std::ios::binary);
    t.SaveIndex(out);
    return out.str();
}

/// Everything a tree shows: its exact dump (every value, the index array
/// and the nodes), its statistics and its kind.
std::string describe(KIVkd_tree& t) {
    std::ostringstream out;
    t.DumpExact(KIVtrue, out);
    KIVkdStats st;
    t.getStats(st);
    // The class and the leaf order go in as words, so that two trees with equal dumps and
    // statistics still give different strings when one is a bd-tree, or when only one has its
    // leaf-ordered copy.
    out << st.dim << " " << st.n_pts << " " << st.bucket_size << " " << st.n_leaves << " "
        << st.n_trivial << " " << st.n_splits << " " << st.n_shrinks << " " << st.depth << " "
        << st.ar_sum << (dynamic_cast<KIVbd_tree*>(&t) != nullptr ? " bd" : " kd")
        << (t.kivLeafOrdered() ? " ordered" : "");
    return out.str();
}

/// The answers of every search on seeded queries, with their visit counts:
/// standard (exact and approximate), priority and fixed-radius.
std::vector<double> answers(KIVkd_tree& t, int queries = 25) {
    // The queries come from a generator seeded with 11 on every call, so two trees of the same
    // dimension get the same queries and their vectors can be compared with ==. With k = 4 a query
    // adds 4 * (2 * 4 + 1) + 1 = 37 numbers: four searches of four neighbors and a visit count,
    // and the fixed-radius count. The default 25 queries make 925.
    std::vector<double> a;
    const int dim = t.theDim();
    const int n = t.nPoints();
    // A tree of no points gives an empty vector. Going on would make k zero and read dist[k - 1]
    // before the start of the vector.
    if (n == 0) return a;
    // Asking for more neighbors than points is a fatal error, so a tree of 1 to 3 points is asked
    // for all it has.
    const int k = n < 4 ? n : 4;
    kivtest::Rng rng(11);
    std::vector<KIVcoord> q(static_cast<std::size_t>(dim));
    std::vector<KIVidx> idx(static_cast<std::size_t>(k));
    std::vector<KIVdist> dist(static_cast<std::size_t>(k));
    // Must run right after a search: idx and dist are reused by the next one, and the visit count
    // is read from a global that the search has just set.
    auto keep = [&](int visited) {
        for (int j = 0; j < k; j++) {
            a.push_back(idx[static_cast<std::size_t>(j)]);
            a.push_back(dist[static_cast<std::size_t>(j)]);
        }
        a.push_back(visited);
    };
    for (int i = 0; i < queries; i++) {
        for (int d = 0; d < dim; d++)
            q[static_cast<std::size_t>(d)] = static_cast<KIVcoord>(rng.uniform(-1.2, 1.2));
        t.kivkSearch(q.data(), k, idx.data(), dist.data());
        keep(KIVptsVisited);
        t.kivkSearch(q.data(), k, idx.data(), dist.data(), 0.5);
        keep(KIVptsVisited);
        t.kivkPriSearch(q.data(), k, idx.data(), dist.data());
        keep(KIVptsVisited);
        // The distance of the k-th neighbor just found becomes the radius, so the fixed-radius
        // search has at least k points to report. It is copied out first because the same dist
        // array then receives that search's results.
        const KIVdist r2 = dist[static_cast<std::size_t>(k - 1)];
        a.push_back(t.kivkFRSearch(q.data(), r2, k, idx.data(), dist.data()));
        // The fixed-radius search has a visit counter of its own; KIVptsVisited would still belong
        // to the priority search.
        keep(KIVkdFRPtsVisited);
    }
    return a;
}

/// The concatenation of pieces.
std::string joined(const std::vector<KIVindexPiece>& pieces) {
    std::string s;
    // Appended by size and not as C strings, since index bytes contain zeros.
    for (const KIVindexPiece& p : pieces) s.append(static_cast<const char*>(p.data), p.size);
    return s;
}

/// Every way of opening the index bytes of `saved_tree`: from memory
/// (copied and used in place), from the tree's own pieces (copied and used
/// in place), from a stream, and from a file (copied, mapped, mapped and
/// verified). `made` keeps the pieces' bytes that are not the tree's.
std::vector<std::unique_ptr<KIVkd_tree>> openEveryWay(const std::string& bytes, const Block& block,
                                                      const std::string& path,
                                                      KIVkd_tree& saved_tree, std::string& made) {
    // The trees opened with KIV_INDEX_MAP from pieces or from the block may use those bytes in
    // place, so `block`, `made` and `saved_tree` have to outlive the returned vector. The file is
    // written anew at each call on the same path; callers drop the trees of one call before making
    // the next.
    kivtest::writeFile(path, bytes);
    std::vector<std::unique_ptr<KIVkd_tree>> v;
    const std::vector<KIVindexPiece> pieces = saved_tree.IndexPieces(made);
    // The pieces, laid end to end, have to be the very file SaveIndex writes; otherwise the opens
    // from pieces below would test something other than the opens from bytes.
    EXPECT_EQ(joined(pieces), bytes);
    const int count = static_cast<int>(pieces.size());
    v.push_back(kivOpenIndexPieces(pieces.data(), count));
    v.push_back(kivOpenIndexPieces(pieces.data(), count, KIV_INDEX_MAP | KIV_INDEX_VERIFY));
    v.push_back(kivOpenIndexMemory(bytes.data(), bytes.size()));
    v.push_back(kivOpenIndexMemory(block.data(), block.size(), KIV_INDEX_MAP));
    std::istringstream in(bytes);
    v.push_back(kivReadIndex(in));
    v.push_back(kivOpenIndex(path));
    v.push_back(kivOpenIndex(path, KIV_INDEX_MAP));
    v.push_back(kivOpenIndex(path, KIV_INDEX_MAP | KIV_INDEX_VERIFY));
    return v;
}

/// The message of the fatal error that opening the bytes makes, or "" when
/// they open; an opened tree is searched, printed, summarised and saved.
std::string openError(const std::string& bytes, unsigned flags) {
    // Installed before the open, so that a fatal error becomes a Fatal exception here instead of
    // ending the test program.
    Throwing throwing;
    // Declared before the tree, and therefore destroyed after it: a tree opened with KIV_INDEX_MAP
    // may read these bytes until its last use.
    const Block block(bytes);
    try {
        std::unique_ptr<KIVkd_tree> t = kivOpenIndexMemory(block.data(), block.size(), flags);
        // An accepted tree is put to use at once, so that damage the open let through is walked by
        // searches, dump and save. A fatal error from any of these is returned just like one from
        // the open.
        answers(*t, 3);
        describe(*t);
        saved(*t);
        return "";
    } catch (const Fatal& e) {
        return e.what();
    }
}

/// A mapped open checks the index array's entries to be in range only; that
/// none repeats, kivVerifyIndex (or KIV_INDEX_VERIFY) checks. So this.
const char* const kRepeated = "Point index repeated in the index section of the index file";

/// The message of the fatal error that opening the bytes mapped and then
/// verifying the tree makes, or "" (the tree is searched in between).
std::string verifyError(const std::string& bytes) {
    Throwing throwing;
    const Block block(bytes);
    try {
        std::unique_ptr<KIVkd_tree> t =
            kivOpenIndexMemory(block.data(), block.size(), KIV_INDEX_MAP);
        // Searching comes before verifying, so the tree is used while its damage is still
        // unreported. A message from the open would be returned in the same way; callers first
        // check that openError with KIV_INDEX_MAP gives "", which leaves kivVerifyIndex as the
        // source.
        answers(*t, 3);
        t->kivVerifyIndex();
        return "";
    } catch (const Fatal& e) {
        return e.what();
    }
}

/// A small tree of each kind, with its leaf-ordered copy.
struct Sample {
    // The tree refers to these points and does not copy them, so they are declared first: members
    // are destroyed in reverse order, and the tree goes before its points.
    kivtest::Points pts;
    std::unique_ptr<KIVkd_tree> tree;
    Sample(bool bd, int n = 40, int dim = 3) : pts(n, dim) {
        // A fixed seed: two samples of equal n and dim hold the same points, whether kd-tree or
        // bd-tree.
        kivtest::Rng rng(5);
        kivtest::fill(pts, kivtest::Shape::Clustered, rng);
        if (bd)
            tree.reset(
                new KIVbd_tree(pts.pts(), n, dim, 2, KIV_SPLIT_SUGGEST, KIV_SHRINK_CENTROID));
        else
            tree.reset(new KIVkd_tree(pts.pts(), n, dim, 2));
        // Gives the saved file a leaf copy section, which several tests damage or expect to be the
        // last one.
        tree->kivLeafOrder(true);
    }
};

// The process id and the precision keep test programs running at the same time from writing each
// other's files. Process 1234 in double precision gets "saved.kvx.1234.d" for "saved.kvx".
std::string tmpPath(const std::string& name) {
    return std::string(KIV_TEST_TMP) + "/" + name + "." + std::to_string(getpid()) +
           (sizeof(KIVcoord) == 4 ? ".f" : ".d");
}

} // namespace

TEST(IndexFile, OpenedTreesAreTheSavedTreesAndAnswerAlike) {
    struct Case {
        int shrink; // -1: a kd-tree
        int bucket, dim;
    };
    // Both kinds of tree, buckets of one and of several points, and dimensions 2 to 4. Each case
    // is run with every split rule, four shapes of points, and with and without the leaf copy.
    const Case cases[] = {
        {-1, 1, 2}, {-1, 4, 3}, {KIV_SHRINK_SIMPLE, 1, 2}, {KIV_SHRINK_CENTROID, 3, 4}};
    const kivtest::Shape shapes[] = {kivtest::Shape::Uniform, kivtest::Shape::Clustered,
                                     kivtest::Shape::Duplicates, kivtest::Shape::Lattice};
    const std::string path = tmpPath("roundtrip.kvx");
    for (const Case& c : cases)
        for (int rule = 0; rule < KIV_N_SPLIT_RULES; rule++)
            for (kivtest::Shape shape : shapes) {
                SCOPED_TRACE(testing::Message() << "shrink " << c.shrink << " rule " << rule << " "
                                                << kivtest::shapeName(shape) << " bucket "
                                                << c.bucket << " dim " << c.dim);
                const int n = 150;
                kivtest::Points p(n, c.dim);
                // The seed depends on rule and dimension only: rule 3 in dimension 4 gives 34. The
                // kd-tree and bd-tree cases of dimension 2 therefore index the same points.
                kivtest::Rng rng(static_cast<std::uint64_t>(rule * 10 + c.dim));
                kivtest::fill(p, shape, rng);
                std::unique_ptr<KIVkd_tree> t;
                if (c.shrink < 0)
                    t.reset(new KIVkd_tree(p.pts(), n, c.dim, c.bucket, KIVsplitRule(rule)));
                else
                    t.reset(new KIVbd_tree(p.pts(), n, c.dim, c.bucket, KIVsplitRule(rule),
                                           KIVshrinkRule(c.shrink)));
                for (bool ordered : {false, true}) {
                    t->kivLeafOrder(ordered);
                    // Taken after kivLeafOrder, because the leaf copy is part of the file and of
                    // the description. The first round saves without it, the second with it.
                    const std::string bytes = saved(*t);
                    const std::string want = describe(*t);
                    const std::vector<double> want_answers = answers(*t);
                    const Block block(bytes);
                    // Holds the piece bytes that are not the tree's own. It stands outside the
                    // loop because the opened trees may read it until the loop ends.
                    std::string made;
                    for (auto& o : openEveryWay(bytes, block, path, *t, made)) {
                        EXPECT_EQ(describe(*o), want);
                        EXPECT_EQ(answers(*o), want_answers);
                        // Saved again, it is the same file.
                        EXPECT_EQ(saved(*o), bytes);
                    }
                }
            }
    std::remove(path.c_str());
}

TEST(IndexFile, BallAndPairSearchesOfOpenedTreesAnswerAlike) {
    // They read the points through the tree's point source: an opened tree
    // has its points in the file's block and no row pointers until asked.
    for (bool bd : {false, true}) {
        Sample s(bd, 400, 3);
        const std::string bytes = saved(*s.tree);
        const Block block(bytes);
        std::unique_ptr<KIVkd_tree> t =
            kivOpenIndexMemory(block.data(), block.size(), KIV_INDEX_MAP);
        const KIVdist r2 = 0.01f;
        std::vector<KIVidx> want, got;
        // The result vectors are compared element by element, order included: the opened tree has
        // the same nodes and has to report its pairs in the same order as the built one.
        s.tree->kivSelfPairs(r2, want);
        t->kivSelfPairs(r2, got);
        EXPECT_EQ(got, want);
        want.clear();
        got.clear();
        s.tree->kivPairSearch(*s.tree, r2, want);
        t->kivPairSearch(*t, r2, got);
        EXPECT_EQ(got, want);
        long long cw = 0, cg = 0;
        s.tree->kivCountPairs(*s.tree, &r2, 1, &cw);
        // One opened tree against one built tree, a mix the other calls do not cover. Both hold
        // the same points, so the count has to equal that of the built tree with itself.
        t->kivCountPairs(*s.tree, &r2, 1, &cg);
        EXPECT_EQ(cg, cw);
        want.clear();
        got.clear();
        s.tree->kivBallSearch(s.pts[7], r2, want);
        t->kivBallSearch(s.pts[7], r2, got);
        EXPECT_EQ(got, want);
    }
}

TEST(IndexFile, EdgeTreesRoundTrip) {
    const std::string path = tmpPath("edge.kvx");
    kivtest::Points none(0, 3), one(1, 2), flat(7, 0), same(30, 2);
    one[0][0] = 0.5f;
    // Minus zero equals zero when values are compared, so a lost sign would go unseen by ==; the
    // comparison of the saved bytes shows it.
    one[0][1] = -0.0f;
    // Thirty copies of one point with a bucket size of 1: no cut can tell them apart.
    for (int i = 0; i < 30; i++) same[i][0] = same[i][1] = 0.25f;
    std::vector<std::unique_ptr<KIVkd_tree>> trees;
    trees.emplace_back(new KIVkd_tree(none.pts(), 0, 3, 1)); // no root, no box
    trees.emplace_back(new KIVkd_tree(one.pts(), 1, 2, 1));
    trees.emplace_back(new KIVkd_tree(flat.pts(), 7, 0, 2)); // no coordinates
    trees.emplace_back(
        new KIVbd_tree(same.pts(), 30, 2, 1, KIV_SPLIT_SL_FAIR, KIV_SHRINK_CENTROID));
    // A dump's empty root leaf and its zero box.
    std::istringstream dump("#KIV\npoints 2 0\ntree 2 0 3\n0 0\n0 0\nleaf 0\n");
    trees.emplace_back(new KIVbd_tree(dump));
    // For the two trees without points answers() is empty on both sides, so their description and
    // their saved bytes carry the whole check.
    for (auto& t : trees) {
        SCOPED_TRACE(describe(*t));
        t->kivLeafOrder(true);
        const std::string bytes = saved(*t);
        const Block block(bytes);
        const std::string want = describe(*t);
        const std::vector<double> want_answers = answers(*t);
        std::string made;
        for (auto& o : openEveryWay(bytes, block, path, *t, made)) {
            EXPECT_EQ(describe(*o), want);
            EXPECT_EQ(answers(*o), want_answers);
            EXPECT_EQ(saved(*o), bytes);
        }
    }
    // The points read from a dump belong to the caller, and the tree uses them while it lives. So
    // the pointer is fetched while the tree still exists, the trees are destroyed next, and only
    // then are the points freed.
    KIVpointArray pa = trees.back()->thePoints();
    trees.clear();
    kivDeallocPts(pa);
    std::remove(path.c_str());

    // A tree object without a point array is saved as a tree of no points,
    // as the dump writer does.
    KIVkd_tree shell(5, 2, 4);
    // The object is made for 5 points in dimension 2 but has no points to save. The file keeps the
    // dimension and records 0 points.
    const std::string bytes = saved(shell);
    std::unique_ptr<KIVkd_tree> back = kivOpenIndexMemory(bytes.data(), bytes.size());
    EXPECT_EQ(back->nPoints(), 0);
    EXPECT_EQ(back->theDim(), 2);
}

TEST(IndexFile, TheFileHoldsTheArraysAndLittleElse) {
    Sample s(false, 1000, 3);
    const std::string bytes = saved(*s.tree);
    // The arrays that have to be in the file whatever the shape of the tree. kivLeafCopySize
    // counts coordinates, not bytes, hence the factor; the box is a low and a high corner of 3
    // coordinates each.
    const std::size_t arrays = 1000 * 3 * sizeof(KIVcoord)                   // points
                               + 1000 * sizeof(KIVidx)                       // index
                               + kivLeafCopySize(1000, 3) * sizeof(KIVcoord) // leaf copy
                               + 2 * 3 * sizeof(KIVcoord);                   // box
    KIVkdStats st;
    s.tree->getStats(st);
    // Empty leaves take no record: a parent names them by a special reference. So n_trivial is
    // taken off before the leaves are multiplied by their record size.
    const std::size_t nodes = static_cast<std::size_t>(st.n_splits) * kSplitSize +
                              static_cast<std::size_t>(st.n_leaves - st.n_trivial) * kLeafSize;
    EXPECT_GE(bytes.size(), arrays + nodes);
    // The 1024 bytes leave room for the header, the section table and the padding between
    // sections. A new section or larger records would have to be added to the sums above.
    EXPECT_LE(bytes.size(), arrays + nodes + 1024);
}

TEST(IndexFile, OpenedTreesOwnTheirPoints) {
    Sample s(true);
    const std::string bytes = saved(*s.tree);
    const Block block(bytes);
    for (unsigned flags : {unsigned(KIV_INDEX_COPY), unsigned(KIV_INDEX_MAP)}) {
        std::unique_ptr<KIVkd_tree> t = kivOpenIndexMemory(block.data(), block.size(), flags);
        // The row pointers, made once from whichever thread asks first.
        std::vector<KIVpointArray> seen(4);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, so the vector needs no lock; the slots are read
        // after the joins. All four must get the same pointer, though they may ask at the same
        // moment.
        for (int i = 0; i < 4; i++)
            threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = t->thePoints(); });
        for (auto& th : threads) th.join();
        for (KIVpointArray pa : seen) EXPECT_EQ(pa, seen[0]);
        for (int i = 0; i < s.pts.n(); i++)
            for (int d = 0; d < s.pts.dim(); d++) EXPECT_EQ(seen[0][i][d], s.pts[i][d]);
        if (flags == KIV_INDEX_MAP) {
            // Used in place: the points are the bytes lent.
            EXPECT_GE(reinterpret_cast<const unsigned char*>(seen[0][0]), block.data());
            EXPECT_LT(reinterpret_cast<const unsigned char*>(seen[0][0]),
                      block.data() + block.size());
        }
        // The file's leaf copy is given up and taken again by the tree.
        const std::vector<double> want = answers(*t);
        t->kivLeafOrder(false);
        EXPECT_FALSE(t->kivLeafOrdered());
        EXPECT_EQ(answers(*t), want);
        t->kivLeafOrder(true);
        EXPECT_EQ(answers(*t), want);
    }
}

TEST(IndexFile, EveryChangedByteIsRefusedNamingItsPlace) {
    for (bool bd : {false, true}) {
        // Twelve points in the plane keep the file small enough to open it three times for each of
        // three changes to every byte.
        Sample s(bd, 12, 2);
        const std::string bytes = saved(*s.tree);
        for (std::size_t at = 0; at < bytes.size(); at++)
            for (unsigned char x : {0x01, 0x80, 0xff}) {
                std::string damaged = bytes;
                // XOR with a value other than zero changes the byte whatever it held: 0x01 flips
                // its lowest bit, 0x80 its highest and 0xff all eight.
                damaged[at] = static_cast<char>(damaged[at] ^ x);
                // A copying open sums every checksum, so no change may pass, not even one in the
                // padding, and the message has to name the region in which regionOf places the
                // byte.
                const std::string err = openError(damaged, KIV_INDEX_COPY);
                ASSERT_NE(err, "") << "byte " << at << " ^ " << int(x);
                EXPECT_NE(err.find(regionOf(bytes, at)), std::string::npos)
                    << "byte " << at << " ^ " << int(x) << ": " << err;
                // Mapped without verification it opens or is refused, and
                // never reads out of bounds (the sanitizer build checks).
                openError(damaged, KIV_INDEX_MAP);
                // Asking for verification makes the mapped open as strict as the copying one. Only
                // a refusal is required here; the wording is checked for the copy above.
                EXPECT_NE(openError(damaged, KIV_INDEX_MAP | KIV_INDEX_VERIFY), "");
            }
    }
}

TEST(IndexFile, EveryTruncationIsRefusedNamingItsPlace) {
    for (bool bd : {false, true}) {
        Sample s(bd, 12, 2);
        const std::string bytes = saved(*s.tree);
        // Starts with the empty file and ends one byte short of the whole. The first missing byte
        // is at offset len, so that is the place the message has to name.
        for (std::size_t len = 0; len < bytes.size(); len++) {
            // The mapped open has to refuse these too: a file that is too short shows without
            // summing any checksum.
            for (unsigned flags : {unsigned(KIV_INDEX_COPY), unsigned(KIV_INDEX_MAP)}) {
                const std::string err = openError(bytes.substr(0, len), flags);
                ASSERT_NE(err, "") << "length " << len;
                EXPECT_NE(err.find(regionOf(bytes, len)), std::string::npos)
                    << "length " << len << ": " << err;
            }
        }
        // The opposite fault, one byte too many, is refused as well: a file has to end exactly
        // where its last section does.
        EXPECT_EQ(openError(bytes + std::string(1, '\0'), KIV_INDEX_COPY),
                  "1 bytes after the last section (leaf copy) of the index file");
    }
}

TEST(IndexFile, RecordsDamagedBehindValidChecksumsNeverReadOutOfBounds) {
    // Every byte of the nodes and of the index array changed, the checksums
    // made right again: only the checks of the structure remain, and a tree
    // they let through must search safely.
    for (bool bd : {false, true}) {
        Sample s(bd, 12, 2);
        const std::string bytes = saved(*s.tree);
        // The node sections and the index array lie between these two offsets. The points after
        // them are left alone, since any change there is merely another value.
        const std::size_t from = sectionAt(bytes, kSplits);
        const std::size_t to = sectionAt(bytes, kPoints);
        int refused = 0, opened = 0;
        for (std::size_t at = from; at < to; at++)
            for (unsigned char x : {0x01, 0x02, 0x10, 0x80, 0xff}) {
                std::string damaged = bytes;
                damaged[at] = static_cast<char>(damaged[at] ^ x);
                // Without new checksums every change would already be refused as a mismatch, and
                // the checks of the structure would not be reached.
                reseal(damaged);
                const std::string err = openError(damaged, KIV_INDEX_COPY);
                (err.empty() ? opened : refused)++;
                // Take an index entry 4 of these 12 points: changed by 0x01 in its low byte it
                // becomes 5, in range but present elsewhere, which a mapped open accepts. Changed
                // by 0x10 it becomes 20, out of range, which every open refuses. Apart from the
                // repeated index, the mapped open has to give the same message as the copying one.
                EXPECT_EQ(openError(damaged, KIV_INDEX_MAP), err == kRepeated ? "" : err);
                EXPECT_EQ(openError(damaged, KIV_INDEX_MAP | KIV_INDEX_VERIFY), err);
                if (err == kRepeated) {
                    EXPECT_EQ(verifyError(damaged), err);
                }
            }
        // Changed cut values open (they are only values); structure does not.
        EXPECT_GT(refused, 0);
        EXPECT_GT(opened, 0);
    }
}

TEST(IndexFile, StructureFaultsHaveClearMessages) {
    Sample kd(false, 12, 2), bd(true, 12, 2);
    const std::string k = saved(*kd.tree), b = saved(*bd.tree);
    struct Fault {
        const char* what;
        const std::string* file;
        std::size_t at; // offset of the field changed
        int bytes;      // 1, 4
        // Wide enough for both -1 and 0xFFFFFFFF; the cast to 32 bits when the field is written
        // turns either into the same four bytes.
        std::int64_t value;
        const char* message;
    };
    // The faults below write into the first record of a section. A split record holds three
    // coordinates, then four 4-byte fields: the cutting dimension, the low child, the high child
    // and a reserved one, at 3 * kCoord plus 0, 4, 8 and 12.
    const std::size_t splits = sectionAt(k, kSplits), leaves = sectionAt(k, kLeaves),
                      index = sectionAt(k, kIndex);
    const std::size_t hs = sectionAt(b, kHalfSpaces), shrinks = sectionAt(b, kShrinks);
    KIVkdStats st;
    bd.tree->getStats(st);
    // Two of the faults overwrite a shrink and two a half-space. With no such record in the tree
    // their offsets would fall into another section, and the messages would be wrong for no
    // visible reason.
    ASSERT_GT(st.n_shrinks, 0);
    // The second entry of the index array. Written over the first, it makes the first two entries
    // equal and both in range, which is the one fault a mapped open does not report.
    const std::int64_t second =
        get<std::int32_t>(reinterpret_cast<const unsigned char*>(k.data()) + index + 4);
    const Fault faults[] = {
        {"cut dimension", &k, splits + 3 * kCoord, 4, 2,
         "Cutting dimension of a split out of range in the splits section of the index file"},
        {"low child out of range", &k, splits + 3 * kCoord + 4, 4, 0x7fffff,
         "Leaf reference out of range in the splits section of the index file"},
        {"low child the split itself", &k, splits + 3 * kCoord + 4, 4, 0x40000000,
         "Split reached out of order in the splits section of the index file"},
        {"bad reference", &k, splits + 3 * kCoord + 8, 4, 0xC0000005,
         "Node reference out of range in the splits section of the index file"},
        {"no node as a child", &k, splits + 3 * kCoord + 8, 4, 0xFFFFFFFF,
         "A child that is no node in the splits section of the index file"},
        {"reserved", &k, splits + 3 * kCoord + 12, 4, 1,
         "Reserved field not zero in the splits section of the index file"},
        {"leaf start", &k, leaves, 4, 1,
         "A leaf's points do not follow the previous leaf's in the leaves section of the index "
         "file"},
        {"leaf count", &k, leaves + 4, 4, 100,
         "Number of points of a leaf out of range in the leaves section of the index file"},
        {"empty leaf", &k, leaves + 4, 4, 0,
         "Number of points of a leaf out of range in the leaves section of the index file"},
        {"index repeated", &k, index, 4, second, kRepeated},
        {"index out of range", &k, index, 4, 12,
         "Point index out of range in the index section of the index file"},
        {"root", &k, kOffRoot, 4, 0x40000001,
         "Split reached out of order in the header of the index file"},
        {"no root", &k, kOffRoot, 4, 0xFFFFFFFF,
         "No root for the points in the header of the index file"},
        {"kind", &b, kOffKind, 1, 0,
         "Shrinking node not allowed in kd-tree: the header of the index file counts shrinks"},
        {"kind out of range", &k, kOffKind, 1, 3,
         "Tree kind out of range in the header of the index file"},
        {"kind dynamic", &k, kOffKind, 1, kKindDyn,
         "Nodes not allowed in a dynamic tree: the header of the index file names a root or "
         "counts nodes"},
        {"flags", &k, kOffFlags, 4, 4,
         "Unknown flags in the header of the index file (written by a newer kiv?)"},
        {"reserved byte", &k, kOffReserved, 1, 1,
         "Reserved byte not zero in the header of the index file"},
        {"lanes", &k, kOffLanes, 1, 16,
         "Leaf copy block size out of range in the header of the index file"},
        {"dimension", &k, kOffDim, 4, -1, "Dimension out of range in the header of the index file"},
        {"bucket", &k, kOffBucket, 4, 0,
         "Bucket size out of range in the header of the index file"},
        {"counts", &k, kOffLeaves, 4, 1,
         "Size does not match the counts for the leaves section of the index file in the section "
         "table"},
        {"side", &b, hs + kCoord + 4, 4, 0,
         "Side of a half-space out of range in the half-spaces section of the index file"},
        {"half-space dimension", &b, hs + kCoord, 4, 7,
         "Cutting dimension of a half-space out of range in the half-spaces section of the index "
         "file"},
        {"too many half-spaces", &b, shrinks + 4, 4, 5,
         "Number of half-spaces of a shrink out of range in the shrinks section of the index file"},
        {"section type", &k, kFixedSize + 4 * kEntrySize, 4, kShrinks,
         "Two entries for the shrinks section of the index file in the section table"},
        {"required unknown", &k, kFixedSize, 4, 99,
         "Unknown required section (type 99) in the index file (written by a newer kiv?)"},
        {"section flags", &k, kFixedSize + 4, 4, 3,
         "Unknown section flags for the box section of the index file in the section table"},
        {"offset", &k, kFixedSize + 8, 4, 0,
         "Offset out of place for the box section of the index file in the section table"},
        {"precision", &k, kOffCoordSize, 1, sizeof(KIVcoord) == 8 ? 4 : 8,
         sizeof(KIVcoord) == 8 ? "The index file holds single-precision coordinates: open it with "
                                 "the single-precision library (kiv::kivf)"
                               : "The index file holds double-precision coordinates: open it with "
                                 "the double-precision library (kiv::kiv)"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        // A fresh copy for each row, so that the faults do not add up and each message has a
        // single cause.
        std::string file = *f.file;
        unsigned char* p = reinterpret_cast<unsigned char*>(&file[f.at]);
        if (f.bytes == 1)
            *p = static_cast<unsigned char>(f.value);
        else
            put(p, static_cast<std::uint32_t>(f.value));
        // Makes the checksums match the changed field, so that the check meant by the row refuses
        // the file and not the checksum.
        reseal(file);
        EXPECT_EQ(openError(file, KIV_INDEX_COPY), f.message);
        // Compared as text: the message and kRepeated are both pointers to characters, and == on
        // those would compare addresses.
        const bool repeat = f.message == std::string(kRepeated);
        EXPECT_EQ(openError(file, KIV_INDEX_MAP), repeat ? "" : f.message);
        EXPECT_EQ(openError(file, KIV_INDEX_MAP | KIV_INDEX_VERIFY), f.message);
        if (repeat) {
            EXPECT_EQ(verifyError(file), f.message);
        }
    }
    // Read before the checksum: another version or byte order is named so.
    std::string v2 = k;
    put(reinterpret_cast<unsigned char*>(&v2[kOffVersion]), std::uint32_t(2));
    EXPECT_EQ(openError(v2, KIV_INDEX_COPY),
              "Unknown version 2 in the header of the index file (this library reads version 1)");
    std::string swapped = k;
    put(reinterpret_cast<unsigned char*>(&swapped[kOffByteOrder]), std::uint32_t(0x04030201));
    EXPECT_EQ(openError(swapped, KIV_INDEX_COPY),
              "Index file written in the other byte order (the header of the index file)");
    // The beginning of a text dump: it has to be refused for its first bytes, before any field is
    // read out of it.
    EXPECT_EQ(openError("#KIV 1.1.2\npoints 0 0\n", KIV_INDEX_COPY),
              "Not a kiv index file: wrong magic bytes in the header of the index file");
    EXPECT_EQ(openError("", KIV_INDEX_COPY), "The file ends inside the header of the index file");
}

namespace {

/// The index of a tree of `points` points (in one leaf) with its splits
/// section replaced by `recs`, `count` records, the root the first of them.
std::string withSplits(int points, const std::string& recs, std::uint32_t count) {
    std::vector<KIVcoord> coords(2 * static_cast<std::size_t>(points), 0);
    std::vector<KIVpoint> rows;
    for (int i = 0; i < points; i++) rows.push_back(coords.data() + 2 * i);
    // With a bucket size equal to the number of points, all of them (each at the origin) fall into
    // one leaf, so the saved file has that leaf, numbered 0, for the new splits to refer to.
    KIVkd_tree t(rows.data(), points, 2, points);
    const std::string file = saved(t);
    const unsigned char* h = reinterpret_cast<const unsigned char*>(file.data());
    const std::uint32_t n = get<std::uint32_t>(h + kOffSections);
    // Copies the header together with its section table. The count of splits and the root are then
    // overwritten, as the original tree had no splits and its root was the leaf.
    std::string out(file.data(), headerSize(n));
    put(reinterpret_cast<unsigned char*>(&out[0]) + kOffSplits, count);
    put(reinterpret_cast<unsigned char*>(&out[0]) + kOffRoot, makeRef(kRefSplit, 0));
    for (std::uint32_t i = 0; i < n; i++) {
        // Entries are read from the old file and written to the new one. The new splits section
        // may have another size, so each later section moves: its bytes are cut out by the old
        // offset first, and only then are offset and size set to the new place.
        Section s = getSection(h, i);
        const std::string part = s.type == kSplits ? recs : file.substr(s.offset, s.size);
        // Zero bytes up to the next aligned offset; the section table check refuses a section that
        // does not lie where it is expected.
        out.resize(aligned(out.size()), '\0');
        s.offset = out.size();
        s.size = part.size();
        // The pointer is taken afresh for each entry, because growing the string may have moved
        // its bytes.
        putSection(reinterpret_cast<unsigned char*>(&out[0]), i, s);
        out += part;
    }
    reseal(out);
    return out;
}

/// A split record cutting dimension 0 at 1 with the two children.
std::string splitRecord(std::uint32_t lo, std::uint32_t hi) {
    // What is not put stays zero: the middle coordinate, the cutting dimension at 3 * kCoord, and
    // the reserved field at 3 * kCoord + 12, which a reader insists on being zero.
    unsigned char r[kSplitSize] = {};
    put(r, KIVcoord(1));
    put(r + 2 * kCoord, KIVcoord(1));
    put(r + 3 * kCoord + 4, lo);
    put(r + 3 * kCoord + 8, hi);
    return std::string(reinterpret_cast<const char*>(r), kSplitSize);
}

/// A chain of splits, each with an empty high side, the leaf at its end.
std::string chain(std::uint32_t splits) {
    // Three splits give the records (split 1, empty), (split 2, empty) and (leaf 0, empty). Each
    // split refers to the record right after it, as the reader wants splits in the order in which
    // a walk from the root meets them.
    std::string recs;
    for (std::uint32_t i = 0; i < splits; i++)
        recs += splitRecord(i + 1 < splits ? makeRef(kRefSplit, i + 1) : makeRef(kRefLeaf, 0),
                            kRefEmptyLeaf);
    // Two points allow 2 * 10,000 nodes in all, so a chain of 10,001 splits breaks the limit on
    // depth alone and not the one on the number of nodes.
    return withSplits(2, recs, splits);
}

/// A complete tree of splits of the given depth, the leaf first, every
/// other cell empty: its records in walk order.
std::uint32_t bush(int depth, std::string& recs, bool& leaf_used) {
    // The leaf with the points may be named only once, so the first cell reached takes it and the
    // others become empty. The flag is passed by reference to be shared by the whole recursion.
    if (depth == 0) {
        if (leaf_used) return kRefEmptyLeaf;
        leaf_used = true;
        return makeRef(kRefLeaf, 0);
    }
    const std::uint32_t me = static_cast<std::uint32_t>(recs.size() / kSplitSize);
    const std::size_t at = recs.size();
    // Room for the parent is made before its children are built, which gives it the lower number;
    // its record is filled in afterwards, when the references to both children are known. With
    // depth 2 the root is record 0, its low child 1 and its high child 2.
    recs.resize(at + kSplitSize);
    const std::uint32_t lo = bush(depth - 1, recs, leaf_used);
    const std::uint32_t hi = bush(depth - 1, recs, leaf_used);
    recs.replace(at, kSplitSize, splitRecord(lo, hi));
    return makeRef(kRefSplit, me);
}

std::string bushOf(int depth) {
    std::string recs;
    bool leaf_used = false;
    bush(depth, recs, leaf_used);
    // A bush of depth d has 2^d - 1 splits: 8,191 for depth 13 and 16,383 for depth 14. Over one
    // point the limit is 10,000, which lies between the two, while the paths stay far below the
    // limit on depth.
    return withSplits(1, recs, static_cast<std::uint32_t>(recs.size() / kSplitSize));
}

} // namespace

TEST(IndexFile, TooDeepAndTooManyNodesAreRefused) {
    // As for dumps: at most 10,000 internal nodes on a path, and at most
    // max(n, 1) * 10,000 in all.
    EXPECT_EQ(openError(chain(10000), KIV_INDEX_COPY), "");
    EXPECT_EQ(openError(chain(10001), KIV_INDEX_COPY),
              "Tree too deep in the splits section of the index file");
    EXPECT_EQ(openError(bushOf(13), KIV_INDEX_COPY), ""); // 8191 splits over one point
    EXPECT_EQ(openError(bushOf(14), KIV_INDEX_MAP),
              "Too many nodes for the points in the splits section of the index file");
}

TEST(IndexFile, MappedFilesAreCheckedOnDemand) {
    Throwing throwing;
    Sample s(false);
    std::string bytes = saved(*s.tree);
    // Changes a byte inside a coordinate of the first point. It is only another value, so nothing
    // in the structure shows it, and a mapped open without verification accepts the file.
    const std::size_t at = sectionAt(bytes, kPoints) + 5;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    const std::string path = tmpPath("damaged.kvx");
    kivtest::writeFile(path, bytes);
    std::unique_ptr<KIVkd_tree> t = kivOpenIndex(path, KIV_INDEX_MAP);
    try {
        t->kivVerifyIndex();
        ADD_FAILURE() << "verified";
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "Checksum mismatch in the points section of the index file");
    }
    // The other two ways of opening sum the checksums at once, so there the same file does not
    // open at all.
    EXPECT_THROW(kivOpenIndex(path, KIV_INDEX_MAP | KIV_INDEX_VERIFY), Fatal);
    EXPECT_THROW(kivOpenIndex(path), Fatal);
    std::remove(path.c_str());
}

TEST(IndexFile, AFileReplacedByARenameLeavesItsMappingAlone) {
    Sample s(false), other(true);
    const std::string path = tmpPath("replaced.kvx");
    kivtest::writeFile(path, saved(*s.tree));
    std::unique_ptr<KIVkd_tree> t = kivOpenIndex(path, KIV_INDEX_MAP);
    kivtest::writeFile(path + ".new", saved(*other.tree));
    // A rename puts the new file in place of the name only. The mapping holds on to the old file,
    // whose pages stay until the tree is destroyed; writing into the old file itself would have
    // changed the tree.
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(describe(*t), describe(*s.tree));
    EXPECT_EQ(answers(*t), answers(*s.tree));
    // Reads the whole mapping again and compares its checksums, including parts the few searches
    // above did not touch.
    t->kivVerifyIndex();
    std::remove(path.c_str());
}

TEST(IndexFile, TheHeadSaysWhatTheFileHolds) {
    Sample kd(false), bd(true, 40, 2);
    KIVindexInfo info;
    for (Sample* s : {&kd, &bd}) {
        const std::string bytes = saved(*s->tree);
        // The first KIV_INDEX_HEAD bytes are enough to tell what a file holds, and one byte less
        // is refused below. A caller can look at a file's beginning before deciding how to open
        // it.
        ASSERT_TRUE(kivIndexInfo(bytes.data(), KIV_INDEX_HEAD, info));
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.coord_size, static_cast<int>(sizeof(KIVcoord)));
        EXPECT_EQ(info.bd, s == &bd);
        EXPECT_EQ(info.dim, s->pts.dim());
        EXPECT_EQ(info.n, s->pts.n());
        EXPECT_EQ(info.bucket_size, 2);
        EXPECT_FALSE(kivIndexInfo(bytes.data(), KIV_INDEX_HEAD - 1, info));
    }
    const std::string dump = "#KIV 1.1.2 exact double kd\npoints 2 0\ntree 2 0 1\n0 0\n0 0\nnull\n";
    EXPECT_FALSE(kivIndexInfo(dump.data(), dump.size(), info));
    EXPECT_FALSE(kivIndexInfo(nullptr, 0, info));
}

TEST(IndexFile, OpeningErrors) {
    Throwing throwing;
    Sample s(false);
    const std::string bytes = saved(*s.tree);
    const std::string missing = tmpPath("missing.kvx");
    try {
        kivOpenIndex(missing);
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the index file " + missing + ": No such file or directory");
    }
    try {
        // A directory can be opened but not read, so this message says "Cannot read" where the
        // missing file above gave "Cannot open".
        kivOpenIndex(KIV_TEST_TMP);
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Cannot read the index file ") + KIV_TEST_TMP + ": Is a directory");
    }
    try {
        kivOpenIndex("/dev/null", KIV_INDEX_MAP);
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_STREQ(
            e.what(),
            "Cannot map the index file /dev/null: not a regular file (open it without mapping)");
    }
    try {
        // The flags are checked first: /dev/null is no index file either, but the message is about
        // the unknown flag.
        kivOpenIndex("/dev/null", 4);
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "Unknown flags for opening an index file");
    }
}

TEST(IndexFile, PiecesAreUsedWhereTheyLieOrCopied) {
    Sample s(true, 300, 3);
    std::string made;
    const std::vector<KIVindexPiece> pieces = s.tree->IndexPieces(made);
    const std::string bytes = saved(*s.tree);
    EXPECT_EQ(joined(pieces), bytes);
    // The points, the index array and the leaf copy are the tree's own.
    const KIVcoord* points = s.pts[0];
    bool points_lent = false;
    for (const KIVindexPiece& p : pieces) points_lent = points_lent || p.data == points;
    EXPECT_TRUE(points_lent);
    const std::size_t arrays = 300 * 3 * sizeof(KIVcoord) + 300 * sizeof(KIVidx) +
                               kivLeafCopySize(300, 3) * sizeof(KIVcoord);
    // The pieces that are not lent, such as the header, the nodes and the box, add up to exactly
    // the rest of the file: none of the three large arrays is copied into `made`.
    EXPECT_EQ(made.size() + arrays, bytes.size());

    std::unique_ptr<KIVkd_tree> lent =
        kivOpenIndexPieces(pieces.data(), static_cast<int>(pieces.size()), KIV_INDEX_MAP);
    EXPECT_EQ(lent->thePoints()[0], points);
    EXPECT_EQ(describe(*lent), describe(*s.tree));
    EXPECT_EQ(answers(*lent), answers(*s.tree));

    // Cut anywhere else, or lying where their values are not aligned, the
    // same bytes are copied into one block.
    std::vector<double> room(bytes.size() / sizeof(double) + 2);
    // The vector of doubles starts at an aligned address, so one byte further on is misaligned for
    // either precision. Two spare doubles cover the shift and the rounding down: 1000 bytes get
    // 127 doubles, or 1016 bytes, where 1001 are needed.
    unsigned char* odd = reinterpret_cast<unsigned char*>(room.data()) + 1;
    std::memcpy(odd, bytes.data(), bytes.size());
    std::unique_ptr<KIVkd_tree> moved = kivOpenIndexMemory(odd, bytes.size(), KIV_INDEX_MAP);
    EXPECT_EQ(describe(*moved), describe(*s.tree));
    // The points must lie outside the bytes handed over: KIV_INDEX_MAP allows use in place but
    // does not force it where the values are not aligned.
    EXPECT_FALSE(moved->thePoints()[0] >= reinterpret_cast<KIVcoord*>(odd) &&
                 moved->thePoints()[0] < reinterpret_cast<KIVcoord*>(odd + bytes.size()));
    std::vector<KIVindexPiece> cut;
    // Cuts that ignore the sections, so that arrays are spread over several pieces. The last piece
    // takes what is left: 250 bytes would be cut into 100, 100 and 50.
    for (std::size_t at = 0; at < bytes.size(); at += 100)
        cut.push_back({bytes.data() + at, std::min<std::size_t>(100, bytes.size() - at)});
    std::unique_ptr<KIVkd_tree> copied =
        kivOpenIndexPieces(cut.data(), static_cast<int>(cut.size()), KIV_INDEX_MAP);
    EXPECT_EQ(describe(*copied), describe(*s.tree));
    EXPECT_EQ(answers(*copied), answers(*s.tree));

    // Without the leaf copy: the same tree, which makes its copy again.
    std::string made_plain;
    const std::vector<KIVindexPiece> plain = s.tree->IndexPieces(made_plain, false);
    std::unique_ptr<KIVkd_tree> bare =
        kivOpenIndexPieces(plain.data(), static_cast<int>(plain.size()), KIV_INDEX_MAP);
    EXPECT_FALSE(bare->kivLeafOrdered());
    EXPECT_EQ(answers(*bare), answers(*s.tree));
    bare->kivLeafOrder(true);
    // Making the leaf copy anew has to give the same bytes as the original's, so the file is again
    // the complete one.
    EXPECT_EQ(saved(*bare), bytes);

    Throwing throwing;
    const KIVindexPiece none{nullptr, 5};
    try {
        kivOpenIndexPieces(&none, 1);
        ADD_FAILURE();
    } catch (const Fatal& e) {
        EXPECT_STREQ(e.what(), "No bytes in a piece of an index file");
    }
}

TEST(IndexFile, SavingToAPathNeverHarmsWhatItReplaces) {
    Sample s(false), other(true);
    const std::string path = tmpPath("saved.kvx"), link = tmpPath("link.kvx");
    ASSERT_EQ(s.tree->SaveIndex(path.c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::unique_ptr<KIVkd_tree> mapped = kivOpenIndex(path, KIV_INDEX_MAP);
    // Saved over while mapped: the file is replaced, its mapping keeps the
    // old pages, and the permission bits stay.
    std::remove(link.c_str());
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // Saving through the link has to replace the file it points to and leave the link a link.
    // lstat below looks at the link itself, stat at the file behind it.
    ASSERT_EQ(other.tree->SaveIndex(link.c_str()), 0);
    EXPECT_EQ(describe(*mapped), describe(*s.tree));
    EXPECT_EQ(answers(*mapped), answers(*s.tree));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(describe(*kivOpenIndex(path)), describe(*other.tree));
    EXPECT_EQ(kivtest::readFile(path), saved(*other.tree));
    // Failures are reported, never taken for success.
    EXPECT_EQ(s.tree->SaveIndex("/dev/full"), ENOSPC);
    EXPECT_EQ(s.tree->SaveIndex(KIV_TEST_TMP), EISDIR);
    std::remove(link.c_str());
    std::remove(path.c_str());
}

TEST(IndexFile, ALargeIndexIsCheckedBesideTheNodes) {
    // From 65536 points the index array is checked on a thread of its own
    // (a copied one to be a permutation, a mapped one to be in range); its
    // faults come back as from the opening thread, after the nodes'. A
    // fault in the last entries is found as in the first.
    Sample s(false, 70000, 2);
    const std::string bytes = saved(*s.tree);
    const std::size_t index = sectionAt(bytes, kIndex), leaves = sectionAt(bytes, kLeaves);
    // Entries are 4 bytes wide, so the last of 70,000 begins 279,996 bytes into the section.
    const std::size_t last = index + 4 * (70000 - 1);
    std::string repeated = bytes;
    // Copies the entry before the last over the last one: a repeat at the very end, which a check
    // that stopped early would miss.
    std::memcpy(&repeated[last], &bytes[last - 4], 4);
    reseal(repeated);
    EXPECT_EQ(openError(repeated, KIV_INDEX_COPY), kRepeated);
    EXPECT_EQ(openError(repeated, KIV_INDEX_MAP), "");
    EXPECT_EQ(verifyError(repeated), kRepeated);
    const char* const out_of_range =
        "Point index out of range in the index section of the index file";
    // A negative index, the first value beyond the range 0 to 69,999, and the smallest integer.
    // Each has to be refused before it is used to address anything, by the permutation check as
    // well.
    for (std::int32_t bad : {-1, 70000, INT32_MIN}) {
        std::string damaged = bytes;
        put(reinterpret_cast<unsigned char*>(&damaged[last]), bad);
        reseal(damaged);
        EXPECT_EQ(openError(damaged, KIV_INDEX_COPY), out_of_range);
        EXPECT_EQ(openError(damaged, KIV_INDEX_MAP), out_of_range);
    }
    // Two faults at once, one in the leaves and one in the index array. The fault of the nodes has
    // to be the one reported, whichever thread finishes first, so that the message does not vary
    // from run to run.
    std::string both = repeated;
    put(reinterpret_cast<unsigned char*>(&both[leaves + 4]), std::uint32_t(0));
    reseal(both);
    for (unsigned flags : {KIV_INDEX_COPY, KIV_INDEX_MAP})
        EXPECT_EQ(
            openError(both, flags),
            "Number of points of a leaf out of range in the leaves section of the index file");
    EXPECT_EQ(describe(*kivOpenIndexMemory(bytes.data(), bytes.size())), describe(*s.tree));
}

TEST(IndexFile, ALargeFileIsCopiedInParts) {
    // From 32 MB a copy is made, and its checksums summed, in parts at once.
    Sample s(false, 700000, 3);
    const std::string bytes = saved(*s.tree);
    // Guards the size this test depends on, 32 MB or 33,554,432 bytes, in both precisions; a
    // smaller file would be copied in one go and the test would prove nothing.
    ASSERT_GT(bytes.size(), std::size_t(32) << 20);
    const std::string path = tmpPath("large.kvx");
    kivtest::writeFile(path, bytes);
    const std::vector<double> want = answers(*s.tree, 5);
    for (auto& t : {kivOpenIndex(path), kivOpenIndexMemory(bytes.data(), bytes.size())}) {
        EXPECT_EQ(saved(*t), bytes);
        EXPECT_EQ(answers(*t, 5), want);
    }
    // A change in the last part is found as in the first.
    std::string damaged = bytes;
    // The third byte from the end belongs to the leaf copy, the last section, and so to the last
    // of the parts that are summed.
    damaged[bytes.size() - 3] = static_cast<char>(damaged[bytes.size() - 3] ^ 1);
    EXPECT_EQ(openError(damaged, KIV_INDEX_COPY),
              "Checksum mismatch in the leaf copy section of the index file");
    std::remove(path.c_str());
}

TEST(IndexFile, ThreadsSearchIndependently) {
    // Opening, asking for the points and searching at once, from several
    // threads, over one block of bytes and one opened tree.
    Sample s(true, 70000, 3);
    const std::string bytes = saved(*s.tree);
    const Block block(bytes);
    std::unique_ptr<KIVkd_tree> shared =
        kivOpenIndexMemory(block.data(), block.size(), KIV_INDEX_MAP);
    const std::vector<double> want = answers(*s.tree, 10);
    // Integers and not bool: a vector<bool> packs neighboring elements into one word, and threads
    // writing different elements would disturb each other.
    std::vector<int> same(6, 0);
    std::vector<std::thread> threads;
    // The even threads open a tree of their own over the common bytes, the odd ones share one
    // tree. answers() includes the visit counts, so the counters of one thread must not be
    // disturbed by searches on another either.
    for (int i = 0; i < 6; i++)
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                std::unique_ptr<KIVkd_tree> own =
                    kivOpenIndexMemory(block.data(), block.size(), KIV_INDEX_MAP);
                same[static_cast<std::size_t>(i)] = answers(*own, 10) == want;
            } else {
                same[static_cast<std::size_t>(i)] =
                    shared->thePoints() != nullptr && answers(*shared, 10) == want;
            }
        });
    for (auto& t : threads) t.join();
    for (int ok : same) EXPECT_EQ(ok, 1);
}

TEST(IndexFile, PipesAreReadToTheirEnd) {
    Sample s(true);
    const std::string bytes = saved(*s.tree);
    const std::string fifo = tmpPath("pipe.kvx");
    std::remove(fifo.c_str());
    // mkfifo fails if the name exists, hence the removal before it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe waits until its other end is opened too, so writer and reader need separate
    // threads; on one thread the first open would wait forever. The stream is closed when the
    // function ends, which is how the reader learns that the data is complete.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        out << bytes;
    });
    std::unique_ptr<KIVkd_tree> t = kivOpenIndex(fifo);
    writer.join();
    EXPECT_EQ(describe(*t), describe(*s.tree));
    std::remove(fifo.c_str());
}

TEST(IndexFile, AFailedWriteIsAFatalError) {
    Sample s(false);
    std::ofstream full("/dev/full", std::ios::binary);
    // No throwing handler is installed here, so the default report is printed and the process ends
    // with code 1. EXPECT_EXIT runs the call in a child process and compares all it wrote to
    // stderr.
    EXPECT_EXIT(
        s.tree->SaveIndex(full), testing::ExitedWithCode(1),
        kivtest::exactly(kivtest::kivErrorText("Cannot write the index file: the stream failed")));
}

TEST(IndexFile, ADamagedFileEndsTheProcessWithItsMessage) {
    Sample s(false);
    std::string bytes = saved(*s.tree);
    const std::size_t at = sectionAt(bytes, kLeafCopy);
    // One bit changed in the leaf copy, with the checksum left as it was, so that the mismatch
    // itself is reported.
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    EXPECT_EXIT(kivOpenIndexMemory(bytes.data(), bytes.size()), testing::ExitedWithCode(1),
                kivtest::exactly(kivtest::kivErrorText(
                    "Checksum mismatch in the leaf copy section of the index file")));
}
