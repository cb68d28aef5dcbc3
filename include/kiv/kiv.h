// kiv — exact and approximate nearest-neighbour search in d dimensions.
//
// READ THIS FIRST
//
//  * Every distance and every radius in this library is SQUARED Euclidean
//    distance: search results, the radius of the fixed-radius search, the
//    box distances handed to nodes. Take the square root yourself when you
//    want a Euclidean distance.
//  * Result slots that no point filled hold KIV_NULL_IDX (-1) as index and
//    KIV_DIST_INF as distance. KIV_DIST_INF is the largest double in the
//    double configuration and +infinity in the single-precision one (the
//    largest double does not fit in a float); both compare greater than any
//    real distance.
//  * Ownership: the caller owns the data points and must keep them alive and
//    unchanged for the life of every tree built over them; the library never
//    moves or frees them, and copies them only when asked to (a tree's
//    leaf-ordered copy, kivLeafOrder). A tree owns its index array, its bounding
//    box and its nodes. Result arrays are the caller's, with room for k
//    entries each. A tree read from a dump owns nothing of the point array
//    the reader allocated for it: take it with
//        KIVpointArray pa = tree.thePoints();
//    while the tree exists, and call kivDeallocPts(pa) once the tree is
//    destroyed (the tree points into the array until then).
//  * Threads: a tree is never changed after construction but by kivLeafOrder,
//    which must not run while the tree is searched. Each search keeps
//    its state in the call, so different threads may search the same or
//    different trees at once. The visit limit set by kivMaxPtsVisit is one
//    setting for the whole process, the default of every search, read by
//    each search once when it starts; the overloads with a maxPts argument
//    (or a KIVsearchOptions) take a limit of their own instead. kivClose may
//    be called from any thread at any time. The batch entry points and the
//    pair searches run on several threads, on the library's thread loop
//    (kivParallelFor), which callers may use too; the building constructors
//    with KIVbuildOptions build on several.
//  * The searches: the k nearest (kivkSearch, depth-first; kivkPriSearch,
//    best-first), the points within a radius (kivkFRSearch: count and k
//    nearest; kivBallSearch, kivBallVisit, kivBallCount: all of them), and
//    pairs of points of two trees (kivPairSearch, kivSelfPairs, kivPairList,
//    kivBallTree, kivCountPairs). Every one takes a KIVsearchOptions: error bound, visit
//    limit, distance bound, point filter, order of summation.
//  * Errors: a fatal error (bad argument, corrupt dump file) is reported by
//    kivError, which by default prints a framed message on standard error and
//    ends the process with status 1. Install a handler with
//    kivSetFatalHandler to turn fatal errors into exceptions instead.
//  * Precision: link kiv::kiv for double coordinates, kiv::kivf for float.
//    The target defines KIV_SINGLE_PRECISION for you; the two builds have
//    distinct symbols (inline namespaces kiv_f64 / kiv_f32), so both may be
//    linked into one program and a header/library mismatch fails to link.
//
//  * Bucket size (the constructors' bs): the most points a leaf holds. The
//    default 1 gives the finest tree, which builds slowest and takes the
//    most memory (about two nodes per point); keep it where the exact shape
//    matters. For speed pick 16 to 32. Measured on 100k and 1M points in 2
//    to 16 dimensions, bucket 32 against 1 builds 1.2 to 2.7 times faster,
//    takes 8 to 12 bytes a point for the tree instead of 100, and answers
//    exact k-nearest queries 1.5 to 6 times faster; 32 was the fastest of
//    8 to 96 (README.md, "Choosing the bucket size"). The Python module
//    uses 16, scipy's default.
//
// A minimal use (README.md has it as a complete program, and one of the ball
// and pair searches; examples/ more):
//
//     KIVpointArray pts = kivAllocPts(n, dim);      // fill pts[i][d]
//     {
//         KIVkd_tree tree(pts, n, dim);             // bucket 1, suggested rule
//         std::vector<KIVidx> idx(k);
//         std::vector<KIVdist> dist(k);
//         tree.kivkSearch(query, k, idx.data(), dist.data());  // dist[i] is squared
//     }                                             // trees destroyed, then
//     kivClose();                                   // release shared state
//     kivDeallocPts(pts);
#ifndef KIV_KIV_H
#define KIV_KIV_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kiv/version.h"

// KIV_API marks what a shared libkiv exports; the rest of the library is
// hidden. Consumers, and a static build, need no marking.
#if defined(KIV_BUILDING_SHARED) && (defined(__GNUC__) || defined(__clang__))
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#if defined(KIV_SINGLE_PRECISION)
#define KIV_PRECISION_NS kiv_f32
#else
#define KIV_PRECISION_NS kiv_f64
#endif

inline namespace KIV_PRECISION_NS {

// ---------------------------------------------------------------------------
// Scalars, points and constants
// ---------------------------------------------------------------------------

#if defined(KIV_SINGLE_PRECISION)
typedef float KIVcoord; ///< one coordinate
typedef float KIVdist;  ///< a squared distance
#else
typedef double KIVcoord; ///< one coordinate
typedef double KIVdist;  ///< a squared distance
#endif
typedef int KIVidx;              ///< index of a point in the caller's array
typedef KIVcoord* KIVpoint;      ///< a point: dim coordinates in a row
typedef KIVpoint* KIVpointArray; ///< an array of points
typedef KIVidx* KIVidxArray;     ///< an array of point indices
typedef KIVdist* KIVdistArray;   ///< an array of squared distances

enum KIVbool { KIVfalse = 0, KIVtrue = 1 };
enum KIVerr { KIVwarn = 0, KIVabort = 1 };

/// The largest finite double; stands for an infinite distance.
const double KIV_DBL_MAX = std::numeric_limits<double>::max();
/// "No point": the index of an unfilled result slot.
const KIVidx KIV_NULL_IDX = -1;
#if defined(KIV_SINGLE_PRECISION)
/// Infinite distance, the distance of an unfilled result slot. The largest
/// double rounds to +infinity as a float, so that is what it is here.
const KIVdist KIV_DIST_INF = std::numeric_limits<float>::infinity();
#else
/// Infinite distance, the distance of an unfilled result slot.
const KIVdist KIV_DIST_INF = KIV_DBL_MAX;
#endif
/// Significant digits of the reals in dump files.
const int KIVcoordPrec = 15;
/// A data point at distance 0 from the query is a valid neighbour.
const KIVbool KIV_ALLOW_SELF_MATCH = KIVtrue;
const int KIV_N_SPLIT_RULES = 6;  ///< number of KIVsplitRule values
const int KIV_N_SHRINK_RULES = 4; ///< number of KIVshrinkRule values
/// Library version (KIV_VERSION_STRING), written by Print and into dump headers.
KIV_API extern const char* const KIVversion;

// ---------------------------------------------------------------------------
// Visit limit and error reporting
// ---------------------------------------------------------------------------

/// Limit on the data points one search may visit; 0 means no limit. The
/// searches stop descending once their count exceeds it. Set it with
/// kivMaxPtsVisit. One setting for the whole process, the default of the
/// searches that are not given a limit of their own (maxPts), which any
/// thread may change at any time: each search reads it once, when it starts,
/// and keeps that limit to its end, so a change applies to the searches that
/// start after it and never to one already running (in a batch, to the
/// queries not yet started).
KIV_API extern std::atomic<int> KIVmaxPtsVisited;
/// Data points visited by this thread's last standard or priority search,
/// set when the search ends.
KIV_API extern thread_local int KIVptsVisited;

/// Sets KIVmaxPtsVisited (0 removes the limit).
KIV_API void kivMaxPtsVisit(int maxPts);

/// A fatal-error handler: receives the message text of a fatal error. It may
/// throw; if it returns, the default report is made and the process ends.
typedef void (*KIVfatalHandler)(const char* msg);

/// Asked when a signal interrupts a wait of SaveExact (opening a fifo that
/// no reader has opened, writing to a full pipe): true gives the save up.
typedef bool (*KIVinterruptCheck)();

/// Installs h as the fatal-error handler (null restores the default) and
/// returns the previous one. The handler is one setting for the process.
KIV_API KIVfatalHandler kivSetFatalHandler(KIVfatalHandler h);

/// With KIVwarn: writes "KIV: WARNING----->" msg "<-------------WARNING\n"
/// to standard error and returns. With KIVabort: calls the fatal handler, if
/// one is installed, then writes "KIV: ERROR------->" msg
/// "<-------------ERROR\n" and exits with status 1. msg must not be null.
KIV_API void kivError(const char* msg, KIVerr level);

// ---------------------------------------------------------------------------
// The thread loop
// ---------------------------------------------------------------------------

/// The body of a loop: handles items begin .. end-1 on thread `thread` (0 is
/// the caller's, the others 1 .. threads-1).
typedef void (*KIVloopBody)(void* ctx, int begin, int end, int thread);
/// Asked on the caller's thread between blocks of a loop (and by the long
/// calls that take a KIVsearchOptions, between their pieces): true stops it.
typedef bool (*KIVstopCheck)(void* ctx);

/// The library's thread loop, the one its batch searches and pair walks run
/// on: items 0 .. count-1 handed out in blocks of `grain` (at least 1), in
/// increasing order, on up to `threads` threads (0 or less: all cores), the
/// caller's among them. When the system gives no more threads the ones
/// started do the work. When body throws, no thread takes another block, the
/// blocks under way are finished, and the exception of the block that starts
/// first is rethrown here: as a loop of single calls would meet it, once
/// every item before that block is done. stop (which may be null) is asked
/// on the caller's thread between its blocks, inside a body that asks
/// kivLoopStopping, and every 20 ms while the caller waits for the other
/// threads; once it returns true, no thread takes another block, the blocks
/// under way are finished (or ended early by their bodies) and the loop
/// returns true. Otherwise it returns false once every item is done.
KIV_API bool kivParallelFor(int count, int threads, int grain, KIVloopBody body, void* ctx,
                            KIVstopCheck stop = nullptr, void* stop_ctx = nullptr);

/// Inside a body that kivParallelFor runs: whether the loop is stopping (its
/// stop check returned true, which on the caller's thread this asks it, or a
/// body threw). A body that runs long may ask it now and then and end early.
/// Outside a loop: false.
KIV_API bool kivLoopStopping();

/// kivParallelFor over a callable body(begin, end, thread).
template <class Body>
bool kivParallelFor(int count, int threads, int grain, Body&& body, KIVstopCheck stop = nullptr,
                    void* stop_ctx = nullptr) {
    using B = typename std::remove_reference<Body>::type;
    return kivParallelFor(
        count, threads, grain, [](void* c, int b, int e, int t) { (*static_cast<B*>(c))(b, e, t); },
        const_cast<void*>(static_cast<const void*>(&body)), stop, stop_ctx);
}

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

/// Squared distance between p and q over dim coordinates (0 when dim <= 0).
KIV_API KIVdist kivDist(int dim, KIVpoint p, KIVpoint q);
/// A new point of dim coordinates, each c. Release with kivDeallocPt.
KIV_API KIVpoint kivAllocPt(int dim, KIVcoord c = 0);
/// n points of dim coordinates in one block, not initialised; point i starts
/// at the block start plus i*dim. Release with kivDeallocPts.
KIV_API KIVpointArray kivAllocPts(int n, int dim);
/// A new copy of the first dim coordinates of source.
KIV_API KIVpoint kivCopyPt(int dim, KIVpoint source);
/// Releases a point from kivAllocPt/kivCopyPt and sets it to null.
KIV_API void kivDeallocPt(KIVpoint& p);
/// Releases an array from kivAllocPts and sets it to null.
KIV_API void kivDeallocPts(KIVpointArray& pa);
/// Writes the dim coordinates separated by one space, in the stream's
/// current number format, with nothing before, after or at the end.
KIV_API void kivPrintPt(KIVpoint pt, int dim, std::ostream& out);

// ---------------------------------------------------------------------------
// Rectangles and half-spaces
// ---------------------------------------------------------------------------

/// An axis-aligned closed box owning its two corners. It does not know its
/// dimension: every operation takes dim.
class KIV_API KIVorthRect {
public:
    KIVpoint lo; ///< lower corner, owned
    KIVpoint hi; ///< upper corner, owned

    /// Both corners filled with constants (the library always passes 0).
    explicit KIVorthRect(int dim, KIVcoord l = 0, KIVcoord h = 0);
    /// Corners copied from l and h.
    KIVorthRect(int dim, KIVpoint l, KIVpoint h);
    /// A copy of r's corners.
    KIVorthRect(int dim, const KIVorthRect& r);
    ~KIVorthRect();
    KIVorthRect(const KIVorthRect&) = delete;
    KIVorthRect& operator=(const KIVorthRect&) = delete;

    /// True when lo[i] <= q[i] <= hi[i] for every i < dim (true for dim <= 0).
    KIVbool inside(int dim, const KIVcoord* q);
};

/// Copies source's corners into dest's; both already hold dim coordinates.
KIV_API void kivAssignRect(int dim, KIVorthRect& dest, const KIVorthRect& source);

/// The half-space {q : (q[cd] - cv) * sd >= 0}: sd = +1 keeps q[cd] >= cv,
/// sd = -1 keeps q[cd] <= cv, sd = 0 keeps everything.
class KIV_API KIVorthHalfSpace {
public:
    int cd;      ///< cutting dimension
    KIVcoord cv; ///< cutting value
    int sd;      ///< side: +1, -1 (or 0)

    KIVorthHalfSpace();
    KIVorthHalfSpace(int cdd, KIVcoord cvv, int sdd);
    /// True when q lies strictly on the wrong side of the plane.
    KIVbool out(KIVpoint q) const;
    /// Moves q[cd] onto the plane when q is out; otherwise leaves q alone.
    void project(KIVpoint& q) const;
};

typedef KIVorthHalfSpace* KIVorthHSArray;

// ---------------------------------------------------------------------------
// Geometric utilities
// ---------------------------------------------------------------------------

/// Sets bnds to the smallest box enclosing pa[pidx[0..n-1]] (n >= 1).
KIV_API void kivEnclRect(KIVpointArray pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds);
/// Sets bnds to the smallest cube with the same centre enclosing that box (n >= 1).
KIV_API void kivEnclCube(KIVpointArray pa, KIVidxArray pidx, int n, int dim, KIVorthRect& bnds);
/// Squared distance from q to the box [lo, hi] (0 when q is inside).
KIV_API KIVdist kivBoxDistance(const KIVpoint q, const KIVpoint lo, const KIVpoint hi, int dim);

/// The usable range. A squared distance is a sum of squared coordinate
/// differences in KIVdist; where it overflows to infinity the searches can
/// no longer order the points and report wrong neighbours without a word.
/// Answers are right while for every data point p and query q the sum over
/// d of (p[d] - q[d])^2 stays below the largest KIVdist (about 1.8e308 in
/// double, 3.4e38 in float): coordinate differences below 1.3e154 (1.8e19
/// in float) divided by the square root of dim always are. Neither building
/// nor searching checks this; kivDistInRange does, in one pass, when asked.
///
/// True when the coordinates of the n points of pa and of the m queries of
/// qa (none by default) are finite and the squared diagonal of the box
/// enclosing them all is below half the largest KIVdist, which keeps every
/// squared distance between two of them below the largest value, summed in
/// any order. Queries inside the points' enclosing box need not be passed.
KIV_API KIVbool kivDistInRange(KIVpointArray pa, int n, int dim, KIVpointArray qa = nullptr,
                               int m = 0);

// ---------------------------------------------------------------------------
// Rules and statistics
// ---------------------------------------------------------------------------

/// How a kd-tree cell is cut. The underlying type is fixed so that any int
/// converts to it, and a value outside 0..5 can be reported as illegal.
enum KIVsplitRule : int {
    KIV_SPLIT_STD = 0,      ///< median of the dimension of largest spread
    KIV_SPLIT_MIDPT = 1,    ///< middle of a longest side
    KIV_SPLIT_FAIR = 2,     ///< fair split: bounded aspect ratio
    KIV_SPLIT_SL_MIDPT = 3, ///< sliding midpoint: no empty children
    KIV_SPLIT_SL_FAIR = 4,  ///< sliding fair split
    KIV_SPLIT_SUGGEST = 5   ///< the suggested rule: sliding midpoint
};

/// When a bd-tree cell is shrunk instead of split (fixed underlying type, so
/// a value outside 0..3 can be reported as illegal).
enum KIVshrinkRule : int {
    KIV_SHRINK_NONE = 0,     ///< never: the tree is a kd-tree
    KIV_SHRINK_SIMPLE = 1,   ///< when the points leave wide margins on two faces
    KIV_SHRINK_CENTROID = 2, ///< when isolating half the points needs many splits
    KIV_SHRINK_SUGGEST = 3   ///< the suggested rule: simple
};

/// A summary of a tree's shape, filled by KIVkd_tree::getStats.
class KIV_API KIVkdStats {
public:
    int dim;         ///< dimension of the tree
    int n_pts;       ///< number of data points
    int bucket_size; ///< the tree's bucket size
    int n_leaves;    ///< leaves, each occurrence of the shared empty leaf included
    int n_trivial;   ///< occurrences of the shared empty leaf
    int n_splits;    ///< splitting nodes
    int n_shrinks;   ///< shrinking nodes
    int depth;       ///< internal nodes on the longest root-to-leaf path
    float ar_sum;    ///< sum of the leaf cells' aspect ratios, each capped at 1000
    float ar_avg;    ///< ar_sum / n_leaves

    KIVkdStats() { reset(); }
    /// Sets dim, n_pts and bucket_size to d, n and bs, every other field to 0.
    void reset(int d = 0, int n = 0, int bs = 0);
    /// Adds other's counts and aspect-ratio sum; depth becomes the larger.
    void merge(const KIVkdStats& other);
};

/// Longest side of box over its shortest side.
KIV_API double kivAspectRatio(int dim, const KIVorthRect& bnd_box);

// ---------------------------------------------------------------------------
// Search options
// ---------------------------------------------------------------------------

/// How a squared distance is summed over the coordinates. A floating-point
/// sum depends on its order, so a point exactly on a ball's boundary may fall
/// inside in one order and outside in the other.
enum KIVsumOrder : int {
    /// Coordinate 0 upward in one running sum: the library's order, the
    /// default of every search.
    KIV_SUM_IN_ORDER = 0,
    /// scipy's cKDTree order: four running sums over the coordinates taken
    /// four at a time, added together, then the rest one by one. The same as
    /// KIV_SUM_IN_ORDER below four coordinates.
    KIV_SUM_FOUR_WAY = 1
};

/// The settings of one search call, for the forms that take them. Every
/// field's default is what the forms without options do, so a caller sets
/// only what it needs:
///
///     KIVsearchOptions opt;
///     opt.max_sq_dist = 0.25;                    // neighbours within 0.5
///     tree.kivkSearch(q, k, idx, dist, opt);
///
/// A field a call cannot honour is a fatal error, named in the call's
/// documentation; a call ignores none silently.
struct KIVsearchOptions {
    /// Error bound: a cell is skipped once it cannot hold a point nearer
    /// than the current bound by the factor 1 + eps in distance. 0 (exact)
    /// or more; a negative or NaN eps is a fatal error.
    double eps = 0;
    /// Visit limit: -1 takes the process-wide setting (KIVmaxPtsVisited) as
    /// the search starts, 0 means no limit, a positive value is the limit.
    int max_pts = -1;
    /// Upper bound on the SQUARED distance of every answer, inclusive: a
    /// point farther away is never returned nor counted, and cells beyond it
    /// are never entered, from the root on. +infinity (the default) for none;
    /// a negative or NaN bound is a fatal error.
    KIVdist max_sq_dist = std::numeric_limits<KIVdist>::infinity();
    /// A point filter: when not null, mask[i] != 0 means point i is never
    /// returned nor counted (it is still read, and counts as visited). It
    /// holds nPoints() entries and must stay unchanged during the call.
    /// Without a filter a search costs what it costs without options.
    const unsigned char* mask = nullptr;
    /// One more point kept out as the filter keeps its points out: its
    /// index, or KIV_NULL_IDX (the default) for none; an index that names no
    /// point keeps none out. For a query that is the tree's own point i,
    /// exclude = i finds its neighbours among the others, a duplicate of it
    /// (another point at distance 0) included.
    KIVidx exclude = KIV_NULL_IDX;
    /// How distances are summed (KIV_SUM_IN_ORDER, the default, or
    /// KIV_SUM_FOUR_WAY); any other value is a fatal error.
    KIVsumOrder sum_order = KIV_SUM_IN_ORDER;
    /// For the calls that run long (the pair walks), asked on the caller's
    /// thread between pieces of work: true ends the call early, its results
    /// then incomplete. Null (the default) for none. The single searches
    /// never ask it.
    KIVstopCheck stop = nullptr;
    void* stop_ctx = nullptr; ///< handed to stop
};

/// One node of a tree, as KIVkd_tree::kivNodes lists them.
struct KIVnodeRow {
    int kind;         ///< 0 leaf (the shared empty leaf too), 1 split, 2 shrink
    int cut_dim;      ///< a split's cutting dimension, else -1
    KIVcoord cut_val; ///< a split's cutting value, else 0
    int lesser;       ///< row of a split's low or a shrink's inner child; -1 for a leaf
    int greater;      ///< row of a split's high or a shrink's outer child; -1 for a leaf
    int start;        ///< the node's points are theIndices()[start .. end-1]
    int end;          ///< one past the node's last position in theIndices()
    int level;        ///< depth: 0 for the root
    int first_hs;     ///< a shrink's half-spaces: entries first_hs .. first_hs+n_hs-1
    int n_hs;         ///< number of a shrink's half-spaces, else 0
};

/// The pairs a pair search found (KIVkd_tree::kivPairList), held as its walk
/// found them, in pieces: the caller copies them into arrays of its own, in
/// the walk's order (the same for any number of threads), on several
/// threads, without the copies a vector in between would cost.
class KIV_API KIVpairs {
public:
    KIVpairs();
    ~KIVpairs();
    KIVpairs(KIVpairs&& other) noexcept;
    KIVpairs& operator=(KIVpairs&& other) noexcept;
    KIVpairs(const KIVpairs&) = delete;
    KIVpairs& operator=(const KIVpairs&) = delete;

    /// The number of pairs.
    std::size_t size() const;
    /// Whether the squared distances were kept.
    bool hasDistances() const;
    /// Copies the pairs, i then j, into ij[0 .. 2 size() - 1], and their
    /// squared distances into dist[0 .. size() - 1] when dist is not null
    /// (they must have been kept), on `threads` threads (0: all cores).
    void copy(std::int64_t* ij, KIVdist* dist = nullptr, int threads = 1) const;
    void copy(KIVidx* ij, KIVdist* dist = nullptr, int threads = 1) const;
    /// The same with i and j apart: i[0 .. size() - 1], j[0 .. size() - 1].
    void copy(std::int64_t* i, std::int64_t* j, KIVdist* dist = nullptr, int threads = 1) const;
    /// A piece of the walk, handed to a KIVpairPiece: its n pairs ij[0 .. 2n - 1]
    /// (i then j) and their squared distances dist[0 .. n - 1] (null when not
    /// kept), the first of them the at-th pair of the whole.
    typedef void (*KIVpairPiece)(void* ctx, std::size_t at, const KIVidx* ij, const KIVdist* dist,
                                 std::size_t n);
    /// Hands every piece to piece(ctx, ...), on `threads` threads (several at
    /// once): for a caller that makes something else of the pairs than copy
    /// makes.
    void forEachPiece(KIVpairPiece piece, void* ctx, int threads = 1) const;

    struct Pieces; ///< the library's own
    explicit KIVpairs(Pieces* p);

private:
    Pieces* pieces_;
};

// ---------------------------------------------------------------------------
// Point sets and trees
// ---------------------------------------------------------------------------

class KIVkd_node;
typedef KIVkd_node* KIVkd_ptr;
class KIVnodeArena;
struct KIVtreeView;
class KIVindexImage;

/// A stretch of bytes of an index file: size bytes at data.
struct KIVindexPiece {
    const void* data;
    std::size_t size;
};

/// How a building constructor builds, beside the points, the bucket size and
/// the rules: a tree built with any options is the tree the constructors
/// without them build, the same index array, nodes, dump, statistics and
/// answers. Aggregate: KIVbuildOptions{0} is every core, {4, true} four
/// threads and the leaf-ordered copy.
struct KIVbuildOptions {
    /// Threads that build (0 = all cores). The top cells are cut with every
    /// thread sharing each pass over their points, the cells below are built
    /// on separate threads; a build takes one thread for every 16,384 points
    /// at most. Where the system cannot start a thread the build goes on
    /// with those it has.
    int threads = 1;
    /// Make the leaf-ordered copy (KIVkd_tree::kivLeafOrder) while building,
    /// from the points the build has just read, rather than in a pass of its
    /// own after; the copy is kivLeafOrder(true)'s.
    bool leaf_order = false;
};

/// The interface every searchable point set offers.
class KIV_API KIVpointSet {
public:
    virtual ~KIVpointSet() {}
    /// The k nearest points to q (within a factor 1+eps in distance): their
    /// indices in nbrIdx[0..k-1] and SQUARED distances in nbrDist[0..k-1],
    /// nearest first; equal distances in the order the search met them. With
    /// eps = 0 and no visit limit the distances are exactly the k smallest of
    /// a brute force that sums the squared differences from coordinate 0
    /// upward. eps must be 0 or more and q must hold no NaN (fatal errors
    /// otherwise). Both arrays hold k entries. k > nPoints() and k < 0 are fatal errors; k = 0 writes
    /// nothing. Under a visit limit, slots no point filled get the sentinels.
    virtual void kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                            double eps = 0.0) = 0;
    /// Counts the points within SQUARED radius sqRad of q (a point exactly on
    /// the sphere counts; with eps = 0 the count is exact) and reports the k
    /// nearest of them. Either array may be null; with k = 0 neither is
    /// written. Unfilled slots get KIV_NULL_IDX / KIV_DIST_INF. A tree
    /// without points returns 0. k < 0, a negative or NaN sqRad or eps and a
    /// NaN in q are fatal errors.
    virtual int kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx = nullptr,
                             KIVdistArray nbrDist = nullptr, double eps = 0.0) = 0;
    /// The same two searches for a query held as const: they read q and
    /// never write it.
    void kivkSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                    double eps = 0.0) {
        kivkSearch(const_cast<KIVpoint>(q), k, nbrIdx, nbrDist, eps);
    }
    int kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVidxArray nbrIdx = nullptr,
                     KIVdistArray nbrDist = nullptr, double eps = 0.0) {
        return kivkFRSearch(const_cast<KIVpoint>(q), sqRad, k, nbrIdx, nbrDist, eps);
    }
    virtual int theDim() = 0;              ///< dimension of the space
    virtual int nPoints() = 0;             ///< number of data points
    virtual KIVpointArray thePoints() = 0; ///< the data points
};

/// A kd-tree over the caller's points.
class KIV_API KIVkd_tree : public KIVpointSet {
protected:
    int dim;            ///< dimension of the space
    int n_pts;          ///< number of data points
    int bucket_size;    ///< most points a leaf holds (raised to 1 when below)
    KIVpointArray pts;  ///< the caller's points, never copied or freed
    KIVidxArray pt_idx; ///< owned permutation of 0..n_pts-1; leaves are runs of it
    KIVkd_ptr root;     ///< owned root, null for a tree without points
    KIVpoint box_lo;    ///< owned lower corner of the bounding box, or null
    KIVpoint box_hi;    ///< owned upper corner of the bounding box, or null
    /// pts[0] when the points lie in one block, point i at pts[0] + i*dim (as
    /// kivAllocPts lays them out), else null: the searches then read a point
    /// without loading its pointer. Set once the tree has its points.
    const KIVcoord* pts_block;
    /// The blocks the tree's nodes lie in, owned (built and read trees alike);
    /// null for a tree without nodes.
    KIVnodeArena* node_arena = nullptr;
    /// Whether this tree holds the shared empty leaf (SkeletonTree takes the
    /// hold, the destructor gives it back).
    bool holds_trivial = false;
    /// Copy of the points in leaf order (see kivLeafOrder), or null; owned
    /// unless it lies in index_image.
    KIVcoord* leaf_copy = nullptr;
    /// The index file the tree was opened from (kivOpenIndex), mapped or
    /// copied, owned; null for other trees. Such a tree's points, index
    /// array and, when the file has one, leaf-ordered copy lie in it, and
    /// pts is null until thePoints() first asks for the row pointers.
    KIVindexImage* index_image = nullptr;
    friend class KIVindexReader;

    /// Sets the fields for n points (adopting pi as pt_idx when given, else an
    /// identity array) with null root and box, and holds KD_TRIVIAL (creating
    /// it if needed) unless the tree already does.
    void SkeletonTree(int n, int dd, int bs, KIVpointArray pa = nullptr, KIVidxArray pi = nullptr);
    /// The dump records with `digits` significant digits, after a header
    /// line with `note` following the version.
    void dumpWith(KIVbool with_pts, std::ostream& out, int digits, const char* note);
    /// What the building constructors share: takes the points, measures the
    /// bounding box and builds the nodes by the rules (a bd-tree's when bd)
    /// as the options say.
    void BuildNodes(KIVpointArray pa, KIVsplitRule split, bool bd, KIVshrinkRule shrink,
                    const KIVbuildOptions& options);

    // The library's read-only view of these fields.
    friend struct KIVtreeView;

public:
    /// An empty tree: no points, no root, no box; pt_idx the identity of n.
    KIVkd_tree(int n = 0, int dd = 0, int bs = 1);
    /// Builds a kd-tree over pa[0..n-1]. The points must outlive the tree.
    KIVkd_tree(KIVpointArray pa, int n, int dd, int bs = 1, KIVsplitRule split = KIV_SPLIT_SUGGEST);
    /// The same build as the options say (KIVbuildOptions: threads, the
    /// leaf-ordered copy), the same tree. A failure on any thread
    /// (std::bad_alloc, or a fatal-error handler that throws) stops every
    /// thread and reaches the caller as it would from one thread, with
    /// nothing left behind; the rules' fatal errors are reported before any
    /// thread starts.
    KIVkd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split,
               const KIVbuildOptions& options);
    /// Reads a kd-tree from a dump file (see Dump). A file that is not one a
    /// built tree could have written is a fatal error: every point must have
    /// one line and sit in exactly one leaf (so a file cut short never reads
    /// as another tree), the bucket size be at least 1, and the splits and
    /// shrinks number at most max(n, 1) * 10000 in all and 10000 on any path
    /// (KIV_MAX_DEPTH). The tree must fit its points, or its searches would
    /// answer otherwise than brute force: the box holds every point, every
    /// point lies in its leaf's cell (the box cut by the splits and shrinks
    /// above it), a split's bounds lie within its cell, and a shrink has at
    /// most one half-space per side of each dimension, each of side +1 or
    /// -1. A real beyond the range of KIVcoord is refused, except the text
    /// Dump writes for the largest value (15 digits round it up past the
    /// range), which reads as that value.
    explicit KIVkd_tree(std::istream& in);
    ~KIVkd_tree();
    KIVkd_tree(const KIVkd_tree&) = delete;
    KIVkd_tree& operator=(const KIVkd_tree&) = delete;

    void kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                    double eps = 0.0) override;
    int kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx = nullptr,
                     KIVdistArray nbrDist = nullptr, double eps = 0.0) override;
    using KIVpointSet::kivkFRSearch;
    using KIVpointSet::kivkSearch; // the const-query forms
    int theDim() override { return dim; }
    int nPoints() override { return n_pts; }
    /// The data points. For a tree opened from an index file they are the
    /// tree's own, valid while it lives (never kivDeallocPts them); the
    /// array of row pointers is made at the first call.
    KIVpointArray thePoints() override;

    // The searches with a visit limit of their own: maxPts takes the place of
    // KIVmaxPtsVisited for this call alone (0 means no limit; a negative
    // maxPts means the process-wide setting), so searches with different
    // limits may run at once. Otherwise as above.

    /// kivkSearch under the visit limit maxPts.
    void kivkSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                    int maxPts);
    /// kivkFRSearch under the visit limit maxPts.
    int kivkFRSearch(KIVpoint q, KIVdist sqRad, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                     double eps, int maxPts);

    /// Leaf-ordered coordinates, off by default. kivLeafOrder(true) gives the
    /// tree its own copy of the points' coordinates, in the order of its
    /// leaves and laid out so that a leaf's points are read together, several
    /// at once in vector lanes where the processor has them; the searches
    /// then read a leaf's points from the copy instead of the caller's array,
    /// which is faster wherever the scan of the leaves dominates. It costs
    /// dim coordinates per point (n rounded up to a multiple of 4 in double,
    /// 8 in single precision): 24 MB for a million 3-D points in double. The
    /// copy is taken when it is turned on: points changed afterwards are not
    /// seen until it is taken again (kivLeafOrder(true) once more).
    /// kivLeafOrder(false) frees it. Every answer, distance, order and visit
    /// count is the same with the copy and without it. Not to be called
    /// while other threads search the tree. A tree without points or
    /// coordinates keeps no copy.
    void kivLeafOrder(bool on);
    /// kivLeafOrder(on), the copy made on `threads` threads (0 = all cores);
    /// the copy is the same whatever the count.
    void kivLeafOrder(bool on, int threads);
    /// Whether the tree keeps its leaf-ordered copy.
    bool kivLeafOrdered() const { return leaf_copy != nullptr; }

    /// Writes the tree in human-readable form (with the points if with_pts).
    virtual void Print(KIVbool with_pts, std::ostream& out);
    /// Writes the tree as a dump file (with the points if with_pts), reals
    /// with KIVcoordPrec significant digits; the stream's precision is kept.
    virtual void Dump(KIVbool with_pts, std::ostream& out);
    /// Dump with round-trip digits (17 significant in double, 9 in single),
    /// so a tree read back holds the very same values. The header line names
    /// what a reader needs to rebuild the same kind of tree in the same
    /// precision ("#KIV <version> exact double kd", or single, or bd); the
    /// readers take the words after "#KIV" as free text.
    void DumpExact(KIVbool with_pts, std::ostream& out);
    /// Saves DumpExact(with_pts) to the file at path, so that a failure is
    /// never taken for success and never costs the file that was there:
    ///  * symbolic links are followed to the file they name, which is
    ///    written (a link is never replaced; a dangling one gets its target
    ///    created);
    ///  * a regular file is replaced atomically: the dump goes to a new file
    ///    in the same directory with the old file's permission bits, is
    ///    synced to disk and renamed over it (the directory is synced too);
    ///    if anything fails the old file stays as it was. A new file gets
    ///    the bits the umask leaves of 0666;
    ///  * anything else (a device, a fifo) is written in place.
    /// Returns 0, or the errno value of the first failure of an open, write,
    /// sync, close or rename (ENOSPC for a full disk or /dev/full, EFBIG
    /// past a size limit, EISDIR for a directory...). When a signal cuts a
    /// wait short, `interrupted` (if not null) is asked whether to give up:
    /// true ends the save with EINTR; otherwise the wait goes on.
    int SaveExact(const char* path, KIVbool with_pts = KIVtrue,
                  KIVinterruptCheck interrupted = nullptr);
    /// Fills st with the tree's statistics.
    virtual void getStats(KIVkdStats& st);

    /// Writes the tree to out as an index file, a binary form that
    /// kivOpenIndex and kivReadIndex open without building the tree again
    /// (docs/index-format.md): the points (a tree without a point array is
    /// saved as a tree of no points, as Dump does), the index array, the
    /// nodes, and the leaf-ordered copy when the tree keeps one, each with a
    /// checksum. The values are saved as they are, so the tree opened
    /// answers bit for bit as this one, visit counts included. A stream that
    /// fails is a fatal error. Open the stream in binary mode.
    void SaveIndex(std::ostream& out);
    /// Writes the index file to the file that path names, safely on every
    /// kind of target, as SaveExact writes the dump (a regular file replaced
    /// atomically, links followed, a device or fifo written in place; so a
    /// tree that maps the old file keeps its pages). Returns 0, or the errno
    /// value of the first failure, as SaveExact does.
    int SaveIndex(const char* path, KIVinterruptCheck interrupted = nullptr);
    /// The bytes SaveIndex writes, as pieces that one after another are the
    /// file, without copying the tree's arrays: the pieces of the points (when
    /// they lie in one block), the index array and the leaf-ordered copy are
    /// the tree's own, the rest is made into `made`. Valid while the tree
    /// lives, `made` is unchanged and the leaf order is not changed. For
    /// sending a tree elsewhere without a copy (pickling, say); reopened
    /// with kivOpenIndexPieces. Without with_leaf_copy the file leaves the
    /// leaf-ordered copy out (the tree opened has none until kivLeafOrder
    /// makes it again from the points): fewer bytes to send.
    std::vector<KIVindexPiece> IndexPieces(std::string& made, bool with_leaf_copy = true);
    /// Verifies the checksums of the index file the tree was opened from,
    /// and that its index array is a permutation (kivOpenIndex checks both
    /// when copying, and when mapping only if asked); a mismatch is a fatal
    /// error naming the section. Reads the
    /// whole file; may run while the tree is searched. Does nothing for a
    /// tree not opened from an index file.
    void kivVerifyIndex();

    /// The k nearest points found best-first, cells in increasing distance,
    /// with the same result conventions as kivkSearch; but k may exceed
    /// nPoints() (the extra slots get KIV_NULL_IDX / KIV_DIST_INF), and a tree
    /// without points fills every slot with them.
    void kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                       double eps = 0.0);
    /// kivkPriSearch for a const query.
    void kivkPriSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                       double eps = 0.0) {
        kivkPriSearch(const_cast<KIVpoint>(q), k, nbrIdx, nbrDist, eps);
    }
    /// kivkPriSearch under the visit limit maxPts (as for kivkSearch).
    void kivkPriSearch(KIVpoint q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                       int maxPts);

    // Batch searches: m queries qs[0..m-1] answered on `threads` threads (0 =
    // all cores). Row i of the results (entries i*k .. i*k+k-1 of nbrIdx and
    // nbrDist, each array m*k entries) is exactly what the single-query search
    // returns for qs[i]. The visit limit applies to each query: KIVmaxPtsVisited
    // as the query starts, or maxPts in the overloads that take it (0 means no
    // limit, a negative maxPts the process-wide setting). A batch answers its
    // queries in the order of kivForEachQuery, not the caller's, so that
    // queries near one another in space follow one another while the tree's
    // nodes and points they read are still in the cache; the rows are still
    // the caller's, each the single search's.

    /// A query handed to a KIVqueryBody: its position i in the caller's
    /// array, and q, its coordinates.
    typedef void (*KIVqueryBody)(void* ctx, int i, const KIVcoord* q, int thread);
    /// The loop under the batch searches, for callers that run searches of
    /// their own over many queries: calls body(ctx, i, q, thread) once for
    /// each i in 0 .. m-1, on up to `threads` threads (0: all cores) of
    /// kivParallelFor (thread as there), with q holding qs[i]'s dim
    /// coordinates (qs[i] itself, or a copy of the same values, valid during
    /// the call). From kivQueryOrderMin queries on (and a tree with points),
    /// on one thread or on several over a tree whose points take
    /// kivQueryOrderBytes or more, the queries are taken along a Z-order
    /// curve over the tree's bounding box, a query outside the box counting
    /// as on its nearest face and a NaN coordinate as the box's lower side;
    /// otherwise in the caller's order. Ordering allocates 36 bytes a query
    /// and sorts on the caller's thread. stop and the
    /// return value as for kivParallelFor; a throw from body ends the loop
    /// as kivParallelFor's does, the exception being that of the earliest
    /// block in the loop's order.
    bool kivForEachQuery(const KIVcoord* const* qs, int m, int threads, KIVqueryBody body,
                         void* ctx, KIVstopCheck stop = nullptr, void* stop_ctx = nullptr) const;
    /// kivForEachQuery over a callable body(i, q, thread).
    template <class Body>
    bool kivForEachQuery(const KIVcoord* const* qs, int m, int threads, Body&& body,
                         KIVstopCheck stop = nullptr, void* stop_ctx = nullptr) const {
        using B = typename std::remove_reference<Body>::type;
        return kivForEachQuery(
            qs, m, threads,
            [](void* c, int i, const KIVcoord* q, int t) { (*static_cast<B*>(c))(i, q, t); },
            const_cast<void*>(static_cast<const void*>(&body)), stop, stop_ctx);
    }
    /// The fewest queries kivForEachQuery orders: below, ordering costs about
    /// what it saves (bench/README.md, "The order of a batch").
    static constexpr int kivQueryOrderMin = 2048;
    /// The size of the points (n x dim coordinates) from which a batch on
    /// several threads is ordered: over a smaller tree, which the caches
    /// hold, the sort on the caller's thread costs the threads more than
    /// the order saves them.
    static constexpr std::size_t kivQueryOrderBytes = std::size_t(8) << 20;

    /// kivkSearch for each query.
    void kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                         double eps = 0.0, int threads = 0);
    /// kivkPriSearch for each query.
    void kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                            KIVdistArray nbrDist, double eps = 0.0, int threads = 0);
    /// kivkFRSearch for each query with the same squared radius; counts[i]
    /// receives query i's count. nbrIdx / nbrDist may be null (or k = 0).
    void kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                           KIVidxArray nbrIdx = nullptr, KIVdistArray nbrDist = nullptr,
                           double eps = 0.0, int threads = 0);

    // The batch searches for queries held as const (read, never written).
    void kivkSearchBatch(const KIVcoord* const* qs, int m, int k, KIVidxArray nbrIdx,
                         KIVdistArray nbrDist, double eps = 0.0, int threads = 0) {
        kivkSearchBatch(const_cast<KIVpointArray>(qs), m, k, nbrIdx, nbrDist, eps, threads);
    }
    void kivkPriSearchBatch(const KIVcoord* const* qs, int m, int k, KIVidxArray nbrIdx,
                            KIVdistArray nbrDist, double eps = 0.0, int threads = 0) {
        kivkPriSearchBatch(const_cast<KIVpointArray>(qs), m, k, nbrIdx, nbrDist, eps, threads);
    }
    void kivkFRSearchBatch(const KIVcoord* const* qs, int m, KIVdist sqRad, int k, int* counts,
                           KIVidxArray nbrIdx = nullptr, KIVdistArray nbrDist = nullptr,
                           double eps = 0.0, int threads = 0) {
        kivkFRSearchBatch(const_cast<KIVpointArray>(qs), m, sqRad, k, counts, nbrIdx, nbrDist, eps,
                          threads);
    }
    /// kivkSearchBatch under the visit limit maxPts.
    void kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                         double eps, int threads, int maxPts);
    /// kivkPriSearchBatch under the visit limit maxPts.
    void kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                            KIVdistArray nbrDist, double eps, int threads, int maxPts);
    /// kivkFRSearchBatch under the visit limit maxPts.
    void kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                           KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps, int threads,
                           int maxPts);

    // The searches with options (KIVsearchOptions: error bound, visit limit,
    // distance bound, point filter, order of summation). With the default
    // options each is exactly the search above: same answers, order, visit
    // count and errors. With a distance bound or a filter fewer than k points
    // may qualify; the slots no point filled get KIV_NULL_IDX / KIV_DIST_INF.

    /// kivkSearch with options.
    void kivkSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                    const KIVsearchOptions& opt);
    /// kivkPriSearch with options.
    void kivkPriSearch(const KIVcoord* q, int k, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                       const KIVsearchOptions& opt);
    /// kivkFRSearch with options; the radius is the smaller of sqRad and
    /// opt.max_sq_dist.
    int kivkFRSearch(const KIVcoord* q, KIVdist sqRad, int k, KIVidxArray nbrIdx,
                     KIVdistArray nbrDist, const KIVsearchOptions& opt);
    /// kivkSearchBatch with options, for each query.
    void kivkSearchBatch(const KIVcoord* const* qs, int m, int k, KIVidxArray nbrIdx,
                         KIVdistArray nbrDist, const KIVsearchOptions& opt, int threads = 0);
    /// kivkPriSearchBatch with options, for each query.
    void kivkPriSearchBatch(const KIVcoord* const* qs, int m, int k, KIVidxArray nbrIdx,
                            KIVdistArray nbrDist, const KIVsearchOptions& opt, int threads = 0);

    // Ball searches: every point within a SQUARED radius sqRad of q, a point
    // exactly on the sphere included (with eps > 0, points beyond
    // sqRad / (1 + eps)^2 may be missed; none beyond sqRad is ever found). A
    // point is within when its squared distance, summed in opt.sum_order, is
    // at most sqRad. They find, and count, exactly the points kivkFRSearch
    // counts with the same options, in the order the search meets them
    // (not nearest first). A negative or NaN sqRad and a NaN in q are fatal
    // errors, as for kivkFRSearch; a tree without points finds none.

    /// Appends the points within sqRad of q to idx, and their squared
    /// distances to dist when it is not null; returns how many.
    int kivBallSearch(const KIVcoord* q, KIVdist sqRad, std::vector<KIVidx>& idx,
                      std::vector<KIVdist>* dist = nullptr,
                      const KIVsearchOptions& opt = KIVsearchOptions()) const;
    /// A point handed to a KIVballVisitor: its index and squared distance.
    typedef void (*KIVballVisitor)(void* ctx, KIVidx idx, KIVdist sqDist);
    /// Hands each point within sqRad of q to visit(ctx, index, squared
    /// distance); returns how many.
    int kivBallVisit(const KIVcoord* q, KIVdist sqRad, KIVballVisitor visit, void* ctx,
                     const KIVsearchOptions& opt = KIVsearchOptions()) const;
    /// The number of points within sqRad of q.
    int kivBallCount(const KIVcoord* q, KIVdist sqRad,
                     const KIVsearchOptions& opt = KIVsearchOptions()) const;

    // Pair searches: the trees walked together (this one and other, which
    // may be this very tree), deciding whole pairs of cells at once by their
    // points' bounding boxes. Both trees must have the same dimension (a
    // fatal error otherwise). A pair is within a SQUARED distance sqRad when
    // the squared distance of its points, summed in opt.sum_order, is at most
    // sqRad; with eps > 0 pairs beyond sqRad / (1 + eps)^2 may be missed, and
    // none beyond sqRad is found. The walk is cut into a fixed set of pieces
    // that `threads` threads (0: all cores) take in turn, and the results are
    // put together in piece order: every answer, order and weighted sum is
    // the same for any number of threads. They take eps, sum_order and stop
    // from opt; a visit limit (max_pts > 0), a distance bound or a filter is
    // a fatal error. A negative or NaN radius is a fatal error.

    /// Appends every pair (i, j), i a point of this tree and j one of other,
    /// within sqRad to ij (i then j), and their squared distances to dist
    /// when it is not null; returns the number of pairs.
    std::size_t kivPairSearch(const KIVkd_tree& other, KIVdist sqRad, std::vector<KIVidx>& ij,
                              std::vector<KIVdist>* dist = nullptr,
                              const KIVsearchOptions& opt = KIVsearchOptions(),
                              int threads = 1) const;
    /// Appends every pair i < j of points of this tree within sqRad to ij,
    /// as kivPairSearch does; returns the number of pairs.
    std::size_t kivSelfPairs(KIVdist sqRad, std::vector<KIVidx>& ij,
                             std::vector<KIVdist>* dist = nullptr,
                             const KIVsearchOptions& opt = KIVsearchOptions(),
                             int threads = 1) const;
    /// The pairs of kivPairSearch (or, for pairs i < j of this tree alone,
    /// of kivSelfPairs when other is this tree and self is true) as found,
    /// for a caller that copies many of them into arrays of its own
    /// (KIVpairs::copy); with distances when `distances`.
    KIVpairs kivPairList(const KIVkd_tree& other, KIVdist sqRad, bool self, bool distances,
                         const KIVsearchOptions& opt = KIVsearchOptions(), int threads = 1) const;
    /// For each point i of this tree, the points j of other within sqRad, in
    /// increasing order: they are js[offsets[i] .. offsets[i+1]-1]. offsets
    /// gets nPoints() + 1 entries, js their total (both replaced).
    void kivBallTree(const KIVkd_tree& other, KIVdist sqRad, std::vector<std::size_t>& offsets,
                     std::vector<KIVidx>& js, const KIVsearchOptions& opt = KIVsearchOptions(),
                     int threads = 1) const;
    /// Counts the pairs (i, j), i a point of this tree and j one of other, by
    /// distance: counts[r] gets the number within sqRadii[r] when cumulative,
    /// else those with sqRadii[r-1] < d <= sqRadii[r] (d <= sqRadii[0] for
    /// r = 0). sqRadii holds nRadii non-decreasing squared radii (a fatal
    /// error otherwise) and counts nRadii entries. Pairs are ordered: against
    /// itself a tree counts (i, j) and (j, i), and (i, i) once.
    void kivCountPairs(const KIVkd_tree& other, const KIVdist* sqRadii, int nRadii,
                       long long* counts, bool cumulative = true,
                       const KIVsearchOptions& opt = KIVsearchOptions(), int threads = 1) const;
    /// kivCountPairs where pair (i, j) weighs wSelf[i] * wOther[j] (a null
    /// array weighs every point 1; wSelf holds nPoints() entries, wOther
    /// other.nPoints()). The sums are added in an order fixed by the trees.
    void kivCountPairs(const KIVkd_tree& other, const KIVdist* sqRadii, int nRadii,
                       const double* wSelf, const double* wOther, double* counts,
                       bool cumulative = true, const KIVsearchOptions& opt = KIVsearchOptions(),
                       int threads = 1) const;

    // The tree's parts, read-only.

    /// The tree's permutation of the point indices (nPoints() of them):
    /// every leaf holds a run of it.
    const KIVidx* theIndices() const { return pt_idx; }
    /// The points as one block, point i at block + i * theDim(), when they
    /// lie in one (as kivAllocPts lays them out, and as an opened index
    /// file holds them); null otherwise, and for points without coordinates.
    /// Reading it makes nothing, where thePoints() of an opened tree makes
    /// its row pointers.
    const KIVcoord* thePointBlock() const { return pts_block; }
    /// The most points a leaf holds (the bucket size the tree was built or
    /// saved with).
    int theBucketSize() const { return bucket_size; }
    /// The box the tree's cells are cut from, which holds every point: its
    /// lower and upper corners, theDim() coordinates each; null for a tree
    /// without one (built over no points). A built tree's is the smallest
    /// that does, the smallest and largest coordinate of the points in each
    /// dimension, the first met of equal ones (so +0 or -0 as it came
    /// first); a tree read from a dump or an index file has the box the file
    /// gives.
    const KIVcoord* theBoxLo() const { return box_lo; }
    const KIVcoord* theBoxHi() const { return box_hi; }
    /// The nodes in preorder (a node before its lesser subtree, that before
    /// its greater one) into rows, and the shrinks' half-spaces into
    /// halfspaces (both replaced); a tree without points is one empty leaf.
    void kivNodes(std::vector<KIVnodeRow>& rows, std::vector<KIVorthHalfSpace>& halfspaces) const;
};

/// A bd-tree: a kd-tree whose cells may also be shrunk to an inner box.
class KIV_API KIVbd_tree : public KIVkd_tree {
public:
    /// An empty tree, as for KIVkd_tree.
    KIVbd_tree(int n = 0, int dd = 0, int bs = 1) : KIVkd_tree(n, dd, bs) {}
    /// Builds a bd-tree over pa[0..n-1]. The points must outlive the tree.
    KIVbd_tree(KIVpointArray pa, int n, int dd, int bs = 1, KIVsplitRule split = KIV_SPLIT_SUGGEST,
               KIVshrinkRule shrink = KIV_SHRINK_SUGGEST);
    /// The same build as the options say, the same tree, as for KIVkd_tree.
    KIVbd_tree(KIVpointArray pa, int n, int dd, int bs, KIVsplitRule split, KIVshrinkRule shrink,
               const KIVbuildOptions& options);
    /// Reads a bd-tree (or a kd-tree) from a dump file.
    explicit KIVbd_tree(std::istream& in);
    ~KIVbd_tree();
};

// ---------------------------------------------------------------------------
// Index files
// ---------------------------------------------------------------------------

/// How kivOpenIndex opens an index file: or-ed flags.
enum KIVindexFlags : unsigned {
    /// Read the file into the tree's own memory, verifying every checksum.
    KIV_INDEX_COPY = 0,
    /// Map the file read-only: the tree answers from its pages (the points,
    /// the index array, the leaf-ordered copy), which every process that
    /// maps the same file shares, and opening reads only the header and the
    /// nodes. The structure is checked, the checksums are not, and of the
    /// index array only that every entry names a point (see
    /// KIV_INDEX_VERIFY and kivVerifyIndex, which check that none repeats:
    /// a file made to repeat one, checksums and all, answers that point
    /// twice and another never, but never reads out of bounds). The file
    /// must stay unchanged
    /// while the tree lives: a file cut short under the mapping ends the
    /// process with SIGBUS. Saving over it with kiv's own writers, which put
    /// a new file in the old one's place, is safe.
    KIV_INDEX_MAP = 1,
    /// With KIV_INDEX_MAP: verify every checksum too, reading the whole
    /// file, and that the index array is a permutation.
    KIV_INDEX_VERIFY = 2
};

/// Opens the index file at path (written by SaveIndex) as the tree it
/// holds: a KIVbd_tree for a bd-tree, a KIVkd_tree for a kd-tree, owning
/// its points. The file is checked before anything is built from it: its
/// header, and its structure in full (every node, child, leaf run, point
/// index and half-space in range, the nodes one tree within the depth the
/// builders make), so that no file, however damaged, makes a search read
/// outside the tree or run without end; with the checksums (copied, or
/// with KIV_INDEX_VERIFY) the values too, and the index array is a
/// permutation. A file that fails is a fatal error whose
/// message names the section at fault, as is a file of the other precision
/// (a double library opens double files), of an unknown version, or of a
/// dynamic tree (kivOpenDynIndex, dyn_tree.h, opens those). Without
/// KIV_INDEX_MAP any file that can be read to its end is accepted, pipes
/// included.
KIV_API std::unique_ptr<KIVkd_tree> kivOpenIndex(const std::string& path,
                                                 unsigned flags = KIV_INDEX_COPY);
/// kivOpenIndex over an index file's size bytes at data: copied, or with
/// KIV_INDEX_MAP used where they lie (when the points, the index array and
/// the leaf copy are aligned for a coordinate there; otherwise copied), and
/// then they must stay unchanged and alive as long as the tree.
KIV_API std::unique_ptr<KIVkd_tree> kivOpenIndexMemory(const void* data, std::size_t size,
                                                       unsigned flags = KIV_INDEX_COPY);
/// kivOpenIndexMemory over an index file in count pieces, which one after
/// another are the file (IndexPieces gives a tree's, without copying its
/// arrays). With KIV_INDEX_MAP they are used where they lie when the header
/// lies in the first, every section and every stretch of padding in one
/// piece, and the arrays that searches read are aligned for a coordinate;
/// otherwise they are copied into one block.
KIV_API std::unique_ptr<KIVkd_tree> kivOpenIndexPieces(const KIVindexPiece* pieces, int count,
                                                       unsigned flags = KIV_INDEX_COPY);
/// kivOpenIndex over the rest of the stream, read to its end and copied.
KIV_API std::unique_ptr<KIVkd_tree> kivReadIndex(std::istream& in);

/// What the first bytes of an index file say (kivIndexInfo), before it is
/// opened: for choosing the library of its precision, say.
struct KIVindexInfo {
    int version;     ///< the format's version
    int coord_size;  ///< bytes of a coordinate: 8 (double) or 4 (single)
    bool bd;         ///< a bd-tree (else a kd-tree, or a dynamic tree)
    bool dynamic;    ///< a dynamic tree's file (kivOpenDynIndex opens it)
    int dim;         ///< dimension
    int n;           ///< number of points
    int bucket_size; ///< the tree's bucket size
};
/// Bytes at the start of an index file that hold what KIVindexInfo says.
const int KIV_INDEX_HEAD = 64;
/// The first bytes of every index file ("\x89KIV\r\n\x1a\n"): a file that
/// begins so and is shorter than its head is an index file cut short.
constexpr unsigned char KIV_INDEX_MAGIC[8] = {0x89, 'K', 'I', 'V', '\r', '\n', 0x1a, '\n'};
/// Reads KIVindexInfo from the first size bytes of a file: false when they
/// are fewer than KIV_INDEX_HEAD or not the beginning of an index file (a
/// dump, say). The fields are the file's word, unchecked: opening checks
/// them.
KIV_API bool kivIndexInfo(const void* head, std::size_t size, KIVindexInfo& info);

/// Releases the shared empty leaf that every tree uses. Safe at any time and
/// from any thread: while trees exist (also ones being built or read on
/// other threads) the leaf stays, and the last of them to be destroyed
/// releases it. A later construction creates it again.
KIV_API void kivClose();

/// Writes size bytes from data to the file that path names, by the rule of
/// KIVkd_tree::SaveExact: a symbolic link is followed to its file, a regular
/// file replaced atomically (the old one stays when anything fails), anything
/// else that exists (a device, a fifo) written in place. Returns 0, or the
/// errno value of the first failure; interrupted as for SaveExact. For the
/// files that go beside saved trees.
KIV_API int kivSaveBytes(const char* path, const void* data, std::size_t size,
                         KIVinterruptCheck interrupted = nullptr);

} // inline namespace KIV_PRECISION_NS

#include "kiv/dyn_tree.h"

#endif
