// The loop of a batch of queries: the queries taken in the order of
// kivQueryOrder, each block's coordinates copied together before its
// searches start.
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "search/query_order.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

namespace {

// Queries are handed out in blocks of this many: large enough that the
// shared counter is touched rarely, small enough to keep the threads busy to
// the end when some queries cost far more than others (clustered data).
const int kivQueryBlock = 64;

} // namespace

bool KIVkd_tree::kivForEachQuery(const KIVcoord* const* qs, int m, int threads, KIVqueryBody body,
                                 void* ctx, KIVstopCheck stop, void* stop_ctx) const {
    const KIVtreeView t(*this);
    const unsigned hw = std::thread::hardware_concurrency();
    const bool one_thread = threads == 1 || (threads <= 0 && hw <= 1);
    const std::size_t point_bytes =
        static_cast<std::size_t>(n_pts) * static_cast<std::size_t>(dim) * sizeof(KIVcoord);
    if (m < kivQueryOrderMin || !t.searchable() ||
        (!one_thread && point_bytes < kivQueryOrderBytes))
        return kivParallelFor(
            m, threads, kivQueryBlock,
            [&](int lo, int hi, int thread) {
                for (int i = lo; i < hi; i++) body(ctx, i, qs[i], thread);
            },
            stop, stop_ctx);
    std::vector<int> order(static_cast<std::size_t>(m));
    kivQueryOrder(t, qs, m, order.data());
    const std::size_t width = static_cast<std::size_t>(dim);
    // Taken in this order, the queries lie anywhere in the caller's memory:
    // a block's coordinates are gathered first, so that their loads overlap
    // instead of each search waiting for its own.
    return kivParallelFor(
        m, threads, kivQueryBlock,
        [&](int lo, int hi, int thread) {
            std::vector<KIVcoord> block(static_cast<std::size_t>(hi - lo) * width);
            KIVcoord* at = block.data();
            for (int j = lo; j < hi; j++, at += width) {
                const KIVcoord* q = qs[order[static_cast<std::size_t>(j)]];
                std::copy(q, q + width, at);
            }
            at = block.data();
            for (int j = lo; j < hi; j++, at += width)
                body(ctx, order[static_cast<std::size_t>(j)], at, thread);
        },
        stop, stop_ctx);
}

} // inline namespace KIV_PRECISION_NS
