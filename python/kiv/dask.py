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

Searches run as a Dask graph per block of queries: the block goes first to
the nearest shards by box distance (the one whose box contains the query,
or more when that shard holds fewer than k points); the k-th distance
found bounds the search, and only shards whose box lies within it
(within it over (1+eps)^2 for approximate search) are asked next. The box
distance is computed with a margin larger than the rounding of a point's
distance, so a shard holding a point at or within the bound is never
skipped.
"""
import math
import uuid

import numpy as np

import dask
import dask.array as da
from dask.highlevelgraph import HighLevelGraph
from dask.sizeof import sizeof

import kiv
from kiv._args import _eps, _integer, _radii

__all__ = ["ShardedKDTree"]

_BLOCK_ROWS = 65536  # queries per block for numpy input: fewer blocks, fewer tasks for the scheduler


class _Shard:
    """One shard on its worker: points (tree dtype, contiguous), their global
    indices and the tree over them. Pickles as its points and rebuilds the
    tree, so Dask can move or spill it."""

    def __init__(self, points, ids, options):
        self.points = points
        self.ids = ids
        self.options = options
        self.tree = kiv.KDTree(points, **options) if len(points) else None

    def __reduce__(self):
        return (_Shard, (self.points, self.ids, self.options))


@sizeof.register(_Shard)
def _sizeof_shard(shard):
    # Points, indices and about one node per leafsize/2 points: the scheduler
    # must see the shard as heavy, so that tasks go to it and not it to them.
    return int(shard.points.nbytes + shard.ids.nbytes + 64 * len(shard.ids) // 8 + 1000)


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


def _labels(points, cuts):
    """The cell of each point."""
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


def _sample_block(block, fraction, seed):
    rng = np.random.default_rng(seed)
    return np.asarray(block, np.float64)[rng.random(len(block)) < fraction]


def _split_block(block, offset, cuts, shards, dtype):
    """A chunk's pieces of the given shards: (points, global indices) each."""
    with np.errstate(over="ignore"):
        pts = np.asarray(block, dtype)
    lab = _labels(pts, cuts)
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


def _box_lower(q, meta):
    """For each query and shard, a number no larger than the squared distance
    any of the shard's points can be found at (inf for an empty shard).

    A shard's points are at a true squared distance of at least the true box
    distance. The point's distance as the tree computes it (m roundings in its
    type, underflow in the squares) can come out below that; the margin
    (relative delta, absolute tau) is several times the worst case of both
    computations, so no shard that can hold a point within a bound is
    skipped."""
    lo, hi, delta, tau = meta["lo"], meta["hi"], meta["delta"], meta["tau"]
    q64 = q.astype(np.float64)
    acc = np.zeros((len(q), len(lo)))
    with np.errstate(invalid="ignore", over="ignore"):
        for j in range(q.shape[1]):
            t = np.maximum(np.maximum(lo[None, :, j] - q64[:, None, j],
                                      q64[:, None, j] - hi[None, :, j]), 0.0)
            acc += t * t
        low = acc * (1.0 - delta) - tau
    low[:, meta["counts"] == 0] = np.inf
    return np.maximum(low, 0.0)


def _first_shards(low, counts, k):
    """Mask of the shards asked first: nearest boxes by lower distance until
    they hold k points (one shard, the one containing the query, as a rule)."""
    order = np.argsort(low, axis=1, kind="stable")
    held = counts[order]
    before = np.cumsum(held, axis=1) - held
    take = (before < k) & (held > 0)
    mask = np.zeros(low.shape, bool)
    np.put_along_axis(mask, order, take, axis=1)
    return mask


def _subsets(q, mask):
    """Per shard: (rows, queries) of the queries the mask sends to it."""
    out = []
    for s in range(mask.shape[1]):
        rows = np.nonzero(mask[:, s])[0]
        out.append((rows, q[rows]))
    return out


def _searched(q):
    """The queries a search is made for: those without a NaN or infinite
    coordinate. The others have no neighbours (as for a single tree) and
    are sent to no shard."""
    return np.isfinite(q).all(axis=1)


def _route_knn_first(block, meta, k):
    q = _as_queries(block, meta["dtype"])
    mask = _first_shards(_box_lower(q, meta), meta["counts"], k)
    mask &= _searched(q)[:, None]
    return _subsets(q, mask)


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
    # A query answered by one shard takes that shard's list as it is.
    for rows, d2, gid in parts:
        one = ~many[rows]
        c = d2.shape[1]
        out_d2[rows[one], :c] = d2[one]
        out_i[rows[one], :c] = np.where(gid[one] >= 0, gid[one], n)
    if many.any():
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


def _route_knn_second(block, meta, k, eps, bound, *first):
    """From the first answers: the bound per query, the shards still to ask,
    and the best k so far. Returns (subsets, best, asked per query)."""
    q = _as_queries(block, meta["dtype"])
    low = _box_lower(q, meta)
    mask1 = _first_shards(low, meta["counts"], k)
    best = _merge_knn(len(q), k, meta["n"], meta["dtype"], first)
    # The k-th distance is a root rounded in the tree's type: its square, in
    # double, can fall below the squared distance it came from by a few
    # units in the last place of that type, which the margin delta covers.
    kth = best[0][:, k - 1].astype(np.float64)
    with np.errstate(over="ignore"):
        reach = (kth * kth * (1.0 + meta["delta"]))[:, None] >= low * (1.0 + eps) ** 2
        if bound != math.inf:
            reach &= low <= bound * bound * (1.0 + meta["delta"])
    mask2 = reach & ~mask1 & (meta["counts"] > 0)[None, :] & _searched(q)[:, None]
    mask1 &= _searched(q)[:, None]
    asked = mask1.sum(axis=1) + mask2.sum(axis=1)
    return _subsets(q, mask2), best, asked


def _item(x, i):
    return x[i]


def _subset_of(routed, s):
    return routed[0][s]


def _merge_knn_final(nq, k, n, dtype, best, *second):
    d, i = best
    second = [p for p in second if p[2].size]
    if second:
        # Only the queries that asked more shards are merged again.
        rows = np.unique(np.concatenate([r for r, _, _ in second]))
        at = np.full(nq, -1)
        at[rows] = np.arange(len(rows))
        d, i = d.copy(), i.copy()
        d[rows], i[rows] = _merge_knn(
            len(rows), k, n, dtype, [(np.arange(len(rows)), d[rows], np.where(i[rows] < n, i[rows], -1))]
            + [(at[r], dd, g) for r, dd, g in second])
    return d, i


def _knn_output(merged, which, cols):
    a = merged[which]
    return a[:, cols] if cols is not None else a[:, 0]


def _route_ball(block, radii, meta, eps):
    """Per shard: (rows, queries, radii) of the queries whose ball may reach
    it (its box within r over 1+eps: the tree may miss points farther than
    that in any case)."""
    q = _as_queries(block, meta["dtype"])
    r = np.broadcast_to(np.asarray(radii, np.float64), (len(q),))
    low = _box_lower(q, meta)
    with np.errstate(over="ignore"):
        reach = low * (1.0 + eps) ** 2 <= (r * r * (1.0 + meta["delta"]))[:, None]
    reach &= (meta["counts"] > 0)[None, :]
    reach &= _searched(q)[:, None]
    out = []
    for s in range(reach.shape[1]):
        rows = np.nonzero(reach[:, s])[0]
        out.append((rows, q[rows], r[rows]))
    return out, reach.sum(axis=1)


def _ball_subset(routed, s):
    return routed[0][s]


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
        dtype, leaf_order), used for every shard's tree. Unlike a lone
        KDTree, a shard keeps no leaf-ordered copy of its points unless
        leaf_order=True is given: the copy would double what a worker holds,
        and a sharded index is for data that presses on memory.

    Answers equal a single kiv.KDTree's over the same points: the same
    distances, bit for bit, and the same indices (global row numbers of
    points), except where neighbours lie at exactly the same distance (as
    returned). Such neighbours are listed by increasing index, and when they
    straddle the k-th place, which of them are kept is unspecified (as for a
    single tree). With eps > 0 the guarantee is a single tree's: the i-th
    distance is at most (1 + eps) times the true i-th distance.
    """

    def __init__(self, points, n_shards=None, client=None, **tree_options):
        from distributed import Client, LocalCluster, default_client, wait

        tree_options.setdefault("leaf_order", False)
        dt = np.dtype(tree_options.get("dtype", np.float64))
        kiv.KDTree(np.zeros((1, 1)), **tree_options)  # refuses bad options here, not on a worker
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
        sample = client.compute([dask.delayed(_sample_block)(b, fraction, i)
                                 for i, b in enumerate(blocks)], sync=True)
        sample = np.concatenate(sample) if sample else np.empty((0, m))
        self._cuts = _make_cuts(sample, n_shards)

        # Shards are built in rounds of one shard per worker: in each round
        # every chunk is read again and cut into its pieces of that round's
        # shards only, each shard gathers its pieces on its worker and builds
        # its tree there. A worker so holds its finished shards and at most
        # one round's pieces, not every piece at once; the price is reading
        # the source once per round. The piece futures are let go once their
        # shard exists: the scheduler keeps their lineage, which is how a
        # lost shard is rebuilt.
        offsets = np.concatenate([[0], np.cumsum(arr.chunks[0])])
        addrs = [a for a, _ in workers]
        per_round = max(1, len(addrs))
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
        fin = np.finfo(dt)
        self._meta = dict(lo=lo, hi=hi, counts=counts, n=self.n, dtype=dt,
                          delta=4.0 * (m + 2) * (float(fin.eps) + float(np.finfo(np.float64).eps)),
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
        the input was Dask, and the leading shape of the results. Every
        search starts here, and refuses a closed index."""
        self._check_open()
        if isinstance(x, da.Array):
            if x.ndim != 2 or x.shape[1] != self.m:
                raise ValueError(
                    f"x must be a 2-D Dask array of shape (q, {self.m}), got shape {x.shape}")
            if x.dtype.kind not in "biuf":
                raise TypeError(f"x must hold real numbers, not {x.dtype}")
            return x.rechunk({1: self.m}), True, None
        arr = np.asarray(x)
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"x must hold real numbers, not {arr.dtype}")
        if arr.ndim == 0 or arr.shape[-1] != self.m:
            raise ValueError(
                f"x must consist of vectors of length {self.m} but has shape {arr.shape}")
        lead = arr.shape[:-1]
        flat = arr.reshape(-1, self.m)
        return da.from_array(flat, chunks=(max(1, min(len(flat), _BLOCK_ROWS)), self.m)), False, lead

    def _knn_graph(self, xq, kmax, eps, bound, search, name):
        meta, shards = self._meta, self._shards
        dsk = {}
        merged = []
        for b, nq in enumerate(xq.chunks[0]):
            blk = (xq.name, b, 0)
            r1, r2, best = (f"{name}-r1", b), (f"{name}-r2", b), (f"{name}-best", b)
            dsk[r1] = (_route_knn_first, blk, meta, kmax)
            first = []
            for s, fut in enumerate(shards):
                g, p = (f"{name}-g1", b, s), (f"{name}-p1", b, s)
                dsk[g] = (_item, r1, s)
                dsk[p] = (_shard_knn, fut, g, kmax, eps, bound, search)
                first.append(p)
            dsk[r2] = (_route_knn_second, blk, meta, kmax, eps, bound) + tuple(first)
            dsk[best] = (_item, r2, 1)
            second = []
            for s, fut in enumerate(shards):
                g, p = (f"{name}-g2", b, s), (f"{name}-p2", b, s)
                dsk[g] = (_subset_of, r2, s)
                dsk[p] = (_shard_knn, fut, g, kmax, eps, bound, search)
                second.append(p)
            mk = (f"{name}-m", b)
            dsk[mk] = (_merge_knn_final, nq, kmax, self.n, self.dtype, best) + tuple(second)
            merged.append((mk, r2))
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
        xq, lazy, lead = self._blocks(x)
        kmax = max(ranks)
        cols = None if (single and kmax == 1) else [r - 1 for r in ranks]
        name = f"kiv-knn-{dask.base.tokenize(self._token, xq.name, ranks, e, bound, search)}"
        dsk, merged = self._knn_graph(xq, kmax, e, bound, search, name)
        outs = []
        for which, dtype in ((0, self.dtype), (1, np.int64)):
            oname = f"{name}-{'di'[which]}"
            for b, (mk, _) in enumerate(merged):
                key = (oname, b) if cols is None else (oname, b, 0)
                dsk[key] = (_knn_output, mk, which, cols)
            chunks = (xq.chunks[0],) if cols is None else (xq.chunks[0], (len(cols),))
            outs.append((oname, chunks, dtype))
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq])
        d, i = (da.Array(graph, o, chunks=c, dtype=t) for o, c, t in outs)
        if lazy:
            return d, i
        d, i = self._client.compute([d, i], sync=True)
        shape = lead if cols is None else lead + (len(cols),)
        if lead == () and cols is None:
            return d.item(0), int(i[0])
        return d.reshape(shape), i.reshape(shape)

    def shards_asked(self, x, k=1, eps=0, distance_upper_bound=np.inf):
        """How many shards a k-nearest search asks for each query (numpy
        array of shape x.shape[:-1]): the measure of the pruning."""
        e = _eps(eps)
        xq, lazy, lead = self._blocks(x)
        kmax = _integer(k, "k", 1)
        name = f"kiv-asked-{uuid.uuid4().hex}"
        dsk, merged = self._knn_graph(xq, kmax, e, float(distance_upper_bound), "standard", name)
        for b, (_, r2) in enumerate(merged):
            dsk[(name, b)] = (_item, r2, 2)
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq])
        out = da.Array(graph, name, chunks=(xq.chunks[0],), dtype=np.int64)
        if lazy:
            return out
        return self._client.compute(out, sync=True).reshape(lead)

    def _ball_graph(self, x, r, eps, count, by_index):
        xq, lazy, lead = self._blocks(x)
        e = _eps(eps)
        if isinstance(r, da.Array):
            if not lazy or r.shape != (xq.shape[0],):
                raise ValueError("a Dask r must be 1-D with one radius per query of a Dask x")
            rr = r.rechunk((xq.chunks[0],))
        else:
            ra = _radii(r, (xq.shape[0],) if lazy else lead)
            rr = da.from_array(ra, chunks=(xq.chunks[0],))
        name = f"kiv-ball-{uuid.uuid4().hex}"
        dsk = {}
        for b, nq in enumerate(xq.chunks[0]):
            rk = (f"{name}-r", b)
            dsk[rk] = (_route_ball, (xq.name, b, 0), (rr.name, b), self._meta, e)
            parts = []
            for s, fut in enumerate(self._shards):
                g, p = (f"{name}-g", b, s), (f"{name}-p", b, s)
                dsk[g] = (_ball_subset, rk, s)
                dsk[p] = (_shard_ball, fut, g, e, count)
                parts.append(p)
            dsk[(name, b)] = ((_merge_counts, nq) if count else (_merge_lists, nq, by_index)) \
                + tuple(parts)
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[xq, rr])
        out = da.Array(graph, name, chunks=(xq.chunks[0],), dtype=np.int64 if count else object)
        if lazy:
            return out
        res = self._client.compute(out, sync=True)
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
