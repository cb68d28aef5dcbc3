// Batch searches: many queries over one tree, answered on several threads.
//
// Each query is one call of the single-query search, made on some thread
// of the library's thread loop, but for the one-leaf trees below, whose
// blocked scan answers many queries together; the search keeps its state in
// the call and the tree is only read, so a row does not depend on which
// thread answered it or in which order.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/point_source.h"
#include "kiv/kiv.h"
#include "search/k_best.h"
#include "search/leaf_copy_scan.h"
#include "search/search_args.h"
#include "tree/nodes.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Runs answer(i) for every i in 0 .. m-1 on up to `threads` threads (0: all
// cores), `grain` at a time, on the library's thread loop.
template <class Answer>
void kivForEachItem(int m, int threads, int grain, Answer answer) {
    kivParallelFor(m, threads, grain, [&](int lo, int hi, int) {
        for (int i = lo; i < hi; i++) answer(i);
    });
}

// Query 0 is answered on the caller's thread before any other thread starts:
// an argument the search rejects for every query (k out of range, say) is
// then reported exactly as a loop of single searches reports it, from the
// caller's thread and before anything else is written. The queries between
// those with a NaN coordinate go to run(from, to), on several threads; each
// query with a NaN coordinate goes to single() on the caller's thread once
// every query before it is answered and no helper thread runs, so its error
// is reported as a loop of single searches reports it, and the default
// report never ends the process under a running search.
template <class Run, class Single>
void kivBatchRuns(KIVpointArray qs, int dim, int m, Run run, Single single) {
    if (m <= 0) return;
    single(0);
    for (int from = 1; from < m;) {
        int bad = from;
        while (bad < m && !kivHasNaN(qs[bad], dim)) bad++;
        if (bad > from) run(from, bad);
        if (bad < m) single(bad);
        from = bad + 1;
    }
}

// Every query by answer(i, q), q holding its coordinates, on up to `threads`
// threads, the queries of each run in the order of kivForEachQuery.
template <class Answer>
void kivBatch(const KIVkd_tree& tree, KIVpointArray qs, int m, int threads, Answer answer) {
    kivBatchRuns(
        qs, KIVtreeView(tree).dim, m,
        [&](int from, int to) {
            tree.kivForEachQuery(qs + from, to - from, threads,
                                 [&](int i, const KIVcoord* q, int) { answer(from + i, q); });
        },
        [&](int i) { answer(i, qs[i]); });
}

inline std::ptrdiff_t kivRow(int i, int k) { return static_cast<std::ptrdiff_t>(i) * k; }

// A leaf-ordered tree that is a single leaf (a bucket as large as the data)
// answers every query by a scan of all its points in the leaf's order: no
// cell is pruned, the visit limit is never reached before the leaf, eps
// prunes nothing. The scan of many queries is bound by memory, each query
// reading the whole copy. Here a block of queries reads the copy one chunk at
// a time, each query scanning the chunk from the bound it reached in the
// chunk before, while the chunk is in the cache: every query still meets the
// points in the leaf's order with the bound the single search would have, so
// its row is that search's row.
const int kivScanQueryBlock = 32;
const std::size_t kivScanChunkBytes = 96 * 1024;

// Whether kivScanBatch may answer a batch of k nearest neighbours over root.
const KIVkd_leaf* kivScanLeaf(KIVkd_ptr root, const KIVcoord* copy, int k) {
    if (copy == nullptr || root == nullptr || root == KD_TRIVIAL || k < 1) return nullptr;
    const KIVkd_leaf* leaf = kivAsLeaf(root);
    return leaf != nullptr && leaf->n_pts > 0 ? leaf : nullptr;
}

// Rows first .. m-1 for the queries qs, none of which has a NaN coordinate,
// over the single leaf, with lists of cap entries (the rest of a row gets the
// sentinels, as keyAt and infoAt give them), under the options' distance
// bound and filter.
void kivScanBatch(const KIVkd_leaf& leaf, const KIVpointSource& src, int dim, KIVpointArray qs,
                  int first, int m, int k, int cap, KIVidxArray nbrIdx, KIVdistArray nbrDist,
                  int threads, const KIVsearchOptions& opt) {
    const std::size_t row_bytes = sizeof(KIVcoord) * static_cast<std::size_t>(dim > 0 ? dim : 1);
    std::size_t chunk = kivScanChunkBytes / row_bytes;
    constexpr int kGroup = 8;
    const std::size_t group = kGroup * static_cast<std::size_t>(kKivLanes);
    chunk = chunk < group ? group : chunk - chunk % group;
    const int blocks = (m - first + kivScanQueryBlock - 1) / kivScanQueryBlock;
    auto answerBlock = [&](int b) {
        const int lo = first + b * kivScanQueryBlock;
        const int hi = std::min(m, lo + kivScanQueryBlock);
        std::vector<std::unique_ptr<KIVkBest>> best;
        for (int i = lo; i < hi; i++) best.emplace_back(new KIVkBest(cap, opt.max_sq_dist));
        const unsigned char* const mask = opt.mask;
        const KIVidx exclude = opt.exclude;
        for (std::size_t c = 0; c < static_cast<std::size_t>(leaf.n_pts); c += chunk) {
            const int n = static_cast<int>(std::min(chunk, leaf.n_pts - c));
            for (int i = lo; i < hi; i++) {
                KIVkBest& list = *best[static_cast<std::size_t>(i - lo)];
                auto offer = [&list, mask, exclude](KIVdist dist, KIVidx idx) {
                    if (idx != exclude && (mask == nullptr || mask[idx] == 0)) list.add(dist, idx);
                    return list.bound();
                };
                kivScanLeafCopy<kGroup>(qs[i], src, leaf.bucket + c, n, dim, list.bound(), offer);
            }
        }
        for (int i = lo; i < hi; i++) {
            const KIVkBest& list = *best[static_cast<std::size_t>(i - lo)];
            for (int j = 0; j < k; j++) {
                nbrDist[kivRow(i, k) + j] = list.keyAt(j);
                nbrIdx[kivRow(i, k) + j] = list.infoAt(j);
            }
        }
    };
    kivForEachItem(blocks, threads, 1, answerBlock);
}

// The batch of k nearest neighbours by kivScanBatch where it applies, else
// by single searches. single(i) answers query i alone.
template <class Single>
void kivNearestBatch(const KIVkd_tree& tree, const KIVkd_leaf* leaf, const KIVtreeView& t,
                     KIVpointArray qs, int m, int k, int cap, KIVidxArray nbrIdx,
                     KIVdistArray nbrDist, int threads, const KIVsearchOptions& opt,
                     Single single) {
    // The blocked scan sums in the library's order only.
    if (leaf == nullptr || opt.sum_order != KIV_SUM_IN_ORDER) {
        kivBatch(tree, qs, m, threads, single);
        return;
    }
    kivBatchRuns(
        qs, t.dim, m,
        [&](int from, int to) {
            kivScanBatch(*leaf, t.source(), t.dim, qs, from, to, k, cap, nbrIdx, nbrDist, threads,
                         opt);
        },
        [&](int i) { single(i, qs[i]); });
}

} // namespace

void KIVkd_tree::kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                 KIVdistArray nbrDist, double eps, int threads) {
    kivkSearchBatch(qs, m, k, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                 KIVdistArray nbrDist, double eps, int threads, int maxPts) {
    kivkSearchBatch(qs, m, k, nbrIdx, nbrDist, kivOptionsOf(eps, maxPts), threads);
}

void KIVkd_tree::kivkSearchBatch(const KIVcoord* const* qs_in, int m, int k, KIVidxArray nbrIdx,
                                 KIVdistArray nbrDist, const KIVsearchOptions& opt, int threads) {
    KIVpointArray qs = const_cast<KIVpointArray>(qs_in);
    const KIVtreeView t(*this);
    kivNearestBatch(*this, kivScanLeaf(root, leaf_copy, k), t, qs, m, k, k, nbrIdx, nbrDist,
                    threads, opt, [&](int i, const KIVcoord* q) {
                        kivkSearch(q, k, nbrIdx + kivRow(i, k), nbrDist + kivRow(i, k), opt);
                    });
}

void KIVkd_tree::kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                    KIVdistArray nbrDist, double eps, int threads) {
    kivkPriSearchBatch(qs, m, k, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkPriSearchBatch(KIVpointArray qs, int m, int k, KIVidxArray nbrIdx,
                                    KIVdistArray nbrDist, double eps, int threads, int maxPts) {
    kivkPriSearchBatch(qs, m, k, nbrIdx, nbrDist, kivOptionsOf(eps, maxPts), threads);
}

void KIVkd_tree::kivkPriSearchBatch(const KIVcoord* const* qs_in, int m, int k, KIVidxArray nbrIdx,
                                    KIVdistArray nbrDist, const KIVsearchOptions& opt,
                                    int threads) {
    KIVpointArray qs = const_cast<KIVpointArray>(qs_in);
    const KIVtreeView t(*this);
    kivNearestBatch(*this, kivScanLeaf(root, leaf_copy, k), t, qs, m, k, k < n_pts ? k : n_pts,
                    nbrIdx, nbrDist, threads, opt, [&](int i, const KIVcoord* q) {
                        kivkPriSearch(q, k, nbrIdx + kivRow(i, k), nbrDist + kivRow(i, k), opt);
                    });
}

void KIVkd_tree::kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                                   KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                                   int threads) {
    kivkFRSearchBatch(qs, m, sqRad, k, counts, nbrIdx, nbrDist, eps, threads, -1);
}

void KIVkd_tree::kivkFRSearchBatch(KIVpointArray qs, int m, KIVdist sqRad, int k, int* counts,
                                   KIVidxArray nbrIdx, KIVdistArray nbrDist, double eps,
                                   int threads, int maxPts) {
    kivBatch(*this, qs, m, threads, [&](int i, const KIVcoord* q) {
        counts[i] = kivkFRSearch(const_cast<KIVpoint>(q), sqRad, k,
                                 nbrIdx ? nbrIdx + kivRow(i, k) : nullptr,
                                 nbrDist ? nbrDist + kivRow(i, k) : nullptr, eps, maxPts);
    });
}

} // inline namespace KIV_PRECISION_NS
