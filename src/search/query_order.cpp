// The order in which a batch answers its queries: along a Z-order curve
// (Morton order) over the tree's bounding box, so that queries that follow
// one another descend the same paths and scan the same leaves while those
// are still in the cache, and the branches of the descent repeat.
#include "search/query_order.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/kiv.h"
#include "tree/tree_view.h"

inline namespace KIV_PRECISION_NS {

namespace {

struct KIVkeyed {
    std::uint64_t code;
    int idx;
};

// Spreads the 8 bits of a byte `stride` bits apart (bit i to bit i * stride).
void kivSpreadTable(int stride, std::uint64_t (&table)[256]) {
    for (int v = 0; v < 256; v++) {
        std::uint64_t s = 0;
        for (int i = 0; i < 8; i++)
            if (v >> i & 1) s |= std::uint64_t(1) << (i * stride);
        table[v] = s;
    }
}

// Below this many queries a bucket keeps its order: they lie in one small
// cell of the curve.
const std::size_t kivOrderLeafBucket = 16;

// Sorts a[0..n-1] by code from bit `top` down (the bits above are equal),
// most significant digit first, through tmp (as long as a). Digits on which
// every code agrees are skipped, so skewed data (most queries in a small part
// of the box) cost no more passes than spread data, and a digit has fewer
// bits in a smaller bucket, so that a bucket costs in proportion to its size.
void kivRadixSort(KIVkeyed* a, KIVkeyed* tmp, std::size_t n, int top) {
    while (n > kivOrderLeafBucket && top > 0) {
        std::uint64_t diff = 0;
        for (std::size_t i = 1; i < n; i++) diff |= a[i].code ^ a[0].code;
        // Only the bits below `top` differ; the highest of them leads.
        diff &= top >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << top) - 1;
        if (diff == 0) return;
        const int high = 63 - __builtin_clzll(diff);
        int width = 1;
        while (width < 8 && (std::size_t(kivOrderLeafBucket) << width) < n) width++;
        const int shift = high + 1 >= width ? high + 1 - width : 0;
        const std::size_t digits = std::size_t(1) << width;
        const std::uint64_t mask = digits - 1;
        std::size_t count[256] = {};
        for (std::size_t i = 0; i < n; i++) count[(a[i].code >> shift) & mask]++;
        std::size_t start[257];
        start[0] = 0;
        for (std::size_t d = 0; d < digits; d++) start[d + 1] = start[d] + count[d];
        std::size_t at[256];
        std::copy(start, start + digits, at);
        for (std::size_t i = 0; i < n; i++) tmp[at[(a[i].code >> shift) & mask]++] = a[i];
        std::copy(tmp, tmp + n, a);
        // The largest bucket is sorted by the loop, the others by recursion.
        std::size_t largest = 0;
        for (std::size_t d = 1; d < digits; d++)
            if (count[d] > count[largest]) largest = d;
        for (std::size_t d = 0; d < digits; d++)
            if (d != largest && count[d] > kivOrderLeafBucket)
                kivRadixSort(a + start[d], tmp + start[d], count[d], shift);
        a += start[largest];
        tmp += start[largest];
        n = count[largest];
        top = shift;
    }
}

} // namespace

void kivQueryOrder(const KIVtreeView& t, const KIVcoord* const* qs, int m, int* order) {
    for (int i = 0; i < m; i++) order[i] = i;
    if (m < 2 || !t.searchable() || t.dim < 1) return;
    // Bits per coordinate: 63 in all, at most 21 each, at least one for each
    // of the first 63 coordinates.
    const int dims = std::min(t.dim, 63);
    const int bits = std::min(21, 63 / dims);
    const double cells = static_cast<double>((std::uint64_t(1) << bits) - 1);
    std::vector<double> scale(static_cast<std::size_t>(dims));
    for (int d = 0; d < dims; d++) {
        const double w = static_cast<double>(t.box_hi[d]) - static_cast<double>(t.box_lo[d]);
        scale[static_cast<std::size_t>(d)] = w > 0 && std::isfinite(w) ? cells / w : 0;
    }
    std::uint64_t spread[256];
    kivSpreadTable(dims, spread);
    const int bytes = (bits + 7) / 8;
    std::vector<KIVkeyed> keyed(static_cast<std::size_t>(m));
    for (int i = 0; i < m; i++) {
        const KIVcoord* q = qs[i];
        std::uint64_t code = 0;
        for (int d = 0; d < dims; d++) {
            // Outside the box (or NaN) a coordinate takes the nearest cell.
            double x = (static_cast<double>(q[d]) - static_cast<double>(t.box_lo[d])) *
                       scale[static_cast<std::size_t>(d)];
            if (!(x > 0)) x = 0;
            if (x > cells) x = cells;
            const std::uint64_t c = static_cast<std::uint64_t>(x);
            for (int b = 0; b < bytes; b++)
                code |= spread[(c >> (8 * b)) & 255] << (8 * b * dims + d);
        }
        keyed[static_cast<std::size_t>(i)] = {code, i};
    }
    std::vector<KIVkeyed> tmp(keyed.size());
    kivRadixSort(keyed.data(), tmp.data(), keyed.size(), 64);
    for (int i = 0; i < m; i++) order[i] = keyed[static_cast<std::size_t>(i)].idx;
}

} // inline namespace KIV_PRECISION_NS
