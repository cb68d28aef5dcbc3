"""Saving and loading a kiv.KDTree, and pickling and copying it: KDTree.save,
kiv.load (which gives a DynamicKDTree for its index files too) and the
reduced state of a tree."""
from __future__ import annotations

import os
import pickle
from typing import TYPE_CHECKING, Optional, Union

import numpy as np
import numpy.typing as npt

from . import _kiv
from ._kiv import KivError

if TYPE_CHECKING:
    from ._dynamic import DynamicKDTree
    from ._tree import KDTree

_PRECISION = {"double": np.dtype(np.float64), "single": np.dtype(np.float32)}
_COORD_DTYPE = {8: np.dtype(np.float64), 4: np.dtype(np.float32)}

_Path = Union[str, "os.PathLike[str]"]


def save(self, path: _Path, format: str = "index") -> None:
    """Writes the tree and its points to a file that kiv.load reads back.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.
    format : {"index", "dump"}, optional
        "index" (the default) writes the binary index file
        (docs/index-format.md): the points, the index array, the nodes and
        the leaf-ordered copy as the tree holds them, each with a checksum,
        in a file little larger than those arrays, which kiv.load opens in
        milliseconds, copied or mapped (mmap=True) and shared by every
        process that maps it. "dump" writes the library's text dump with
        round-trip digits (17 significant in float64, 9 in float32), whose
        header line names the precision and the kind of tree: the format
        for interchange, which the library's reader, kivdraw and older kiv
        read too (but a million points take seconds to read). Either way
        kiv.load gives back the same tree: same precision, same kind (a
        bd-tree without shrinking nodes stays a bd-tree), same nodes,
        answers bit for bit.

    The save never costs the file that was there, and a failure is never
    taken for success:

    * a symbolic link is followed to the file it names, which is written
      (the link stays a link; a dangling link gets its target created);
    * a regular file is replaced atomically: the new file goes beside it,
      with the old file's permission bits, is synced to disk, then renamed
      over it, so a tree that maps the old file keeps answering from it.
      When anything fails the old file stays as it was and the error is
      raised. A new file gets the permission bits the umask allows;
    * anything else that exists (a device, a named pipe) is written in
      place.

    The writing releases the interpreter lock; Ctrl-C stops a save that
    waits for a named pipe's reader.

    Raises
    ------
    ValueError
        For a format other than "index" and "dump".
    OSError
        When the file cannot be written, with the errno of the failure
        (ENOSPC for no space, EFBIG past a size limit, EACCES, EISDIR
        for a directory...).
    """
    p = os.fsencode(os.fspath(path))
    if format == "index":
        self._native.save_index(p)
    elif format == "dump":
        self._native.save(p)
    else:
        raise ValueError(f"format must be 'index' or 'dump', not {format!r}")


def reduce_tree(self, protocol):
    """The tree's reduced state: its index file, in pieces. From protocol 5
    the pieces that are the tree's own arrays (points, index array) go as
    out-of-band buffers, which the pickler copies once into its stream (or
    hands to buffer_callback without a copy); below it the file goes as one
    bytes object. The leaf-ordered copy stays behind: unpickling makes it
    again from the points, on up to eight threads, in less time than its bytes
    (as many as the points') take to pickle and unpickle, and the pickle is
    two fifths smaller in 3-D."""
    pieces = self._native.index_pieces(False)
    if protocol >= 5:
        state = tuple(pickle.PickleBuffer(p) for p in pieces)
    else:
        state = (b"".join(p.tobytes() for p in pieces),)
    return (_restore_index, (self._dtype.name, self._split, self._shrink,
                             self._native.leaf_ordered) + state)


def copy_tree(self):
    """copy.copy: a tree over the same arrays, which it shares (trees never
    change)."""
    native = _native_of(self._dtype).from_pieces(self._native.index_pieces(), _kiv.INDEX_MAP,
                                                 self._native.leaf_ordered)
    return type(self)._loaded(native, self._dtype, self._split, self._shrink,
                              extents=self._known_extremes())


def deepcopy_tree(self, memo):
    """copy.deepcopy: a tree over a copy of the arrays, made from the index
    file's pieces in one copy."""
    native = _native_of(self._dtype).from_pieces(self._native.index_pieces(), 0,
                                                 self._native.leaf_ordered)
    return type(self)._loaded(native, self._dtype, self._split, self._shrink,
                              extents=self._known_extremes())


def _native_of(dt):
    from ._tree import _NATIVE
    return _NATIVE[dt]


def _unchanging(piece):
    """Whether a piece's memory cannot change while a tree reads it: a bytes
    object (an in-band pickle's), or a piece of a tree's own (whose arrays
    nothing writes), seen through the memoryviews and pickle buffers that
    carry it."""
    seen = piece
    for _ in range(8):
        if isinstance(seen, pickle.PickleBuffer):
            seen = seen.raw()
        if isinstance(seen, memoryview):
            seen = seen.obj
            continue
        break
    if type(seen) is bytes:
        return True
    return isinstance(seen, np.ndarray) and not seen.flags.writeable and \
        isinstance(seen.base, (_kiv.Tree64, _kiv.Tree32, _kiv.IndexBytes))


def _restore_index(dtype, split, shrink, leaf_order, *pieces):
    """Unpickles a KDTree from its index file's pieces. Read-only pieces (the
    bytes of an in-band pickle) are used where they lie; others are copied.
    The library checks the file's structure, so that no pickle, however
    made, makes a search read out of bounds, and the tree's data passes the
    checks the constructor makes. The checksums, which guard files on disk,
    are left to tree.verify(): a pickle is trusted input by nature (it may
    run any code), and the pickle stream carries no checksum of its own
    for anything else either."""
    from ._tree import KDTree, _dtype
    dt = _dtype(dtype)
    # What may change (a buffer the caller handed to pickle.loads) is copied:
    # no one may change what a tree reads after its checks.
    pieces = [p if _unchanging(p) else bytes(p) for p in pieces]
    native = _native_of(dt).from_pieces(pieces, _kiv.INDEX_MAP, bool(leaf_order))
    return KDTree._loaded(native, dt, split, shrink)


def _restore(state, dtype, kind, split, shrink, leaf_order=True):
    """Unpickles a KDTree from its exact dump (the reduced state of kiv
    before index files)."""
    from ._tree import KDTree, _NATIVE, _dtype
    dt = _dtype(dtype)
    if not isinstance(state, (bytes, bytearray)):
        raise TypeError(f"a KDTree's saved state is bytes, not {type(state).__name__}")
    return KDTree._loaded(_NATIVE[dt](bytes(state), kind, bool(leaf_order)), dt, split, shrink)


def load(path: _Path, dtype: Optional[npt.DTypeLike] = None, *,
         leaf_order: bool = True, mmap: bool = False,
         verify: bool = False) -> Union[KDTree, DynamicKDTree]:
    """Reads a tree saved by KDTree.save or DynamicKDTree.save: an index
    file, or a dump (any kiv dump file with points), told apart by its first
    bytes; a DynamicKDTree's index file gives a DynamicKDTree.

    Parameters
    ----------
    path : str or os.PathLike
        The file. It is opened once and read as one stream, without the
        interpreter lock (other Python threads keep running), so a named
        pipe or /dev/stdin may be given; Ctrl-C stops a load that waits for
        a pipe's writer. (A regular file holding an index is read by its
        path, in parts at once.)
    dtype : numpy.float64, numpy.float32 or None, optional
        The library that reads the file. None takes the precision the file
        records (an index file, or a dump written by KDTree.save), and
        float64 for other dumps. An index file of the other precision is
        converted through its exact dump (a DynamicKDTree's: its points
        converted, its ids and next id kept).
    leaf_order : bool, optional, keyword only
        As for KDTree: keep a leaf-ordered copy of the points (default
        True). An index file that holds the copy gives it; one that does not
        has it made. A DynamicKDTree's blocks always keep theirs.
    mmap : bool, optional, keyword only
        Map an index file read-only rather than read it (default False):
        the tree answers from the file's pages (the points, the index array
        and the leaf-ordered copy), which every process that maps the file
        shares, and the load reads only the header and the nodes. The
        file's structure is checked, every point index in range; its
        checksums, that no point index repeats, and the finiteness and
        spread of its data are not (pass verify=True, or call
        tree.verify(), to check them), since that reads the whole file: the
        values of a mapped file are its own word. The file must stay
        unchanged while the tree lives (KDTree.save replaces files rather
        than rewriting them, so saving over it is safe); tree.data is a
        read-only view of the mapped points. Only a KDTree's index files,
        and only regular files, can be mapped.
    verify : bool, optional, keyword only
        With mmap=True: verify the checksums and the data at once. (A
        DynamicKDTree's file is always verified whole.)

    Returns
    -------
    KDTree or DynamicKDTree
        The tree. A file written by KDTree.save gives back the saved tree:
        the same kind (kd or bd), nodes and points, answering bit for bit.
        A file written by DynamicKDTree.save gives back a DynamicKDTree
        with the same ids, points, next id and leaf size, answering with
        eps=0 as the saved one (see DynamicKDTree.save).
        A dump in the library's ordinary 15-digit form gives a tree whose
        points and cut values are the file's rounded ones; it is a bd-tree
        when the file has shrinking nodes, else a kd-tree.

    Raises
    ------
    KivError
        A ValueError naming the fault (and the section of an index file)
        when the file is not a valid index or dump.
    ValueError
        For mmap=True with a dump, a DynamicKDTree's file, a file that is
        not a regular file, or a dtype other than the index file's; for a
        DynamicKDTree's points that are too widely spread, or not finite
        once converted to dtype.
    OSError
        When the file cannot be read.
    """
    from ._tree import KDTree, _NATIVE, _dtype
    want = _dtype(dtype) if dtype is not None else None
    p = os.fspath(path)
    # Opened once and read as one stream: a named pipe or /dev/stdin gives
    # its bytes once.
    f = _kiv.DumpFile(os.fsencode(p))
    head = f.head(_kiv.INDEX_HEAD)
    if not head.startswith(_kiv.INDEX_MAGIC[:len(head)]) or not head:
        if mmap:
            raise ValueError(f"{p}: mmap=True maps an index file, and this is a dump "
                             "(KDTree.save writes index files)")
        return _load_dump(f, p, want, leaf_order)
    # An index file; one cut short inside its head is the library's to name.
    info = _kiv.index_info(head)
    file_dt = _COORD_DTYPE.get(info[1] if info else 8, np.dtype(np.float64))
    if info is not None and info[6]:
        return _load_dynamic(f, p, info, file_dt, want, mmap)
    try:
        if mmap:
            if want is not None and want != file_dt:
                raise ValueError(f"{p}: mmap=True maps the file's own {file_dt.name} points; "
                                 f"dtype={want.name} would need a copy")
            if not f.regular:
                raise ValueError(f"{p}: mmap=True maps a regular file, and this is not one")
            flags = _kiv.INDEX_MAP | (_kiv.INDEX_VERIFY if verify else 0)
            native = _NATIVE[file_dt].open_index(os.fsencode(p), flags, bool(leaf_order))
            if not verify:
                return KDTree._loaded(native, file_dt, None, None, checked=False)
        elif f.regular:
            native = _NATIVE[file_dt].open_index(os.fsencode(p), 0, bool(leaf_order))
        else:
            native = _NATIVE[file_dt].read_index(f, bool(leaf_order))
    except KivError as e:
        raise KivError(f"{p}: {e}") from None
    if want is not None and want != file_dt:
        kind = 1 if native.is_bd else 0
        try:
            native = _NATIVE[want](native.dump_exact(), kind, bool(leaf_order))
        except KivError as e:
            raise KivError(f"{p}: {e}") from None
        return KDTree._loaded(native, want, None, None)
    return KDTree._loaded(native, file_dt, None, None)


def _load_dynamic(f, p, info, file_dt, want, mmap):
    """A DynamicKDTree read from its index file f (opened at p): read whole
    and checked, every checksum included, its blocks built from its points."""
    from ._dynamic import DynamicKDTree, _NATIVE as _DYN
    if mmap:
        raise ValueError(f"{p}: mmap=True maps a KDTree's index file, and this is a "
                         "DynamicKDTree's, which is read (its blocks are built from its points)")
    try:
        if f.regular:
            native = _DYN[file_dt].open_index(os.fsencode(p))
        else:
            native = _DYN[file_dt].read_index(f)
    except KivError as e:
        raise KivError(f"{p}: {e}") from None
    tree = DynamicKDTree._opened(native, file_dt, info[5])
    return tree if want is None or want == file_dt else tree._as_dtype(want)


def is_index_file(path: _Path) -> bool:
    """Whether the file at path begins as an index file (rather than a
    dump). Reads its first bytes: for regular files."""
    with open(path, "rb") as f:
        return _kiv.index_info(f.read(_kiv.INDEX_HEAD)) is not None


def _load_dump(f, p, want, leaf_order):
    """A tree read from the dump file f (opened at p)."""
    from ._tree import KDTree, _NATIVE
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


def verify(self) -> None:
    """Checks what a mapped load leaves unchecked: the checksums of the
    index file the tree was opened from (every section's bytes), that its
    index array is a permutation, and that its data is finite and not too
    widely spread, as the constructor checks. Reads the whole file.
    Nothing to check for a tree not opened from an index file but its data.

    Raises
    ------
    KivError
        Naming the section whose checksum fails, or the index section for
        a point index repeated.
    ValueError
        For NaN or infinite data, or data too widely spread.
    """
    self._native.verify()
    self._check_extents(self._native.extents())
