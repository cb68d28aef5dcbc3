"""Saving and loading a kiv.KDTree, and pickling it: KDTree.save, kiv.load
and the reduced state of a tree."""
from __future__ import annotations

import os
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from . import _kiv
from ._kiv import KivError

_PRECISION = {"double": np.dtype(np.float64), "single": np.dtype(np.float32)}

_Path = Union[str, "os.PathLike[str]"]


def save(self, path: _Path) -> None:
    """Writes the tree and its points as an exact dump file.

    The file is the library's dump format with round-trip digits (17
    significant in float64, 9 in float32), and its header line names
    the precision and the kind of tree, so kiv.load gives back the same
    tree: same precision, same kind (a bd-tree without shrinking nodes
    stays a bd-tree), same nodes, answers bit for bit. The library's
    reader, kivdraw and older kiv read it too. (The library's ordinary
    dump, with 15 digits, rounds most float64 coordinates and cut
    values in their last bits, so a tree read from it can answer
    differently; it does not record the precision or the kind.)

    The save never costs the file that was there, and a failure is
    never taken for success:

    * a symbolic link is followed to the file it names, which is written
      (the link stays a link; a dangling link gets its target created);
    * a regular file is replaced atomically: the dump goes to a new file
      in the same directory, with the old file's permission bits, is
      synced to disk, then renamed over it. When anything fails the
      old file stays as it was and the error is raised. A new file gets
      the permission bits the umask allows;
    * anything else that exists (a device, a named pipe) is written in
      place.

    The writing releases the interpreter lock; Ctrl-C stops a save that
    waits for a named pipe's reader.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.

    Raises
    ------
    OSError
        When the file cannot be written, with the errno of the failure
        (ENOSPC for no space, EFBIG past a size limit, EACCES, EISDIR
        for a directory...).
    """
    self._native.save(os.fsencode(os.fspath(path)))


def reduce_tree(self):
    kind = 1 if self._native.is_bd else 0
    return (_restore, (self._native.dump_exact(), self._dtype.name, kind, self._split,
                       self._shrink, self._native.leaf_ordered))


def _restore(state, dtype, kind, split, shrink, leaf_order=True):
    """Unpickles a KDTree from its exact dump."""
    from ._tree import KDTree, _NATIVE, _dtype
    dt = _dtype(dtype)
    if not isinstance(state, (bytes, bytearray)):
        raise TypeError(f"a KDTree's saved state is bytes, not {type(state).__name__}")
    return KDTree._loaded(_NATIVE[dt](bytes(state), kind, bool(leaf_order)), dt, split, shrink)


def load(path: _Path, dtype: Optional[npt.DTypeLike] = None, *,
         leaf_order: bool = True) -> KDTree:
    """Reads a tree saved by KDTree.save, or any kiv dump file with points.

    Parameters
    ----------
    path : str or os.PathLike
        The dump file. It is opened once and read as one stream, without
        the interpreter lock (other Python threads keep running), so a
        named pipe or /dev/stdin may be given; Ctrl-C stops a load that
        waits for a pipe's writer.
    dtype : numpy.float64, numpy.float32 or None, optional
        The library that reads the file. None takes the precision recorded
        by KDTree.save, and float64 for other dumps.
    leaf_order : bool, optional, keyword only
        As for KDTree: keep a leaf-ordered copy of the points (default
        True).

    Returns
    -------
    KDTree
        The tree. A file written by KDTree.save gives back the saved tree:
        the same kind (kd or bd), nodes and points, answering bit for bit.
        A file in the library's ordinary 15-digit form gives a tree whose
        points and cut values are the file's rounded ones; it is a bd-tree
        when the file has shrinking nodes, else a kd-tree.

    Raises
    ------
    KivError
        A ValueError naming the fault when the file is not a valid dump.
    OSError
        When the file cannot be read.
    """
    from ._tree import KDTree, _NATIVE, _dtype
    want = _dtype(dtype) if dtype is not None else None
    p = os.fspath(path)
    # Opened once and read as one stream: a named pipe or /dev/stdin gives
    # its text once.
    f = _kiv.DumpFile(os.fsencode(p))
    words = f.header.decode("ascii", "replace").split()
    header = words[1:] if words[:1] == ["#KIV"] else []
    kind = -1
    file_dt = None
    if len(header) >= 4 and header[1] == "exact" and header[2] in _PRECISION \
            and header[3] in ("kd", "bd"):
        file_dt = _PRECISION[header[2]]
        kind = 0 if header[3] == "kd" else 1
    dt = want or file_dt or np.dtype(np.float64)
    try:
        native = _NATIVE[dt](f, kind, bool(leaf_order))
    except KivError as e:
        raise KivError(f"{p}: {e}") from None
    return KDTree._loaded(native, dt, None, None)


