// kiv — the dynamic tree: a point set that takes insertions and removals
// and answers the k-nearest and fixed-radius searches over the points it
// holds at the time. Included by kiv.h; the conventions at the top of kiv.h
// (SQUARED distances, the sentinels of unfilled slots, fatal errors through
// kivError, the two precisions) hold here too.
//
//  * Ids: every point added gets an id, a 64-bit integer. The ids of one
//    tree are handed out in increasing order, one after the other across
//    calls (0, 1, 2, ...), and never again, even after the point is removed,
//    so an id names one point for the life of the tree.
//  * Ownership: the tree copies the points it is given and owns the copies;
//    the caller's arrays may change or go as soon as kivAdd returns.
//  * Answers: with eps = 0 and no visit limit a search reports exactly the
//    distances that a KIVkd_tree built over the points held would report
//    (each distance summed from coordinate 0 upward, as the whole library
//    sums them), whatever the order of the additions and removals that led
//    there. Equal distances come in increasing order of id; where more
//    points lie at the k-th distance than there are slots left, which of
//    them are reported is not fixed.
//  * Threads: any number of searches may run at once on different threads.
//    An update (kivAdd, kivRemove, kivClear, ...) may be called at any time
//    from any thread: it waits for the searches under way and holds back the
//    ones that start after it (so that a stream of searches cannot keep it
//    waiting), and every search sees the tree as it was before an update or
//    as it is after it, never in between. An update that runs out of memory
//    (std::bad_alloc) may leave the tree half changed: only destroying it is
//    then safe.
//
// A use:
//
//     KIVdyn_tree tree(3);                       // 3-D points
//     KIVid first = tree.kivAdd(pts, n);         // ids first .. first+n-1
//     tree.kivRemove(&first, 1);                 // the first point goes
//     std::vector<KIVid> ids(k);
//     std::vector<KIVdist> dist(k);
//     tree.kivkSearch(q, k, ids.data(), dist.data());  // dist[i] is squared
#ifndef KIV_DYN_TREE_H
#define KIV_DYN_TREE_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// The id of a point in a dynamic tree.
typedef std::int64_t KIVid;
/// "No point": the id of an unfilled result slot.
const KIVid KIV_NULL_ID = -1;

struct KIVdynIndex;

/// A point set that takes insertions and removals, searched as a kd-tree is.
///
/// Inside, the points are cut into blocks of a few thousand neighbouring
/// points, each searched by a KIVkd_tree of its own (bucket size bs, rule
/// split); points added since a block's tree was built wait beside it until
/// there are enough to build it again, and removed ones until half of the
/// block is gone. Measured on a million 3-D points added a thousand at a
/// time, adding them all takes about twice as long as building one
/// KIVkd_tree over them, a query afterwards 1.4 times a KIVkd_tree query,
/// and removing half of them a fifth of a build (bench/README.md, "The
/// dynamic tree", has the figures).
class KIV_API KIVdyn_tree {
public:
    /// An empty tree of points of dd coordinates (dd >= 1), whose blocks
    /// have buckets of bs points (raised to 1 when below) cut by rule split.
    explicit KIVdyn_tree(int dd, int bs = 16, KIVsplitRule split = KIV_SPLIT_SUGGEST);
    ~KIVdyn_tree();
    KIVdyn_tree(const KIVdyn_tree&) = delete;
    KIVdyn_tree& operator=(const KIVdyn_tree&) = delete;

    // -- Updates -------------------------------------------------------------

    /// Adds the n points pa[0..n-1] (dim coordinates each, copied) and
    /// returns the id of the first: point i gets id first + i. With n = 0
    /// nothing is added and the id the next point will get is returned. n < 0
    /// and a NaN or infinite coordinate are fatal errors, checked before
    /// anything is added.
    KIVid kivAdd(const KIVcoord* const* pa, std::int64_t n);
    /// kivAdd of n points held in one row of n*dim coordinates, point i at
    /// coords + i*dim.
    KIVid kivAddBlock(const KIVcoord* coords, std::int64_t n);
    /// Adds n points held in one row of n*dim coordinates under the ids
    /// ids[0..n-1], which must increase and be at least nextId() (ids the
    /// tree has not handed out); nextId() becomes the last of them plus 1. It
    /// restores a tree's points as kivIds reported them. Ids out of order or
    /// below nextId() are fatal errors, as in kivAdd, checked before anything
    /// is added.
    void kivAddWithIds(const KIVcoord* coords, const KIVid* ids, std::int64_t n);
    /// Hands out no id below next: nextId() becomes next when it is lower.
    void kivSkipIds(KIVid next);
    /// Removes the n points ids[0..n-1]. An id the tree does not hold (never
    /// given out, or removed already) and an id named twice are fatal errors,
    /// and then nothing is removed.
    void kivRemove(const KIVid* ids, std::int64_t n);
    /// Removes every point. Ids go on where they were: the next point added
    /// gets the id it would have had.
    void kivClear();

    // -- The points held ---------------------------------------------------------

    int theDim() const;           ///< dimension of the points
    std::int64_t nPoints() const; ///< number of points held
    KIVid nextId() const;         ///< the id the next point added gets
    /// Whether the tree holds a point with this id.
    bool kivHas(KIVid id) const;
    /// Copies the coordinates of the point with this id into out (dim of
    /// them). An id the tree does not hold is a fatal error.
    void kivPoint(KIVid id, KIVcoord* out) const;
    /// A box that holds every point held, into lo and hi (dim coordinates
    /// each): the box of the points when they came in one batch or from a
    /// file; after other updates it may be larger (removals do not shrink
    /// it). False, and lo and hi untouched, when the tree holds no point.
    bool kivBounds(KIVcoord* lo, KIVcoord* hi) const;
    /// The ids held, in increasing order, and (when coords is not null) their
    /// coordinates, dim per point in the same order; both are replaced.
    void kivIds(std::vector<KIVid>& ids, std::vector<KIVcoord>* coords = nullptr) const;

    // -- Searches ----------------------------------------------------------------
    //
    // As the searches of KIVkd_tree, with ids in place of indices, and k may
    // exceed nPoints(): slots no point filled get KIV_NULL_ID and
    // KIV_DIST_INF. eps is the error bound (0 for exact answers); maxPts is
    // a limit on the points visited, summed over the blocks searched (0 for
    // none, a negative value the process-wide setting of kivMaxPtsVisit).
    // KIVptsVisited receives the points the k-nearest searches visited. A
    // negative k, a negative or NaN eps or squared radius and a NaN in q are
    // fatal errors.

    /// The k nearest points to q, nearest first: ids into nbrIds[0..k-1],
    /// SQUARED distances into nbrDist[0..k-1]. Blocks are visited depth
    /// first, the nearer side of each cell first; within a block its tree's
    /// standard search runs.
    void kivkSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist, double eps = 0.0,
                    int maxPts = -1) const;
    /// kivkSearch visiting the blocks best-first, in increasing distance of
    /// their cells, each with its tree's priority search. With eps = 0 and no
    /// visit limit it reports what kivkSearch reports.
    void kivkPriSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist, double eps = 0.0,
                       int maxPts = -1) const;
    /// The number of points within SQUARED radius sqRad of q (a point on the
    /// sphere counts; with eps = 0 the count is exact), and the k nearest of
    /// them into nbrIds and nbrDist, either of which may be null.
    std::int64_t kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVid* nbrIds = nullptr,
                              KIVdist* nbrDist = nullptr, double eps = 0.0, int maxPts = -1) const;

    // The searches with options (KIVsearchOptions, kiv.h): eps, the visit
    // limit (max_pts, summed over the blocks), a bound on the SQUARED
    // distance of every answer (max_sq_dist, inclusive: cells beyond it are
    // never entered), and the order in which distances are summed
    // (sum_order). With the default options each is the search above. A
    // point filter (opt.mask) names a static tree's indices and has no
    // meaning here: it is a fatal error, as are the options' own (a negative
    // or NaN bound, an unknown order).

    /// kivkSearch with options.
    void kivkSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                    const KIVsearchOptions& opt) const;
    /// kivkPriSearch with options.
    void kivkPriSearch(const KIVcoord* q, int k, KIVid* nbrIds, KIVdist* nbrDist,
                       const KIVsearchOptions& opt) const;
    /// kivkFRSearch with options; the radius is the smaller of sqRad and
    /// opt.max_sq_dist.
    std::int64_t kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVid* nbrIds,
                              KIVdist* nbrDist, const KIVsearchOptions& opt) const;

    // Ball searches: every point within SQUARED radius sqRad of q (the
    // smaller of sqRad and opt.max_sq_dist), a point exactly on the sphere
    // included, by the rule of KIVkd_tree's ball searches (with eps > 0
    // points beyond sqRad / (1 + eps)^2 may be missed, none beyond sqRad is
    // ever found; a point is within when its squared distance summed in
    // opt.sum_order is at most the radius). They find, and count, exactly
    // the points kivkFRSearch counts with the same options, block by block
    // (not nearest first). Errors as for kivkFRSearch.

    /// Appends the ids of the points within sqRad of q to ids, and their
    /// squared distances to dist when it is not null; returns how many.
    std::int64_t kivBallSearch(const KIVcoord* q, KIVdist sqRad, std::vector<KIVid>& ids,
                               std::vector<KIVdist>* dist = nullptr,
                               const KIVsearchOptions& opt = KIVsearchOptions()) const;
    /// A point handed to a KIVdynBallVisitor: its id and squared distance.
    typedef void (*KIVdynBallVisitor)(void* ctx, KIVid id, KIVdist sqDist);
    /// Hands each point within sqRad of q to visit(ctx, id, squared
    /// distance), under the tree's lock (visit must not update the tree);
    /// returns how many.
    std::int64_t kivBallVisit(const KIVcoord* q, KIVdist sqRad, KIVdynBallVisitor visit, void* ctx,
                              const KIVsearchOptions& opt = KIVsearchOptions()) const;
    /// The number of points within sqRad of q.
    std::int64_t kivBallCount(const KIVcoord* q, KIVdist sqRad,
                              const KIVsearchOptions& opt = KIVsearchOptions()) const;

    // Batch searches: m queries qs[0..m-1] answered on `threads` threads (0
    // = all cores) by the library's thread loop, under one hold of the lock.
    // Row i of the results (entries i*k .. i*k+k-1 of the arrays, m*k
    // entries each) is what the single search returns for qs[i]; the visit
    // limit applies to each query. Every query is checked before any row is
    // written (a NaN in one is a fatal error); opt.stop, when set, is asked
    // between blocks of queries on the caller's thread, and true ends the
    // batch early, the rows not reached unwritten.

    /// kivkSearch for each query.
    void kivkSearchBatch(const KIVcoord* const* qs, int m, int k, KIVid* nbrIds, KIVdist* nbrDist,
                         const KIVsearchOptions& opt = KIVsearchOptions(), int threads = 0) const;
    /// kivkPriSearch for each query.
    void kivkPriSearchBatch(const KIVcoord* const* qs, int m, int k, KIVid* nbrIds,
                            KIVdist* nbrDist, const KIVsearchOptions& opt = KIVsearchOptions(),
                            int threads = 0) const;
    /// kivkFRSearch for each query with the same squared radius; counts[i]
    /// receives query i's count. nbrIds / nbrDist may be null (or k = 0).
    void kivkFRSearchBatch(const KIVcoord* const* qs, int m, KIVdist sqRad, int k,
                           std::int64_t* counts, KIVid* nbrIds = nullptr,
                           KIVdist* nbrDist = nullptr,
                           const KIVsearchOptions& opt = KIVsearchOptions(), int threads = 0) const;

    // -- Index files -------------------------------------------------------------
    //
    // A dynamic tree is saved as a kind of index file (docs/index-format.md):
    // the header, section table and checksums of a static tree's file, with
    // the ids held (increasing), their points, nextId(), the bucket size and
    // the split rule. kivOpenDynIndex opens it as a tree that holds the same
    // points under the same ids, hands out the same ids next, and answers
    // every search with eps = 0 and no visit limit as this tree does, bit for
    // bit (the same distances, equal ones by id). Its blocks are built afresh
    // from the points, as one kivAddWithIds would build them, so visit
    // counts, answers with eps > 0 or a visit limit, and which of several
    // points at the k-th distance takes the last slot may differ from this
    // tree's. Saving runs as a search does: beside other searches, after
    // the update under way. A tree of more than 2147483647 points cannot be
    // saved (a fatal error).

    /// Writes the tree to out as an index file. A stream that fails is a
    /// fatal error. Open the stream in binary mode.
    void SaveIndex(std::ostream& out) const;
    /// Writes the index file to the file that path names by the rule of
    /// KIVkd_tree::SaveIndex (a regular file replaced atomically, links
    /// followed, a device or fifo written in place). Returns 0, or the errno
    /// value of the first failure.
    int SaveIndex(const char* path, KIVinterruptCheck interrupted = nullptr) const;
    /// The bytes SaveIndex writes, into out (replaced): for sending the tree
    /// elsewhere (pickling, say); kivOpenDynIndexMemory opens them.
    void IndexBytes(std::string& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    // The library's own way in, for its tests and benchmarks.
    friend KIVdynIndex& kivDynIndexOf(const KIVdyn_tree& tree);
};

/// Opens the index file at path written by KIVdyn_tree::SaveIndex: read
/// into memory (any file that can be read to its end, pipes included), every
/// checksum verified, the header and every value checked (the ids
/// increasing from 0 and below the next id, the coordinates finite, the
/// split rule one of KIVsplitRule's) before the blocks are built from the
/// points. A file that fails is a fatal error whose message names the
/// section at fault, as kivOpenIndex reports it; so is a static tree's file
/// ("open it with kivOpenIndex"), and kivOpenIndex refuses a dynamic tree's.
KIV_API std::unique_ptr<KIVdyn_tree> kivOpenDynIndex(const std::string& path);
/// kivOpenDynIndex over an index file's size bytes at data, which need not
/// outlive the call.
KIV_API std::unique_ptr<KIVdyn_tree> kivOpenDynIndexMemory(const void* data, std::size_t size);
/// kivOpenDynIndex over the rest of the stream, read to its end.
KIV_API std::unique_ptr<KIVdyn_tree> kivReadDynIndex(std::istream& in);

} // inline namespace KIV_PRECISION_NS

#endif
