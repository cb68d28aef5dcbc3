// The library's dump reader on outside input: one harness shared by the fuzz
// target and by the test that replays the regression corpus.
//
// An input is read as a kd-tree and as a bd-tree, with a fatal-error handler
// that throws, so every rejection comes back as an exception instead of an
// exit (and unwinds through the reader, which must leave nothing behind).
// A tree that was read is searched with all three searches, printed,
// summarised and dumped again; the dump must read back to the same text.
// A broken property throws Broken: the fuzz target turns it into abort(), the
// replay test into a failure.
#ifndef KIV_FUZZ_DUMP_HARNESS_H
#define KIV_FUZZ_DUMP_HARNESS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace kivfuzz {

/// A fatal error of the library, carrying its message.
struct Fatal : std::runtime_error {
    explicit Fatal(const char* msg) : std::runtime_error(msg) {}
};

inline void throwFatal(const char* msg) { throw Fatal(msg); }

/// A property the harness checks does not hold.
struct Broken : std::logic_error {
    explicit Broken(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void broken(const std::string& what) { throw Broken(what); }

/// While alive: fatal errors throw Fatal, warnings go nowhere, no visit limit.
class Quiet {
public:
    Quiet() : old_handler_(kivSetFatalHandler(throwFatal)), old_buf_(std::cerr.rdbuf(&sink_)) {
        kivMaxPtsVisit(0);
    }
    ~Quiet() {
        kivMaxPtsVisit(0);
        std::cerr.rdbuf(old_buf_);
        kivSetFatalHandler(old_handler_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    struct Sink : std::streambuf {
        int overflow(int c) override { return c == EOF ? 0 : c; }
    } sink_;
    KIVfatalHandler old_handler_;
    std::streambuf* old_buf_;
};

/// A tree read from a dump, with the point array the reader made for it.
template <class Tree>
class ReadTree {
public:
    explicit ReadTree(const std::string& text) {
        std::istringstream in(text);
        tree_ = new Tree(in);
    }
    ~ReadTree() {
        KIVpointArray pa = tree_->thePoints();
        delete tree_;
        kivDeallocPts(pa);
    }
    ReadTree(const ReadTree&) = delete;
    ReadTree& operator=(const ReadTree&) = delete;
    Tree& operator*() { return *tree_; }
    Tree* operator->() { return tree_; }

private:
    Tree* tree_;
};

inline std::string dumpText(KIVkd_tree& t) {
    std::ostringstream out;
    t.Dump(KIVtrue, out);
    return out.str();
}

/// Squared distance summed in the library's order.
inline KIVdist pointDist(const KIVcoord* a, const KIVcoord* b, int dim) {
    KIVdist s = 0;
    for (int d = 0; d < dim; d++) {
        KIVcoord t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

/// What every search result must be, whatever the tree: ascending true
/// distances of real points, then only empty slots. A tree whose values are
/// not trusted (an index file opened without its checksums verified, whose
/// leaf-ordered copy may disagree with its points) must still report only
/// real points and empty slots.
inline void checkResults(KIVkd_tree& t, const KIVcoord* q, int k, const KIVidx* idx,
                         const KIVdist* dist, const char* search, bool trusted = true) {
    const int n = t.nPoints(), dim = t.theDim();
    bool empty_seen = false;
    for (int i = 0; i < k; i++) {
        if (idx[i] == KIV_NULL_IDX) {
            if (!(dist[i] == KIV_DIST_INF))
                broken(std::string(search) + ": empty slot with a distance");
            empty_seen = true;
            continue;
        }
        if (empty_seen) broken(std::string(search) + ": a point after an empty slot");
        if (idx[i] < 0 || idx[i] >= n) broken(std::string(search) + ": index out of range");
        if (!trusted) continue;
        const KIVdist d = pointDist(t.thePoints()[idx[i]], q, dim);
        // Distances of far-off points may overflow; an infinity equals itself.
        if (!(d == dist[i])) broken(std::string(search) + ": reported distance is not the point's");
        if (i > 0 && dist[i] < dist[i - 1]) broken(std::string(search) + ": results out of order");
    }
}

/// What an exact search must find: the k smallest distances of a brute
/// force over the tree's points (every tree the reader accepts fits its
/// points, so its searches are exact at eps 0 without a visit limit).
inline void checkExact(KIVkd_tree& t, const KIVcoord* q, int k, const KIVdist* dist,
                       const char* search) {
    const int n = t.nPoints(), dim = t.theDim();
    std::vector<KIVdist> all;
    for (int i = 0; i < n; i++) all.push_back(pointDist(t.thePoints()[i], q, dim));
    std::sort(all.begin(), all.end());
    for (int i = 0; i < k; i++) {
        const KIVdist want = i < n ? all[static_cast<std::size_t>(i)] : KIV_DIST_INF;
        if (!(dist[i] == want)) broken(std::string(search) + ": not the brute force's distance");
    }
}

/// Runs the three searches for one query, exact and approximate, with and
/// without a visit limit.
inline void searchAll(KIVkd_tree& t, const KIVcoord* q_in, bool trusted = true) {
    const int n = t.nPoints(), dim = t.theDim();
    std::vector<KIVcoord> q(q_in, q_in + dim);
    const int k = n < 3 ? n : 3;
    const int kp = k + 1; // the priority search may ask for more than n
    std::vector<KIVidx> idx(static_cast<std::size_t>(kp));
    std::vector<KIVdist> dist(static_cast<std::size_t>(kp));
    for (int limit : {0, 1}) {
        kivMaxPtsVisit(limit);
        for (double eps : {0.0, 0.5}) {
            const bool exact = trusted && limit == 0 && eps == 0;
            t.kivkSearch(q.data(), k, idx.data(), dist.data(), eps);
            checkResults(t, q.data(), k, idx.data(), dist.data(), "kivkSearch", trusted);
            if (exact) checkExact(t, q.data(), k, dist.data(), "kivkSearch");
            t.kivkPriSearch(q.data(), kp, idx.data(), dist.data(), eps);
            checkResults(t, q.data(), kp, idx.data(), dist.data(), "kivkPriSearch", trusted);
            if (exact) checkExact(t, q.data(), kp, dist.data(), "kivkPriSearch");
            const KIVdist r2 = (k > 0 && dist[k - 1] != KIV_DIST_INF) ? dist[k - 1] : 1;
            const int in_range = t.kivkFRSearch(q.data(), r2, k, idx.data(), dist.data(), eps);
            checkResults(t, q.data(), k, idx.data(), dist.data(), "kivkFRSearch", trusted);
            if (in_range < 0 || in_range > n) broken("kivkFRSearch: count out of range");
            if (exact) {
                int within = 0;
                for (int i = 0; i < n; i++)
                    within += pointDist(t.thePoints()[i], q.data(), dim) <= r2;
                if (in_range != within) broken("kivkFRSearch: not the brute force's count");
            }
            for (int i = 0; i < k && i < in_range && trusted; i++)
                if (idx[i] == KIV_NULL_IDX || dist[i] > r2)
                    broken("kivkFRSearch: point beyond the radius");
            t.kivkFRSearch(q.data(), r2, 0, nullptr, nullptr, eps);
        }
    }
    kivMaxPtsVisit(0);
}

/// Queries made from the tree's own points: a data point, a point between
/// two, one far outside, and the origin.
inline void searchTree(KIVkd_tree& t, bool trusted = true) {
    const int n = t.nPoints(), dim = t.theDim();
    KIVpointArray pa = t.thePoints();
    std::vector<KIVcoord> q(static_cast<std::size_t>(dim), 0);
    searchAll(t, q.data(), trusted);
    if (n == 0) return;
    searchAll(t, pa[0], trusted);
    for (int d = 0; d < dim; d++) {
        q[static_cast<std::size_t>(d)] = pa[0][d] * KIVcoord(0.5) + pa[n - 1][d] * KIVcoord(0.5);
    }
    searchAll(t, q.data(), trusted);
    for (int d = 0; d < dim; d++) q[static_cast<std::size_t>(d)] = pa[n / 2][d] + KIVcoord(1000);
    searchAll(t, q.data(), trusted);
}

/// Everything a caller may do with a tree read from a file.
inline std::string exercise(KIVkd_tree& t, bool trusted = true) {
    searchTree(t, trusted);
    std::ostringstream sink;
    t.Print(KIVtrue, sink);
    KIVkdStats st;
    t.getStats(st);
    return dumpText(t);
}

/// Reads text as a tree of the given kind; the dump of what was read, or
/// nothing when the reader rejected the text. What a read tree dumps must
/// read back, as the same kind, to the same dump.
template <class Tree>
inline bool readAndCheck(const std::string& text, std::string& dumped) {
    try {
        ReadTree<Tree> t(text);
        dumped = exercise(*t);
    } catch (const Fatal&) {
        return false;
    }
    try {
        ReadTree<Tree> again(dumped);
        if (dumpText(*again) != dumped) broken("a dump read back dumps differently");
    } catch (const Fatal& f) {
        broken(std::string("the dump of a tree read back is rejected: ") + f.what());
    }
    return true;
}

/// One input of the dump fuzz target.
inline void runDumpInput(const std::uint8_t* data, std::size_t size) {
    Quiet quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string kd_dump, bd_dump;
    const bool kd_read = readAndCheck<KIVkd_tree>(text, kd_dump);
    const bool bd_read = readAndCheck<KIVbd_tree>(text, bd_dump);
    // A bd-tree reads every kd-tree dump, into the same tree.
    if (kd_read && !bd_read) broken("a kd-tree dump is rejected by the bd-tree reader");
    if (kd_read && kd_dump != bd_dump) broken("a kd-tree dump reads differently as a bd-tree");
}

} // namespace kivfuzz

#endif
