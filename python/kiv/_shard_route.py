"""Which shards of a sharded index a block of queries must ask.

The index keeps its kd cuts (a tree of cells, one per shard) and each
shard's bounding box. A query's home shard is the cell it falls in; the
shards that may hold a point within a bound are found by descending the
cuts, following only cells whose lower distance is within the bound, and
testing the boxes of the shards reached. The work is O(rows x cells
reached), not O(rows x shards).

Every lower distance carries a margin (relative delta, absolute tau) larger
than the rounding of a point's distance as a tree computes it, so no shard
that can hold a point at or within a bound is left out.
"""
import numpy as np


def labels(points, cuts):
    """The cell of each point: a leaf of the cuts is ("leaf", s), a cut
    (dim, value, low, high) sends coordinates < value low."""
    out = np.empty(len(points), np.int64)

    def walk(node, rows):
        if node[0] == "leaf":
            out[rows] = node[1]
            return
        dim, value, low, high = node
        left = points[rows, dim] < value
        walk(low, rows[left])
        walk(high, rows[~left])

    walk(cuts, np.arange(len(points)))
    return out


def _lower(acc, meta):
    """A squared box distance summed in double, lowered by the margin."""
    return np.maximum(acc * (1.0 - meta["delta"]) - meta["tau"], 0.0)


def box_gaps(lo_a, hi_a, lo_b, hi_b):
    """The squared distances, summed in double, between each box a (rows of
    lo_a, hi_a) and each box b: shape (len(lo_a), len(lo_b))."""
    acc = np.zeros((len(lo_a), len(lo_b)))
    with np.errstate(invalid="ignore", over="ignore"):
        for j in range(lo_a.shape[1]):
            t = np.maximum(np.maximum(lo_b[None, :, j] - hi_a[:, None, j],
                                      lo_a[:, None, j] - hi_b[None, :, j]), 0.0)
            acc += t * t
    return acc


def box_lower(q64, meta):
    """For each query (rows of q64, float64) and shard, a number no larger
    than the squared distance any of the shard's points can be found at (inf
    for an empty shard). O(rows x shards): for the few queries that need it."""
    with np.errstate(over="ignore"):
        low = _lower(box_gaps(q64, q64, meta["lo"], meta["hi"]), meta)
    low[:, meta["counts"] == 0] = np.inf
    return low


def valid_rows(q64):
    """The rows a search is made for: those without a NaN or infinite
    coordinate. The others have no neighbours (as for a single tree) and are
    sent to no shard."""
    return np.nonzero(np.isfinite(q64).all(axis=1))[0]


def home(q64, rows, meta, k):
    """The shards asked first, as (rows, shards) pairs: each query's home
    shard, or, where it holds fewer than k points, the nearest shards by box
    distance until they hold k."""
    counts = meta["counts"]
    lab = labels(q64[rows], meta["cuts"])
    short = counts[lab] < k
    out_r, out_s = [rows[~short]], [lab[~short]]
    if short.any():
        few = rows[short]
        low = box_lower(q64[few], meta)
        order = np.argsort(low, axis=1, kind="stable")
        held = counts[order]
        before = np.cumsum(held, axis=1) - held
        take = (before < k) & (held > 0)
        r, c = np.nonzero(take)
        out_r.append(few[r])
        out_s.append(order[r, c])
    return np.concatenate(out_r), np.concatenate(out_s)


def reach(q64, rows, lim, meta):
    """The (rows, shards) pairs where a shard's box lies within lim (squared,
    one per row of q64) of the query, margin included."""
    cuts, lo, hi, counts = meta["cuts"], meta["lo"], meta["hi"], meta["counts"]
    out_r, out_s = [], []
    stack = [(cuts, rows, np.zeros((len(rows), q64.shape[1])))]
    with np.errstate(invalid="ignore", over="ignore"):
        while stack:
            node, rows, off = stack.pop()
            if not len(rows):
                continue
            if node[0] == "leaf":
                s = node[1]
                if counts[s] == 0:
                    continue
                x = q64[rows]
                t = np.maximum(np.maximum(lo[s] - x, x - hi[s]), 0.0)
                keep = _lower((t * t).sum(axis=1), meta) <= lim[rows]
                out_r.append(rows[keep])
                out_s.append(np.full(int(keep.sum()), s, np.int64))
                continue
            # off holds each query's per-coordinate gap to the current cell;
            # a child's gap in the cut coordinate is the larger of the
            # parent's and the distance to the cut (fmax: an infinite query
            # against an infinite cut gives NaN there, which no gap exceeds).
            dim, value, low, high = node
            x = q64[rows, dim]
            for child, gap in ((low, x - value), (high, value - x)):
                o = off.copy()
                o[:, dim] = np.fmax(off[:, dim], gap)
                keep = _lower((o * o).sum(axis=1), meta) <= lim[rows]
                stack.append((child, rows[keep], o[keep]))
    if not out_r:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    return np.concatenate(out_r), np.concatenate(out_s)


def group(rows, shards):
    """(rows, shards) pairs as {shard: rows in increasing order}."""
    order = np.lexsort((rows, shards))
    rows, shards = rows[order], shards[order]
    cut = np.nonzero(np.diff(shards))[0] + 1
    return {int(s[0]): r for r, s in zip(np.split(rows, cut), np.split(shards, cut)) if len(s)}


def leave_out(rows, shards, asked_rows, asked_shards, n_shards):
    """The pairs of (rows, shards) not among the asked ones."""
    new = rows * n_shards + shards
    keep = ~np.isin(new, asked_rows * n_shards + asked_shards)
    return rows[keep], shards[keep]
