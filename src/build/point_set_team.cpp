// The point-set primitives on a team: each member takes one consecutive
// part of the run, and the parts' results are combined in member order.
#include "build/point_set_team.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "build/point_set.h"
#include "build/shrink_boxes.h"

inline namespace KIV_PRECISION_NS {

namespace {

// The parts a pass over a run is split into: a few for each member, so that
// the members the system runs first take up the parts of any it runs late.
int partsOf(const KIVthreadTeam& team) { return 4 * team.size(); }

// pa without its team: what one part is read through.
KIVpointSource alone(const KIVpointSource& pa) {
    KIVpointSource one = pa;
    one.team = nullptr;
    return one;
}

// The extents over the whole run from those of each part t, made by
// extents(t, part's start, part's n, mins, maxs) on the part's member. The
// one-thread scan keeps the first smallest and the first largest value it
// meets (a later equal one, as -0 after +0, does not replace it) and skips
// NaN after the first point; so do the parts, combined in order with the
// same comparisons, unless a part after the first starts with a NaN, which
// its own scan would keep: then the run is measured again on one thread.
template <class Extents>
bool teamExtents(const KIVpointSource& pa, int n, int nd, KIVcoord* mins, KIVcoord* maxs,
                 Extents extents) {
    KIVthreadTeam& team = *pa.team;
    const int parts = partsOf(team);
    const std::size_t w = static_cast<std::size_t>(nd);
    std::vector<KIVcoord> lo(w * static_cast<std::size_t>(parts));
    std::vector<KIVcoord> hi(lo.size());
    team.run(parts, [&](int t) {
        std::size_t a, b;
        KIVthreadTeam::part(static_cast<std::size_t>(n), t, parts, &a, &b);
        extents(t, static_cast<int>(a), static_cast<int>(b - a), &lo[w * t], &hi[w * t]);
    });
    for (std::size_t c = 0; c < w; c++) {
        mins[c] = lo[c];
        maxs[c] = hi[c];
    }
    for (int t = 1; t < parts; t++) {
        for (std::size_t c = 0; c < w; c++) {
            const KIVcoord l = lo[w * t + c], h = hi[w * t + c];
            if (std::isnan(l) || std::isnan(h)) return false;
            if (l < mins[c]) mins[c] = l;
            if (h > maxs[c]) maxs[c] = h;
        }
    }
    return true;
}

// The swaps of pairSwaps (build/point_set.cpp) on a team: the i-th position
// of [lo, c) from the left that does not belong left (!left(p)) is swapped
// with the i-th position of [c, hi) from the right that does
// (swap(a, b)), for every i. A first pass lists each part's misplaced
// positions in order; a second hands each member a run of ranks i. No
// position is swapped twice, and every position a member reads in the
// second pass is one of its own, so the members never meet.
template <class Left, class Swap>
void teamPairSwaps(KIVthreadTeam& team, int lo, int c, int hi, Left left, Swap swap) {
    const int parts = partsOf(team);
    const std::size_t nl = static_cast<std::size_t>(c - lo);
    const std::size_t nr = static_cast<std::size_t>(hi - c);
    std::unique_ptr<int[]> pos(new int[nl + nr]);
    std::vector<std::size_t> count_l(static_cast<std::size_t>(parts));
    std::vector<std::size_t> count_r(count_l.size());
    team.run(parts, [&](int t) {
        std::size_t a, b;
        KIVthreadTeam::part(nl, t, parts, &a, &b);
        int* out = pos.get() + a;
        std::size_t k = 0;
        for (std::size_t i = a; i < b; i++) {
            const int p = lo + static_cast<int>(i);
            out[k] = p;
            k += !left(p);
        }
        count_l[t] = k;
        // Right part t: the positions hi-1-a down to hi-b.
        KIVthreadTeam::part(nr, t, parts, &a, &b);
        out = pos.get() + nl + a;
        k = 0;
        for (std::size_t i = a; i < b; i++) {
            const int p = hi - 1 - static_cast<int>(i);
            out[k] = p;
            k += left(p);
        }
        count_r[t] = k;
    });
    std::size_t pairs = 0;
    for (std::size_t k : count_l) pairs += k;
    team.run(parts, [&](int t) {
        std::size_t r, end;
        KIVthreadTeam::part(pairs, t, parts, &r, &end);
        if (r == end) return;
        // Rank r's place in the left lists and in the right ones.
        int jl = 0, jr = 0;
        std::size_t il = r, ir = r;
        while (il >= count_l[jl]) il -= count_l[jl++];
        while (ir >= count_r[jr]) ir -= count_r[jr++];
        std::size_t a, b;
        KIVthreadTeam::part(nl, jl, parts, &a, &b);
        const int* from_l = pos.get() + a;
        KIVthreadTeam::part(nr, jr, parts, &a, &b);
        const int* from_r = pos.get() + nl + a;
        for (; r < end; r++) {
            while (il == count_l[jl]) {
                il = 0;
                KIVthreadTeam::part(nl, ++jl, parts, &a, &b);
                from_l = pos.get() + a;
            }
            while (ir == count_r[jr]) {
                ir = 0;
                KIVthreadTeam::part(nr, ++jr, parts, &a, &b);
                from_r = pos.get() + nl + a;
            }
            swap(from_l[il++], from_r[ir++]);
        }
    });
}

} // namespace

void kivTeamExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims, int nd,
                    KIVcoord* mins, KIVcoord* maxs) {
    const KIVpointSource one = alone(pa);
    const bool done =
        teamExtents(pa, n, nd, mins, maxs, [&](int, int a, int m, KIVcoord* l, KIVcoord* h) {
            if (m > 0) kivExtents(one, pidx + a, m, dims, nd, l, h);
        });
    if (!done) kivExtents(one, pidx, n, dims, nd, mins, maxs);
}

void kivTeamMinMax(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord& min,
                   KIVcoord& max) {
    const KIVpointSource one = alone(pa);
    const bool done =
        teamExtents(pa, n, 1, &min, &max, [&](int, int a, int m, KIVcoord* l, KIVcoord* h) {
            if (m > 0) kivMinMax(one, pidx + a, m, d, *l, *h);
        });
    if (!done) kivMinMax(one, pidx, n, d, min, max);
}

int kivTeamCountBelow(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv) {
    KIVthreadTeam& team = *pa.team;
    const int parts = partsOf(team);
    std::vector<int> counts(static_cast<std::size_t>(parts));
    team.run(parts, [&](int t) {
        std::size_t a, b;
        KIVthreadTeam::part(static_cast<std::size_t>(n), t, parts, &a, &b);
        counts[t] = kivWithFetch(pa, [&](auto pt) {
            int k = 0;
            for (std::size_t i = a; i < b; i++) k += pt(pidx[i])[d] < cv;
            return k;
        });
    });
    int below = 0;
    for (int k : counts) below += k;
    return below;
}

void kivTeamGatherExtents(const KIVpointSource& pa, KIVidxArray pidx, int n, const int* dims,
                          int nd, KIVcoord* mins, KIVcoord* maxs, KIVcoord* cols,
                          std::size_t stride) {
    const KIVpointSource one = alone(pa);
    const bool done =
        teamExtents(pa, n, nd, mins, maxs, [&](int, int a, int m, KIVcoord* l, KIVcoord* h) {
            if (m > 0) kivGatherExtents(one, pidx + a, m, dims, nd, l, h, cols + a, stride);
        });
    if (!done) kivGatherExtents(one, pidx, n, dims, nd, mins, maxs, cols, stride);
}

void kivTeamPlaneSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int d, KIVcoord cv,
                       KIVcoord* gathered, int& br1, int& br2) {
    KIVthreadTeam& team = *pa.team;
    const int parts = partsOf(team);
    std::unique_ptr<KIVcoord[]> own;
    if (gathered == nullptr) own.reset(new KIVcoord[static_cast<std::size_t>(n)]);
    KIVcoord* const x = gathered != nullptr ? gathered : own.get();
    std::vector<KIVcutCounts> counts(static_cast<std::size_t>(parts));
    team.run(parts, [&](int t) {
        std::size_t a, b;
        KIVthreadTeam::part(static_cast<std::size_t>(n), t, parts, &a, &b);
        if (gathered == nullptr) {
            kivWithFetch(pa, [&](auto pt) {
                for (std::size_t i = a; i < b; i++) x[i] = pt(pidx[i])[d];
            });
        }
        counts[t] = kivCountCut(x + a, static_cast<int>(b - a), cv);
    });
    KIVcutCounts all;
    for (const KIVcutCounts& k : counts) {
        all.lt += k.lt;
        all.le += k.le;
        all.nan += k.nan;
    }
    // Where a NaN decides a point's side, the one-thread scans decide it.
    if (all.nan > 0 || cv != cv) {
        kivPlaneSplit(alone(pa), pidx, n, d, cv, br1, br2);
        return;
    }
    const bool on_cut = all.le > all.lt;
    teamPairSwaps(
        team, 0, all.lt, n, [x, cv](int p) { return x[p] < cv; },
        [pidx, x, on_cut](int a, int b) {
            std::swap(pidx[a], pidx[b]);
            // The coordinates are read again only for the points on the cut.
            if (on_cut) std::swap(x[a], x[b]);
        });
    if (on_cut)
        teamPairSwaps(
            team, all.lt, all.le, n, [x, cv](int p) { return x[p] <= cv; },
            [pidx](int a, int b) { std::swap(pidx[a], pidx[b]); });
    br1 = all.lt;
    br2 = all.le;
}

void kivTeamBoxSplit(const KIVpointSource& pa, KIVidxArray pidx, int n, int dim, KIVorthRect& box,
                     int& n_in) {
    KIVthreadTeam& team = *pa.team;
    const int parts = partsOf(team);
    // The scans of kivBoxSplit pair the i-th point outside the box from the
    // left with the i-th inside from the right: the swaps pairSwaps makes
    // with the inside points on the left.
    std::unique_ptr<unsigned char[]> inside(new unsigned char[static_cast<std::size_t>(n)]);
    std::vector<int> counts(static_cast<std::size_t>(parts));
    team.run(parts, [&](int t) {
        std::size_t a, b;
        KIVthreadTeam::part(static_cast<std::size_t>(n), t, parts, &a, &b);
        int k = 0;
        kivWithFetch(pa, [&](auto pt) {
            for (std::size_t i = a; i < b; i++) {
                const bool in = box.inside(dim, pt(pidx[i])) == KIVtrue;
                inside[i] = in;
                k += in;
            }
        });
        counts[t] = k;
    });
    n_in = 0;
    for (int k : counts) n_in += k;
    const unsigned char* in = inside.get();
    teamPairSwaps(
        team, 0, n_in, n, [in](int p) { return in[p] != 0; },
        [pidx](int a, int b) { std::swap(pidx[a], pidx[b]); });
}

} // inline namespace KIV_PRECISION_NS
