"""kiv in place of pykdtree: change one import,

    from pykdtree.kdtree import KDTree   # before
    from kiv.pykdtree import KDTree      # after

and keep the rest. `KDTree(data_pts, leafsize=16)` takes pykdtree's
arguments, has its attributes (`data_pts`, `data`, `n`, `ndim`, `leafsize`)
and its `query(query_pts, k=1, eps=0, distance_upper_bound=None,
sqr_dists=False, mask=None)`, with pykdtree's result types: float32 data
makes a float32 tree, whose queries must be float32 too; any other data a
float64 tree; distances come in the tree's type and indices as uint32; k = 1
gives arrays of shape (m,), a larger k (m, k). Queries run on all cores, or
on OMP_NUM_THREADS threads when that is set, as pykdtree's OpenMP loop does.

The answers are kiv's exact ones (pykdtree's, up to the order of neighbours
at equal distance). Where pykdtree has no neighbour to report it writes
index n and distance inf past distance_upper_bound, but index 2**32 - 1 and
a large finite distance when k exceeds the points left (more than n, or a
mask hiding them) and for a query with a NaN coordinate; here every missing
neighbour is index n (len(data)) and distance inf. A tree without points
answers every query with missing neighbours (pykdtree crashes on one).
"""
from __future__ import annotations

import os
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._tree import KDTree as _KivTree, _check_reach

__all__ = ["KDTree"]


def _threads():
    """pykdtree's team: OMP_NUM_THREADS when it names a positive count, else
    all cores (0, the library's word for them)."""
    try:
        n = int(os.environ.get("OMP_NUM_THREADS", "").split(",")[0])
    except ValueError:
        return 0
    return n if n > 0 else 0


def _points(a, what):
    """a as a 2-D array: a 1-D array is that many points of one coordinate."""
    arr = np.asarray(a)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold real numbers, not {arr.dtype}")
    return arr.reshape(-1, 1) if arr.ndim == 1 else arr


class KDTree:
    """kd-tree for fast nearest-neighbour lookup, with pykdtree's interface
    (Euclidean distance only).

    Parameters
    ----------
    data_pts : numpy array
        Data points with shape (n, dims); a 1-D array holds n points of one
        dimension. float32 data makes a float32 tree, anything else a
        float64 one.
    leafsize : int, optional
        Maximum number of data points in a leaf (default 16).

    Attributes
    ----------
    data_pts, data : numpy array
        The data points, flattened to shape (n * ndim,) as pykdtree keeps
        them (read-only).
    n : int
        Number of data points.
    ndim : int
        Number of dimensions.
    leafsize : int
        Maximum number of points in a leaf.
    """

    def __init__(self, data_pts: npt.ArrayLike, leafsize: int = 16) -> None:
        arr = _points(data_pts, "data_pts")
        if arr.ndim != 2:
            raise ValueError(f"data_pts must have shape (n, dims), got shape {arr.shape}")
        if isinstance(leafsize, (bool, np.bool_)) or not isinstance(leafsize, (int, np.integer)):
            raise TypeError(f"leafsize must be an integer, not {type(leafsize).__name__}")
        if leafsize < 1:
            raise ValueError("leafsize must be greater than zero")
        dtype = np.float32 if arr.dtype == np.float32 else np.float64
        self._tree = _KivTree(arr, leafsize=int(leafsize), dtype=dtype)
        self.data_pts = self._tree.data.reshape(-1)
        self.data = self.data_pts
        self.n = self._tree.n
        self.ndim = self._tree.m
        self.leafsize = int(leafsize)

    def query(self, query_pts: npt.ArrayLike, k: int = 1, eps: float = 0,
              distance_upper_bound: Optional[float] = None, sqr_dists: bool = False,
              mask: Optional[npt.ArrayLike] = None) -> Tuple[Any, Any]:
        """Query the kd-tree for nearest neighbours.

        Parameters
        ----------
        query_pts : numpy array
            Query points with shape (m, dims) (a 1-D array: m points of one
            dimension). For a float32 tree they must be float32.
        k : int
            The number of nearest neighbours to return.
        eps : non-negative float
            Approximate neighbours: the k-th returned distance is at most
            (1 + eps) times the true k-th distance.
        distance_upper_bound : non-negative float or None
            Return only neighbours closer than this distance; the search
            never enters a cell beyond it.
        sqr_dists : bool, optional
            Return squared distances instead of Euclidean ones.
        mask : numpy array of bool, optional
            n entries (any shape); True marks a data point that is never
            returned.

        Returns
        -------
        distances : numpy array of the tree's type
            Shape (m,) for k = 1, else (m, k); inf for a missing neighbour.
        indices : numpy array of uint32
            The same shape; n for a missing neighbour.
        """
        tree = self._tree
        q = _points(query_pts, "query_pts")
        if q.ndim != 2 or q.shape[1] != self.ndim:
            raise ValueError("Data and query points must have same dimensions")
        if tree.dtype == np.float32 and q.dtype != np.float32:
            raise TypeError("Type mismatch. query points must be of type float32 when data "
                            "points are of type float32")
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
            raise TypeError(f"k must be an integer, not {type(k).__name__}")
        if k < 1:
            raise ValueError("Number of neighbours must be greater than zero")
        eps = float(eps)
        if not eps >= 0:
            raise ValueError("eps must be non-negative")
        bound = np.inf if distance_upper_bound is None else float(distance_upper_bound)
        if not bound >= 0:
            raise ValueError("distance_upper_bound must be non negative")
        flags = None
        if mask is not None:
            m = np.asarray(mask)
            if m.size != self.n:
                raise ValueError("Mask must have the same size as data points")
            flags = np.ascontiguousarray(m.reshape(-1), dtype=bool).view(np.uint8)
        q = np.ascontiguousarray(q, dtype=tree.dtype)
        if self.n:
            _check_reach(q, *tree._reach_box(), _threads())
        n = self.n
        kk = min(int(k), n)
        d, i = tree._native.query(q, kk, eps, bound, False, _threads(), 0, flags, False,
                                  bool(sqr_dists), True)
        if kk < k:  # more neighbours asked for than there are points
            d = np.concatenate([d, np.full((d.shape[0], k - kk), np.inf, d.dtype)], axis=1)
            i = np.concatenate([i, np.full((i.shape[0], k - kk), n, i.dtype)], axis=1)
        if k == 1:
            return d.reshape(-1), i.reshape(-1)
        return d, i

    def __repr__(self) -> str:
        return (f"<kiv.pykdtree.KDTree n={self.n} ndim={self.ndim} leafsize={self.leafsize}"
                f" dtype={self._tree.dtype.name}>")
