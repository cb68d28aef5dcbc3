"""The pair searches of a sharded index, one pair of shards at a time.

A pair of points within r lies in exactly one pair of shards, so the pairs
(or their counts) of the whole are those of the shard pairs added up. Each
shard pair runs one tree's own pair method on the two shard trees, which
decides every pair of points by the same sum as one tree over all the
points: the answers are that tree's. Shard pairs whose boxes lie farther
apart than the largest radius (with the routing's margin) are skipped.
"""
import numpy as np

from kiv._shard_route import _lower, box_gaps


def near_pairs(meta_a, meta_b, r2, same):
    """The shard pairs (a, b) whose boxes may hold points within squared
    distance r2 of each other; with same (a sharded index against itself)
    only a <= b."""
    acc = box_gaps(meta_a["lo"], meta_a["hi"], meta_b["lo"], meta_b["hi"])
    meta = dict(delta=max(meta_a["delta"], meta_b["delta"]), tau=max(meta_a["tau"], meta_b["tau"]))
    with np.errstate(invalid="ignore", over="ignore"):
        ok = _lower(acc, meta) <= r2 * (1.0 + meta["delta"])
    ok &= (meta_a["counts"] > 0)[:, None] & (meta_b["counts"] > 0)[None, :]
    if same:
        ok &= np.triu(np.ones(ok.shape, bool))
    a, b = np.nonzero(ok)
    return list(zip(a.tolist(), b.tolist()))


def shard_weights(shard, weights):
    """The weights of a shard's points, from the weights of all points."""
    return np.ascontiguousarray(np.asarray(weights, np.float64)[shard.ids])


def count_pair(a, b, wa, wb, r, cumulative, same):
    """count_neighbors between two shards' trees for the radii r (1-D); a
    shard against itself with one set of weights (same) walks once."""
    if same:
        return np.asarray(a.tree.count_neighbors(a.tree, r, weights=wa, cumulative=cumulative))
    weights = None if wa is None and wb is None else (wa, wb)
    return np.asarray(a.tree.count_neighbors(b.tree, r, weights=weights, cumulative=cumulative))


def ordered(i, j):
    """Pairs (i, j) as an (n, 2) intp array with i < j in each row, rows by
    (i, j)."""
    lo, hi = np.minimum(i, j), np.maximum(i, j)
    order = np.lexsort((hi, lo))
    return np.stack([lo[order], hi[order]], axis=1).astype(np.intp, copy=False)


def pairs_within(a, r, eps):
    """The pairs of a shard's own points within r, as global indices."""
    p = np.asarray(a.tree.query_pairs(r, eps=eps, output_type="ndarray")).reshape(-1, 2)
    return ordered(a.ids[p[:, 0]], a.ids[p[:, 1]])


def pairs_across(a, b, r, eps):
    """The pairs of a point of shard a and one of shard b within r."""
    if eps == 0:
        rec = a.tree.sparse_distance_matrix(b.tree, r, output_type="ndarray")
        i, j = rec["i"], rec["j"]
    else:
        lists = a.tree.query_ball_tree(b.tree, r, eps=eps)
        i = np.repeat(np.arange(len(lists)), [len(x) for x in lists])
        j = np.fromiter((p for x in lists for p in x), np.intp, count=len(i))
    return ordered(a.ids[i], b.ids[j])
