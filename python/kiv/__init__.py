"""kiv: exact and approximate nearest-neighbour search over numpy arrays.

    >>> import numpy as np, kiv
    >>> pts = np.random.default_rng(1).random((1000, 3))
    >>> tree = kiv.KDTree(pts, leafsize=8, split="sl_midpt")
    >>> d, i = tree.query(pts[:5], k=3)          # Euclidean distances, indices
    >>> tree.query_ball_point(pts[0], r=0.1)     # indices within 0.1

`KDTree` stands in for scipy's `cKDTree` on Euclidean work: the same
methods, signatures, defaults, result types and shapes, and the same
answers (distances are Euclidean; the C++ library works with squared ones
and this layer takes the roots; a missing neighbour has distance inf and
index n, the number of data points). Other Minkowski norms (p != 2) and
periodic space (boxsize) raise ValueError: kiv measures Euclidean distance
in ordinary space only.

Beyond that it offers the library's six splitting rules, bd-trees (name a
shrinking rule), the best-first priority search with a cap on visited points,
single precision (dtype=numpy.float32), index files that save a tree and
open it again in milliseconds (copied, or mapped and shared between
processes: kiv.load(path, mmap=True)), exact text dumps, pickling, statistics
and the tree printing. `DynamicKDTree` holds points that come and go, under
int64 ids, and searches them as a KDTree does; it saves to an index file of
its own kind, which kiv.load reads back.

Threads: searches release the interpreter lock, so several Python threads may
search at once; workers=-1 builds a tree, or searches one call's queries, on
all cores (the tree built is the same for every number of workers), and
Ctrl-C stops such a search within milliseconds. The cap on visited points
(max_visit) belongs to each call: searches with different caps run at once,
none waits for another or runs under another's cap.

Range: kiv compares squared distances, so the squares of the coordinate
differences must sum below the largest value of the tree's type (about
1.8e308 for float64, 3.4e38 for float32). Data whose bounding box is wider
than that, and queries that far from the data's bounding box, raise
ValueError.
"""
from __future__ import annotations

try:
    from . import _kiv
except ImportError as e:
    raise ImportError(
        "kiv's compiled module is missing: pip install the package (pip install ./python), or "
        "build it with CMake and put <build dir>/python on PYTHONPATH") from e
from ._kiv import KivError
from ._tree import KDTree, SPLIT_RULES, SHRINK_RULES
from ._nodes import KDTreeNode
from ._files import load, _restore, _restore_index
from ._dynamic import DynamicKDTree, _restore_dynamic, _restore_dynamic_file

KivError.__doc__ = """A fatal error of the library: a file that is not a valid dump or index, or an
argument the compiled layer refuses. A subclass of ValueError; the message
names the fault (and the file, for kiv.load)."""

__all__ = ["KDTree", "KDTreeNode", "DynamicKDTree", "load", "KivError", "SPLIT_RULES",
           "SHRINK_RULES", "__version__"]

#: The version of kiv (the project's version).
__version__ = _kiv.__version__

# The face's names are kiv's own: reprs, help and pickles name them so.
KDTree.__module__ = KDTreeNode.__module__ = _restore.__module__ = load.__module__ = __name__
_restore_index.__module__ = __name__
DynamicKDTree.__module__ = _restore_dynamic.__module__ = _restore_dynamic_file.__module__ = __name__


def __getattr__(name):
    # kiv.dask needs Dask, which most users of kiv never load: import it on
    # first use rather than with kiv (kiv.pykdtree, the stand-in for
    # pykdtree's tree, likewise).
    if name in ("dask", "pykdtree"):
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
