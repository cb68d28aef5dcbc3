"""A kiv index sharded over the workers of a Dask cluster, with exact answers.

    >>> import numpy as np, kiv.dask
    >>> pts = np.random.default_rng(0).random((1_000_000, 3))
    >>> index = kiv.dask.ShardedKDTree(pts)      # starts a LocalCluster on this machine
    >>> d, i = index.query(pts[:5], k=3)         # the same answers as kiv.KDTree(pts).query

(In a script, start the cluster under `if __name__ == "__main__":`: the
worker processes import the main module again.)

The points are cut into boxes by a few kd cuts taken from a sample, so the
shards are balanced and each is a box; each shard's points go to one worker,
which builds the shard's `kiv.KDTree` and keeps it. The index object itself
holds only the cuts, each shard's bounding box and point count, and the
futures of the shards.

Design: each shard is one persisted future (its points, their global indices
and the tree), not a Dask actor. Dask knows how a future was computed, so a
shard lost with its worker is rebuilt from its points' lineage (the source
chunks) and the tasks that needed it are retried; an actor dies with its
worker and cannot be recomputed. Query tasks name the shard future as a
dependency, and the future reports its full size to Dask, so the scheduler
runs them on the worker that holds the shard rather than moving the shard.
A worker may also run several searches of one shard at once (the tree
releases the interpreter lock), where an actor serialises calls.

Searches run as one task per block of queries, which routes its queries
itself and submits a task only to each shard they reach: first each query's
home shard (the cut cell it falls in; more shards where that one holds
fewer than k points), then, with the k-th distance found as the bound, only
the shards whose box lies within it (within it over (1+eps)^2 for
approximate search), found by descending the cuts. A block's tasks so grow
with the shards it reaches, not with the number of shards. The box
distance is computed with a margin larger than the rounding of a point's
distance, so a shard holding a point at or within the bound is never
skipped.

Pair counts and pairs within r run one task per pair of shards whose boxes
lie within the radius, each with the tree's own pair method on the two
shard trees.
"""
import math
import os
import uuid

import numpy as np

import dask
import dask.array as da
from dask.highlevelgraph import HighLevelGraph
from dask.sizeof import sizeof

import kiv
from kiv import _shard_pairs, _shard_store
from kiv import _shard_route as route
from kiv._args import _eps, _euclidean, _integer, _radii, _real_array
from kiv._pairs import _radius, _weights

__all__ = ["ShardedKDTree"]

_BLOCK_ROWS = 65536  # queries per block for numpy input: fewer blocks, fewer tasks for the scheduler
_ROUND_BYTES = 64 << 20  # points per worker in one round of the shards' build
# Queries per shard task: Dask warns of task arguments past 1 MB (they pass
# through the scheduler), so larger sets of a shard's queries go in pieces.
_TASK_BYTES = 900_000


class _Shard:
    """One shard on its worker: points (tree dtype, contiguous), their global
    indices and the tree over them. Pickles as its points and rebuilds the
    tree, so Dask can move or spill it; a shard opened from a saved index
    pickles as where it was opened from."""

    def __init__(self, points, ids, options, tree=None, source=None):
        self.points = points
        self.ids = ids
        self.options = options
        self.source = source
        if tree is None and len(points):
            tree = kiv.KDTree(points, **options)
        self.tree = tree

    def __reduce__(self):
        if self.source is not None:
            return (_shard_store.open_shard, self.source)
        return (_Shard, (self.points, self.ids, self.options))


@sizeof.register(_Shard)
def _sizeof_shard(shard):
    # Points (and their leaf-ordered copy), indices and about one node per
    # leafsize/2 points: the scheduler must see the shard as heavy, so that
    # tasks go to it and not it to them.
    copies = 2 if shard.tree is not None and shard.tree.leaf_order else 1
    return int(copies * shard.points.nbytes + shard.ids.nbytes + 64 * len(shard.ids) // 8 + 1000)


# -- partition ------------------------------------------------------------------


def _make_cuts(sample, n_shards):
    """kd cuts over the sample making n_shards cells: a leaf is ("leaf", s),
    a cut (dim, value, low, high) sends coordinates < value low. Each cut
    takes the widest coordinate and the value that best splits the sample in
    the ratio of the shards on each side."""
    counter = [0]

    def cut(p, s):
        if s == 1:
            counter[0] += 1
            return ("leaf", counter[0] - 1)
        lo_shards = s // 2
        if len(p) == 0:
            dim, value = 0, math.inf
        else:
            dim = int(np.argmax(p.max(axis=0) - p.min(axis=0)))
            v = np.sort(p[:, dim])
            target = len(v) * lo_shards / s
            u = np.unique(v)
            below = np.searchsorted(v, u, side="left")
            value = float(u[int(np.argmin(np.abs(below - target)))])
        low = p[p[:, dim] < value]
        high = p[p[:, dim] >= value]
        return (dim, value, cut(low, lo_shards), cut(high, s - lo_shards))

    return cut(sample, n_shards)


def _sample_block(block, fraction, seed, dtype):
    """A sample of a chunk's points as the trees hold them (in their type),
    so that every cut value is a value of that type: a point of that type
    then falls on the same side of a cut compared in either precision."""
    rng = np.random.default_rng(seed)
    with np.errstate(over="ignore"):
        pts = np.asarray(np.asarray(block, dtype), np.float64)
    return pts[rng.random(len(block)) < fraction]


def _split_block(block, offset, cuts, shards, dtype):
    """A chunk's pieces of the given shards: (points, global indices) each."""
    with np.errstate(over="ignore"):
        pts = np.asarray(block, dtype)
    lab = route.labels(pts, cuts)
    out = []
    for s in shards:
        rows = np.nonzero(lab == s)[0]
        out.append((pts[rows], offset + rows))
    return out


def _piece(pieces, s):
    return pieces[s]


def _build_shard(options, m, dtype, *pieces):
    pts = [p for p, _ in pieces]
    if pts:
        points = np.ascontiguousarray(np.concatenate(pts), dtype)
        ids = np.concatenate([i for _, i in pieces]).astype(np.int64, copy=False)
    else:
        points, ids = np.empty((0, m), dtype), np.empty(0, np.int64)
    return _Shard(points, ids, options)


def _shard_meta(shard):
    p = shard.points
    if len(p) == 0:
        return 0, None, None
    return len(p), p.min(axis=0).astype(np.float64), p.max(axis=0).astype(np.float64)


# -- the pieces of a search ---------------------------------------------------


def _as_queries(block, dtype):
    """Queries as the trees see them: converted to the trees' type."""
    with np.errstate(over="ignore"):
        return np.ascontiguousarray(np.asarray(block), dtype)


def _sq_dist(q, pts):
    """Squared distances of q (r, m) to pts (r, c, m) in the tree's type and
    in the order its ball searches sum them, scipy's: four running sums over
    the coordinates taken four at a time, added up, then the rest one by
    one."""
    m = pts.shape[2]
    n4 = m // 4 * 4
    s = np.zeros(pts.shape[:2], pts.dtype)
    with np.errstate(over="ignore"):  # an overflowing distance is inf, as in the tree
        if n4:
            acc = [np.zeros_like(s) for _ in range(4)]
            for j in range(n4):
                t = q[:, None, j] - pts[:, :, j]
                acc[j % 4] = acc[j % 4] + t * t
            s = acc[0] + acc[1] + acc[2] + acc[3]
        for j in range(n4, m):
            t = q[:, None, j] - pts[:, :, j]
            s = s + t * t
    return s


def _shard_knn(shard, sub, k, eps, bound, search):
    """The shard's k nearest (at most its size) of the queries sent to it:
    rows, distances (r, c) and global indices (-1 where missing).

    The distances are the tree's own: the root, taken in the tree's type, of
    the squared distance it summed. The root never reverses an order, so the
    k smallest of these over all shards are the k distances one tree over
    all points reports."""
    rows, q = sub
    n = len(shard.ids)
    c = min(k, n)
    if len(rows) == 0 or c == 0:
        return rows, np.empty((len(rows), 0), shard.points.dtype), np.empty((len(rows), 0), np.int64)
    d, li = shard.tree.query(q, k=c, eps=eps, distance_upper_bound=bound, search=search)
    d = np.asarray(d).reshape(len(rows), c)
    li = np.asarray(li).reshape(len(rows), c)
    if li.size and li.max() < n:  # every slot found, as a rule
        return rows, d, shard.ids[li]
    found = li < n
    gid = np.where(found, shard.ids[np.where(found, li, 0)], -1)
    return rows, d, gid


def _merge_knn(nq, k, n, dtype, parts):
    """The k best of the candidates per query, by distance, then by global
    index: (distances (nq, k), indices (nq, k); inf and n where fewer were
    found). Each part is (rows, d, gid), a shard's answers for some queries,
    nearest first."""
    out_d2 = np.full((nq, k), np.inf, dtype)
    out_i = np.full((nq, k), n, np.int64)
    parts = [p for p in parts if p[2].size]
    if not parts:
        return out_d2, out_i
    many = np.bincount(np.concatenate([r for r, _, _ in parts]), minlength=nq) > 1
    several = many.any()
    # A query answered by one shard takes that shard's list as it is.
    for rows, d2, gid in parts:
        c = d2.shape[1]
        if several:
            one = ~many[rows]
            rows, d2, gid = rows[one], d2[one], gid[one]
        out_d2[rows, :c] = d2
        out_i[rows, :c] = gid if gid.size and gid.min() >= 0 else np.where(gid >= 0, gid, n)
    if several:
        rows = np.concatenate([np.repeat(r[many[r]], g.shape[1]) for r, _, g in parts])
        d2 = np.concatenate([d[many[r]].ravel() for r, d, _ in parts])
        gid = np.concatenate([g[many[r]].ravel() for r, _, g in parts])
        keep = gid >= 0
        rows, d2, gid = rows[keep], d2[keep], gid[keep]
        order = np.lexsort((gid, d2, rows))
        rows, d2, gid = rows[order], d2[order], gid[order]
        start = np.searchsorted(rows, np.arange(nq))
        rank = np.arange(len(rows)) - start[rows]
        sel = rank < k
        out_d2[rows[sel], rank[sel]] = d2[sel]
        out_i[rows[sel], rank[sel]] = gid[sel]
    # Equal distances (and any list out of order) by index.
    if k > 1:
        redo = np.nonzero((out_d2[:, 1:] <= out_d2[:, :-1]).any(axis=1))[0]
        if len(redo):
            order = np.lexsort((out_i[redo], out_d2[redo]), axis=-1)
            out_d2[redo] = np.take_along_axis(out_d2[redo], order, axis=1)
            out_i[redo] = np.take_along_axis(out_i[redo], order, axis=1)
    return out_d2, out_i


def _merge_knn_final(nq, k, n, dtype, best, *second):
    """best (distances, indices) with the second round's parts merged in,
    in place."""
    d, i = best
    second = [p for p in second if p[2].size]
    if second:
        # Only the queries that asked more shards are merged again.
        rows = np.unique(np.concatenate([r for r, _, _ in second]))
        at = np.full(nq, -1)
        at[rows] = np.arange(len(rows))
        d[rows], i[rows] = _merge_knn(
            len(rows), k, n, dtype, [(np.arange(len(rows)), d[rows], np.where(i[rows] < n, i[rows], -1))]
            + [(at[r], dd, g) for r, dd, g in second])
    return d, i


def _item(x, i):
    return x[i]


def _unsort(a, order):
    """Rows put back in the order they were given, from the order they were
    taken in (None: as they are)."""
    if order is None:
        return a
    out = np.empty_like(a)
    out[order] = a
    return out


def _knn_output(merged, which, cols):
    a = merged[which]
    if cols is None:
        return a[:, 0]
    return a if cols == list(range(a.shape[1])) else a[:, cols]


def _shard_ball(shard, sub, eps, count):
    rows, q, r = sub
    if len(rows) == 0:
        return rows, (np.zeros(0, np.int64) if count else [])
    if count:
        return rows, np.asarray(shard.tree.count_ball(q, r, eps=eps)).reshape(-1)
    lists = shard.tree.query_ball_point(q, r, eps=eps, return_sorted=False)
    out = []
    for j, lst in enumerate(lists):
        li = np.asarray(lst, np.int64)
        d2 = _sq_dist(q[j:j + 1], shard.points[li][None, :, :])[0]
        out.append((d2, shard.ids[li]))
    return rows, out


def _merge_counts(nq, *parts):
    out = np.zeros(nq, np.int64)
    for rows, counts in parts:
        np.add.at(out, rows, counts)
    return out


def _merge_lists(nq, by_index, *parts):
    """One list per query: by global index, or nearest first with ties by
    global index."""
    got = [[] for _ in range(nq)]
    for rows, lists in parts:
        for row, entry in zip(rows, lists):
            got[row].append(entry)
    out = np.empty(nq, dtype=object)
    for j, entries in enumerate(got):
        if not entries:
            out[j] = []
            continue
        d2 = np.concatenate([d for d, _ in entries])
        ids = np.concatenate([i for _, i in entries])
        order = np.argsort(ids, kind="stable") if by_index else np.lexsort((ids, d2))
        out[j] = ids[order].tolist()
    return out


# -- one block of queries, on a worker -------------------------------------------
#
# A block's task routes its queries and asks only the shards they reach: it
# submits one task per shard reached (in each round of a k-nearest search)
# from the worker, so the tasks of a block grow with the shards it reaches,
# not with the number of shards. The shard tasks name the shard's future, so
# they run where the shard is held; their queries travel in the task itself,
# so a task lost with its worker is run again from what the scheduler keeps.


def _pieces(sub):
    """A shard's sub (a tuple of arrays, one row per query) in pieces of at
    most about _TASK_BYTES."""
    parts = -(-sum(a.nbytes for a in sub) // _TASK_BYTES)
    if parts <= 1:
        return [sub]
    cuts = np.linspace(0, len(sub[0]), parts + 1).astype(np.int64)
    return [tuple(a[lo:hi] for a in sub) for lo, hi in zip(cuts[:-1], cuts[1:])]


def _ask(c, keys, fn, by_shard, *args, priority=0):
    """Runs fn(shard, sub, *args) for each shard and each piece of its sub
    in by_shard ({shard: what it is sent}); returns the results in shard
    order."""
    from distributed import Future

    futs = [c.submit(fn, Future(keys[s], client=c), piece, *args, pure=False, priority=priority)
            for s, sub in sorted(by_shard.items()) for piece in _pieces(sub)]
    return c.gather(futs) if futs else []


def _knn_block(block, keys, meta, k, eps, bound, search):
    """The k nearest of a block's queries: (distances, indices, shards asked
    per query). The home shards are asked first; the k-th distance found then
    bounds which other shards can hold a nearer point."""
    from distributed import worker_client

    n_shards = len(keys)
    q = _as_queries(block, meta["dtype"])
    q64 = q.astype(np.float64)
    rows = route.valid_rows(q64)
    r1, s1 = route.home(q64, rows, meta, k)
    with worker_client() as c:
        first = _ask(c, keys, _shard_knn, {s: (r, q[r]) for s, r in route.group(r1, s1).items()},
                     k, eps, bound, search)
        best = _merge_knn(len(q), k, meta["n"], meta["dtype"], first)
        # The k-th distance is a root rounded in the tree's type: its square,
        # in double, can fall below the squared distance it came from by a few
        # units in the last place of that type, which the margin delta covers.
        kth = best[0][:, k - 1].astype(np.float64)
        with np.errstate(over="ignore"):
            lim = kth * kth * (1.0 + meta["delta"]) / (1.0 + eps) ** 2
            if bound != math.inf:
                lim = np.minimum(lim, bound * bound * (1.0 + meta["delta"]))
        r2, s2 = route.leave_out(*route.reach(q64, rows, lim, meta), r1, s1, n_shards)
        # Ahead of other blocks' first rounds, which would otherwise hold
        # this block back until they are all done.
        second = _ask(c, keys, _shard_knn, {s: (r, q[r]) for s, r in route.group(r2, s2).items()},
                      k, eps, bound, search, priority=1)
    d, i = _merge_knn_final(len(q), k, meta["n"], meta["dtype"], best, *second)
    asked = np.bincount(r1, minlength=len(q)) + np.bincount(r2, minlength=len(q))
    return d, i, asked


def _ball_block(block, radii, keys, meta, eps, count, by_index):
    """The points within each query's radius, or their number, from the
    shards whose box the ball reaches."""
    from distributed import worker_client

    q = _as_queries(block, meta["dtype"])
    q64 = q.astype(np.float64)
    r = np.broadcast_to(np.asarray(radii, np.float64), (len(q),))
    rows = route.valid_rows(q64)
    # The tree may miss points farther than r / (1 + eps) in any case.
    with np.errstate(over="ignore"):
        lim = r * r * (1.0 + meta["delta"]) / (1.0 + eps) ** 2
    rr, ss = route.reach(q64, rows, lim, meta)
    subs = {s: (g, q[g], r[g]) for s, g in route.group(rr, ss).items()}
    with worker_client() as c:
        parts = _ask(c, keys, _shard_ball, subs, eps, count)
    return _merge_counts(len(q), *parts) if count else _merge_lists(len(q), by_index, *parts)


# -- the index ---------------------------------------------------------------------


class ShardedKDTree:
    """A kd-tree index over points sharded across a Dask cluster.

    points: a Dask array or a numpy array of shape (n, m) (a numpy array is
        cut into chunks for you). Each shard's points are moved to one
        worker, so no worker holds more than its shards: the whole data set
        may be larger than any one worker's memory.
    n_shards: number of shards (None: one per worker thread of the cluster).
    client: a distributed.Client, or a scheduler address. None uses the
        current default client, or starts a distributed.LocalCluster of
        worker processes on this machine (loopback only), closed by close().
    tree_options: kiv.KDTree's keyword arguments (leafsize, split, shrink,
        dtype, leaf_order), used for every shard's tree. As a lone KDTree,
        a shard keeps a leaf-ordered copy of its points by default (its
        searches take about 0.7 of the time without it); leaf_order=False
        saves that copy, m coordinates per point, where memory presses.

    Answers equal a single kiv.KDTree's over the same points: the same
    distances, bit for bit, and the same indices (global row numbers of
    points), except where neighbours lie at exactly the same distance (as
    returned). Such neighbours are listed by increasing index, and when they
    straddle the k-th place, which of them are kept is unspecified (as for a
    single tree). With eps > 0 the guarantee is a single tree's: the i-th
    distance is at most (1 + eps) times the true i-th distance.
    """

    def __init__(self, points, n_shards=None, client=None, **tree_options):
        from distributed import wait

        dt = np.dtype(tree_options.get("dtype", np.float64))
        kiv.KDTree(np.zeros((1, 1)), **tree_options)  # refuses bad options here, not on a worker
        self._connect(client)
        client = self._client

        if isinstance(points, da.Array):
            arr = points
        else:
            p = np.asarray(points)
            if p.ndim != 2:
                raise ValueError(f"points must be a 2-D array of shape (n, m), got shape {p.shape}")
            rows = max(1, min(len(p), (1 << 22) // max(1, p.shape[1])))
            arr = da.from_array(p, chunks=(rows, p.shape[1]))
        if arr.ndim != 2:
            raise ValueError(f"points must be a 2-D array of shape (n, m), got shape {arr.shape}")
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"points must hold real numbers, not {arr.dtype}")
        n, m = arr.shape
        if math.isnan(n):
            raise ValueError("points must have known chunk sizes (compute_chunk_sizes())")
        if m < 1:
            raise ValueError("points must have at least one coordinate (m >= 1)")
        arr = arr.rechunk({1: m})

        workers = sorted(client.scheduler_info()["workers"].items())
        if n_shards is None:
            n_shards = max(1, sum(w["nthreads"] for _, w in workers))
        n_shards = _integer(n_shards, "n_shards", 1)

        self.n, self.m, self.n_shards, self.dtype = int(n), int(m), n_shards, dt
        self._options = dict(tree_options)
        self._token = uuid.uuid4().hex

        # Cuts from a sample of about 2000 points per shard, read chunk by chunk.
        blocks = arr.to_delayed().ravel()
        fraction = min(1.0, 2000.0 * n_shards / max(1, n))
        sample = client.compute([dask.delayed(_sample_block)(b, fraction, i, dt)
                                 for i, b in enumerate(blocks)], sync=True)
        sample = np.concatenate(sample) if sample else np.empty((0, m))
        self._cuts = _make_cuts(sample, n_shards)

        # Shards are built in rounds: in each round every chunk is read again
        # and cut into its pieces of that round's shards only, each shard
        # gathers its pieces on its worker and builds its tree there. A round
        # gives each worker one shard, or as many as fit in _ROUND_BYTES, so
        # a worker holds its finished shards and at most one round's pieces,
        # not every piece at once; the price is reading the source once per
        # round. The piece futures are let go once their
        # shard exists: the scheduler keeps their lineage, which is how a
        # lost shard is rebuilt.
        offsets = np.concatenate([[0], np.cumsum(arr.chunks[0])])
        addrs = [a for a, _ in workers]
        shard_bytes = n * m * dt.itemsize / n_shards
        per_round = max(1, len(addrs)) * max(1, int(_ROUND_BYTES // max(1.0, shard_bytes)))
        self._shards = []
        for first in range(0, n_shards, per_round):
            group = list(range(first, min(n_shards, first + per_round)))
            split = [dask.delayed(_split_block, pure=True)(b, int(offsets[i]), self._cuts, group, dt)
                     for i, b in enumerate(blocks)]
            flat = client.compute([dask.delayed(_piece, pure=True)(sp, j)
                                   for j in range(len(group)) for sp in split])
            built = [client.submit(_build_shard, self._options, m, dt,
                                   *flat[j * len(split):(j + 1) * len(split)],
                                   key=f"kiv-shard-{self._token}-{s}",
                                   workers=[addrs[s % len(addrs)]] if addrs else None,
                                   allow_other_workers=True)
                     for j, s in enumerate(group)]
            wait(built)
            self._shards += built
            del flat, split
        meta = client.gather(client.map(_shard_meta, self._shards, pure=False))
        counts = np.array([c for c, _, _ in meta], np.int64)
        lo = np.full((n_shards, m), np.inf)
        hi = np.full((n_shards, m), -np.inf)
        for s, (c, a, b) in enumerate(meta):
            if c:
                lo[s], hi[s] = a, b
        if counts.sum():
            # One tree refuses data whose squared distances could overflow;
            # each shard sees only part of it, so the whole is checked here.
            extent = (hi.max(axis=0) - lo.min(axis=0)).astype(dt)
            with np.errstate(over="ignore"):
                diag = np.zeros((), dt)
                for e in extent:
                    diag = diag + e * e
            if not diag < np.finfo(dt).max:
                self._shards = []
                raise ValueError(
                    "data is too widely spread: the squares of its coordinate ranges sum to at least "
                    f"the largest {dt.name} ({np.finfo(dt).max:.4g}); kiv compares squared distances, "
                    "so they must stay below it")
        self._meta = dict(lo=lo, hi=hi, counts=counts, n=self.n, dtype=dt, cuts=self._cuts,
                          **self._margins(m, dt))

    def _connect(self, client):
        """Takes the client to run on (see the class's client argument)."""
        from distributed import Client, LocalCluster, default_client

        self._own_cluster = None
        self._closed = False
        if client is None:
            try:
                client = default_client()
            except ValueError:
                self._own_cluster = LocalCluster(processes=True, host="127.0.0.1",
                                                 dashboard_address=None)
                client = Client(self._own_cluster)
        elif isinstance(client, str):
            client = Client(client)
        self._client = client

    @staticmethod
    def _margins(m, dt):
        """The box distances' margins (relative delta, absolute tau) for the
        trees' type."""
        fin = np.finfo(dt)
        return dict(delta=4.0 * (m + 2) * (float(fin.eps) + float(np.finfo(np.float64).eps)),
                    tau=4.0 * (m + 1) * float(fin.tiny))

    # -- what the index is ------------------------------------------------------

    @property
    def client(self):
        """The distributed.Client the index runs on."""
        return self._client

    @property
    def shard_sizes(self):
        """Number of points in each shard."""
        return self._meta["counts"].copy()

    @property
    def shard_boxes(self):
        """(mins, maxes): each shard's bounding box, shape (n_shards, m);
        an empty shard has mins inf and maxes -inf."""
        return self._meta["lo"].copy(), self._meta["hi"].copy()

    def __repr__(self):
        return (f"<kiv.dask.ShardedKDTree n={self.n} m={self.m} n_shards={self.n_shards}"
                f" dtype={self.dtype.name}>")

    def close(self):
        """Releases the shards, and closes the cluster if the index started it.
        Any search of a closed index raises ValueError."""
        self._closed = True
        self._shards = []
        if self._own_cluster is not None:
            self._client.close()
            self._own_cluster.close()
            self._own_cluster = None

    # -- saving and opening ------------------------------------------------------

    def save(self, directory):
        """Saves the index to a directory, which the client and every worker
        must see (a shared file system; on a LocalCluster any local path).

        Each worker writes its shards, one index file per shard (the tree and
        its points, written as kiv.KDTree.save writes) and the shard's global
        indices beside it; the client then writes the manifest
        (manifest.json: the cuts, each shard's box, size and files, the tree
        options, checksums). The manifest is replaced atomically and last,
        so an interrupted save leaves the previous one readable; files of
        earlier saves to the directory are removed after it. The index then
        reopens its shards from the files: a worker that dies reopens them
        from there, and the source points are no longer kept for them.
        """
        self._check_open()
        where = os.path.abspath(os.fspath(directory))
        os.makedirs(where, exist_ok=True)
        stem = f"shard-{uuid.uuid4().hex[:12]}-"
        futs = [self._client.submit(_shard_store.save_shard, f, where, f"{stem}{s:05d}", pure=False)
                for s, f in enumerate(self._shards)]
        records = _shard_store.write_manifest(where, self, self._client.gather(futs))
        kept = {r[key] for r in records for key in ("file", "ids")}
        for name in os.listdir(where):
            if name.startswith("shard-") and name.endswith((".kiv", ".ids.npy")) and name not in kept:
                try:
                    os.unlink(os.path.join(where, name))
                except OSError:
                    pass
        self._shards = self._open(where, records, True, self._options.get("leaf_order", True))

    def _open(self, where, records, mmap, leaf_order):
        """Futures of the shards opened from their files, one per worker in
        turn; refuses (after releasing them) shards that fail to open."""
        from distributed import wait

        self._token = uuid.uuid4().hex
        addrs = sorted(self._client.scheduler_info()["workers"])
        futs = [self._client.submit(_shard_store.open_shard, where, rec, self.n, self.m, self.dtype,
                                    mmap, leaf_order, key=f"kiv-shard-{self._token}-{s}",
                                    workers=[addrs[s % len(addrs)]] if addrs else None,
                                    allow_other_workers=True)
                for s, rec in enumerate(records)]
        wait(futs)
        failed = [f for f in futs if f.status == "error"]
        if failed:
            exc = failed[0].exception()
            del futs, failed
            raise exc
        return futs

    @classmethod
    def load(cls, directory, client=None, mmap=True):
        """Opens an index saved by save(): each worker opens its shards from
        their files, checked against the manifest, with no rebuilding.

        directory: the saved index, seen by the client and every worker.
        client: as for the constructor.
        mmap: open the shards' global indices and trees by mapping their
            files rather than reading them, so that workers on one machine
            share the pages (a shard saved as a dump, by an older kiv, is
            read).

        Raises ValueError naming the fault when the manifest is damaged or
        does not match the shards' files, FileNotFoundError when a worker
        does not find a file.
        """
        where = os.path.abspath(os.fspath(directory))
        man = _shard_store.read_manifest(where)
        self = cls.__new__(cls)
        self._connect(client)
        try:
            self.n, self.m, self.n_shards, self.dtype = man["n"], man["m"], man["n_shards"], man["dtype"]
            self._options = dict(man["options"], dtype=self.dtype)
            self._cuts = man["cuts"]
            self._meta = dict(lo=man["lo"], hi=man["hi"], counts=man["counts"], n=self.n,
                              dtype=self.dtype, cuts=self._cuts, **cls._margins(self.m, self.dtype))
            self._shards = []
            self._shards = self._open(where, man["shards"], bool(mmap),
                                      bool(man["options"].get("leaf_order", True)))
        except BaseException:
            self.close()
            raise
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- searches ----------------------------------------------------------------

    def _check_open(self):
        if self._closed:
            raise ValueError("the ShardedKDTree is closed: it has no shards to search")

    def _blocks(self, x):
        """x as a 2-D Dask array of queries with whole rows per chunk, whether
        the input was Dask, the leading shape of the results, and the order
        the rows were put in (None: as given). Every search starts here, and
        refuses a closed index.

        Numpy queries that make several blocks are routed here, on the
        client: ordered by home shard before they are cut into blocks, so
        that each block reaches few shards (and makes few tasks) however the
        queries were ordered."""
        self._check_open()
        if isinstance(x, da.Array):
            if x.ndim != 2 or x.shape[1] != self.m:
                raise ValueError(
                    f"x must be a 2-D Dask array of shape (q, {self.m}), got shape {x.shape}")
            if x.dtype.kind not in "biuf":
                raise TypeError(f"x must hold real numbers, not {x.dtype}")
            return x.rechunk({1: self.m}), True, None, None
        arr = np.asarray(x)
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"x must hold real numbers, not {arr.dtype}")
        if arr.ndim == 0 or arr.shape[-1] != self.m:
            raise ValueError(
                f"x must consist of vectors of length {self.m} but has shape {arr.shape}")
        lead = arr.shape[:-1]
        flat = arr.reshape(-1, self.m)
        order = None
        if len(flat) > _BLOCK_ROWS:
            with np.errstate(over="ignore", invalid="ignore"):
                order = np.argsort(route.labels(flat.astype(np.float64, copy=False), self._cuts),
                                   kind="stable")
            flat = flat[order]
        return (da.from_array(flat, chunks=(max(1, min(len(flat), _BLOCK_ROWS)), self.m)), False, lead,
                order)

    def _keys(self):
        return [f.key for f in self._shards]

    def _knn_graph(self, xq, kmax, eps, bound, search, name):
        """One task per block of queries; each asks the shards it reaches."""
        keys, dsk, merged = self._keys(), {}, []
        for b in range(len(xq.chunks[0])):
            mk = (f"{name}-m", b)
            dsk[mk] = (_knn_block, (xq.name, b, 0), keys, self._meta, kmax, eps, bound, search)
            merged.append(mk)
        return dsk, merged

    def query(self, x, k=1, eps=0, distance_upper_bound=np.inf, search="standard"):
        """The k nearest neighbours of each query, as kiv.KDTree.query.

        x: a numpy array whose last axis has length m (as for kiv.KDTree), or
            a 2-D Dask array of shape (q, m); results are then Dask arrays
            chunked as x's rows. A query with a NaN or infinite coordinate
            has no neighbours (inf and index n), as for kiv.KDTree.
        k: an int, or a list of ranks counted from 1. k larger than the
            number of points gives inf distances and index n past the last.
        eps, distance_upper_bound, search: as for kiv.KDTree.query.

        Returns (d, i) shaped as kiv.KDTree.query's: Euclidean distances in
        the trees' type and global indices.
        """
        if search not in ("standard", "priority"):
            raise ValueError(f"unknown search {search!r} (expected 'standard' or 'priority')")
        if np.ndim(k) > 0:
            ranks = [_integer(r, "k", 1) for r in np.asarray(k).ravel()]
            if not ranks:
                raise ValueError("k must name at least one rank")
            single = False
        else:
            ranks = list(range(1, _integer(k, "k", 1) + 1))
            single = True
        e = _eps(eps)
        bound = float(distance_upper_bound)
        if math.isnan(bound):
            raise ValueError("distance_upper_bound must not be NaN")
        xq, lazy, lead, order = self._blocks(x)
        kmax = max(ranks)
        cols = None if (single and kmax == 1) else [r - 1 for r in ranks]
        name = f"kiv-knn-{dask.base.tokenize(self._token, xq.name, ranks, e, bound, search)}"
        dsk, merged = self._knn_graph(xq, kmax, e, bound, search, name)
        outs = []
        for which, dtype in ((0, self.dtype), (1, np.int64)):
            oname = f"{name}-{'di'[which]}"
            for b, mk in enumerate(merged):
                key = (oname, b) if cols is None else (oname, b, 0)
                dsk[key] = (_knn_output, mk, which, cols)
            chunks = (xq.chunks[0],) if cols is None else (xq.chunks[0], (len(cols),))
            outs.append((oname, chunks, dtype))
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq])
        d, i = (da.Array(graph, o, chunks=c, dtype=t) for o, c, t in outs)
        if lazy:
            return d, i
        d, i = (_unsort(a, order) for a in self._client.compute([d, i], sync=True))
        shape = lead if cols is None else lead + (len(cols),)
        if lead == () and cols is None:
            return d.item(0), int(i[0])
        return d.reshape(shape), i.reshape(shape)

    def shards_asked(self, x, k=1, eps=0, distance_upper_bound=np.inf):
        """How many shards a k-nearest search asks for each query (numpy
        array of shape x.shape[:-1]): the measure of the pruning."""
        e = _eps(eps)
        xq, lazy, lead, order = self._blocks(x)
        kmax = _integer(k, "k", 1)
        name = f"kiv-asked-{uuid.uuid4().hex}"
        dsk, merged = self._knn_graph(xq, kmax, e, float(distance_upper_bound), "standard", name)
        for b, mk in enumerate(merged):
            dsk[(name, b)] = (_item, mk, 2)
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq])
        out = da.Array(graph, name, chunks=(xq.chunks[0],), dtype=np.int64)
        if lazy:
            return out
        return _unsort(self._client.compute(out, sync=True), order).reshape(lead)

    def _ball_graph(self, x, r, eps, count, by_index):
        xq, lazy, lead, order = self._blocks(x)
        e = _eps(eps)
        if isinstance(r, da.Array):
            if not lazy or r.shape != (xq.shape[0],):
                raise ValueError("a Dask r must be 1-D with one radius per query of a Dask x")
            rr = r.rechunk((xq.chunks[0],))
        else:
            ra = _radii(r, (xq.shape[0],) if lazy else lead)
            rr = da.from_array(ra if order is None else ra[order], chunks=(xq.chunks[0],))
        name = f"kiv-ball-{uuid.uuid4().hex}"
        keys = self._keys()
        dsk = {(name, b): (_ball_block, (xq.name, b, 0), (rr.name, b), keys, self._meta, e, count, by_index)
               for b in range(len(xq.chunks[0]))}
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq, rr])
        out = da.Array(graph, name, chunks=(xq.chunks[0],), dtype=np.int64 if count else object)
        if lazy:
            return out
        res = _unsort(self._client.compute(out, sync=True), order)
        if lead == ():
            return int(res[0]) if count else res[0]
        return res.reshape(lead)

    def query_ball_point(self, x, r, eps=0, return_sorted=None, return_length=False):
        """The points within distance r (inclusive) of each query, as
        kiv.KDTree.query_ball_point (global indices). Only the shards whose
        box the ball reaches are asked.

        x: numpy (any leading shape) or a 2-D Dask array; r a number or an
        array matching the queries (a 1-D Dask array for Dask x).
        return_sorted: True sorts each list by index; False lists the
            nearest first, ties by index, by the distances the single tree
            sorts by; None sorts all but a single query.
        A query with a NaN or infinite coordinate has an empty list (a count
        of 0), as for kiv.KDTree.
        Returns a list, or an object array (Dask for Dask x) of lists; with
        return_length the counts instead."""
        if return_length:
            return self.count_ball(x, r, eps)
        by_index = (np.ndim(x) > 1 or isinstance(x, da.Array)) if return_sorted is None \
            else bool(return_sorted)
        return self._ball_graph(x, r, eps, False, by_index)

    def count_ball(self, x, r, eps=0):
        """The number of points within distance r (inclusive) of each query:
        the sum of the counts of the shards the ball reaches (0 for a query
        with a NaN or infinite coordinate)."""
        return self._ball_graph(x, r, eps, True, True)

    # -- pairs of points -----------------------------------------------------------

    def _as_index(self, other, method):
        """other as a sharded index on this client: itself if it is one, else
        (a kiv.KDTree's points or an array) a temporary one, to be closed."""
        if isinstance(other, (ShardedKDTree, kiv.KDTree)):
            if other.m != self.m:
                raise ValueError(f"Trees passed to {method} have different dimensionality")
            if other.dtype != self.dtype:
                raise ValueError(f"Trees passed to {method} have different dtypes "
                                 f"({self.dtype.name} and {other.dtype.name})")
        if isinstance(other, ShardedKDTree):
            other._check_open()
            if other._client is not self._client:
                raise ValueError(f"the indices passed to {method} must run on the same client")
            return other, False
        if isinstance(other, kiv.KDTree):
            pts = other.data
        elif isinstance(other, da.Array):
            pts = other
        else:
            pts = _real_array(other, "other")
        if pts.ndim != 2 or pts.shape[1] != self.m:
            raise ValueError(f"other must be a sharded index, a kiv.KDTree or an array of shape "
                             f"(n, {self.m}), got shape {pts.shape}")
        # The pair walks make their own copy of a tree's shape: no leaf order.
        return ShardedKDTree(pts, client=self._client, dtype=self.dtype, leaf_order=False), True

    def _weights_on_shards(self, w, n):
        """Futures of each shard's weights (None for no weights)."""
        if w is None:
            return [None] * self.n_shards
        if isinstance(w, da.Array):
            if w.ndim != 1 or w.shape[0] != n:
                raise ValueError("Number of weights differ from the number of data points")
            if w.dtype.kind not in "biuf":
                raise TypeError(f"weights must hold real numbers, not {w.dtype}")
            whole = self._client.compute(w.astype(np.float64))
        else:
            # A graph of one task holds the array, so a worker that loses it
            # can have it again.
            whole = self._client.compute(da.from_array(_weights(w, n), chunks=-1))
        return [self._client.submit(_shard_pairs.shard_weights, s, whole, pure=False)
                for s in self._shards]

    def count_neighbors(self, other, r, p=2, weights=None, cumulative=True):
        """The number of pairs of points, one from this index and one from
        other, within each distance of r: kiv.KDTree.count_neighbors over
        the whole of both.

        other: a ShardedKDTree on the same client (this one for the pairs of
            the index with itself), a kiv.KDTree or an array of points
            (sharded for the count over this index's client).
        r, p, cumulative: as for kiv.KDTree.count_neighbors.
        weights: None, a tuple (w_self, w_other) or, with other this index,
            one array weighing both sides; numpy or 1-D Dask arrays indexed
            by the points' global indices. Each worker receives the whole
            weights once.

        Each pair of shards whose boxes lie within max(r) is counted by its
        two shard trees, on the worker of one of them. Counts equal one
        tree's exactly; weighted sums are added in a fixed order, so they are
        repeatable, and exact where every partial sum is (integer weights).
        """
        self._check_open()
        _euclidean(p)
        # A tree of one point refuses the radii and forms that a tree refuses.
        probe = kiv.KDTree(np.zeros((1, self.m)), dtype=self.dtype)
        template = probe.count_neighbors(probe, r, cumulative=bool(cumulative))
        flat = np.ascontiguousarray(np.asarray(r, np.float64).reshape(-1))
        same = other is self
        if weights is not None and not isinstance(weights, tuple) and not same:
            raise ValueError("Two different trees are used. Specify weights for both in a tuple.")
        if isinstance(weights, tuple) and len(weights) != 2:
            raise ValueError("weights as a tuple must be (weights of self, weights of other)")
        index, temporary = (self, False) if same else self._as_index(other, "count_neighbors")
        try:
            if isinstance(weights, tuple):
                wa = self._weights_on_shards(weights[0], self.n)
                wb = index._weights_on_shards(weights[1], index.n)
                symmetric = False
            else:
                wa = wb = self._weights_on_shards(weights, self.n)
                symmetric = same
            weighted = weights is not None and any(x is not None for x in wa + wb)
            total = np.zeros(len(flat), np.float64 if weighted else np.int64)
            if len(flat):
                r2 = float(np.max(flat)) ** 2
                pairs = _shard_pairs.near_pairs(self._meta, index._meta, r2, symmetric)
                futs = [self._client.submit(
                    _shard_pairs.count_pair, self._shards[a], index._shards[b], wa[a], wb[b], flat,
                    bool(cumulative), symmetric and a == b, pure=False) for a, b in pairs]
                for (a, b), f in zip(pairs, futs):
                    part = f.result()
                    total += 2 * part if symmetric and a != b else part
                    f.release()
        finally:
            if temporary:
                index.close()
        if np.ndim(template) == 0:
            return float(total[0]) if weighted else int(total[0])
        return total if weighted else total.astype(np.intp, copy=False)

    def query_pairs(self, r, p=2, eps=0, output_type="ndarray"):
        """The pairs (i, j), i < j, of points of the index within distance r
        (inclusive): kiv.KDTree.query_pairs over all the points, by global
        index.

        r, p, eps: as for kiv.KDTree.query_pairs.
        output_type: "ndarray" (default) a numpy array of shape (npairs, 2),
            rows sorted by (i, j); "dask" a Dask array of the same rows in
            chunks of unknown length, one per pair of shards, each sorted;
            "set" a set of tuples, as the tree's default.

        Each shard's own pairs come from its tree, the pairs across two
        shards whose boxes lie within r from the two trees together.
        """
        self._check_open()
        _euclidean(p)
        if output_type not in ("ndarray", "dask", "set"):
            raise ValueError("Invalid output type")
        rr, e = _radius(r, "r"), _eps(eps)
        pairs = _shard_pairs.near_pairs(self._meta, self._meta, rr * rr, True)
        tasks = [(_shard_pairs.pairs_within, self._shards[a], rr, e) if a == b else
                 (_shard_pairs.pairs_across, self._shards[a], self._shards[b], rr, e)
                 for a, b in pairs]
        if output_type == "dask":
            if not tasks:
                return da.from_array(np.empty((0, 2), np.intp), chunks=(1, 2))
            name = f"kiv-pairs-{uuid.uuid4().hex}"
            dsk = {(name, t, 0): task for t, task in enumerate(tasks)}
            graph = HighLevelGraph.from_collections(name, dsk, dependencies=[])
            return da.Array(graph, name, chunks=((np.nan,) * len(tasks), (2,)), dtype=np.intp)
        futs = [self._client.submit(t[0], *t[1:], pure=False) for t in tasks]
        parts = self._client.gather(futs)
        found = np.concatenate(parts) if parts else np.empty((0, 2), np.intp)
        if output_type == "set":
            return set(map(tuple, found.tolist()))
        return _shard_pairs.ordered(found[:, 0], found[:, 1])
