// Calls every function the public header declares (every one a library
// must export), so that building this against a shared kiv fails when one
// is missing from it. Prints "api <sizeof(KIVcoord)> ok", or the first
// check that failed.
#include <kiv/kiv.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Counts failed checks; the exit status at the end of main depends on it.
int failures = 0;

// The postfix increment runs for a failed check and compares the old count with 0, so three
// failures leave the count at 3 but print one line. The run goes on after a failure, so the later
// functions are still called.
void check(bool ok, const char* what) {
    if (!ok && failures++ == 0) std::cout << "failed: " << what << "\n";
}

// A fatal handler that returns. It is swapped out again straight after being installed, so it just
// has to match the handler type.
void ignoreFatal(const char*) {}

} // namespace

int main() {
    const int n = 6, dim = 2, k = 2;
    KIVpointArray pts = kivAllocPts(n, dim);
    for (int i = 0; i < n; i++) {
        pts[i][0] = static_cast<KIVcoord>(i);
        // The six points are (0,0), (1,1), (2,2), (3,0), (4,1) and (5,2); the expected values
        // below are worked out from them.
        pts[i][1] = static_cast<KIVcoord>(i % 3);
    }
    // The query (0.5, 0.5) lies at squared distance 0.5 from both point 0 and point 1. The next
    // nearest, point 2, is at 4.5.
    KIVpoint q = kivAllocPt(dim, 0.5);
    // A separate point with its own deallocation: project changes c later, while q must stay at
    // (0.5, 0.5) for the searches.
    KIVpoint c = kivCopyPt(dim, q);
    check(kivDist(dim, q, c) == 0, "kivDist");
    std::ostringstream printed;
    kivPrintPt(c, dim, printed);
    check(printed.str() == "0.5 0.5", "kivPrintPt");
    check(std::string(KIVversion) == KIV_VERSION_STRING, "KIVversion");

    KIVorthRect box(dim), other(dim, pts[0], pts[5]), copy(dim, other);
    // Must list exactly the indices 0 to n - 1; change it together with n.
    KIVidx all[n] = {0, 1, 2, 3, 4, 5};
    kivEnclRect(pts, all, n, dim, box);
    check(box.inside(dim, q) == KIVtrue, "kivEnclRect, KIVorthRect::inside");
    kivAssignRect(dim, other, box);
    // Overwrites copy with a cube. Its sides are equal, so the aspect ratio can be compared with
    // exactly 1.0.
    kivEnclCube(pts, all, n, dim, copy);
    check(kivAspectRatio(dim, copy) == 1.0, "kivEnclCube, kivAspectRatio");
    check(kivBoxDistance(q, box.lo, box.hi, dim) == 0, "kivBoxDistance");
    check(kivDistInRange(pts, n, dim) == KIVtrue, "kivDistInRange");
    // The half-space keeps the side of coordinate 0 at or above the cut 1. With q[0] = 0.5 the
    // query is outside, and projecting c moves its coordinate 0 up to 1.
    KIVorthHalfSpace none, half(0, 1, +1);
    check(half.out(q) == KIVtrue && none.sd == 0, "KIVorthHalfSpace::out");
    half.project(c);
    check(c[0] == 1, "KIVorthHalfSpace::project");

    // The call returns the handler it replaces, which the next line puts back so that a real fatal
    // error further down is not swallowed.
    KIVfatalHandler old = kivSetFatalHandler(ignoreFatal);
    kivSetFatalHandler(old);
    kivError("a warning from the api consumer", KIVwarn);
    // A limit of 0 does not stop the searches from visiting points: the checks below need both
    // neighbours and a positive KIVptsVisited.
    kivMaxPtsVisit(0);
    check(KIVmaxPtsVisited == 0, "kivMaxPtsVisit");

    // Room for two queries of k results. A batch puts the second query's results from slot k on,
    // so idx[2] is the nearest neighbour of qs[1]; single searches use the first k slots.
    KIVidx idx[k * 2];
    KIVdist dist[k * 2];
    int counts[2];
    KIVpoint qs[2] = {q, pts[4]};
    {
        KIVkd_tree empty(0, dim, 1);
        // With bucket size 1, the six distinct points end up in six leaves, which the statistics
        // check relies on.
        KIVkd_tree kd(pts, n, dim, 1, KIV_SPLIT_SUGGEST);
        kd.kivLeafOrder(true);
        check(kd.kivLeafOrdered(), "kivLeafOrder");
        kd.kivkSearch(q, k, idx, dist);
        // Distances are squared: 0.25 + 0.25 = 0.5, which is exact in float and double, so == is
        // fine. Points 0 and 1 tie here, so the check also depends on point 0 being reported
        // first.
        check(idx[0] == 0 && dist[0] == 0.5f, "kivkSearch");
        check(KIVptsVisited > 0, "KIVptsVisited");
        kd.kivkSearch(q, k, idx, dist, 0.0, 0);
        kd.kivkPriSearch(q, k, idx, dist);
        kd.kivkPriSearch(q, k, idx, dist, 0.0, 0);
        check(idx[0] == 0, "kivkPriSearch");
        // The radius is squared too. Points 0 and 1 at 0.5 are within 1 and point 2 at 4.5 is not,
        // hence 2.
        check(kd.kivkFRSearch(q, 1, k, idx, dist) == 2, "kivkFRSearch");
        check(kd.kivkFRSearch(q, 1, k, idx, dist, 0.0, 0) == 2, "kivkFRSearch with maxPts");
        kd.kivkSearchBatch(qs, 2, k, idx, dist);
        kd.kivkSearchBatch(qs, 2, k, idx, dist, 0.0, 1, 0);
        kd.kivkPriSearchBatch(qs, 2, k, idx, dist);
        kd.kivkPriSearchBatch(qs, 2, k, idx, dist, 0.0, 1, 0);
        // Every batch call above overwrites idx, so this sees the last one's result. The second
        // query is point 4 itself, which must be its own nearest neighbour.
        check(idx[2] == 4, "the batch searches");
        kd.kivkFRSearchBatch(qs, 2, 1, k, counts);
        kd.kivkFRSearchBatch(qs, 2, 1, k, counts, idx, dist, 0.0, 1, 0);
        check(counts[0] == 2, "kivkFRSearchBatch");
        KIVkdStats st, more;
        kd.getStats(st);
        more.reset(dim, n, 1);
        more.merge(st);
        check(st.n_leaves == n && more.n_leaves == n, "getStats, KIVkdStats");
        // The exact dump is kept apart because the dump readers parse it further down; it is
        // written with its points for that reason.
        std::ostringstream text, exact;
        kd.Print(KIVtrue, text);
        kd.Dump(KIVtrue, text);
        kd.DumpExact(KIVtrue, exact);
        check(kd.SaveExact("/dev/null") == 0, "SaveExact");
        check(kivSaveBytes("/dev/null", "x", 1) == 0, "kivSaveBytes");

        // The searches with options, the ball and pair searches, the node
        // table and the thread loop.
        KIVsearchOptions opt;
        opt.max_sq_dist = 1;
        // The cast makes the argument a pointer to const, selecting the overload that takes the
        // query that way.
        kd.kivkSearch(static_cast<const KIVcoord*>(q), k, idx, dist, opt);
        kd.kivkPriSearch(static_cast<const KIVcoord*>(q), k, idx, dist, opt);
        check(kd.kivkFRSearch(static_cast<const KIVcoord*>(q), 1, k, idx, dist, opt) == 2,
              "kivkFRSearch with options");
        const KIVcoord* const cqs[2] = {q, pts[4]};
        kd.kivkSearchBatch(cqs, 2, k, idx, dist, opt, 1);
        kd.kivkPriSearchBatch(cqs, 2, k, idx, dist, opt, 1);
        std::vector<KIVidx> found;
        std::vector<KIVdist> found_d;
        check(kd.kivBallSearch(q, 1, found, &found_d) == 2 && kd.kivBallCount(q, 1) == 2,
              "kivBallSearch, kivBallCount");
        int visits = 0;
        // A lambda without captures converts to a plain function pointer, so the counter has to
        // travel through the void pointer.
        kd.kivBallVisit(
            q, 1, [](void* c, KIVidx, KIVdist) { ++*static_cast<int*>(c); }, &visits);
        check(visits == 2, "kivBallVisit");
        std::vector<KIVidx> ij;
        kd.kivPairSearch(kd, 1, ij);
        kd.kivSelfPairs(1, ij);
        const KIVpairs listed = kd.kivPairList(kd, 1, false, true);
        // The copies write through raw pointers, so the arrays are sized first: two slots per pair
        // for the interleaved form, one per pair for separate i and j.
        std::vector<std::int64_t> ij64(2 * listed.size()), i64(listed.size()), j64(listed.size());
        std::vector<KIVidx> ij32(2 * listed.size());
        std::vector<KIVdist> d(listed.size());
        listed.copy(ij64.data(), d.data());
        listed.copy(ij32.data());
        listed.copy(i64.data(), j64.data(), d.data());
        std::size_t pieced = 0;
        listed.forEachPiece([](void* c, std::size_t, const KIVidx*, const KIVdist*,
                               std::size_t m) { *static_cast<std::size_t*>(c) += m; },
                            &pieced);
        std::vector<std::size_t> offsets;
        std::vector<KIVidx> js;
        kd.kivBallTree(kd, 1, offsets, js);
        // The closest distinct points are at squared distance 2, so radius 1 can pair a point only
        // with itself.
        const KIVdist radii[1] = {1};
        long long pairs = 0;
        double weighed = 0;
        kd.kivCountPairs(kd, radii, 1, &pairs);
        kd.kivCountPairs(kd, radii, 1, nullptr, nullptr, &weighed);
        // With null weights the weighted sum must equal the plain count, and the pair list, its
        // pieces and the ball tree must agree on the same total.
        check(pairs == static_cast<long long>(js.size()) && weighed == pairs &&
                  listed.hasDistances() && listed.size() == static_cast<std::size_t>(pairs) &&
                  pieced == listed.size(),
              "the pair searches");
        std::vector<KIVnodeRow> rows;
        std::vector<KIVorthHalfSpace> hs;
        kd.kivNodes(rows, hs);
        check(!rows.empty() && kd.theIndices() != nullptr, "kivNodes, theIndices");
        int items = 0;
        kivParallelFor(10, 1, 3, [&](int lo, int hi, int) {
            items += hi - lo;
            check(!kivLoopStopping(), "kivLoopStopping");
        });
        check(items == 10, "kivParallelFor");
        {
            std::stringstream index;
            kd.SaveIndex(index);
            check(kd.SaveIndex("/dev/null") == 0, "SaveIndex");
            // Taken before kivReadIndex consumes the stream. bytes, made and pieces are declared
            // ahead of the trees opened from them, so they are destroyed after those trees.
            const std::string bytes = index.str();
            std::string made;
            const std::vector<KIVindexPiece> pieces = kd.IndexPieces(made);
            std::unique_ptr<KIVkd_tree> read = kivReadIndex(index);
            std::unique_ptr<KIVkd_tree> copied = kivOpenIndexMemory(bytes.data(), bytes.size());
            std::unique_ptr<KIVkd_tree> lent =
                kivOpenIndexPieces(pieces.data(), static_cast<int>(pieces.size()), KIV_INDEX_MAP);
            lent->kivVerifyIndex();
            read->kivkSearch(q, k, idx, dist);
            check(idx[0] == 0 && copied->nPoints() == n && lent->nPoints() == n,
                  "the index readers");
            KIVindexInfo info;
            check(kivIndexInfo(bytes.data(), bytes.size(), info) && info.n == n, "kivIndexInfo");
            check(kd.SaveIndex("api-consumer.kvx") == 0, "SaveIndex to a file");
            // The opened tree is a temporary that is gone at the end of this statement, before the
            // file is removed.
            check(kivOpenIndex("api-consumer.kvx", KIV_INDEX_MAP)->nPoints() == n, "kivOpenIndex");
            std::remove("api-consumer.kvx");
        }
        // The builds with options, and the tree's box.
        {
            // on_two gets its leaf order from the build options, whereas bd_two asks for it
            // afterwards. The dump of on_two must match, character for character, that of kd,
            // which was built without options.
            KIVkd_tree on_two(pts, n, dim, 1, KIV_SPLIT_SUGGEST, KIVbuildOptions{2, true});
            KIVbd_tree bd_two(pts, n, dim, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_SUGGEST,
                              KIVbuildOptions{2});
            bd_two.kivLeafOrder(true, 2);
            std::ostringstream a, b;
            on_two.DumpExact(KIVfalse, a);
            kd.DumpExact(KIVfalse, b);
            check(a.str() == b.str() && on_two.kivLeafOrdered() && bd_two.kivLeafOrdered(),
                  "the building constructors with options, kivLeafOrder with threads");
            check(on_two.theBoxLo()[0] == 0 && on_two.theBoxHi()[0] == n - 1, "theBoxLo, theBoxHi");
        }
        // Declared outside the block so that the point arrays can be freed after the trees that
        // use them are destroyed.
        KIVpointArray read_a = nullptr, read_b = nullptr;
        {
            // Each constructor consumes its own stream; the second one reads a kd-tree's dump into
            // a bd-tree.
            std::istringstream in(exact.str()), in_bd(exact.str());
            KIVkd_tree back(in);
            KIVbd_tree bd_back(in_bd);
            read_a = back.thePoints();
            read_b = bd_back.thePoints();
            KIVbd_tree bd(pts, n, dim, 1, KIV_SPLIT_SUGGEST, KIV_SHRINK_SUGGEST);
            KIVbd_tree bd_empty;
            bd.kivkSearch(q, k, idx, dist);
            check(back.nPoints() == n && bd_back.theDim() == dim && idx[0] == 0 &&
                      bd_empty.nPoints() == 0 && empty.nPoints() == 0,
                  "the dump readers");
        }
        // The trees read from a dump pointed into these until they went.
        kivDeallocPts(read_a);
        kivDeallocPts(read_b);
    }
    {
        // The dynamic tree, every member.
        KIVdyn_tree dt(dim, 2, KIV_SPLIT_SUGGEST);
        const KIVid first = dt.kivAdd(pts, n);
        // Passes the coordinates as one run starting at pts[0]. Ids continue from the first call:
        // 0 to 5 there, 6 to 11 here.
        const KIVid block_first = dt.kivAddBlock(pts[0], n);
        KIVid ids[2] = {first, block_first};
        // The count 1 removes just ids[0], so block_first stays for kivPoint to look up.
        dt.kivRemove(ids, 1);
        // The next id is 12, so this id is 17. Adding it moves the next id to 18, and skipping to
        // 18 + 3 gives 21, which is back[0] + 4.
        KIVid back[1] = {dt.nextId() + 5};
        dt.kivAddWithIds(pts[0], back, 1);
        dt.kivSkipIds(dt.nextId() + 3);
        std::vector<KIVid> held;
        std::vector<KIVcoord> coords;
        dt.kivIds(held, &coords);
        KIVcoord p0[8];
        dt.kivPoint(block_first, p0);
        KIVid nn[2];
        KIVdist nd[2];
        dt.kivkSearch(q, 2, nn, nd);
        dt.kivkPriSearch(q, 2, nn, nd, 0.0, 0);
        // The radius takes in everything, and the return value counts all points in range, 12 - 1
        // + 1 = 12, although two results are stored.
        const std::int64_t in = dt.kivkFRSearch(q, 1e9f, 2, nn, nd);
        check(first == 0 && block_first == n && dt.theDim() == dim && dt.kivHas(back[0]) &&
                  !dt.kivHas(first) && dt.nPoints() == 2 * n &&
                  held.size() == static_cast<std::size_t>(2 * n) && in == 2 * n &&
                  dt.nextId() == back[0] + 4 && p0[0] == pts[0][0],
              "the dynamic tree");
        KIVsearchOptions dopt;
        dt.kivkSearch(q, 2, nn, nd, dopt);
        dt.kivkPriSearch(q, 2, nn, nd, dopt);
        std::vector<KIVid> dfound;
        std::vector<KIVdist> dfound_d;
        int dvisits = 0;
        const std::int64_t dball = dt.kivBallSearch(q, 1e9f, dfound, &dfound_d, dopt);
        dt.kivBallVisit(
            q, 1e9f, [](void* c, KIVid, KIVdist) { ++*static_cast<int*>(c); }, &dvisits);
        const KIVcoord* const dqs[2] = {q, pts[1]};
        KIVid bn[4];
        KIVdist bd[4];
        std::int64_t dcounts[2];
        dt.kivkSearchBatch(dqs, 2, 2, bn, bd, dopt, 1);
        dt.kivkPriSearchBatch(dqs, 2, 2, bn, bd);
        dt.kivkFRSearchBatch(dqs, 2, 1e9f, 2, dcounts, bn, bd, dopt, 1);
        check(dt.kivkFRSearch(q, 1e9f, 2, nn, nd, dopt) == 2 * n && dball == 2 * n &&
                  dvisits == 2 * n && dt.kivBallCount(q, 1e9f) == 2 * n && dcounts[1] == 2 * n,
              "the dynamic tree's searches with options, ball searches and batches");
        std::string dyn_bytes;
        dt.IndexBytes(dyn_bytes);
        std::ostringstream dyn_index(std::ios::binary);
        dt.SaveIndex(dyn_index);
        std::istringstream dyn_in(dyn_index.str());
        // The operands run left to right: the file must be saved before kivOpenDynIndex reads it.
        // kivBounds comes last and overwrites p0, whose first 2 * dim slots take the low and high
        // corners.
        check(dt.SaveIndex("api-consumer-dyn.kvx") == 0 && dyn_index.str() == dyn_bytes &&
                  kivOpenDynIndex("api-consumer-dyn.kvx")->nextId() == dt.nextId() &&
                  kivOpenDynIndexMemory(dyn_bytes.data(), dyn_bytes.size())->nPoints() == 2 * n &&
                  kivReadDynIndex(dyn_in)->kivHas(back[0]) && dt.kivBounds(p0, p0 + dim),
              "the dynamic tree's index files");
        std::remove("api-consumer-dyn.kvx");
        dt.kivClear();
        check(dt.nPoints() == 0, "KIVdyn_tree::kivClear");
    }
    // Comes after the blocks above have destroyed their trees, since kivClose releases what trees
    // share; the points are freed last.
    kivClose();
    kivDeallocPt(q);
    kivDeallocPt(c);
    kivDeallocPts(pts);
    if (failures == 0) std::cout << "api " << sizeof(KIVcoord) << " ok\n";
    return failures == 0 ? 0 : 1;
}
