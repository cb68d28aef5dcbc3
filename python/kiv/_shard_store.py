"""A sharded index saved as a directory: one index file per shard (written
and opened by the worker that holds the shard), the shard's global indices
beside it, and a small manifest (JSON) with what the client needs: the
cuts, each shard's box and size, the tree options and a checksum of each
indices file and of the manifest itself.

Files carry the saving index's token in their names, and the manifest is
written last, atomically: a save that fails leaves the previous manifest and
its files as they were.
"""
import io
import json
import os
import zlib

import numpy as np

import kiv
from . import _files

MANIFEST = "manifest.json"
_FORMAT = "kiv sharded index"
_VERSION = 1


class ManifestError(ValueError):
    """A damaged manifest, or one that does not match its files."""


def _replace(path, data):
    """Writes bytes to the file that path names by the library's safe save,
    as a tree's save writes: through symbolic links to the file they name, a
    regular file replaced atomically, anything else written in place."""
    kiv._kiv.write_file(os.fspath(path), bytes(data))


def save_shard(shard, directory, stem):
    """On the shard's worker: writes stem.kiv (the tree) and stem.ids.npy;
    returns what the manifest records of them."""
    tree_file, ids_file = stem + ".kiv", stem + ".ids.npy"
    ids = np.ascontiguousarray(shard.ids, np.int64)
    if shard.tree is not None:
        shard.tree.save(os.path.join(directory, tree_file))
    else:
        tree_file = None
    buf = io.BytesIO()
    np.save(buf, ids, allow_pickle=False)
    _replace(os.path.join(directory, ids_file), buf.getbuffer())
    return dict(file=tree_file, ids=ids_file, count=int(len(ids)), ids_crc32=zlib.crc32(ids.tobytes()))


def _plain(options):
    """The tree options as JSON values (numpy scalars as Python ones)."""
    return {k: (v.item() if isinstance(v, np.generic) else v) for k, v in options.items() if k != "dtype"}


def _canonical(body):
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


def _cuts_to_json(node):
    if node[0] == "leaf":
        return ["leaf", int(node[1])]
    dim, value, low, high = node
    return [int(dim), float(value), _cuts_to_json(low), _cuts_to_json(high)]


def _cuts_from_json(node, n_shards, seen):
    if not isinstance(node, list):
        raise ManifestError("the manifest's cuts are not a tree of cuts")
    if len(node) == 2 and node[0] == "leaf":
        s = node[1]
        if not isinstance(s, int) or not 0 <= s < n_shards or s in seen:
            raise ManifestError(f"the manifest's cuts name shard {s!r} wrongly")
        seen.add(s)
        return ("leaf", s)
    if len(node) != 4 or not isinstance(node[0], int) or not isinstance(node[1], (int, float)):
        raise ManifestError("the manifest's cuts are not a tree of cuts")
    return (node[0], float(node[1]), _cuts_from_json(node[2], n_shards, seen),
            _cuts_from_json(node[3], n_shards, seen))


def write_manifest(directory, index, records):
    """Writes the manifest of the index whose shards' files the records
    describe; returns the shards' entries as recorded."""
    lo, hi = index.shard_boxes
    body = dict(format=_FORMAT, version=_VERSION, n=index.n, m=index.m, dtype=index.dtype.name,
                n_shards=index.n_shards, options=_plain(index._options),
                cuts=_cuts_to_json(index._cuts),
                shards=[dict(rec, lo=lo[s].tolist(), hi=hi[s].tolist()) for s, rec in enumerate(records)])
    body["checksum"] = zlib.crc32(_canonical(body))
    text = json.dumps(body, indent=1, sort_keys=True).encode() + b"\n"
    path = os.path.join(directory, MANIFEST)
    _replace(path, text)
    return body["shards"]


def read_manifest(directory):
    """The manifest's contents, checked for damage: a dict with the cuts as
    the index keeps them and the boxes and counts as arrays."""
    path = os.path.join(os.fspath(directory), MANIFEST)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no manifest: not a saved sharded index") from None
    try:
        body = json.loads(raw)
    except ValueError as e:
        raise ManifestError(f"{path}: the manifest is damaged (not JSON: {e})") from None
    if not isinstance(body, dict) or body.get("format") != _FORMAT:
        raise ManifestError(f"{path}: not the manifest of a kiv sharded index")
    if body.get("version") != _VERSION:
        raise ManifestError(f"{path}: manifest version {body.get('version')!r} is not supported "
                            f"(this kiv reads version {_VERSION})")
    want = body.pop("checksum", None)
    if want != zlib.crc32(_canonical(body)):
        raise ManifestError(f"{path}: the manifest is damaged (its checksum does not match)")
    try:
        n, m, n_shards, shards = body["n"], body["m"], body["n_shards"], body["shards"]
        dtype = np.dtype(body["dtype"])
        if dtype not in (np.float64, np.float32) or len(shards) != n_shards or n_shards < 1 or m < 1:
            raise ValueError
        counts = np.array([s["count"] for s in shards], np.int64)
        lo = np.array([s["lo"] for s in shards], np.float64).reshape(n_shards, m)
        hi = np.array([s["hi"] for s in shards], np.float64).reshape(n_shards, m)
        for s in shards:
            if not isinstance(s["ids"], str) or not (s["file"] is None or isinstance(s["file"], str)):
                raise ValueError
            for name in (s["ids"], s["file"]):
                if name is not None and (name in ("", ".", "..") or os.path.basename(name) != name):
                    raise ValueError  # files lie in the directory itself
            int(s["ids_crc32"])
    except (KeyError, TypeError, ValueError):
        raise ManifestError(f"{path}: the manifest does not describe a sharded index") from None
    if counts.sum() != n or (counts < 0).any():
        raise ManifestError(f"{path}: the shards' sizes ({counts.sum()} points) do not add up to n = {n}")
    seen = set()
    cuts = _cuts_from_json(body["cuts"], n_shards, seen)
    if len(seen) != n_shards:
        raise ManifestError(f"{path}: the manifest's cuts do not name every shard once")
    _check_cells(path, cuts, lo, hi, counts)
    return dict(n=n, m=m, dtype=dtype, n_shards=n_shards, options=body["options"], cuts=cuts,
                counts=counts, lo=lo, hi=hi, shards=shards)


def _check_cells(path, cuts, lo, hi, counts):
    """Every shard's box lies in its cell of the cuts: the searches prune by
    the cells, so a box outside its cell would lose points."""
    m = lo.shape[1]

    def walk(node, cell_lo, cell_hi):
        if node[0] == "leaf":
            s = node[1]
            if counts[s] and not ((lo[s] >= cell_lo).all() and (hi[s] <= cell_hi).all()
                                  and (lo[s] <= hi[s]).all()):
                raise ManifestError(f"{path}: shard {s}'s box does not lie in its cell of the cuts")
            return
        dim, value, low, high = node
        if not 0 <= dim < m:
            raise ManifestError(f"{path}: the manifest's cuts name coordinate {dim} of {m}")
        below = cell_hi.copy()
        below[dim] = min(below[dim], np.nextafter(value, -np.inf))  # low takes coordinates < value
        above = cell_lo.copy()
        above[dim] = max(above[dim], value)
        walk(low, cell_lo, below)
        walk(high, above, cell_hi)

    walk(cuts, np.full(m, -np.inf), np.full(m, np.inf))


def open_shard(directory, record, n, m, dtype, mmap, leaf_order):
    """On a worker: the shard the record describes, opened from its files
    and checked against the record."""
    from kiv.dask import _Shard

    where = os.path.join(directory, record["ids"])
    try:
        ids = np.load(where, mmap_mode="r" if mmap else None, allow_pickle=False)
    except FileNotFoundError:
        raise FileNotFoundError(f"{where}: no such file on this worker: the directory of a saved sharded "
                                "index must be shared by the workers") from None
    except ValueError as e:
        raise ManifestError(f"{where}: the shard's indices file is damaged ({e})") from None
    if ids.dtype != np.int64 or ids.ndim != 1 or len(ids) != record["count"]:
        raise ManifestError(f"{where}: the shard's indices do not match the manifest "
                            f"({len(ids)} {ids.dtype} values, the manifest records {record['count']})")
    if zlib.crc32(np.ascontiguousarray(ids).tobytes()) != record["ids_crc32"]:
        raise ManifestError(f"{where}: the shard's indices file is damaged (its checksum does not match "
                            "the manifest's)")
    if len(ids) and (ids[0] < 0 or ids[-1] >= n or not (np.diff(ids) > 0).all()):
        raise ManifestError(f"{where}: the shard's indices are not increasing indices below n = {n}")
    if record["file"] is None:
        if record["count"]:
            raise ManifestError(f"{where}: the manifest names no index file for a shard of "
                                f"{record['count']} points")
        return _Shard(np.empty((0, m), dtype), np.asarray(ids), {},
                      source=(directory, record, n, m, dtype, mmap, leaf_order))
    path = os.path.join(directory, record["file"])
    try:
        # An index file is mapped when asked (a dump of an older save is
        # read), its checksums verified: a shard's file may have lain long
        # on a shared disk, and its pages stay shared all the same.
        mapped = bool(mmap) and _files.is_index_file(path)
        tree = kiv.load(path, dtype=dtype, leaf_order=leaf_order, mmap=mapped, verify=mapped)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such file on this worker: the directory of a saved sharded "
                                "index must be shared by the workers") from None
    if tree.n != record["count"] or tree.m != m or tree.dtype != dtype:
        raise ManifestError(f"{path}: the index file does not match the manifest (a {tree.dtype.name} "
                            f"tree of {tree.n} points in {tree.m}-D; the manifest records a {dtype.name} "
                            f"shard of {record['count']} points in {m}-D)")
    if tree.n and (not np.array_equal(tree.mins.astype(np.float64), record["lo"])
                   or not np.array_equal(tree.maxes.astype(np.float64), record["hi"])):
        raise ManifestError(f"{path}: the index file's points do not fill the box the manifest records")
    return _Shard(tree.data, ids, {}, tree=tree, source=(directory, record, n, m, dtype, mmap, leaf_order))
