// kiv-test: both precisions
//
// The builders, the searches and the statistics against a plain, unoptimised
// statement of their algorithms, written here step by step: the same cuts and
// bounds, the same index order in every leaf, the same neighbours in the same
// order (ties included), the same visit counts and the same float sums. The
// library's versions are tuned for speed; these are not, so a tuning that
// changes an order of operations, a comparison or a tie shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/bd_build.h"
#include "kiv/kiv.h"
#include "kivtest.h"
#include "probe.h"
#include "tree/nodes.h"

using kivtest::Points;
using kivtest::Rng;
using kivtest::Shape;

namespace {

// Three randomised tests set the library against the reference code in the plain namespaces. For
// the builders, plain::build permutes an index array in place and emits a preorder list of
// records, and records() flattens a library tree into the same form, so the two lists can be
// compared entry by entry. The references for the searches and the statistics build nothing: they
// walk the nodes of a library tree, so their results hold for whatever cuts that tree has. The
// visit limit is process-wide, so the search test sets it before the limited searches and puts it
// back to 0 before the fixed-radius one. A small compile-time check of the rule enumerations
// closes the code.
typedef kivtest::Probe<KIVbd_tree> Probe;
typedef kivtest::Probe<KIVkd_tree> KdProbe;

// ---------------------------------------------------------------------------
// The builders, step by step
// ---------------------------------------------------------------------------

namespace plain {

// An axis-parallel cell. Both vectors must already have one entry per dimension, since the
// functions below write them by index and never resize them.
struct Box {
    std::vector<KIVcoord> lo, hi;
};

// The step-by-step builder would not end: the case is not comparable.
struct TooDeep {};

// Both macros expect variables named pa and idx in the calling function. Coordinates are read
// through the index array, so a swap reorders indices only and the points themselves never move.
#define X(i, d) (pa[idx[(i)]][(d)])
#define SWAP(a, b) std::swap(idx[(a)], idx[(b)])

// Needs n >= 1, because the first point seeds both bounds. The else is sound because lo never
// exceeds hi, so a value below lo cannot also be above hi.
void enclRect(KIVpointArray pa, KIVidx* idx, int n, int dim, Box& b) {
    for (int d = 0; d < dim; d++) {
        KIVcoord lo = X(0, d), hi = X(0, d);
        for (int i = 0; i < n; i++) {
            if (X(i, d) < lo)
                lo = X(i, d);
            else if (X(i, d) > hi)
                hi = X(i, d);
        }
        b.lo[d] = lo;
        b.hi[d] = hi;
    }
}

// Same precondition as enclRect: at least one point, or X(0, d) reads past the range.
void minMax(KIVpointArray pa, KIVidx* idx, int n, int d, KIVcoord& mn, KIVcoord& mx) {
    mn = mx = X(0, d);
    for (int i = 1; i < n; i++) {
        if (X(i, d) < mn)
            mn = X(i, d);
        else if (X(i, d) > mx)
            mx = X(i, d);
    }
}

KIVcoord spread(KIVpointArray pa, KIVidx* idx, int n, int d) {
    KIVcoord mn, mx;
    minMax(pa, idx, n, d, mn, mx);
    return mx - mn;
}

// Quickselect: partitions until the point of rank n_low stands at position n_low, then puts the
// cut halfway between it and the largest point before it. Needs 1 <= n_low < n, as positions n_low
// - 1 and n_low are both read. For the values 5 1 4 2 and n_low 2, the low half is {1, 2}, the
// high half {4, 5}, and cv is (2 + 4) * 0.5 = 3.
void medianSplit(KIVpointArray pa, KIVidx* idx, int n, int d, KIVcoord& cv, int n_low) {
    int l = 0, r = n - 1;
    while (l < r) {
        const int m = (l + r) / 2;
        // Leaves a value at r that is no smaller than the pivot, which stops the upward scan; the
        // pivot itself, moved to l, stops the downward one. That is why neither inner loop tests
        // its bounds.
        if (X(m, d) > X(r, d)) SWAP(m, r);
        SWAP(l, m);
        const KIVcoord c = X(l, d);
        int i = l, j = r;
        for (;;) {
            i++;
            while (X(i, d) < c) i++;
            j--;
            while (X(j, d) > c) j--;
            if (i >= j) break;
            SWAP(i, j);
        }
        // The pivot goes to its final rank j. Only the side that contains n_low is partitioned
        // further, and the loop ends early when j is n_low itself.
        SWAP(l, j);
        if (j < n_low)
            l = j + 1;
        else if (j > n_low)
            r = j - 1;
        else
            break;
    }
    // The first n_low entries are the smaller ones but in no particular order, so their maximum
    // has to be searched for. The strict comparison picks the first of equal maxima, which matters
    // because the resulting index order ends up in the leaves.
    int best = 0;
    for (int i = 1; i < n_low; i++)
        if (X(i, d) > X(best, d)) best = i;
    SWAP(n_low - 1, best);
    cv = (X(n_low - 1, d) + X(n_low, d)) * KIVcoord(0.5);
}

// Partitions in two passes into points below cv, on cv and above cv, at [0, below), [below,
// not_above) and [not_above, n). For 3 1 2 2 5 and cv 2 the first pass gives 1 3 2 2 5 with below
// = 1, the second 1 2 2 3 5 with not_above = 3. The exact sequence of swaps is part of what is
// compared, since it fixes the leaf order.
void planeSplit(KIVpointArray pa, KIVidx* idx, int n, int d, KIVcoord cv, int& below,
                int& not_above) {
    int l = 0, r = n - 1;
    for (;;) {
        while (l < n && X(l, d) < cv) l++;
        while (r >= 0 && X(r, d) >= cv) r--;
        if (l > r) break;
        SWAP(l, r);
        l++;
        r--;
    }
    below = l;
    // Only r is reset. l goes on from below, so the second pass leaves the points already found to
    // be under the cut where they are.
    r = n - 1;
    for (;;) {
        while (l < n && X(l, d) <= cv) l++;
        while (r >= below && X(r, d) > cv) r--;
        if (l > r) break;
        SWAP(l, r);
        l++;
        r--;
    }
    not_above = l;
}

// Zero or more means that at least n / 2 points, rounded down, lie strictly below cv. With n = 5
// and three points below, the result is 3 - 2 = 1.
int splitBalance(KIVpointArray pa, KIVidx* idx, int n, int d, KIVcoord cv) {
    int below = 0;
    for (int i = 0; i < n; i++)
        if (X(i, d) < cv) below++;
    return below - n / 2;
}

// Points on the cut may go to either side, so any count from below to not_above is valid; this
// takes the one nearest n / 2. For n = 10, the pair 2, 7 gives 5, the pair 6, 8 gives 6 and the
// pair 1, 3 gives 3.
int balanced(int n, int below, int not_above) {
    if (below > n / 2) return below;
    if (not_above < n / 2) return not_above;
    return n / 2;
}

KIVcoord len(const Box& b, int d) { return b.hi[d] - b.lo[d]; }

// Equal sides go to the lowest dimension, because only a strictly longer one replaces the best so
// far.
int longestSide(const Box& b, int dim) {
    int best = 0;
    for (int d = 1; d < dim; d++)
        if (len(b, d) > len(b, best)) best = d;
    return best;
}

// The common shape of the splitting rules. The three references return the cut dimension, the cut
// value and the number of points for the low side, and each rule also permutes idx so that those
// points come first. The callers rely on that order when they hand the two parts on.
typedef void (*Rule)(KIVpointArray, KIVidx*, const Box&, int, int, int&, KIVcoord&, int&);

// Ignores the cell and cuts the dimension of widest spread at the median. If all points coincide
// no spread exceeds 0 and dimension 0 stands. Needs n >= 2, so that n / 2 is a valid rank for
// medianSplit.
void kdRule(KIVpointArray pa, KIVidx* idx, const Box&, int n, int dim, int& cd, KIVcoord& cv,
            int& n_low) {
    cd = 0;
    KIVcoord best = 0;
    for (int d = 0; d < dim; d++) {
        const KIVcoord s = spread(pa, idx, n, d);
        if (s > best) {
            best = s;
            cd = d;
        }
    }
    n_low = n / 2;
    medianSplit(pa, idx, n, cd, cv, n_low);
}

// Among the sides within a thousandth of the longest one, takes the dimension in which the points
// spread most; ties go to the lowest dimension.
int midptDim(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim) {
    const double threshold = len(b, longestSide(b, dim)) * 0.999;
    // Starts below zero so that a long side is accepted even when the points have no spread along
    // it. With sides 4, 10, 10 and coincident points this yields dimension 1; starting at 0 would
    // leave dimension 0, which is not a long side.
    KIVcoord best = -1;
    int cd = 0;
    for (int d = 0; d < dim; d++) {
        if (len(b, d) >= threshold) {
            const KIVcoord s = spread(pa, idx, n, d);
            if (s > best) {
                best = s;
                cd = d;
            }
        }
    }
    return cd;
}

// Cuts the cell exactly in the middle, so one side can end up without points. In a cell from 0 to
// 8 with points 1, 2, 3 the cut is 4, all three lie below it, n_low is 3 and the high child is
// empty.
void midptRule(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim, int& cd, KIVcoord& cv,
               int& n_low) {
    cd = midptDim(pa, idx, b, n, dim);
    cv = (b.lo[cd] + b.hi[cd]) * KIVcoord(0.5);
    int below, not_above;
    planeSplit(pa, idx, n, cd, cv, below, not_above);
    n_low = balanced(n, below, not_above);
}

// Like the midpoint rule, but a cut that misses the points is moved to the nearest one, and that
// side receives exactly one point. In a cell from 0 to 8 with points 1, 2, 3 the ideal cut 4
// becomes 3 and n_low is 2, so neither side is empty.
void slMidptRule(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim, int& cd, KIVcoord& cv,
                 int& n_low) {
    cd = midptDim(pa, idx, b, n, dim);
    const KIVcoord ideal = (b.lo[cd] + b.hi[cd]) * KIVcoord(0.5);
    KIVcoord mn, mx;
    minMax(pa, idx, n, cd, mn, mx);
    cv = ideal < mn ? mn : ideal > mx ? mx : ideal;
    int below, not_above;
    planeSplit(pa, idx, n, cd, cv, below, not_above);
    // Decided by the ideal cut, not the moved one. planeSplit has put the points equal to cv first
    // when cv is the minimum and last when it is the maximum, so the single point split off does
    // lie on the cut.
    n_low = ideal < mn ? 1 : ideal > mx ? n - 1 : balanced(n, below, not_above);
}

// Picks the cut dimension for the two fair rules and the range in which a cut may fall: a third of
// the longest other side in from either face. For a side from 0 to 9 beside one of length 6, the
// range is 2 to 7. In one dimension there is no other side, so the limits are the faces of the
// cell.
int fairDim(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim, KIVcoord& lo_cut,
            KIVcoord& hi_cut) {
    int cd = 0;
    const KIVcoord longest = len(b, longestSide(b, dim));
    KIVcoord best = 0;
    for (int d = 0; d < dim; d++) {
        // Admits sides of at least two thirds of the longest: with longest 9, a side of 6 gives 18
        // / 6 = 3 and passes, a side of 5 gives 3.6 and does not. A side of length zero gives
        // infinity or NaN, and both fail the comparison.
        if ((2 * longest) / len(b, d) <= KIVcoord(3)) {
            const KIVcoord s = spread(pa, idx, n, d);
            if (s > best) {
                best = s;
                cd = d;
            }
        }
    }
    KIVcoord other = 0;
    for (int d = 0; d < dim; d++)
        if (d != cd && len(b, d) > other) other = len(b, d);
    lo_cut = b.lo[cd] + other / KIVcoord(3);
    hi_cut = b.hi[cd] - other / KIVcoord(3);
    return cd;
}

// Cuts at the low limit if at least half the points are below it, at the high limit if no more
// than half are below that, and otherwise at the median, which then lies between the two. Points
// on the cut go to the side with fewer points: high at the low limit, low at the high limit.
void fairRule(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim, int& cd, KIVcoord& cv,
              int& n_low) {
    KIVcoord lo_cut, hi_cut;
    cd = fairDim(pa, idx, b, n, dim, lo_cut, hi_cut);
    int below, not_above;
    if (splitBalance(pa, idx, n, cd, lo_cut) >= 0) {
        cv = lo_cut;
        planeSplit(pa, idx, n, cd, cv, below, not_above);
        n_low = below;
    } else if (splitBalance(pa, idx, n, cd, hi_cut) > 0) {
        n_low = n / 2;
        medianSplit(pa, idx, n, cd, cv, n_low);
    } else {
        cv = hi_cut;
        planeSplit(pa, idx, n, cd, cv, below, not_above);
        n_low = not_above;
    }
}

// The fair rule with a slide: if no point lies beyond the chosen limit, the cut moves to the
// extreme point and the far side gets that one point. With a low limit of 2 and a largest
// coordinate of 1.5, cv is 1.5 and n_low is n - 1.
void slFairRule(KIVpointArray pa, KIVidx* idx, const Box& b, int n, int dim, int& cd, KIVcoord& cv,
                int& n_low) {
    KIVcoord lo_cut, hi_cut;
    cd = fairDim(pa, idx, b, n, dim, lo_cut, hi_cut);
    KIVcoord mn, mx;
    minMax(pa, idx, n, cd, mn, mx);
    int below, not_above;
    if (splitBalance(pa, idx, n, cd, lo_cut) >= 0) {
        cv = mx > lo_cut ? lo_cut : mx;
        planeSplit(pa, idx, n, cd, cv, below, not_above);
        n_low = mx > lo_cut ? below : n - 1;
    } else if (splitBalance(pa, idx, n, cd, hi_cut) > 0) {
        n_low = n / 2;
        medianSplit(pa, idx, n, cd, cv, n_low);
    } else {
        cv = mn < hi_cut ? hi_cut : mn;
        planeSplit(pa, idx, n, cd, cv, below, not_above);
        n_low = mn < hi_cut ? not_above : 1;
    }
}

// KIV_SPLIT_SL_MIDPT and KIV_SPLIT_SUGGEST both reach the default, so the test expects the
// suggested rule to build sliding-midpoint trees.
Rule ruleOf(KIVsplitRule r) {
    switch (r) {
        case KIV_SPLIT_STD: return kdRule;
        case KIV_SPLIT_MIDPT: return midptRule;
        case KIV_SPLIT_FAIR: return fairRule;
        case KIV_SPLIT_SL_FAIR: return slFairRule;
        default: return slMidptRule;
    }
}

// Starts from the tight box of the points and moves a face back to the cell's wherever the gap is
// under half the tight box's longest side. The shrink is accepted only if two or more gaps remain.
// Points filling 0 to 2 in both dimensions of a 0 to 10 square give a threshold of 1; the two
// upper gaps are 8, so the result is true.
bool simpleShrink(KIVpointArray pa, KIVidx* idx, int n, int dim, const Box& cell, Box& inner) {
    enclRect(pa, idx, n, dim, inner);
    KIVcoord longest = 0;
    for (int i = 0; i < dim; i++)
        if (len(inner, i) > longest) longest = len(inner, i);
    const KIVcoord threshold = longest * KIVcoord(0.5);
    int shrunk = 0;
    for (int i = 0; i < dim; i++) {
        if (cell.hi[i] - inner.hi[i] < threshold)
            inner.hi[i] = cell.hi[i];
        else
            shrunk++;
        if (inner.lo[i] - cell.lo[i] < threshold)
            inner.lo[i] = cell.lo[i];
        else
            shrunk++;
    }
    return shrunk > 1;
}

// A cut that hands one side every point in a cell no smaller than its own:
// the same cut follows for that side, for ever.
bool keepsEverything(const Box& cell, int n, int cd, KIVcoord cv, int n_low) {
    // For the points 0, 1, 1 in the cell 0 to 1, the fair rule rejects the low limit 0, finds no
    // more than half the points below 1 and cuts there with n_low = 3. The low child would then be
    // the same cell with the same points.
    return (n_low == n && !(cv < cell.hi[cd])) || (n_low == 0 && !(cv > cell.lo[cd]));
}

// Applies the splitting rule again and again to the larger part until at most half the points are
// left; the cell reached is the inner box. It is accepted if that took more than dim / 2 cuts, so
// two cuts suffice in three dimensions and three are needed in four. The trial cuts permute idx
// even when the shrink is refused, and the split that follows starts from that order.
bool centroidShrink(KIVpointArray pa, KIVidx* idx, int n, int dim, const Box& cell, Rule rule,
                    Box& inner) {
    const int goal = static_cast<int>(n * 0.5);
    inner = cell;
    int splits = 0, m = n;
    while (m > goal) {
        int cd, n_low;
        KIVcoord cv;
        rule(pa, idx, inner, m, dim, cd, cv, n_low);
        splits++;
        // Without this the loop would not end, as neither m nor inner would change any more.
        if (keepsEverything(inner, m, cd, cv, n_low)) throw TooDeep();
        if (n_low >= m / 2) {
            inner.hi[cd] = cv;
            m = n_low;
        } else {
            inner.lo[cd] = cv;
            idx += n_low;
            m -= n_low;
        }
    }
    return splits > dim * 0.5;
}

// One node in preorder: 'L' leaf, 'S' split, 'H' shrink.
struct Rec {
    char kind = 'L';
    int cd = 0;
    // The three values are filled in for splits only: the cut and the cell's bounds along cd
    // before the cut.
    KIVcoord cv = 0, lbnd = 0, hbnd = 0;
    std::vector<KIVidx> idx;
    // The bounding half-spaces of a shrink, as dimension, then cut value and side. Side +1 keeps
    // coordinates from the value upwards, -1 those up to it.
    std::vector<std::pair<int, std::pair<KIVcoord, int>>> hs;
    bool trivial = false;
    // Coordinates are compared exactly, with no tolerance, so a bound computed with a different
    // rounding counts as a difference.
    bool operator==(const Rec& o) const {
        return kind == o.kind && cd == o.cd && cv == o.cv && lbnd == o.lbnd && hbnd == o.hbnd &&
               idx == o.idx && hs == o.hs && trivial == o.trivial;
    }
};

std::ostream& operator<<(std::ostream& out, const Rec& r) {
    // Seventeen significant digits tell any two doubles apart, so a failure message never prints
    // two unequal cuts alike.
    out.precision(17);
    if (r.kind == 'L') {
        out << (r.trivial ? "trivial leaf" : "leaf");
        for (KIVidx i : r.idx) out << " " << i;
    } else if (r.kind == 'S') {
        out << "split " << r.cd << " " << r.cv << " " << r.lbnd << " " << r.hbnd;
    } else {
        out << "shrink";
        for (auto& h : r.hs)
            out << " [" << h.first << " " << h.second.first << " " << h.second.second << "]";
    }
    return out;
}

// The box is closed: a point on one of its faces counts as inside and goes to the inner child.
bool inside(const Box& b, int dim, KIVpoint q) {
    for (int i = 0; i < dim; i++)
        if (b.lo[i] > q[i] || q[i] > b.hi[i]) return false;
    return true;
}

void leaf(KIVidx* idx, int n, std::vector<Rec>& out) {
    Rec r;
    r.trivial = n == 0;
    r.idx.assign(idx, idx + n);
    out.push_back(r);
}

// The bd-tree builder (the kd-tree builder when shrink is KIV_SHRINK_NONE).
// A shrink whose inner box is the cell is split instead: the literal step
// would repeat for ever.
void build(KIVpointArray pa, KIVidx* idx, int n, int dim, int bucket, Box& cell, Rule rule,
           KIVshrinkRule shrink, int depth, std::vector<Rec>& out) {
    // Bounds the recursion for chains that keepsEverything does not recognise. The caller then
    // leaves the case out instead of overflowing the stack.
    if (depth > 1500) throw TooDeep();
    // Comes before any cut. With a bucket of at least 1, everything below this line has n >= 2,
    // which the median and the sliding rules need.
    if (n <= bucket) return leaf(idx, n, out);
    if (shrink != KIV_SHRINK_NONE) {
        Box inner = cell;
        // Every rule other than NONE and CENTROID, KIV_SHRINK_SUGGEST included, takes the simple
        // shrink.
        const bool s = shrink == KIV_SHRINK_CENTROID
                           ? centroidShrink(pa, idx, n, dim, cell, rule, inner)
                           : simpleShrink(pa, idx, n, dim, cell, inner);
        Rec r;
        r.kind = 'H';
        // Only faces that really moved become half-spaces, by dimension and with the low face
        // before the high one. The list is compared in this order.
        for (int i = 0; i < dim; i++) {
            if (inner.lo[i] > cell.lo[i]) r.hs.push_back({i, {inner.lo[i], +1}});
            if (cell.hi[i] > inner.hi[i]) r.hs.push_back({i, {inner.hi[i], -1}});
        }
        // The second condition matters for coincident points: the tight box then has length 0, the
        // threshold is 0, and simpleShrink counts even gaps of zero width as shrunk.
        if (s && !r.hs.empty()) {
            int l = 0, h = n - 1;
            for (;;) {
                while (l < n && inside(inner, dim, pa[idx[l]])) l++;
                while (h >= 0 && !inside(inner, dim, pa[idx[h]])) h--;
                if (l > h) break;
                SWAP(l, h);
                l++;
                h--;
            }
            out.push_back(r);
            // The outer child keeps the whole cell, not the cell minus the inner box. Its points
            // are those from l on, all of them outside the inner box.
            build(pa, idx, l, dim, bucket, inner, rule, shrink, depth + 1, out);
            build(pa, idx + l, n - l, dim, bucket, cell, rule, shrink, depth + 1, out);
            return;
        }
    }
    Rec r;
    r.kind = 'S';
    int n_low;
    rule(pa, idx, cell, n, dim, r.cd, r.cv, n_low);
    if (keepsEverything(cell, n, r.cd, r.cv, n_low)) throw TooDeep();
    r.lbnd = cell.lo[r.cd];
    r.hbnd = cell.hi[r.cd];
    out.push_back(r);
    // The cell is narrowed in place for each child and put back afterwards. Every level must leave
    // it as it found it, because the caller goes on using the same box for the other child.
    cell.hi[r.cd] = r.cv;
    build(pa, idx, n_low, dim, bucket, cell, rule, shrink, depth + 1, out);
    cell.hi[r.cd] = r.hbnd;
    cell.lo[r.cd] = r.cv;
    build(pa, idx + n_low, n - n_low, dim, bucket, cell, rule, shrink, depth + 1, out);
    cell.lo[r.cd] = r.lbnd;
}

#undef X
#undef SWAP

} // namespace plain

// The library's tree in the same preorder records.
void records(KIVkd_node* node, std::vector<plain::Rec>& out) {
    // Must visit children in the order plain::build does, low before high and inner before outer,
    // or equal trees would give different lists.
    plain::Rec r;
    if (auto* l = kivAsLeaf(node)) {
        // The empty leaf is recognised by its address. The reference marks each leaf without
        // points as trivial, so an empty leaf of any other kind in the library's tree is reported
        // as a difference.
        r.trivial = l == KD_TRIVIAL;
        if (!r.trivial) r.idx.assign(l->bucket, l->bucket + l->n_pts);
        out.push_back(r);
    } else if (auto* s = kivAsSplit(node)) {
        r.kind = 'S';
        r.cd = s->cd;
        r.cv = s->cv;
        r.lbnd = s->lbnd;
        r.hbnd = s->hbnd;
        out.push_back(r);
        records(s->lo_child, out);
        records(s->hi_child, out);
    } else {
        auto* b = kivAsShrink(node);
        r.kind = 'H';
        for (int i = 0; i < b->n_halfspaces; i++)
            r.hs.push_back({b->halfspaces[i].cd, {b->halfspaces[i].cv, b->halfspaces[i].sd}});
        out.push_back(r);
        records(b->in_child, out);
        records(b->out_child, out);
    }
}

// The tests draw from these tables with the fixed counts 6, 4 and 4, so a new entry is reached by
// the random draws only if those counts grow with it.
const KIVsplitRule kSplitRules[] = {KIV_SPLIT_STD,      KIV_SPLIT_MIDPT,   KIV_SPLIT_FAIR,
                                    KIV_SPLIT_SL_MIDPT, KIV_SPLIT_SL_FAIR, KIV_SPLIT_SUGGEST};
const KIVshrinkRule kShrinkRules[] = {KIV_SHRINK_NONE, KIV_SHRINK_SIMPLE, KIV_SHRINK_CENTROID,
                                      KIV_SHRINK_SUGGEST};
const Shape kShapes[] = {Shape::Uniform, Shape::Clustered, Shape::Duplicates, Shape::Lattice};

} // namespace

// Where a cut separates nothing the builders make a leaf instead. The
// step-by-step builder does not: it would cut for ever (the fair rules when a
// trial cut is the cell's face; such cases are passed over), or, for
// coincident points under the sliding fair rule or the centroid test, build a
// longer chain (those pairs are left out on data with repeated values). The
// termination tests cover these cells; everything else must come out node for
// node.
TEST(StepByStep, TreesHaveTheSameNodesBoundsAndLeafOrder) {
    Rng rng(20240607);
    for (int trial = 0; trial < 400; trial++) {
        const int dim = 1 + rng.below(4);
        const int n = 1 + rng.below(70);
        const int bucket = 1 + rng.below(3);
        const Shape shape = kShapes[trial % 4];
        Points p(n, dim);
        kivtest::fill(p, shape, rng);
        const bool general = shape == Shape::Uniform || shape == Shape::Clustered;
        for (KIVsplitRule rule : kSplitRules) {
            for (KIVshrinkRule shrink : kShrinkRules) {
                if (!general && (rule == KIV_SPLIT_SL_FAIR || shrink == KIV_SHRINK_CENTROID))
                    continue;
                SCOPED_TRACE(testing::Message()
                             << "trial " << trial << " " << kivtest::shapeName(shape) << " dim "
                             << dim << " n " << n << " bucket " << bucket << " rule " << rule
                             << " shrink " << shrink);
                std::vector<plain::Rec> want, got;
                // The reference starts from the identity order. Each swap depends on the order
                // before it, so another starting order could give other leaves.
                std::vector<KIVidx> idx(n);
                for (int i = 0; i < n; i++) idx[i] = i;
                plain::Box cell{std::vector<KIVcoord>(dim), std::vector<KIVcoord>(dim)};
                plain::enclRect(p.pts(), idx.data(), n, dim, cell);
                try {
                    plain::build(p.pts(), idx.data(), n, dim, bucket, cell, plain::ruleOf(rule),
                                 shrink, 0, want);
                } catch (plain::TooDeep&) {
                    continue;
                }
                // With no shrinking both classes must build the same tree, so these cases are
                // divided between the kd-tree and the bd-tree constructor.
                if (shrink == KIV_SHRINK_NONE && trial % 2 == 0) {
                    KdProbe t(p.pts(), n, dim, bucket, rule);
                    records(t.root, got);
                } else {
                    Probe t(p.pts(), n, dim, bucket, rule, shrink);
                    records(t.root, got);
                }
                // Checked first, and fatally, so that the loop below cannot index past the shorter
                // list.
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < want.size(); i++)
                    ASSERT_EQ(got[i], want[i]) << "node " << i << " in preorder";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The searches, step by step, over the library's own nodes
// ---------------------------------------------------------------------------

namespace {
namespace plain {

// The k nearest so far in ascending order. The arrays have one spare slot, because add writes the
// new entry before it is known whether it fits; whatever lands at position cap is dropped by not
// raising count.
struct Best {
    int cap, count = 0;
    std::vector<KIVdist> key;
    std::vector<KIVidx> info;
    explicit Best(int k) : cap(k), key(k + 1), info(k + 1) {}
    void add(KIVdist k, KIVidx i) {
        int j = count;
        // The strict comparison keeps earlier entries ahead of later ones with the same distance.
        // With room for two and keys 1 and 3, adding another 3 lands in the spare slot and is
        // lost, while adding 2 pushes the old 3 out.
        for (; j > 0 && key[j - 1] > k; j--) {
            key[j] = key[j - 1];
            info[j] = info[j - 1];
        }
        key[j] = k;
        info[j] = i;
        if (count < cap) count++;
    }
    // Infinite until k points are held, so nothing is rejected before then.
    KIVdist maxKey() const { return count == cap && cap >= 1 ? key[count - 1] : KIV_DIST_INF; }
};

// The state of a single query. The result list, the visit count, the gaps and the queue all carry
// over between calls, so each search needs a new object.
struct Search {
    Search(int dd, KIVpoint qq, KIVpointArray pa, double err, int lim, int k)
        : dim(dd), q(qq), pts(pa), max_err(err), limit(lim), best(k) {}
    int dim;
    KIVpoint q;
    KIVpointArray pts;
    // The factor applied to squared distances, so it is (1 + eps) squared: 2.25 for an eps of 0.5.
    double max_err;
    int limit;
    Best best;
    int visited = 0;
    // A queued cell: its distance, its node and its gaps.
    struct Cell {
        KIVdist first;
        KIVkd_node* second;
        std::vector<KIVcoord> gaps;
    };
    std::vector<Cell> heap = std::vector<Cell>(1); // positions 1..

    // The exact test: the gap of the current cell along each dimension, the
    // rounded difference of the query and the cell's nearest bound (0
    // inside). A cell whose rounded distance is at most a margin beyond the
    // k-th is still searched when its gaps' squares, summed in a point's
    // order, are below the k-th.
    std::vector<KIVcoord> gap;
    // Must run before standard or priorityLoop, which read and update the gaps; radius does
    // without them.
    void startGaps(const KIVcoord* lo, const KIVcoord* hi) {
        gap.assign(dim, 0);
        for (int d = 0; d < dim; d++) {
            if (q[d] < lo[d])
                gap[d] = lo[d] - q[d];
            else if (q[d] > hi[d])
                gap[d] = q[d] - hi[d];
        }
    }
    double margin() const {
        // Scales with the precision in use: for dim 3 the factor is 20014, which gives about
        // 4.4e-12 with double distances and about 2.4e-3 with float ones.
        return (2.0 * 10000 + 2.0 * dim + 8) * std::numeric_limits<KIVdist>::epsilon();
    }
    bool inMargin(KIVdist c) const { return c * max_err <= best.maxKey() * (1 + margin()); }
    bool gapsBelow(const std::vector<KIVcoord>& g) const {
        KIVdist sum = 0;
        // Rounding keeps order. Gaps no larger than a point's own differences, summed in the same
        // order, cannot give more than that point's rounded distance, so a point that belongs in
        // the result is not lost here.
        for (int d = 0; d < dim; d++) sum = sum + g[d] * g[d];
        return sum * max_err < best.maxKey();
    }
    static void raise(std::vector<KIVcoord>& g, int d, KIVcoord v) {
        if (v > g[d]) g[d] = v;
    }
    // The gaps of a shrink's inner box.
    std::vector<KIVcoord> innerGaps(const KIVbd_shrink* s, std::vector<KIVcoord> g) const {
        for (int i = 0; i < s->n_halfspaces; i++) {
            const KIVcoord t = q[s->halfspaces[i].cd] - s->halfspaces[i].cv;
            // A negative product means that the query is on the outer side of this half-space.
            // With cv 2, side +1 and a coordinate of 0.5, t is -1.5 and the gap becomes 1.5.
            if (t * s->halfspaces[i].sd < 0) raise(g, s->halfspaces[i].cd, t < 0 ? -t : t);
        }
        return g;
    }

    // Sums afresh instead of adding to the cell's distance. For the query (0.5, 5) and the bounds
    // x >= 2 and y <= 4 the result is 2.25 + 1 = 3.25. Faces shared with the cell have no
    // half-space and add nothing, so for a query outside the cell the result can be smaller than
    // the cell's own distance.
    KIVdist innerDist(const KIVbd_shrink* s) const {
        KIVdist inner = 0;
        for (int i = 0; i < s->n_halfspaces; i++) {
            const KIVdist t = q[s->halfspaces[i].cd] - s->halfspaces[i].cv;
            if (t * s->halfspaces[i].sd < 0) inner = inner + t * t;
        }
        return inner;
    }
    // The leaf scan of the standard and priority searches.
    void scan(const KIVkd_leaf* l) {
        KIVdist bound = best.maxKey();
        for (int i = 0; i < l->n_pts; i++) {
            const KIVpoint p = pts[l->bucket[i]];
            KIVdist sum = 0;
            int d = 0;
            for (; d < dim; d++) {
                const KIVcoord t = q[d] - p[d];
                sum = sum + t * t;
                // Only a strictly larger sum ends the loop early. A point at exactly the k-th
                // distance still reaches add, which places it behind its equals.
                if (sum > bound) break;
            }
            if (d == dim) {
                best.add(sum, l->bucket[i]);
                bound = best.maxKey();
            }
        }
        // Counts the whole leaf, including points abandoned after a few dimensions.
        visited += l->n_pts;
    }
    bool stopped() const { return limit != 0 && visited > limit; }

    void standard(KIVkd_node* node, KIVdist c) {
        // Leaves are handled before the limit is tested, so a leaf reached from its parent is
        // scanned even when the limit has just been passed. The count can therefore end well above
        // the limit.
        if (auto* l = kivAsLeaf(node)) return scan(l);
        if (stopped()) return;
        if (auto* s = kivAsSplit(node)) {
            const KIVcoord t = q[s->cd] - s->cv;
            // The query's distance to the cell along this dimension, already contained in c; it is
            // negative, and so set to 0, when the query lies between the bounds.
            KIVcoord g = t < 0 ? s->lbnd - q[s->cd] : q[s->cd] - s->hbnd;
            if (g < 0) g = 0;
            KIVkd_node* near = t < 0 ? s->lo_child : s->hi_child;
            KIVkd_node* far = t < 0 ? s->hi_child : s->lo_child;
            standard(near, c);
            // Exchanges this dimension's old share of the distance for the one to the cut. With
            // bounds from 0, a cut at 4 and a query at -1, c holds 1, t is -5, g is 1, and c2 is 1
            // + (25 - 1) = 25. The grouping must stay, since another order of operations may round
            // differently.
            const KIVdist c2 = c + (t * t - g * g);
            const KIVcoord old = gap[s->cd];
            raise(gap, s->cd, t < 0 ? -t : t);
            // Evaluated after the near side has been searched, when the k-th distance is as small
            // as it can be at this point. A far cell at exactly that distance fails the first
            // test.
            if (c2 * max_err < best.maxKey() || (inMargin(c2) && gapsBelow(gap))) standard(far, c2);
            gap[s->cd] = old;
            return;
        }
        auto* b = kivAsShrink(node);
        const KIVdist inner = innerDist(b);
        const std::vector<KIVcoord> outer = gap;
        // The nearer box goes first, the inner one on a tie. Neither child is skipped for its
        // distance, and the gaps are put back before the outer one is searched.
        if (inner <= c) {
            gap = innerGaps(b, outer);
            standard(b->in_child, inner);
            gap = outer;
            standard(b->out_child, c);
        } else {
            standard(b->out_child, c);
            gap = innerGaps(b, outer);
            standard(b->in_child, inner);
            gap = outer;
        }
    }

    void push(KIVdist k, KIVkd_node* node, const std::vector<KIVcoord>& g) {
        heap.push_back({k, node, g});
        size_t r = heap.size() - 1;
        // Moves up only past strictly larger keys, so a new cell stays below an equal parent.
        // Equal keys are common on lattice data, and their order decides which ties are reported.
        for (; r > 1 && !(heap[r / 2].first <= k); r /= 2) heap[r] = heap[r / 2];
        heap[r] = {k, node, g};
    }
    Cell pop() {
        const auto top = heap[1];
        const auto last = heap.back();
        heap.pop_back();
        const size_t count = heap.size() - 1;
        size_t p = 1, r = 2;
        while (r <= count) {
            if (r < count && heap[r].first > heap[r + 1].first) r++;
            if (last.first <= heap[r].first) break;
            heap[p] = heap[r];
            p = r;
            r = 2 * p;
        }
        // When the last cell is taken out, count is 0 and slot 1 no longer exists, so there is
        // nothing to write.
        if (p <= count) heap[p] = last;
        return top;
    }
    // Goes down to one leaf along the nearer children and queues the others on the way. The visit
    // limit is not looked at here but between descents, in priorityLoop.
    void priority(KIVkd_node* node, KIVdist c) {
        if (auto* l = kivAsLeaf(node)) return scan(l);
        if (auto* s = kivAsSplit(node)) {
            const KIVcoord t = q[s->cd] - s->cv;
            KIVcoord g = t < 0 ? s->lbnd - q[s->cd] : q[s->cd] - s->hbnd;
            if (g < 0) g = 0;
            KIVkd_node* near = t < 0 ? s->lo_child : s->hi_child;
            KIVkd_node* far = t < 0 ? s->hi_child : s->lo_child;
            // An empty leaf has no points to offer, and an extra entry in the queue could change
            // the order in which equal keys leave it.
            if (far != KD_TRIVIAL) {
                std::vector<KIVcoord> fg = gap;
                raise(fg, s->cd, t < 0 ? -t : t);
                push(c + (t * t - g * g), far, fg);
            }
            return priority(near, c);
        }
        auto* b = kivAsShrink(node);
        const KIVdist inner = innerDist(b);
        if (inner <= c) {
            // The outer child has to be queued first, while gap still describes the whole cell;
            // the next line overwrites it with the inner box's gaps.
            if (b->out_child != KD_TRIVIAL) push(c, b->out_child, gap);
            gap = innerGaps(b, gap);
            priority(b->in_child, inner);
        } else {
            if (b->in_child != KD_TRIVIAL) push(inner, b->in_child, innerGaps(b, gap));
            priority(b->out_child, c);
        }
    }
    // A cell beyond the k-th distance but within the margin may still be
    // searched, and so may a later one; past the margin none is.
    void priorityLoop(KIVkd_node* root, KIVdist c) {
        push(c, root, gap);
        while (heap.size() > 1) {
            if (stopped()) break;
            const auto e = pop();
            if (e.first * max_err >= best.maxKey()) {
                if (!inMargin(e.first)) break;
                if (!gapsBelow(e.gaps)) continue;
            }
            // The previous descent left the gaps of another cell behind, so those stored with this
            // one have to be put back.
            gap = e.gaps;
            priority(e.second, e.first);
        }
    }

    // Fixed radius, exact and without a visit limit.
    KIVdist sq_rad = 0;
    // Counts every point within the radius, also those the result list has no room for, so it can
    // exceed k.
    int in_range = 0;
    void radius(KIVkd_node* node, KIVdist c) {
        if (auto* l = kivAsLeaf(node)) {
            for (int i = 0; i < l->n_pts; i++) {
                const KIVpoint p = pts[l->bucket[i]];
                KIVdist sum = 0;
                int d = 0;
                for (; d < dim; d++) {
                    const KIVcoord t = q[d] - p[d];
                    sum = sum + t * t;
                    if (sum > sq_rad) break;
                }
                if (d == dim) {
                    best.add(sum, l->bucket[i]);
                    in_range++;
                }
            }
            return;
        }
        if (auto* s = kivAsSplit(node)) {
            const KIVcoord t = q[s->cd] - s->cv;
            KIVcoord g = t < 0 ? s->lbnd - q[s->cd] : q[s->cd] - s->hbnd;
            if (g < 0) g = 0;
            radius(t < 0 ? s->lo_child : s->hi_child, c);
            const KIVdist c2 = c + (t * t - g * g);
            // Inclusive, like the point test above: a cell or a point at exactly the radius still
            // counts.
            if (c2 <= sq_rad) radius(t < 0 ? s->hi_child : s->lo_child, c2);
            return;
        }
        auto* b = kivAsShrink(node);
        const KIVdist inner = innerDist(b);
        if (inner <= c) {
            radius(b->in_child, inner);
            radius(b->out_child, c);
        } else {
            radius(b->out_child, c);
            radius(b->in_child, inner);
        }
    }
};

} // namespace plain
} // namespace

// Lattice and duplicate data make many equal distances and queries on cuts,
// so the order in which ties are reported, and how far a visit limit lets a
// search run, are checked as closely as the nearest distances.
TEST(StepByStep, SearchesReportTheSameNeighboursInTheSameOrder) {
    Rng rng(777);
    for (int trial = 0; trial < 300; trial++) {
        const int dim = 1 + rng.below(4);
        const int n = 1 + rng.below(80);
        const int bucket = 1 + rng.below(3);
        const Shape shape = kShapes[trial % 4];
        const KIVsplitRule rule = kSplitRules[rng.below(6)];
        const KIVshrinkRule shrink = kShrinkRules[rng.below(4)];
        Points p(n, dim), qs(6, dim);
        kivtest::fill(p, shape, rng);
        kivtest::fill(qs, shape, rng);
        for (int d = 0; d < dim; d++) qs[5][d] = qs[5][d] * 3 + 2; // beyond the box
        Probe t(p.pts(), n, dim, bucket, rule, shrink);
        for (int qi = 0; qi < qs.n(); qi++) {
            const KIVpoint q = qs[qi];
            // k never exceeds n. About a third of the queries get an error bound of 0.5 and,
            // independently, about a third a visit limit from 1 to 8.
            const int k = 1 + rng.below(n);
            const double eps = rng.below(3) == 0 ? 0.5 : 0.0;
            const int limit = rng.below(3) == 0 ? 1 + rng.below(8) : 0;
            SCOPED_TRACE(testing::Message()
                         << "trial " << trial << " " << kivtest::shapeName(shape) << " dim " << dim
                         << " n " << n << " rule " << rule << " shrink " << shrink << " query "
                         << qi << " k " << k << " eps " << eps << " limit " << limit);
            const KIVdist root_dist = kivBoxDistance(q, t.box_lo, t.box_hi, dim);
            std::vector<KIVidx> idx(k);
            std::vector<KIVdist> dist(k);
            // Also checks the unused tail: slots beyond the points found must hold the null index
            // and the infinite distance.
            auto same = [&](const plain::Best& want) {
                for (int i = 0; i < k; i++) {
                    EXPECT_EQ(idx[i], i < want.count ? want.info[i] : KIV_NULL_IDX) << "slot " << i;
                    EXPECT_EQ(dist[i], i < want.count ? want.key[i] : KIV_DIST_INF) << "slot " << i;
                }
            };

            kivMaxPtsVisit(limit);
            plain::Search s(dim, q, p.pts(), (1 + eps) * (1 + eps), limit, k);
            s.startGaps(t.box_lo, t.box_hi);
            s.standard(t.root, root_dist);
            t.kivkSearch(q, k, idx.data(), dist.data(), eps);
            same(s.best);
            // Read straight after the search it belongs to, before the next search can replace the
            // count.
            EXPECT_EQ(KIVptsVisited, s.visited) << "standard search";

            plain::Search pr(dim, q, p.pts(), (1 + eps) * (1 + eps), limit, k);
            pr.startGaps(t.box_lo, t.box_hi);
            pr.priorityLoop(t.root, root_dist);
            t.kivkPriSearch(q, k, idx.data(), dist.data(), eps);
            same(pr.best);
            EXPECT_EQ(KIVptsVisited, pr.visited) << "priority search";
            // Reset ahead of the return below, so that a failure does not leave the limit set for
            // later tests.
            kivMaxPtsVisit(0);

            // A radius halfway between two distances of data points, so that
            // no cell lies at the radius itself.
            std::vector<KIVdist> all = kivtest::sortedDists(p, q);
            all.erase(std::unique(all.begin(), all.end()), all.end());
            const size_t r = static_cast<size_t>(rng.below(static_cast<int>(all.size())));
            plain::Search fr(dim, q, p.pts(), 1.0, 0, k);
            // Distances 1 and 4 give a radius of 2.5. Past the largest one there is no neighbour
            // to average with, so 4 gives 9; the added 1 keeps the radius above zero when the only
            // distance is 0.
            fr.sq_rad = r + 1 < all.size() ? (all[r] + all[r + 1]) / 2 : all[r] * 2 + 1;
            fr.radius(t.root, root_dist);
            EXPECT_EQ(t.kivkFRSearch(q, fr.sq_rad, k, idx.data(), dist.data()), fr.in_range);
            same(fr.best);
            // Stops at the first failing query, as the trials after it would mostly bury the
            // useful message.
            if (testing::Test::HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// Statistics, step by step
// ---------------------------------------------------------------------------

namespace {
struct Counts {
    int leaves = 0, trivial = 0, splits = 0, shrinks = 0, depth = 0;
    float ar_sum = 0;
    // Counts add up, but depth takes the deeper child; the parent adds its own level once after
    // both merges. The ratios are first summed within each subtree and then added as one value, so
    // the grouping of the float sum follows the tree as well as its order.
    void merge(const Counts& o) {
        leaves += o.leaves;
        trivial += o.trivial;
        splits += o.splits;
        shrinks += o.shrinks;
        depth = std::max(depth, o.depth);
        ar_sum += o.ar_sum;
    }
};

void stepStats(KIVkd_node* node, int dim, Counts& st, std::vector<KIVcoord>& lo,
               std::vector<KIVcoord>& hi) {
    if (auto* l = kivAsLeaf(node)) {
        st = Counts();
        st.leaves = 1;
        st.trivial = l == KD_TRIVIAL;
        KIVcoord shortest = hi[0] - lo[0], longest = shortest;
        for (int d = 1; d < dim; d++) {
            shortest = std::min(shortest, hi[d] - lo[d]);
            longest = std::max(longest, hi[d] - lo[d]);
        }
        // A cell of 6 by 2 counts 3. Cells without width give infinity or NaN, and since neither
        // is below 1000 they count as 1000, which keeps the sum finite.
        const double r = static_cast<double>(longest) / static_cast<double>(shortest);
        st.ar_sum += r < 1000 ? static_cast<float>(r) : 1000.0f;
        return;
    }
    Counts child;
    if (auto* s = kivAsSplit(node)) {
        const KIVcoord h = hi[s->cd], l = lo[s->cd];
        hi[s->cd] = s->cv;
        stepStats(s->lo_child, dim, child, lo, hi);
        st.merge(child);
        hi[s->cd] = h;
        // Clears what the low child left behind. Only a leaf resets its result, so an inner node
        // would otherwise add to the old counts.
        child = Counts();
        lo[s->cd] = s->cv;
        stepStats(s->hi_child, dim, child, lo, hi);
        st.merge(child);
        lo[s->cd] = l;
        st.depth++;
        st.splits++;
        return;
    }
    auto* b = kivAsShrink(node);
    std::vector<KIVcoord> ilo = lo, ihi = hi;
    for (int i = 0; i < b->n_halfspaces; i++) {
        const KIVorthHalfSpace& h = b->halfspaces[i];
        // Moves whichever bound breaks the half-space. With cv 2 and side +1, a box from 0 to 5
        // becomes 2 to 5; with cv 4 and side -1, it becomes 0 to 4.
        if ((ilo[h.cd] - h.cv) * h.sd < 0) ilo[h.cd] = h.cv;
        if ((ihi[h.cd] - h.cv) * h.sd < 0) ihi[h.cd] = h.cv;
    }
    stepStats(b->in_child, dim, child, ilo, ihi);
    st.merge(child);
    child = Counts();
    // The outer child is measured by the full cell, which is why the inner bounds were changed in
    // copies.
    stepStats(b->out_child, dim, child, lo, hi);
    st.merge(child);
    st.depth++;
    st.shrinks++;
}
} // namespace

// The aspect-ratio sum is a float sum, so its value depends on the order of
// the leaves; it must be exactly the one of the walk, low before high and
// inner before outer.
TEST(StepByStep, StatisticsCountAndSumInWalkOrder) {
    Rng rng(99);
    for (int trial = 0; trial < 300; trial++) {
        const int dim = 1 + rng.below(4);
        const int n = 1 + rng.below(90);
        const int bucket = 1 + rng.below(3);
        const Shape shape = kShapes[trial % 4];
        const KIVsplitRule rule = kSplitRules[rng.below(6)];
        const KIVshrinkRule shrink = kShrinkRules[rng.below(4)];
        Points p(n, dim);
        kivtest::fill(p, shape, rng);
        SCOPED_TRACE(testing::Message()
                     << "trial " << trial << " rule " << rule << " shrink " << shrink);
        Probe t(p.pts(), n, dim, bucket, rule, shrink);
        KIVkdStats st;
        t.getStats(st);
        Counts want;
        // Copies, because stepStats narrows the box in place while it walks.
        std::vector<KIVcoord> lo(t.box_lo, t.box_lo + dim), hi(t.box_hi, t.box_hi + dim);
        stepStats(t.root, dim, want, lo, hi);
        EXPECT_EQ(st.dim, dim);
        EXPECT_EQ(st.n_pts, n);
        EXPECT_EQ(st.bucket_size, bucket);
        EXPECT_EQ(st.n_leaves, want.leaves);
        EXPECT_EQ(st.n_trivial, want.trivial);
        EXPECT_EQ(st.n_splits, want.splits);
        EXPECT_EQ(st.n_shrinks, want.shrinks);
        EXPECT_EQ(st.depth, want.depth);
        // Compared without tolerance on purpose: a sum taken in another order may differ in its
        // last bits.
        EXPECT_EQ(st.ar_sum, want.ar_sum);
        EXPECT_EQ(st.ar_avg, want.ar_sum / want.leaves);
    }
}

// ---------------------------------------------------------------------------
// Rule values
// ---------------------------------------------------------------------------

// Only an enumeration with a fixed underlying type can be list-initialised
// from an int; without one, a value beyond its enumerators' range (a rule
// value outside the table) is undefined, and the constructors could not be
// relied on to report it.
template <class E, class = decltype(E{4})>
constexpr bool holdsAnyInt(int) {
    // Reached only if E{4} is well formed; otherwise this overload drops out. The underlying type
    // must also be int itself, as a narrower one could not hold every int.
    return std::is_same<typename std::underlying_type<E>::type, int>::value;
}
// The fallback. The argument 0 matches the int parameter better than the ellipsis, so this one is
// chosen only when the overload above does not exist.
template <class E>
constexpr bool holdsAnyInt(...) {
    return false;
}

TEST(RuleValues, EveryIntIsARepresentableRule) {
    EXPECT_TRUE(holdsAnyInt<KIVsplitRule>(0));
    EXPECT_TRUE(holdsAnyInt<KIVshrinkRule>(0));
}
