"""The pair searches of kiv.KDTree: scipy cKDTree's query_ball_tree,
query_pairs, count_neighbors and sparse_distance_matrix.

Each walks the two trees together in the compiled module (kiv._kiv.pairs64
and pairs32), which also builds the lists, sets, dicts and arrays of the
results; this layer checks the arguments and makes scipy's types of them. The functions are the KDTree methods of the same names.
"""
import math
import numbers
from typing import Any, Dict, List, Optional, Set, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _kiv
from ._args import _eps, _euclidean, _threads

_NATIVE = {np.dtype(np.float64): _kiv.pairs64, np.dtype(np.float32): _kiv.pairs32}


_Real = Union[float, int, np.floating, np.integer]
_Weights = Union[None, npt.ArrayLike, Tuple[Optional[npt.ArrayLike], Optional[npt.ArrayLike]]]


def _radius(r, name):
    if np.ndim(r) != 0:
        raise ValueError(f"{name} must be a single number, got an array of shape {np.shape(r)}")
    r = r.item() if isinstance(r, np.ndarray) else r
    if isinstance(r, (bool, np.bool_)) or not isinstance(r, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(r).__name__}")
    v = float(r)
    if math.isnan(v) or v < 0:
        raise ValueError(f"{name} must be a non-negative number, got {v}")
    return v


def _other(tree, other, method):
    from . import KDTree
    if not isinstance(other, KDTree):
        raise TypeError(f"other must be a kiv.KDTree, not {type(other).__name__}")
    if other.m != tree.m:
        raise ValueError(f"Trees passed to {method} have different dimensionality")
    if other.dtype != tree.dtype:
        raise ValueError(f"Trees passed to {method} have different dtypes "
                         f"({tree.dtype.name} and {other.dtype.name})")
    return other._native.handle()


def query_ball_tree(self, other: Any, r: _Real, p: _Real = 2, eps: _Real = 0,
                    workers: int = 1) -> List[List[int]]:
    """Finds all pairs of points between this tree and `other` within
    distance `r`.

    Parameters
    ----------
    other : KDTree
        The tree whose points are searched; same dimension and dtype.
    r : float
        The distance (inclusive), non-negative.
    p : float, optional
        Must be 2: kiv measures Euclidean distance only.
    eps : float, optional
        Approximate search: pairs farther apart than ``r / (1 + eps)`` may
        be missed; no pair farther apart than `r` is reported.
    workers : int, optional
        Threads to walk the trees on; -1 for all cores. (scipy has no such
        argument.) The result does not depend on it.

    Returns
    -------
    results : list of lists
        For each point ``i`` of this tree, the sorted indices of the points
        of `other` within `r` of it.
    """
    _euclidean(p)
    hb = _other(self, other, "query_ball_tree")
    rr, e, threads = _radius(r, "r"), _eps(eps), _threads(workers)
    return _NATIVE[self.dtype].ball_tree(self._native.handle(), hb, rr, e, threads, False, "lists")


def query_pairs(self, r: _Real, p: _Real = 2, eps: _Real = 0, output_type: str = "set",
                workers: int = 1) -> Union[Set[Tuple[int, int]], np.ndarray]:
    """Finds all pairs of points of this tree within distance `r`.

    Parameters
    ----------
    r : float
        The distance (inclusive), non-negative.
    p : float, optional
        Must be 2: kiv measures Euclidean distance only.
    eps : float, optional
        Approximate search: pairs farther apart than ``r / (1 + eps)`` may
        be missed; no pair farther apart than `r` is reported.
    output_type : {'set', 'ndarray'}, optional
        The type of the result.
    workers : int, optional
        Threads to walk the tree on; -1 for all cores. (scipy has no such
        argument.) The result does not depend on it.

    Returns
    -------
    results : set or ndarray
        The pairs ``(i, j)`` with ``i < j``: a set of tuples, or an array of
        shape (npairs, 2) and dtype intp. The array's order is that of the
        walk (as in scipy, no particular one), the same for any `workers`.
    """
    _euclidean(p)
    if output_type not in ("set", "ndarray"):
        raise ValueError("Invalid output type")
    rr, e, threads = _radius(r, "r"), _eps(eps), _threads(workers)
    return _NATIVE[self.dtype].pairs(self._native.handle(), rr, e, threads,
                                     "set" if output_type == "set" else "array")


def _weights(w, n):
    if w is None:
        return None
    arr = np.asarray(w)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"weights must hold real numbers, not {arr.dtype}")
    if arr.ndim != 1 or arr.shape[0] != n:
        raise ValueError("Number of weights differ from the number of data points")
    return np.ascontiguousarray(arr, dtype=np.float64)


def count_neighbors(self, other: Any, r: npt.ArrayLike, p: _Real = 2, weights: _Weights = None,
                    cumulative: bool = True,
                    workers: int = 1) -> Union[int, np.floating, np.ndarray]:
    """Counts the pairs of points, one from this tree and one from `other`,
    within each distance of `r`.

    Parameters
    ----------
    other : KDTree
        The other tree (may be this one); same dimension and dtype.
    r : float or 1-D array of floats
        The distances (inclusive), non-negative; with several, one walk
        counts them all. For ``cumulative=False`` they are the upper edges
        of the bins and must be non-decreasing.
    p : float, optional
        Must be 2: kiv measures Euclidean distance only.
    weights : None, tuple or array, optional
        None counts pairs. A tuple ``(w_self, w_other)`` weighs a pair
        ``(i, j)`` by ``w_self[i] * w_other[j]``, either of them None for
        weight 1. A single array weighs both sides and needs ``other is
        self``.
    cumulative : bool, optional
        True: ``result[k]`` counts the pairs within ``r[k]``. False: it
        counts those with ``r[k-1] < d <= r[k]`` (``d <= r[0]`` for k = 0).
    workers : int, optional
        Threads to walk the trees on; -1 for all cores. (scipy has no such
        argument.) The result does not depend on it.

    Returns
    -------
    result : int, float or ndarray
        A scalar for a scalar `r`, else an array of the shape of `r`:
        integers (intp) without weights, float64 with them.
    """
    _euclidean(p)
    hb = _other(self, other, "count_neighbors")
    threads = _threads(workers)
    rr = np.asarray(r)
    if rr.dtype.kind not in "biuf":
        raise TypeError(f"r must hold real numbers, not {rr.dtype}")
    if rr.ndim > 1:
        raise ValueError("r must be either a single value or a one-dimensional array of values")
    flat = np.ascontiguousarray(rr.reshape(-1), dtype=np.float64)
    if np.isnan(flat).any() or (flat < 0).any():
        raise ValueError("r must be non-negative (and not NaN)")
    if weights is None:
        wa = wb = None
    elif isinstance(weights, tuple):
        if len(weights) != 2:
            raise ValueError("weights as a tuple must be (weights of self, weights of other)")
        wa, wb = _weights(weights[0], self.n), _weights(weights[1], other.n)
    else:
        if other is not self:
            raise ValueError("Two different trees are used. Specify weights for both in a tuple.")
        wa = wb = _weights(weights, self.n)
    # One tree against itself with one set of weights (the same array on both
    # sides) walks each pair of distinct nodes once and counts it twice.
    native = _NATIVE[self.dtype]
    if cumulative:
        # Memory stays a few times the result's, also for millions of radii:
        # sorted radii (the usual case) are counted as they are, and the
        # counts summed in place.
        if flat.size < 2 or (flat[1:] >= flat[:-1]).all():
            result = native.count(self._native.handle(), hb, flat, wa, wb, threads, True)
        else:
            order = np.argsort(flat, kind="stable")
            sums = native.count(self._native.handle(), hb, flat[order], wa, wb, threads, True)
            result = np.empty_like(sums)
            result[order] = sums
            del sums
    else:
        if (np.diff(flat) < 0).any():
            raise ValueError("r must be non-decreasing for non-cumulative counting.")
        result = native.count(self._native.handle(), hb, flat, wa, wb, threads)
    weighted = wa is not None or wb is not None
    if not weighted:
        result = result.astype(np.intp, copy=False)
    if rr.ndim == 0:
        return result[0] if weighted else int(result[0])
    return result


_SPARSE_TYPES = ("dok_matrix", "coo_matrix", "dict", "ndarray")


def sparse_distance_matrix(self, other: Any, max_distance: _Real, p: _Real = 2,
                           output_type: str = "dok_matrix",
                           workers: int = 1) -> Union[Any, Dict[Tuple[int, int], float], np.ndarray]:
    """The distances between the points of this tree and those of `other`
    that lie within `max_distance` of each other.

    Parameters
    ----------
    other : KDTree
        The other tree (may be this one); same dimension and dtype.
    max_distance : float
        The distance (inclusive), non-negative.
    p : float, optional
        Must be 2: kiv measures Euclidean distance only.
    output_type : {'dok_matrix', 'coo_matrix', 'dict', 'ndarray'}, optional
        The type of the result. The two sparse matrices come from
        scipy.sparse, imported only when asked for.
    workers : int, optional
        Threads to walk the trees on; -1 for all cores. (scipy has no such
        argument.) The result does not depend on it.

    Returns
    -------
    result : dok_matrix, coo_matrix, dict or ndarray
        Entry ``(i, j)`` is the Euclidean distance between point i of this
        tree and point j of `other`, in the trees' dtype; pairs at distance 0
        are stored too. The matrices have shape ``(self.n, other.n)``; the
        dict maps ``(i, j)`` to the distance; the ndarray is a record array
        with fields ``i``, ``j`` (intp) and ``v``, in the order of the walk
        (the same for any `workers`).
    """
    _euclidean(p)
    if output_type not in _SPARSE_TYPES:
        raise ValueError("Invalid output type")
    hb = _other(self, other, "sparse_distance_matrix")
    rr, threads = _radius(max_distance, "max_distance"), _threads(workers)
    native, ha = _NATIVE[self.dtype], self._native.handle()
    if output_type in ("dict", "dok_matrix"):
        entries = native.ball_tree(ha, hb, rr, 0.0, threads, True, "dict")
        if output_type == "dict":
            return entries
        import scipy.sparse
        out = scipy.sparse.dok_matrix((self.n, other.n), dtype=self.dtype)
        # Stored as found, zero distances included, as scipy stores them.
        out._update(entries)
        return out
    i, j, v = native.ball_tree(ha, hb, rr, 0.0, threads, True, "triples")
    if output_type == "ndarray":
        dt = np.dtype({"names": ["i", "j", "v"], "formats": [np.intp, np.intp, v.dtype]},
                      align=True)
        out = np.empty(len(v), dtype=dt)
        out["i"], out["j"], out["v"] = i, j, v
        return out
    import scipy.sparse
    return scipy.sparse.coo_matrix((v, (i, j)), shape=(self.n, other.n))
