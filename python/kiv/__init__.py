"""kiv: exact and approximate nearest-neighbour search over numpy arrays.

    >>> import numpy as np, kiv
    >>> pts = np.random.default_rng(1).random((1000, 3))
    >>> tree = kiv.KDTree(pts, leafsize=8, split="sl_midpt")
    >>> d, i = tree.query(pts[:5], k=3)          # Euclidean distances, indices
    >>> tree.query_ball_point(pts[0], r=0.1)     # indices within 0.1

`KDTree` follows the conventions of scipy's `cKDTree`: distances are
Euclidean (the C++ library works with squared ones; this layer takes the
roots), result shapes follow the queries and k, and a missing neighbour has
distance inf and index n (the number of data points).

Beyond that it offers the library's six splitting rules, bd-trees (name a
shrinking rule), the best-first priority search with a cap on visited points,
single precision (dtype=numpy.float32), save/load through dump files,
statistics and the tree printing.

Threads: searches release the interpreter lock, so several Python threads may
search at once; workers=-1 searches one call's queries on all cores. The cap
on visited points is one setting for the whole process: searches asking for
different caps take turns (they wait for each other) rather than disturb one
another.
"""
import math
import numbers
import operator
import os
import sys

import numpy as np

try:
    from . import _kiv
except ImportError as e:
    raise ImportError(
        "kiv's compiled module is missing: pip install the package (pip install ./python), or "
        "build it with CMake and put <build dir>/python on PYTHONPATH") from e
from ._kiv import KivError
from . import _pairs

__all__ = ["KDTree", "load", "KivError", "SPLIT_RULES", "SHRINK_RULES"]

#: Splitting rules by name, in the library's order.
SPLIT_RULES = ("std", "midpt", "fair", "sl_midpt", "sl_fair", "suggest")
#: Shrinking rules by name, in the library's order.
SHRINK_RULES = ("none", "simple", "centroid", "suggest")

_INT_MAX = 2**31 - 1
_NATIVE = {np.dtype(np.float64): _kiv.Tree64, np.dtype(np.float32): _kiv.Tree32}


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


def _integer(value, name, low):
    """value as an int >= low; bools and floats are refused."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if v < low:
        raise ValueError(f"{name} must be at least {low}, got {v}")
    return v


def _real(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    v = float(value)
    if math.isnan(v):
        raise ValueError(f"{name} must not be NaN")
    return v


def _eps(eps):
    v = _real(eps, "eps")
    if v < 0 or math.isinf(v):
        raise ValueError(f"eps must be a non-negative finite number, got {v}")
    return v


def _threads(workers):
    w = _integer(workers, "workers", -1)
    if w == 0:
        raise ValueError("workers must be -1 (all cores) or a positive integer, got 0")
    return 0 if w == -1 else w


def _real_array(a, name):
    arr = np.asarray(a)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {arr.dtype}")
    return arr


class KDTree:
    """A kd-tree, or a bd-tree when a shrinking rule is named.

    data: array of shape (n, m), n points of m coordinates. The tree keeps a
        reference to the array (converted to `dtype` and made contiguous,
        which copies it only when needed) and never copies it again: do not
        change the array while the tree exists.
    leafsize: the most points a leaf holds (the library's bucket size; 16,
        as in scipy, searches faster than the library's own default of 1).
    split: splitting rule, one of SPLIT_RULES. "suggest" is the sliding
        midpoint rule.
    shrink: None for a kd-tree, or a shrinking rule from SHRINK_RULES for a
        bd-tree ("none" makes a bd-tree that never shrinks).
    dtype: numpy.float64, or numpy.float32 for the single-precision library;
        distances are returned in this type.
    """

    def __init__(self, data, leafsize=16, split="suggest", shrink=None, dtype=np.float64):
        dt = _dtype(dtype)
        bucket = _integer(leafsize, "leafsize", 1)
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
            arr = np.ascontiguousarray(arr, dtype=dt)
        if not np.isfinite(arr).all():
            raise ValueError("data must be finite: it holds NaN or infinite values"
                             + (" (after conversion to float32)" if dt == np.float32 else ""))
        self._init(_NATIVE[dt](arr, bucket, split_no, shrink_no), dt, split, shrink)

    def _init(self, native, dt, split, shrink):
        self._native = native
        self._dtype = dt
        self._split = split
        self._shrink = shrink
        data = native.data.view()
        data.flags.writeable = False
        self._data = data

    # -- what the tree is -------------------------------------------------

    @property
    def data(self):
        """The data points, shape (n, m), read-only."""
        return self._data

    @property
    def n(self):
        """Number of data points."""
        return self._native.n

    @property
    def m(self):
        """Number of coordinates of each point."""
        return self._native.dim

    @property
    def dtype(self):
        """numpy.float64 or numpy.float32: the library the tree uses."""
        return self._dtype

    @property
    def leafsize(self):
        """The most points a leaf holds."""
        return self.stats()["bucket_size"]

    @property
    def split(self):
        """The splitting rule's name (None for a loaded tree)."""
        return self._split

    @property
    def shrink(self):
        """The shrinking rule's name, None for a kd-tree or a loaded tree."""
        return self._shrink

    @property
    def size(self):
        """Number of nodes: leaves (each use of the shared empty leaf
        counted), splitting nodes and shrinking nodes."""
        st = self.stats()
        return st["n_leaves"] + st["n_splits"] + st["n_shrinks"]

    def stats(self):
        """The tree's statistics record as a dict: dim, n_pts, bucket_size,
        n_leaves, n_trivial, n_splits, n_shrinks, depth, ar_sum, ar_avg."""
        return self._native.stats()

    def __str__(self):
        return self._native.print(False)

    def print(self, with_points=False, file=None):
        """Writes the library's human-readable form of the tree to file
        (standard output by default), with the points if with_points."""
        (sys.stdout if file is None else file).write(self._native.print(bool(with_points)))

    def __repr__(self):
        kind = "bd-tree" if self._native.is_bd else "kd-tree"
        return (f"<kiv.KDTree {kind} n={self.n} m={self.m} dtype={self._dtype.name}"
                f" split={self._split!r} shrink={self._shrink!r}>")

    # -- saving -----------------------------------------------------------

    def save(self, path):
        """Writes the tree and its points as a dump file; kiv.load reads it."""
        text = self._native.dump()
        with open(os.fspath(path), "w", encoding="ascii") as f:
            f.write(text)

    # -- searches ---------------------------------------------------------

    def _queries(self, x):
        """x as a contiguous (rows, m) array of the tree's type, and the shape
        of the results' leading part."""
        arr = _real_array(x, "x")
        if arr.ndim == 0 or arr.shape[-1] != self.m:
            raise ValueError(
                f"x must consist of vectors of length {self.m} but has shape {arr.shape}")
        lead = arr.shape[:-1]
        with np.errstate(over="ignore"):  # a query beyond float32 is just far away
            arr = np.ascontiguousarray(arr.reshape(-1, self.m), dtype=self._dtype)
        if np.isnan(arr).any():
            raise ValueError("x must not contain NaN")
        if arr.shape[0] > _INT_MAX:
            raise ValueError(f"x holds more than {_INT_MAX} query points")
        return arr, lead

    def query(self, x, k=1, eps=0, distance_upper_bound=np.inf, workers=1,
              search="standard", max_visit=0):
        """The k nearest neighbours of each point of x.

        x: array whose last axis has length m; one query per vector.
        k: an int (the 1st to k-th nearest) or a list of ranks counted from 1
            (k=[2, 5] gives the 2nd and the 5th nearest), at most n.
        eps: approximation: the i-th reported distance is at most (1 + eps)
            times the true i-th distance.
        distance_upper_bound: neighbours at this distance or farther are
            reported missing. It filters results; it does not shorten the
            search.
        workers: -1 for all cores, or the number of threads.
        search: "standard" (depth-first) or "priority" (best-first).
        max_visit: stop descending once a search has visited more than this
            many data points (0: no cap). Results may then be approximate or
            missing.

        Returns (d, i): Euclidean distances and indices. With k an int and
        x a single vector: two scalars for k=1, else arrays of shape (k,). In
        general the shape is x.shape[:-1], then (k,) unless k == 1, or
        (len(k),) for a list. Missing neighbours have d = inf and i = n.
        """
        if search not in ("standard", "priority"):
            raise ValueError(f"unknown search {search!r} (expected 'standard' or 'priority')")
        if np.ndim(k) > 0:
            ranks = [_integer(r, "k", 1) for r in (k.ravel() if isinstance(k, np.ndarray) else k)]
            if not ranks:
                raise ValueError("k must name at least one rank")
            single = False
        else:
            ranks = list(range(1, _integer(k.item() if isinstance(k, np.ndarray) else k,
                                           "k", 1) + 1))
            single = True
        e = _eps(eps)
        bound = _real(distance_upper_bound, "distance_upper_bound")
        threads = _threads(workers)
        visits = _integer(max_visit, "max_visit", 0)
        if visits > _INT_MAX:
            raise ValueError(f"max_visit must be at most {_INT_MAX}")
        arr, lead = self._queries(x)

        kmax = max(ranks)
        if kmax > self.n:
            raise ValueError(f"k must be at most the number of points ({self.n}), got {kmax}")
        kk = kmax
        d, i = self._native.query(arr, kk, e, bound, search == "priority", threads, visits)
        if ranks != list(range(1, kk + 1)):
            cols = [r - 1 for r in ranks]
            d, i = d[:, cols], i[:, cols]
        if single and kmax == 1:
            if lead == ():
                return d.item(0), int(i[0, 0])
            return d.reshape(lead), i.reshape(lead)
        return d.reshape(lead + (len(ranks),)), i.reshape(lead + (len(ranks),))

    def _radii(self, r, lead):
        rr = _real_array(r, "r").astype(np.float64)
        try:
            rr = np.broadcast_to(rr, lead)
        except ValueError:
            raise ValueError(f"r of shape {rr.shape} does not match the queries' shape {lead}") \
                from None
        if np.isnan(rr).any():
            raise ValueError("r must not be NaN")
        if (rr < 0).any():
            raise ValueError("r must be non-negative")
        return np.ascontiguousarray(rr.reshape(-1))

    def query_ball_point(self, x, r, eps=0, return_sorted=None, return_length=False, workers=1):
        """The data points within distance r (inclusive) of each point of x.

        r: a number, or an array broadcast against x.shape[:-1].
        eps: approximation: points farther than r / (1 + eps) may be missed;
            no point farther than r is ever reported.
        return_sorted: True sorts each list by index; False gives the
            nearest first; None (the default) sorts all but a single query.
        return_length: return the counts instead of the lists.
        workers: -1 for all cores, or the number of threads.

        Returns, for a single vector x, a list of indices (or its length);
        otherwise an object array of shape x.shape[:-1] holding such lists
        (or an integer array of counts).
        """
        e = _eps(eps)
        threads = _threads(workers)
        arr, lead = self._queries(x)
        rr = self._radii(r, lead)
        if return_length:
            counts = self._native.count_ball(arr, rr, e, threads)
            return int(counts[0]) if lead == () else counts.reshape(lead)
        by_index = (lead != ()) if return_sorted is None else bool(return_sorted)
        lists = self._native.ball_point(arr, rr, e, threads, by_index)
        if lead == ():
            return lists[0]
        out = np.empty(len(lists), dtype=object)
        out[:] = lists
        return out.reshape(lead)

    def count_ball(self, x, r, eps=0, workers=1):
        """The number of data points within distance r (inclusive) of each
        point of x: an int for a single vector, else an array of shape
        x.shape[:-1]. The library's exact fixed-radius count (with eps > 0,
        points farther than r / (1 + eps) may be missed)."""
        e = _eps(eps)
        threads = _threads(workers)
        arr, lead = self._queries(x)
        rr = self._radii(r, lead)
        counts = self._native.count_ball(arr, rr, e, threads)
        return int(counts[0]) if lead == () else counts.reshape(lead)

    # -- pair searches (kiv/_pairs.py) -------------------------------------

    query_ball_tree = _pairs.query_ball_tree
    query_pairs = _pairs.query_pairs
    count_neighbors = _pairs.count_neighbors
    sparse_distance_matrix = _pairs.sparse_distance_matrix


def load(path, dtype=np.float64):
    """Reads a tree saved by KDTree.save (or any kiv dump file with points).

    The tree searches the points stored in the file; dtype chooses the
    library that reads them. A file that is not a valid dump raises KivError
    (a ValueError) naming the fault.
    """
    dt = _dtype(dtype)
    p = os.fspath(path)
    with open(p, "r", encoding="ascii", errors="replace") as f:
        text = f.read()
    try:
        native = _NATIVE[dt](text)
    except KivError as e:
        raise KivError(f"{p}: {e}") from None
    tree = KDTree.__new__(KDTree)
    tree._init(native, dt, None, None)
    return tree
