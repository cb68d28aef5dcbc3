"""kiv.KDTreeNode: the read-only view of a tree's nodes, as scipy's
cKDTreeNode."""
import math
from typing import List, Optional, Tuple

import numpy as np


class _NodeTable:
    """The nodes of one tree as arrays, rows in preorder."""

    def __init__(self, tree):
        (self.kind, self.split_dim, self.split, self.lesser, self.greater, self.start,
         self.end, self.level, self.halfspaces) = tree._native.nodes()
        self.owner = tree


class KDTreeNode:
    """A read-only view of one node of a KDTree, as scipy's cKDTreeNode.

    A node holds the run ``tree.indices[start_idx:end_idx]`` of the data
    points. A splitting node cuts its cell at ``x[split_dim] = split``:
    `lesser` holds the points on the low side, `greater` the others. A
    leaf has split_dim -1, split 0 and no children nodes.

    A bd-tree also has shrinking nodes (kind "shrink"): the points inside
    an inner box go to `lesser` and the rest of the cell to `greater`. The
    box is the intersection of the half-spaces in `halfspaces`; such a
    node has split_dim -1 and split NaN.
    """

    __slots__ = ("_t", "_row")
    _KINDS = ("leaf", "split", "shrink")

    def __init__(self, table, row):
        self._t = table
        self._row = row

    def _child(self, rows):
        c = int(rows[self._row])
        return None if c < 0 else KDTreeNode(self._t, c)

    @property
    def kind(self) -> str:
        """str: "leaf", "split" or "shrink"."""
        return self._KINDS[int(self._t.kind[self._row])]

    @property
    def level(self) -> int:
        """int: the depth of the node, 0 for the root."""
        return int(self._t.level[self._row])

    @property
    def split_dim(self) -> int:
        """int: the cutting dimension, -1 for a leaf or a shrinking node."""
        return int(self._t.split_dim[self._row])

    @property
    def split(self) -> float:
        """float: the cutting value; 0 for a leaf, NaN for a shrinking node."""
        return math.nan if self.kind == "shrink" else float(self._t.split[self._row])

    @property
    def halfspaces(self) -> List[Tuple[int, float, int]]:
        """list of (int, float, int): a shrinking node's inner box as
        half-spaces (dimension, value, side): a point x is inside when
        (x[dimension] - value) * side >= 0 for all. Empty for other nodes."""
        return list(self._t.halfspaces.get(self._row, []))

    @property
    def children(self) -> int:
        """int: the number of data points under the node."""
        return int(self._t.end[self._row] - self._t.start[self._row])

    @property
    def start_idx(self) -> int:
        """int: where the node's run of tree.indices starts."""
        return int(self._t.start[self._row])

    @property
    def end_idx(self) -> int:
        """int: where the node's run of tree.indices ends (exclusive)."""
        return int(self._t.end[self._row])

    @property
    def lesser(self) -> Optional["KDTreeNode"]:
        """KDTreeNode or None: the low side of a cut, or the inner box of a
        shrinking node."""
        return self._child(self._t.lesser)

    @property
    def greater(self) -> Optional["KDTreeNode"]:
        """KDTreeNode or None: the high side of a cut, or the outside of a
        shrinking node's box."""
        return self._child(self._t.greater)

    @property
    def indices(self) -> np.ndarray:
        """numpy.ndarray of intp: the indices of the node's data points."""
        return self._t.owner.indices[self.start_idx:self.end_idx]

    @property
    def data_points(self) -> np.ndarray:
        """numpy.ndarray: the node's data points, shape (children, m)."""
        return self._t.owner.data[self.indices]

    def __repr__(self):
        return (f"<kiv.KDTreeNode {self.kind} level={self.level} split_dim={self.split_dim}"
                f" split={self.split} points={self.start_idx}:{self.end_idx}>")


