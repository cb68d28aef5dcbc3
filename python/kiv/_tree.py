"""kiv.KDTree: the tree, its properties and its single-tree searches. The
pair searches are in _pairs.py, saving and pickling in _files.py, the node
view in _nodes.py; kiv/__init__.py is the package's face."""
from __future__ import annotations

import math
import sys
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _kiv
from ._args import (_EUCLIDEAN_ONLY, _INT_MAX, _bound, _eps, _euclidean, _integer, _mask,
                    _radii, _real_array, _threads)
from . import _files, _pairs
from ._nodes import KDTreeNode, _NodeTable

#: Splitting rules by name, in the library's order.
SPLIT_RULES = ("std", "midpt", "fair", "sl_midpt", "sl_fair", "suggest")
#: Shrinking rules by name, in the library's order.
SHRINK_RULES = ("none", "simple", "centroid", "suggest")

_NATIVE = {np.dtype(np.float64): _kiv.Tree64, np.dtype(np.float32): _kiv.Tree32}

# The types of the public signatures.
_Ks = Union[int, Sequence[int], npt.ArrayLike]
_Real = Union[float, int, np.floating, np.integer]


def _rule(name, rules, what):
    if not isinstance(name, str) or name not in rules:
        raise ValueError(
            f"unknown {what} rule {name!r} (expected one of: {', '.join(rules)})")
    return rules.index(name)


def _dtype(dtype):
    try:
        dt = np.dtype(dtype)
    except TypeError:
        dt = None
    if dt not in _NATIVE:
        raise ValueError(f"dtype must be numpy.float64 or numpy.float32, not {dtype!r}")
    return dt


def _square_sum(cols, dt):
    """Sum over the last axis of cols**2 in dt, coordinate 0 first, as the
    library sums squared distances."""
    acc = np.zeros(cols.shape[:-1], dt)
    with np.errstate(over="ignore", invalid="ignore"):
        for j in range(cols.shape[-1]):
            t = cols[..., j]
            acc = acc + t * t
    return acc


class KDTree:
    """A kd-tree for nearest-neighbour search, or a bd-tree when a shrinking
    rule is named; a drop-in for scipy's cKDTree on Euclidean work.

    Parameters
    ----------
    data : array_like, shape (n, m)
        n points of m coordinates. The tree keeps a reference to the array
        (converted to `dtype` and made contiguous, which copies it only when
        needed): do not change it while the tree exists, or pass
        copy_data=True.
    leafsize : int, optional
        The most points a leaf holds (the library's bucket size). Default 16.
    compact_nodes : bool, optional
        Accepted for scipy's sake; has no effect. (scipy shrinks each node's
        box to the data it holds; kiv's searches bound cells by their cuts,
        and kiv's own box-shrinking is the bd-tree, see `shrink`.)
    copy_data : bool, optional
        Copy the data, so the tree does not depend on the caller's array.
    balanced_tree : bool, optional
        Accepted for scipy's sake; has no effect: `split` chooses the cuts.
        scipy's balanced_tree=True (median cuts) corresponds to
        split="std", and balanced_tree=False (sliding midpoint) to
        split="sl_midpt", which is close to kiv's default "suggest".
    boxsize : None
        Periodic space is not supported: anything but None raises
        ValueError.
    split : str, optional, keyword only
        Splitting rule, one of SPLIT_RULES. "suggest" (the default) is the
        sliding midpoint rule.
    shrink : str or None, optional, keyword only
        None for a kd-tree, or a shrinking rule from SHRINK_RULES for a
        bd-tree ("none" makes a bd-tree that never shrinks).
    dtype : numpy.float64 or numpy.float32, optional, keyword only
        The library's precision; distances are returned in this type.
    leaf_order : bool, optional, keyword only
        Keep the tree's own copy of the points in leaf order (default
        True), which the searches scan several points at a time. It costs
        m coordinates per point (n rounded up to a multiple of 4 in
        float64, of 8 in float32): 24 MB for a million 3-D float64 points,
        beside the caller's array. Answers, distances and visit counts are
        the same either way; False saves the memory at some speed (most in
        high dimensions).
    workers : int, optional, keyword only
        The threads that build the tree and its leaf-ordered copy: 1 (the
        default), or -1 for all cores. The tree is the same for every
        number: the same indices, nodes, dump and answers. Small data sets
        use fewer threads (one for every 16,384 points at most).

    Raises
    ------
    ValueError
        For a bad shape, NaN or infinite data, data too widely spread for
        squared distances (see the module's notes on range), a boxsize, or
        a bad rule name, or workers 0 or below -1.
    TypeError
        For data that is not real numbers and non-integer sizes or workers.

    Notes
    -----
    A tree pickles, copies and deep-copies through its index file (see
    save): the copy has the same nodes and answers bit for bit. From
    protocol 5 the pickle hands over the tree's arrays as out-of-band
    buffers (pickle.PickleBuffer), so that pickling costs one copy of them
    (none with a buffer_callback); copy.copy shares the arrays, which
    trees never change, and copy.deepcopy copies them once.
    """

    def __init__(self, data: npt.ArrayLike, leafsize: int = 16, compact_nodes: bool = True,
                 copy_data: bool = False, balanced_tree: bool = True, boxsize: Any = None, *,
                 split: str = "suggest", shrink: Optional[str] = None,
                 dtype: npt.DTypeLike = np.float64, leaf_order: bool = True,
                 workers: int = 1) -> None:
        if boxsize is not None:
            raise ValueError(f"{_EUCLIDEAN_ONLY}: boxsize (periodic space) must be None")
        dt = _dtype(dtype)
        bucket = _integer(leafsize, "leafsize", 1, _INT_MAX)
        threads = _threads(workers)
        split_no = _rule(split, SPLIT_RULES, "split")
        shrink_no = -1 if shrink is None else _rule(shrink, SHRINK_RULES, "shrink")
        arr = _real_array(data, "data")
        if arr.ndim != 2:
            raise ValueError(f"data must be a 2-D array of shape (n, m), got shape {arr.shape}")
        if arr.shape[1] < 1:
            raise ValueError("data must have at least one coordinate (m >= 1)")
        if arr.shape[0] > _INT_MAX:
            raise ValueError(f"data has more than {_INT_MAX} points")
        with np.errstate(over="ignore"):  # overflow to float32 is reported below
            if copy_data:
                arr = np.array(arr, dtype=dt, order="C", copy=True)
            else:
                arr = np.ascontiguousarray(arr, dtype=dt)
        _check_finite(arr)
        native = _NATIVE[dt](arr, bucket, split_no, shrink_no, bool(leaf_order), threads)
        # The build has measured the data's extents: numpy need not again,
        # unless an extreme is a zero, whose sign numpy may take from another
        # point than the build (it keeps the last of equal values).
        extents = native.box()
        if extents is not None and not (extents[0].all() and extents[1].all()):
            extents = None
        self._init(native, dt, split, shrink, extents)
        if self.n:
            _check_spread(*self._known_extremes(), dt)

    def _init(self, native, dt, split, shrink, extents=None):
        self._native = native
        self._dtype = dt
        self._split = split
        self._shrink = shrink
        data = native.data.view()
        data.flags.writeable = False
        self._data = data
        # The data's extremes, (mins, maxes): given, or None to take them from
        # the data now, or False to take them when first asked for (a mapped
        # tree need not read its points).
        self._extremes = None
        if not native.n:
            self._set_extremes(np.zeros(native.dim, dt), np.zeros(native.dim, dt))
        elif extents is None:
            self._set_extremes(np.amin(data, axis=0), np.amax(data, axis=0))
        elif extents is not False:
            self._set_extremes(*extents)
        self._indices = None
        self._root = None
        self._stats = None

    # -- what the tree is -------------------------------------------------

    @property
    def data(self) -> np.ndarray:
        """numpy.ndarray, shape (n, m): the data points, read-only."""
        return self._data

    @property
    def leaf_order(self) -> bool:
        """bool: whether the tree keeps its leaf-ordered copy of the points."""
        return self._native.leaf_ordered

    @property
    def n(self) -> int:
        """int: the number of data points."""
        return self._native.n

    @property
    def m(self) -> int:
        """int: the number of coordinates of each point."""
        return self._native.dim

    @property
    def maxes(self) -> np.ndarray:
        """numpy.ndarray, shape (m,): the largest coordinate of the data in
        each dimension (zeros for a tree without points)."""
        return self._known_extremes()[1]

    @property
    def mins(self) -> np.ndarray:
        """numpy.ndarray, shape (m,): the smallest coordinate of the data in
        each dimension (zeros for a tree without points)."""
        return self._known_extremes()[0]

    def _set_extremes(self, mins, maxes):
        mins, maxes = np.array(mins, self._dtype), np.array(maxes, self._dtype)
        for a in (mins, maxes):
            a.flags.writeable = False
        self._extremes = (mins, maxes)

    def _reach_box(self):
        """A box that holds the data, for the queries' reach: its extremes,
        or a mapped tree's bounding box while they are not known (which
        holds them, and needs no reading of the points)."""
        if self._extremes is None:
            box = self._native.box()
            if box is not None:
                return box
        return self._known_extremes()

    def _known_extremes(self):
        if self._extremes is None:
            self._set_extremes(np.amin(self._data, axis=0), np.amax(self._data, axis=0))
        return self._extremes

    @property
    def dtype(self) -> np.dtype:
        """numpy.dtype: float64 or float32, the library the tree uses."""
        return self._dtype

    @property
    def leafsize(self) -> int:
        """int: the most points a leaf holds."""
        return self._native.bucket

    @property
    def split(self) -> Optional[str]:
        """str or None: the splitting rule's name (None for a loaded tree)."""
        return self._split

    @property
    def shrink(self) -> Optional[str]:
        """str or None: the shrinking rule's name, None for a kd-tree or a
        loaded tree."""
        return self._shrink

    @property
    def size(self) -> int:
        """int: the number of nodes: leaves (each use of the shared empty
        leaf counted), splitting nodes and shrinking nodes; 1 for a tree
        without points, whose root is an empty leaf (as in scipy)."""
        st = self.stats()
        return max(1, st["n_leaves"] + st["n_splits"] + st["n_shrinks"])

    @property
    def indices(self) -> np.ndarray:
        """numpy.ndarray of intp, shape (n,): the tree's order of the data
        points; every node holds a run of it (see KDTreeNode). Read-only."""
        if self._indices is None:
            idx = self._native.indices()
            idx.flags.writeable = False
            self._indices = idx
        return self._indices

    @property
    def tree(self) -> "KDTreeNode":
        """KDTreeNode: a read-only view of the root node."""
        if self._root is None:
            self._root = KDTreeNode(_NodeTable(self), 0)
        return self._root

    def stats(self) -> Dict[str, Union[int, float]]:
        """The tree's statistics record.

        Returns
        -------
        dict
            dim, n_pts, bucket_size, n_leaves, n_trivial, n_splits,
            n_shrinks, depth, ar_sum, ar_avg.
        """
        # A walk over every node, made once: the tree never changes.
        if self._stats is None:
            self._stats = self._native.stats()
        return dict(self._stats)

    def __str__(self) -> str:
        return self._native.print(False)

    def print(self, with_points: bool = False, file: Optional[TextIO] = None) -> None:
        """Writes the library's human-readable form of the tree.

        Parameters
        ----------
        with_points : bool, optional
            Include the points.
        file : file-like, optional
            Where to write; standard output by default.
        """
        (sys.stdout if file is None else file).write(self._native.print(bool(with_points)))

    def __repr__(self) -> str:
        kind = "bd-tree" if self._native.is_bd else "kd-tree"
        return (f"<kiv.KDTree {kind} n={self.n} m={self.m} dtype={self._dtype.name}"
                f" split={self._split!r} shrink={self._shrink!r}>")

    # -- saving and copying (kiv/_files.py) --------------------------------

    save = _files.save
    verify = _files.verify
    __reduce_ex__ = _files.reduce_tree
    __copy__ = _files.copy_tree
    __deepcopy__ = _files.deepcopy_tree

    @classmethod
    def _loaded(cls, native, dt, split, shrink, extents=None, checked=True):
        """A KDTree over a native tree read from a file or a pickled state,
        after the checks the constructor makes of its data (one pass over
        the points in the library). extents, the (mins, maxes) of an already
        checked tree over the same data, take their place; checked=False
        leaves them out (a mapped file, whose points are its own word)."""
        tree = cls.__new__(cls)
        if extents is None and checked:
            lo, hi, finite = native.extents()
            if native.n:
                _check_extents(lo, hi, finite, dt)
            # numpy decides which of 0.0 and -0.0 is the extreme of a
            # dimension: where a zero is one, numpy finds them when asked.
            extents = (lo, hi) if lo.all() and hi.all() else False
        elif not checked and native.n:
            # A mapped file's points are its own word; its box is checked.
            box = native.box()
            if box is not None:
                _check_extents(box[0], box[1], bool(np.isfinite(box).all()), dt)
        tree._init(native, dt, split, shrink, extents if checked else False)
        return tree

    def _check_extents(self, extents):
        if self.n:
            _check_extents(*extents, self._dtype)

    # -- searches ---------------------------------------------------------

    def _queries(self, x, threads=1):
        """x as a contiguous (rows, m) array of the tree's type, and the shape
        of the results' leading part (the reach check on `threads` threads)."""
        lo, hi = self._reach_box() if self.n else (None, None)
        return _queries(x, self.m, self._dtype, lo, hi, threads)

    def _own_points(self, arr, exclude_self):
        """Checks that queries excluding themselves are the tree's n points."""
        if exclude_self and arr.shape[0] != self.n:
            raise ValueError(
                f"exclude_self needs one query per data point ({self.n}), got {arr.shape[0]}")
        return bool(exclude_self)

    def query(self, x: npt.ArrayLike, k: _Ks = 1, eps: _Real = 0, p: _Real = 2,
              distance_upper_bound: Optional[_Real] = np.inf, workers: int = 1,
              search: str = "standard", max_visit: int = 0, *,
              mask: Optional[npt.ArrayLike] = None, exclude_self: bool = False,
              sqr_dists: bool = False) -> Tuple[Any, Any]:
        """The k nearest neighbours of each point of x.

        Parameters
        ----------
        x : array_like, last dimension m
            The query points, one per vector. A vector with a NaN or an
            infinite coordinate has no neighbours (as in scipy).
        k : int or sequence of int, optional
            The number of nearest neighbours, or a list of ranks counted
            from 1 (k=[2, 5] gives the 2nd and the 5th nearest). Ranks
            beyond n are reported missing.
        eps : float, optional
            Approximation: the i-th reported distance is at most (1 + eps)
            times the true i-th distance.
        p : float, optional
            Must be 2 (Euclidean distance); anything else raises ValueError.
        distance_upper_bound : float or None, optional
            Neighbours at this distance or farther are reported missing
            (scipy's strict bound; None for none, as in pykdtree). The
            search never enters a cell beyond it, from the root on, so a
            small bound makes a query cheap, and one with nothing within the
            bound costs next to nothing; with eps 0 the answer is the
            unbounded search's, filtered.
        workers : int, optional
            -1 for all cores, or the number of threads.
        search : {"standard", "priority"}, optional
            Depth-first (the default) or best-first search.
        max_visit : int, optional
            Stop descending once a search has visited more than this many
            data points (0: no cap). Results may then be approximate or
            missing.
        mask : array_like of bool, shape (n,), optional, keyword only
            True marks a data point that is never returned (as in
            pykdtree); the others are searched as if they were all the data.
        exclude_self : bool, optional, keyword only
            For a tree queried with its own points: x holds n vectors and
            query i leaves out point i, its own index (and no other point:
            a duplicate of it at distance 0 is still a neighbour). The k
            nearest of the others, for a k-nearest-neighbour graph.
        sqr_dists : bool, optional, keyword only
            Return squared distances (the library's own; pykdtree's name).

        Returns
        -------
        d : float or ndarray
            Euclidean distances (squared with sqr_dists), nearest first, in
            the tree's type; inf for a missing neighbour.
        i : int or ndarray of intp
            The neighbours' indices; n for a missing neighbour.

        Notes
        -----
        Shapes follow scipy: for k an int and x a single vector, two scalars
        when k == 1, else arrays of shape (k,). In general the shape is
        x.shape[:-1], then (k,) unless k == 1, or (len(k),) for a list. A
        tree without points answers every query with inf and 0.
        """
        if search not in ("standard", "priority"):
            raise ValueError(f"unknown search {search!r} (expected 'standard' or 'priority')")
        kmax, ranks, single = _ranks(k)
        e = _eps(eps)
        _euclidean(p)
        bound = _bound(distance_upper_bound)
        threads = _threads(workers)
        visits = _integer(max_visit, "max_visit", 0, _INT_MAX)
        masked = _mask(mask, self.n)
        arr, lead = self._queries(x, threads)
        own = self._own_points(arr, exclude_self)

        n = self.n
        kk = min(kmax, n)
        d, i = self._native.query(arr, kk, e, bound, search == "priority", threads, visits,
                                  masked, own, bool(sqr_dists))
        if ranks is None:
            if kk < kmax:  # ranks past n are missing
                d = np.concatenate([d, np.full((d.shape[0], kmax - kk), np.inf, d.dtype)], axis=1)
                i = np.concatenate([i, np.full((i.shape[0], kmax - kk), n, i.dtype)], axis=1)
        elif ranks != list(range(1, kk + 1)):
            cols = np.array(ranks) - 1
            inside = cols < kk
            dd = np.full((d.shape[0], len(ranks)), np.inf, d.dtype)
            ii = np.full((i.shape[0], len(ranks)), n, i.dtype)
            dd[:, inside] = d[:, cols[inside]]
            ii[:, inside] = i[:, cols[inside]]
            d, i = dd, ii
        width = kmax if ranks is None else len(ranks)
        if single and kmax == 1:
            if lead == ():
                return d.item(0), int(i[0, 0])
            return d.reshape(lead), i.reshape(lead)
        return d.reshape(lead + (width,)), i.reshape(lead + (width,))

    def query_ball_point(self, x: npt.ArrayLike, r: npt.ArrayLike, p: _Real = 2, eps: _Real = 0,
                         workers: int = 1, return_sorted: Optional[bool] = None,
                         return_length: bool = False, *, return_distance: bool = False,
                         compressed: bool = False, mask: Optional[npt.ArrayLike] = None,
                         exclude_self: bool = False, sqr_dists: bool = False) -> Any:
        """The data points within distance r (inclusive) of each point of x.

        A point is within r when its squared distance, summed as scipy sums
        it, is at most r*r (the square taken in double; in a float32 tree,
        the largest float not above it): the points scipy finds on the same
        data, also exactly at distance r. The pair methods decide alike.

        Parameters
        ----------
        x : array_like, last dimension m
            The query points. A vector with a NaN or an infinite coordinate
            has no neighbours (as in scipy).
        r : array_like of float
            The radius: a number, or an array broadcast against
            x.shape[:-1].
        p : float, optional
            Must be 2 (Euclidean distance); anything else raises ValueError.
        eps : float, optional
            Approximation: points farther than r / (1 + eps) may be missed;
            no point farther than r is ever reported.
        workers : int, optional
            -1 for all cores, or the number of threads.
        return_sorted : bool or None, optional
            True sorts each list by index; False gives the nearest first
            (equal distances by index); None (the default) sorts all but a
            single query, as scipy does, and sorts compressed rows.
        return_length : bool, optional
            Return the counts instead of the lists (not with
            return_distance or compressed).
        return_distance : bool, optional, keyword only
            Also return each neighbour's distance, beside its index.
        compressed : bool, optional, keyword only
            Return compressed rows instead of a list per query: arrays
            indptr (one more entry than there are queries, in the C order of
            x.shape[:-1]) and indices (intp), and with return_distance
            distances (the tree's type), query q's neighbours being
            indices[indptr[q]:indptr[q+1]]. No Python object is made per
            query or per neighbour, so a million queries take a few bytes
            per neighbour found (scipy.sparse.csr_matrix((distances,
            indices, indptr), shape=(queries, n)) makes a sparse graph of
            them; a neighbour at distance 0 is then an explicit zero).
        mask : array_like of bool, shape (n,), optional, keyword only
            True marks a data point that is never returned nor counted.
        exclude_self : bool, optional, keyword only
            For a tree queried with its own points: x holds n vectors and
            query i leaves out point i (and no other point: a duplicate of
            it is still found).
        sqr_dists : bool, optional, keyword only
            With return_distance, squared distances.

        Returns
        -------
        list of int, numpy.intp, or ndarray; or a tuple
            For a single vector x, a list of indices (or its length as a
            numpy.intp); otherwise an object array of shape x.shape[:-1]
            holding such lists (or an intp array of counts). With
            return_distance, a pair (indices, distances) of such lists (of
            floats for the distances). compressed gives (indptr, indices)
            or (indptr, indices, distances).
        """
        _euclidean(p)
        e = _eps(eps)
        threads = _threads(workers)
        masked = _mask(mask, self.n)
        arr, lead = self._queries(x, threads)
        own = self._own_points(arr, exclude_self)
        rr = _radii(r, lead)
        if return_length:
            if return_distance or compressed:
                raise ValueError("return_length gives counts only: not with return_distance "
                                 "or compressed")
            counts = self._native.count_ball(arr, rr, e, threads, masked, own)
            return counts[0] if lead == () else counts.reshape(lead)
        with_dist = bool(return_distance)
        if compressed:
            by_index = True if return_sorted is None else bool(return_sorted)
            return self._native.ball_rows(arr, rr, e, threads, by_index, masked, own, with_dist,
                                          bool(sqr_dists))
        by_index = (lead != ()) if return_sorted is None else bool(return_sorted)
        found = self._native.ball_point(arr, rr, e, threads, by_index, masked, own, with_dist,
                                        bool(sqr_dists))
        if with_dist:
            lists, dists = found
            if lead == ():
                return lists[0], dists[0]
            return lists.reshape(lead), dists.reshape(lead)
        return found[0] if lead == () else found.reshape(lead)

    def count_ball(self, x: npt.ArrayLike, r: npt.ArrayLike, eps: _Real = 0,
                   workers: int = 1, *, mask: Optional[npt.ArrayLike] = None,
                   exclude_self: bool = False) -> Union[int, np.ndarray]:
        """The number of data points within distance r (inclusive) of each
        point of x: the length of the list query_ball_point gives for it,
        found the same way (scipy's sums and test, see query_ball_point).

        Parameters
        ----------
        x : array_like, last dimension m
            The query points; a vector with a NaN or an infinite coordinate
            counts 0.
        r : array_like of float
            The radius: a number, or an array broadcast against
            x.shape[:-1].
        eps : float, optional
            Approximation: points farther than r / (1 + eps) may be missed.
        workers : int, optional
            -1 for all cores, or the number of threads.
        mask : array_like of bool, shape (n,), optional, keyword only
            True marks a data point that is never counted.
        exclude_self : bool, optional, keyword only
            For a tree queried with its own points: query i does not count
            point i (a duplicate of it still counts).

        Returns
        -------
        int or ndarray of intp
            An int for a single vector, else an array of shape x.shape[:-1].
        """
        e = _eps(eps)
        threads = _threads(workers)
        masked = _mask(mask, self.n)
        arr, lead = self._queries(x, threads)
        own = self._own_points(arr, exclude_self)
        rr = _radii(r, lead)
        counts = self._native.count_ball(arr, rr, e, threads, masked, own)
        return int(counts[0]) if lead == () else counts.reshape(lead)

    # -- pair searches (kiv/_pairs.py) -------------------------------------

    query_ball_tree = _pairs.query_ball_tree
    query_pairs = _pairs.query_pairs
    count_neighbors = _pairs.count_neighbors
    sparse_distance_matrix = _pairs.sparse_distance_matrix


def _queries(x, m, dt, mins, maxes, threads=1):
    """x as a contiguous (rows, m) array of type dt, and the shape of the
    results' leading part. With the box [mins, maxes] of the points (mins
    None for no points), finite queries whose squared distance to some corner
    of the box reaches the type's largest value are refused."""
    arr = _real_array(x, "x")
    if arr.ndim == 0 or arr.shape[-1] != m:
        raise ValueError(f"x must consist of vectors of length {m} but has shape {arr.shape}")
    lead = arr.shape[:-1]
    with np.errstate(over="ignore"):  # a query beyond float32 is just infinitely far
        arr = np.ascontiguousarray(arr.reshape(-1, m), dtype=dt)
    if arr.shape[0] > _INT_MAX:
        raise ValueError(f"x holds more than {_INT_MAX} query points")
    if mins is not None:
        _check_reach(arr, mins, maxes, threads)
    return arr, lead


def _check_reach(arr, mins, maxes, threads=1):
    """Refuses the first finite row of arr (contiguous, of the tree's type)
    whose squared distance to some corner of the box [mins, maxes] reaches
    the type's largest value; on `threads` threads (0: all cores)."""
    dt = arr.dtype
    row = _NATIVE[dt].first_far(arr, np.asarray(mins, dt), np.asarray(maxes, dt), threads)
    if row >= 0:
        raise ValueError(
            f"x[{row}] lies too far from the data: squared distances to it reach the "
            f"largest {dt.name} ({np.finfo(dt).max:.4g}); kiv compares "
            "squared distances, so they must stay below it")


def _ranks(k):
    """k (an int, or a sequence of ranks counted from 1) as the largest rank,
    the list of ranks (None for an int) and whether k was an int."""
    if np.ndim(k) > 0:
        ranks = [_integer(r, "k", 1, _INT_MAX) for r in (k.ravel() if isinstance(k, np.ndarray) else k)]
        if not ranks:
            raise ValueError("k must name at least one rank")
        return max(ranks), ranks, False
    return _integer(k.item() if isinstance(k, np.ndarray) else k, "k", 1, _INT_MAX), None, True


def _check_finite(arr):
    """The first check every tree's data passes, however the tree is made
    (built, loaded, unpickled, copied): finite. The second, not too widely
    spread, is _check_spread's, once the data's extents are known."""
    # A NaN or an infinity anywhere makes the sum NaN or infinite, so a
    # finite sum (one pass, no array of flags) clears the data; only an
    # infinite one, which finite data can also give, needs the full test.
    with np.errstate(over="ignore", invalid="ignore"):
        if math.isfinite(arr.sum()):
            return
    if not np.isfinite(arr).all():
        raise ValueError("data must be finite: it holds NaN or infinite values"
                         + (" (after conversion to float32)" if arr.dtype == np.float32 else ""))


def _check_extents(mins, maxes, finite, dt):
    """The checks of a tree's data over its extremes and whether it is all
    finite: finite, and not too widely spread."""
    if not finite:
        raise ValueError("data must be finite: it holds NaN or infinite values"
                         + (" (after conversion to float32)" if dt == np.float32 else ""))
    _check_spread(mins, maxes, dt)


def _check_spread(mins, maxes, dt):
    """Refuses data whose bounding box's squared diagonal reaches the type's
    largest value: squared distances between its points could overflow."""
    with np.errstate(over="ignore", invalid="ignore"):
        extent = np.asarray(maxes, dt) - np.asarray(mins, dt)
    if not _square_sum(extent, dt) < np.finfo(dt).max:
        raise ValueError(
            "data is too widely spread: the squares of its coordinate ranges sum to at least the "
            f"largest {dt.name} ({np.finfo(dt).max:.4g}); kiv compares squared "
            "distances, so they must stay below it")


