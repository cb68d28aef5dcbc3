"""Shared oracle and data sets for the kiv Python tests.

The brute-force oracle computes squared distances in the tree's own type and
in the library's order (coordinate 0 upward, d = d + t*t), so for eps = 0 the
tree's distances must equal it exactly, not just closely. Ties are handled by
checking distances rank by rank and, for indices, that each reported index
really has the reported distance and that no index repeats.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kiv

try:
    from scipy.spatial import cKDTree
except ImportError:  # the comparisons with scipy are then skipped
    cKDTree = None

needs_scipy = pytest.mark.skipif(cKDTree is None, reason="scipy is not installed")


def sq_dists(queries, data, dtype):
    """Squared distances, shape (len(queries), len(data)), in dtype."""
    q = np.asarray(queries, dtype)
    p = np.asarray(data, dtype)
    acc = np.zeros((q.shape[0], p.shape[0]), dtype)
    for j in range(p.shape[1]):
        t = q[:, None, j] - p[None, :, j]
        acc = acc + t * t
    return acc


def scipy_sq_dists(queries, data, dtype):
    """Squared distances summed in scipy's order (four running sums over the
    coordinates in fours, added up, then the rest one by one), in dtype: the
    sums by which kiv's ball searches decide, as scipy's do."""
    q = np.asarray(queries, dtype)
    p = np.asarray(data, dtype)
    m = p.shape[1]
    n4 = m // 4 * 4
    s = np.zeros((q.shape[0], p.shape[0]), dtype)
    if n4:
        acc = [np.zeros_like(s) for _ in range(4)]
        for j in range(n4):
            t = q[:, None, j] - p[None, :, j]
            acc[j % 4] = acc[j % 4] + t * t
        s = acc[0] + acc[1] + acc[2] + acc[3]
    for j in range(n4, m):
        t = q[:, None, j] - p[None, :, j]
        s = s + t * t
    return s


def sq_radius(r, dtype):
    """The squared radius a ball search compares with: the largest value of
    dtype not above r*r (taken in double, as scipy takes it)."""
    r2 = np.asarray(r, np.float64) ** 2
    t = r2.astype(dtype)
    return np.where(t.astype(np.float64) > r2, np.nextafter(t, np.array(-np.inf, t.dtype)), t)


def brute_knn(queries, data, k, dtype):
    """Exact k nearest: Euclidean distances (inf past n) and the squared
    distance matrix for tie-aware index checks."""
    d2 = sq_dists(queries, data, dtype)
    n = d2.shape[1]
    srt = np.sort(d2, axis=1)[:, :min(k, n)]
    d = np.sqrt(srt)
    if k > n:
        d = np.concatenate([d, np.full((d.shape[0], k - n), np.inf, dtype)], axis=1)
    return d, d2


def check_indices(d, i, d2, n, context=""):
    """Every reported index carries its reported distance, none repeats, and
    missing slots (d = inf) have index n."""
    for row in range(d.shape[0]):
        got = i[row]
        real = got[got != n]
        assert len(set(real.tolist())) == len(real), f"{context} row {row}: repeated index {got}"
        for col in range(d.shape[1]):
            if got[col] == n:
                assert np.isinf(d[row, col]), f"{context} row {row} col {col}"
            else:
                assert np.sqrt(d2[row, got[col]]) == d[row, col], \
                    f"{context} row {row} col {col}: index {got[col]} is not at distance {d[row, col]}"


def make_data(name, seed=0):
    """The data sets every search property runs on: (points, queries)."""
    rng = np.random.default_rng(seed)
    if name == "uniform":
        pts = rng.random((600, 3))
        qs = rng.random((60, 3))
    elif name == "clustered":
        centres = rng.random((5, 4)) * 10
        pts = np.concatenate([c + 0.01 * rng.standard_normal((120, 4)) for c in centres])
        qs = np.concatenate([centres + 0.05, rng.random((20, 4)) * 10])
    elif name == "duplicates":
        base = rng.random((12, 2))
        pts = base[rng.integers(0, 12, 500)]
        qs = np.concatenate([base[:5], rng.random((20, 2))])
    elif name == "lattice":
        g = np.arange(8.0)
        pts = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
        qs = np.concatenate([pts[::37], pts[::41] + 0.5])
    elif name == "collinear":
        t = rng.random(400)
        pts = np.outer(t, [1.0, 2.0, -1.0]) + [3.0, 0.0, 1.0]
        qs = rng.random((40, 3)) * 3
    elif name == "presorted":
        pts = np.sort(rng.random((500, 2)), axis=0)
        qs = rng.random((40, 2))
    elif name == "one_point":
        pts = np.array([[0.25, -1.5, 3.0]])
        qs = rng.random((10, 3))
    elif name == "far_query":
        pts = rng.random((300, 5))
        qs = rng.random((20, 5)) + 1e3
    elif name == "line_1d":
        pts = rng.random((300, 1))
        qs = rng.random((30, 1)) * 1.2 - 0.1
    elif name == "high_dim":
        pts = rng.random((400, 12))
        qs = rng.random((20, 12))
    else:
        raise KeyError(name)
    return pts, qs


DATA_SETS = ["uniform", "clustered", "duplicates", "lattice", "collinear", "presorted",
             "one_point", "far_query", "line_1d", "high_dim"]

# Tree configurations: keyword arguments of kiv.KDTree.
TREES = {
    "kd-std": dict(split="std"),
    "kd-midpt": dict(split="midpt"),
    "kd-fair": dict(split="fair"),
    "kd-sl_midpt-leaf1": dict(split="sl_midpt", leafsize=1),
    "kd-sl_fair": dict(split="sl_fair"),
    "kd-suggest-leaf16": dict(split="suggest", leafsize=16),
    "bd-simple": dict(shrink="simple"),
    "bd-centroid": dict(shrink="centroid", leafsize=2),
    "bd-none": dict(shrink="none", split="std"),
    "kd-float32": dict(dtype=np.float32),
    "bd-float32": dict(shrink="suggest", dtype=np.float32),
}


def tree_dtype(kw):
    return np.dtype(kw.get("dtype", np.float64))


def build(pts, kw):
    return kiv.KDTree(pts, **kw)


def load_through_fifo(tree, tmp_path):
    """kiv.load of what tree.save writes into a named pipe, read as it is
    written."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=tree.save, args=(fifo,))
    writer.start()
    try:
        return kiv.load(fifo)
    finally:
        writer.join()
        os.remove(fifo)


def interrupted_run(script, wait=0.5, timeout=300):
    """Runs script in a child Python that prints "ready" before its long
    call, sends it SIGINT (Ctrl-C) wait seconds after that line, and returns
    its standard output and error once it ends."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == "ready"
        threading.Event().wait(wait)
        proc.send_signal(signal.SIGINT)
        return proc.communicate(timeout=timeout)
    finally:
        proc.kill()
