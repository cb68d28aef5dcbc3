"""kiv.DynamicKDTree: a point set that takes additions and removals."""
from __future__ import annotations

import os
import pickle
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _kiv
from ._args import _INT_MAX, _eps, _euclidean, _integer, _radii, _real, _real_array, _threads
from ._tree import _check_spread, _queries, _ranks

_NATIVE = {np.dtype(np.float64): _kiv.Dyn64, np.dtype(np.float32): _kiv.Dyn32}

_Ks = Union[int, Sequence[int], npt.ArrayLike]
_Real = Union[float, int, np.floating, np.integer]


class DynamicKDTree:
    """A point set that takes additions and removals, searched as a KDTree.

    Every point added gets an id, an int64 handed out in increasing order
    across calls (0, 1, 2, ...) and never again, even after the point is
    removed. The searches answer over the points held at the time: with
    eps=0 the distances are exactly those a fresh ``kiv.KDTree`` over the
    points held would give, bit for bit, whatever additions and removals led
    there; neighbours at equal distances come in increasing order of id.
    Where the KDTree reports an index, this tree reports an id, and -1 for a
    missing neighbour (KDTree: n).

    Inside, the points are cut into blocks of a few thousand neighbouring
    points, each searched by a static kd-tree of its own; points added since
    a block's tree was built wait beside it, removed ones are marked until
    half of a block is gone. The tree copies the points it is given.

    Threads: searches may run at once in several threads (and use several
    cores with ``workers``); an update (``add``, ``remove``, ``clear``) waits
    for the searches under way and holds new ones back while it runs, so
    every search sees the tree before or after an update.

    Files: ``save(path)`` writes an index file of the dynamic kind, which
    ``kiv.load(path)`` reads back as a DynamicKDTree (the same ids, points
    and next id); pickles and copies go through the same checked bytes.

    Parameters
    ----------
    m : int
        The number of coordinates of each point.
    leafsize : int, optional
        The most points a leaf of the blocks' trees holds (default 16).
    dtype : numpy.float64 or numpy.float32, optional
        The type of the coordinates and distances.
    """

    def __init__(self, m: int, leafsize: int = 16, dtype: npt.DTypeLike = np.float64) -> None:
        mm = _integer(m, "m", 1, _INT_MAX)
        bucket = _integer(leafsize, "leafsize", 1, _INT_MAX)
        dt = np.dtype(dtype)
        if dt not in _NATIVE:
            raise ValueError(f"dtype must be float64 or float32, not {dt}")
        self._native = _NATIVE[dt](mm, bucket)
        self._dtype = dt
        self._leafsize = bucket
        # The box of every point ever added: squared distances within it must
        # stay below the type's largest value.
        self._mins = np.full(mm, np.inf, dt)
        self._maxes = np.full(mm, -np.inf, dt)

    # -- the points held ----------------------------------------------------

    @property
    def m(self) -> int:
        """The number of coordinates of each point."""
        return self._native.dim

    @property
    def n(self) -> int:
        """The number of points held."""
        return self._native.size

    @property
    def leafsize(self) -> int:
        """The most points a leaf of the blocks' trees holds."""
        return self._leafsize

    @property
    def dtype(self) -> np.dtype:
        """The type of the coordinates and distances."""
        return self._dtype

    def __len__(self) -> int:
        return self._native.size

    def __contains__(self, id: object) -> bool:
        try:
            i = _integer(id, "id", -(2**63), 2**63 - 1)
        except (TypeError, ValueError):
            return False
        return self._native.has(i)

    @property
    def ids(self) -> np.ndarray:
        """The ids held, increasing (int64)."""
        return self._native.items()[0]

    @property
    def data(self) -> np.ndarray:
        """The points held, shape (n, m), row i the point of ``ids[i]``."""
        return self._native.items()[1]

    def points(self, ids: npt.ArrayLike) -> np.ndarray:
        """The coordinates of the points with these ids, one row each.

        Parameters
        ----------
        ids : array_like of int
            Ids the tree holds.

        Raises
        ------
        KeyError
            For an id the tree does not hold.
        """
        arr = self._ids(ids)
        bad = next((int(i) for i in arr if not self._native.has(int(i))), None)
        if bad is not None:
            raise KeyError(bad)
        return self._native.points(arr)

    # -- updates ----------------------------------------------------------

    def add(self, points: npt.ArrayLike) -> np.ndarray:
        """Adds points and returns their ids.

        Parameters
        ----------
        points : array_like, shape (n, m) or (m,)
            The points, copied; one point may be given as a vector.

        Returns
        -------
        ndarray of int64, shape (n,)
            The ids of the points, in order: consecutive, following those
            of the calls before.

        Raises
        ------
        ValueError
            For points of the wrong length, NaN or infinite coordinates
            (also after conversion to float32), and points so widely spread
            (with those added before) that the squares of the coordinate
            ranges sum to the type's largest value; then nothing is added.
        """
        arr = _real_array(points, "points")
        if arr.ndim == 1:
            arr = arr.reshape(1, -1)
        if arr.ndim != 2 or arr.shape[1] != self.m:
            raise ValueError(f"points must have shape (n, {self.m}), not {np.shape(points)}")
        with np.errstate(over="ignore"):
            arr = np.ascontiguousarray(arr, dtype=self._dtype)
        if not np.isfinite(arr).all():
            raise ValueError("points must be finite: they hold NaN or infinite values"
                             + (" (after conversion to float32)" if self._dtype == np.float32 else ""))
        if arr.shape[0] == 0:
            return np.empty(0, np.int64)
        mins = np.minimum(self._mins, arr.min(axis=0))
        maxes = np.maximum(self._maxes, arr.max(axis=0))
        _check_spread(mins, maxes, self._dtype)  # the KDTree's own check, on the box
        first = self._native.add(arr)
        self._mins, self._maxes = mins, maxes
        return np.arange(first, first + arr.shape[0], dtype=np.int64)

    def remove(self, ids: npt.ArrayLike) -> None:
        """Removes the points with these ids.

        Parameters
        ----------
        ids : array_like of int
            The ids, each held and named once.

        Raises
        ------
        KeyError
            For an id the tree does not hold (never handed out, or removed
            already) or one named twice; then nothing is removed.
        """
        arr = self._ids(ids)
        bad = self._native.first_bad(arr)
        if bad >= 0:
            raise KeyError(int(arr[bad]))
        self._native.remove(arr)

    def clear(self) -> None:
        """Removes every point; ids go on where they were."""
        self._native.clear()

    def _ids(self, ids):
        arr = np.asarray(ids)
        if arr.dtype.kind not in "iu" and not (arr.size == 0 and arr.dtype.kind == "f"):
            raise TypeError(f"ids must be integers, not {arr.dtype}")
        if arr.dtype.kind == "u" and arr.size and arr.max() > np.iinfo(np.int64).max:
            raise KeyError(int(arr.max()))
        return np.ascontiguousarray(arr.reshape(-1), dtype=np.int64)

    # -- searches ---------------------------------------------------------

    def _queries(self, x):
        return _queries(x, self.m, self._dtype, self._mins if np.isfinite(self._mins).all() else None,
                        self._maxes)

    def query(self, x: npt.ArrayLike, k: _Ks = 1, eps: _Real = 0, p: _Real = 2,
              distance_upper_bound: _Real = np.inf, workers: int = 1,
              search: str = "standard", max_visit: int = 0) -> Tuple[Any, Any]:
        """The k nearest neighbours of each point of x, as KDTree.query.

        Parameters
        ----------
        x : array_like, last dimension m
            The query points. A vector with a NaN or an infinite coordinate
            has no neighbours.
        k : int or sequence of int, optional
            The number of nearest neighbours, or a list of ranks counted
            from 1. Ranks beyond the points held are reported missing.
        eps : float, optional
            Approximation: the k-th reported distance is at most (1 + eps)
            times the true k-th distance.
        p : float, optional
            Must be 2 (Euclidean distance); anything else raises ValueError.
        distance_upper_bound : float, optional
            Neighbours at this distance or farther are reported missing;
            the search enters no cell beyond it.
        workers : int, optional
            -1 for all cores, or the number of threads.
        search : {"standard", "priority"}, optional
            The blocks depth-first (the default) or best-first, each
            searched by its tree's search of that kind.
        max_visit : int, optional
            Stop once a search has visited more than this many points,
            summed over the blocks (0: no cap).

        Returns
        -------
        d : float or ndarray
            Euclidean distances, nearest first, in the tree's type; inf for
            a missing neighbour.
        i : int or ndarray of int64
            The neighbours' ids; -1 for a missing neighbour.

        Shapes follow KDTree.query (and scipy): two scalars for one vector
        and k == 1, else x.shape[:-1] then (k,) or (len(k),).
        """
        if search not in ("standard", "priority"):
            raise ValueError(f"unknown search {search!r} (expected 'standard' or 'priority')")
        kmax, ranks, single = _ranks(k)
        e = _eps(eps)
        _euclidean(p)
        bound = _real(distance_upper_bound, "distance_upper_bound")
        threads = _threads(workers)
        visits = _integer(max_visit, "max_visit", 0, _INT_MAX)
        arr, lead = self._queries(x)
        # Ranks past the points held are missing: no search asks for more.
        kk = min(kmax, self.n)
        d, i = self._native.query(arr, kk, e, bound, search == "priority", threads, visits)
        cols = list(range(kmax)) if ranks is None else [r - 1 for r in ranks]
        if kk < kmax or ranks is not None:
            dd = np.full((d.shape[0], len(cols)), np.inf, d.dtype)
            ii = np.full((i.shape[0], len(cols)), -1, np.int64)
            for j, c in enumerate(cols):
                if c < kk:
                    dd[:, j], ii[:, j] = d[:, c], i[:, c]
            d, i = dd, ii
        if single and kmax == 1:
            if lead == ():
                return d.item(0), int(i[0, 0])
            return d.reshape(lead), i.reshape(lead)
        return d.reshape(lead + (len(cols),)), i.reshape(lead + (len(cols),))

    def query_ball_point(self, x: npt.ArrayLike, r: npt.ArrayLike, p: _Real = 2, eps: _Real = 0,
                         workers: int = 1, return_sorted: Optional[bool] = None,
                         return_length: bool = False) -> Union[List[int], np.ndarray, np.int64]:
        """The ids of the points within distance r (inclusive) of each point
        of x, as KDTree.query_ball_point.

        A point is within r when its squared distance, summed as scipy sums
        it, is at most r*r (the square taken in double; in a float32 tree,
        the largest float not above it): KDTree's rule, so the ids are those
        of the points scipy finds over the points held, also exactly at
        distance r.

        Parameters
        ----------
        x : array_like, last dimension m
            The query points. A vector with a NaN or an infinite coordinate
            has no neighbours.
        r : array_like of float
            The radius: a number, or an array broadcast against x.shape[:-1].
        p : float, optional
            Must be 2.
        eps : float, optional
            Approximation: points farther than r / (1 + eps) may be missed;
            no point farther than r is ever reported.
        workers : int, optional
            -1 for all cores, or the number of threads.
        return_sorted : bool or None, optional
            True sorts each list by id; False gives the nearest first; None
            (the default) sorts all but a single query.
        return_length : bool, optional
            Return the counts instead of the lists.

        Returns
        -------
        list of int, numpy.int64, or ndarray
            For a single vector x, a list of ids (or its length); otherwise
            an object array of shape x.shape[:-1] of such lists (or an int64
            array of counts).
        """
        _euclidean(p)
        e = _eps(eps)
        threads = _threads(workers)
        arr, lead = self._queries(x)
        rr = _radii(r, lead)
        if return_length:
            counts = self._native.count_ball(arr, rr, e, threads)
            return counts[0] if lead == () else counts.reshape(lead)
        by_id = lead != () if return_sorted is None else bool(return_sorted)
        out = self._native.ball_point(arr, rr, e, threads, by_id)
        return out[0] if lead == () else out.reshape(lead)

    def count_ball(self, x: npt.ArrayLike, r: npt.ArrayLike, p: _Real = 2, eps: _Real = 0,
                   workers: int = 1) -> Union[np.int64, np.ndarray]:
        """The number of points within distance r of each point of x: the
        length of query_ball_point's list.

        Parameters
        ----------
        x, r, p, eps, workers
            As for query_ball_point.
        """
        return self.query_ball_point(x, r, p=p, eps=eps, workers=workers, return_length=True)

    # -- files and copies -------------------------------------------------

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the tree to an index file that kiv.load reads back.

        The file (docs/index-format.md) holds the ids held, their points,
        the next id to hand out and the leaf size, each part with a
        checksum. kiv.load gives back a DynamicKDTree that holds the same
        points under the same ids, hands out the same ids next and answers
        with eps=0 exactly as this one (the same distances, bit for bit;
        neighbours at equal distances by id). Its blocks are built afresh
        from the points, so answers with eps > 0 or max_visit, and which of
        several points tied at the k-th distance fills the last place, may
        differ.

        The save runs beside searches, after an update under way, and
        never costs the file that was there: as KDTree.save, a regular file
        is replaced atomically (the old one stays when anything fails), a
        symbolic link is followed, a device or named pipe is written in
        place. It releases the interpreter lock.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.

        Raises
        ------
        OSError
            When the file cannot be written, with the errno of the failure.
        KivError
            For a tree of more than 2147483647 points.
        """
        self._native.save_index(os.fsencode(os.fspath(path)))

    def __reduce_ex__(self, protocol):
        """Pickles through the index file's bytes, which unpickling checks as
        kiv.load checks a file; from protocol 5 they go as an out-of-band
        buffer."""
        data = self._native.index_bytes()
        state = pickle.PickleBuffer(data) if protocol >= 5 else data.tobytes()
        return (_restore_dynamic_file, (self._dtype.name, state))

    @classmethod
    def _opened(cls, native, dt: np.dtype, leafsize: int) -> "DynamicKDTree":
        """A tree over a native tree opened from an index file; its box is
        the box of the points it holds, checked as add checks new points."""
        tree = cls.__new__(cls)
        tree._native = native
        tree._dtype = dt
        tree._leafsize = leafsize
        tree._mins = np.full(native.dim, np.inf, dt)
        tree._maxes = np.full(native.dim, -np.inf, dt)
        box = native.bounds()  # the points' own box, in a tree just built from them
        if box is not None:
            tree._mins, tree._maxes = box
            _check_spread(tree._mins, tree._maxes, dt)
        return tree

    def _as_dtype(self, dt: np.dtype) -> "DynamicKDTree":
        """The same ids, points (converted) and next id in a tree of type dt."""
        ids, pts = self._native.items()
        with np.errstate(over="ignore"):
            converted = np.ascontiguousarray(pts, dtype=dt)
        if not np.isfinite(converted).all():
            raise ValueError(f"the points are not finite once converted to {dt.name}")
        native = _NATIVE[dt](self.m, self._leafsize)
        native.restore(ids, converted, self._native.next_id)
        return DynamicKDTree._opened(native, dt, self._leafsize)

    def __repr__(self) -> str:
        return (f"<kiv.DynamicKDTree n={self.n} m={self.m} dtype={self._dtype.name}"
                f" next_id={self._native.next_id}>")


def _restore_dynamic_file(dtype, data):
    """Unpickles a DynamicKDTree from its index file's bytes, checked as a
    file is."""
    dt = np.dtype(dtype)
    if dt not in _NATIVE:
        raise ValueError(f"dtype must be float64 or float32, not {dt}")
    info = _kiv.index_info(bytes(memoryview(data)[:_kiv.INDEX_HEAD]))
    return DynamicKDTree._opened(_NATIVE[dt].from_bytes(data), dt, info[5] if info else 1)


def _restore_dynamic(m, leafsize, dtype, ids, pts, next_id, mins, maxes):
    """Unpickles a DynamicKDTree from its ids and points (the reduced state
    of kiv before its index files)."""
    tree = DynamicKDTree(m, leafsize, np.dtype(dtype))
    tree._native.restore(np.ascontiguousarray(ids, np.int64),
                         np.ascontiguousarray(pts, tree._dtype), int(next_id))
    tree._mins = np.asarray(mins, tree._dtype).copy()
    tree._maxes = np.asarray(maxes, tree._dtype).copy()
    return tree
