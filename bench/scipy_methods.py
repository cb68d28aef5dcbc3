#!/usr/bin/python3
"""kiv.KDTree's pair methods against scipy's cKDTree on the same data.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/scipy_methods.py \
        [--n 100000] [--dim 3] [--data uniform|clustered] [--repeat 3]

Builds kiv and scipy trees over the same two point sets (n points each),
runs every pair method with every output type on both, checks that the
answers agree, and prints one row per method: the best of a few runs of
scipy, of kiv with one thread (workers=1) and with all cores (workers=-1),
and the ratios scipy / kiv (above 1: kiv is faster). The radius gives each
point about ten neighbours; count_neighbors also runs over 20 radii up to
four times that, plainly and with weights on both sides.
"""
import argparse
import os
import platform
import sys
import time

import numpy as np

import kiv

try:
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit("scipy_methods.py compares with scipy's cKDTree: install python3-scipy")


def data_set(name, n, m, rng):
    if name == "uniform":
        return rng.random((n, m))
    if name == "clustered":
        centres = rng.random((max(1, n // 1000), m))
        return centres[rng.integers(0, len(centres), n)] + 0.02 * rng.standard_normal((n, m))
    raise SystemExit(f"unknown data set {name!r}")


def best_of(repeat, f):
    best, out = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = f()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, out


def same(a, b):
    """Whether a kiv answer equals scipy's (order aside, distances to 1e-13)."""
    if hasattr(a, "tocsr"):
        a, b = a.tocsr(), b.tocsr()
        a.sort_indices()
        b.sort_indices()
        return (a.shape == b.shape and np.array_equal(a.indptr, b.indptr)
                and np.array_equal(a.indices, b.indices)
                and np.allclose(a.data, b.data, rtol=1e-13, atol=0))
    if isinstance(a, np.ndarray) and a.dtype.names:
        a, b = np.sort(a, order=["i", "j"]), np.sort(b, order=["i", "j"])
        return (np.array_equal(a["i"], b["i"]) and np.array_equal(a["j"], b["j"])
                and np.allclose(a["v"], b["v"], rtol=1e-13, atol=0))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(abs(a[k] - b[k]) <= 1e-13 * b[k] for k in b)
    if isinstance(a, (set, list)):
        return a == b
    a, b = np.asarray(a), np.asarray(b)
    if a.ndim == 2:  # query_pairs as an array: scipy's order is its walk's
        return a.shape == b.shape and set(map(tuple, a.tolist())) == set(map(tuple, b.tolist()))
    return np.allclose(a, b, rtol=1e-12, atol=0) if a.dtype.kind == "f" else np.array_equal(a, b)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=3)
    ap.add_argument("--data", default="uniform")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    x = data_set(args.data, args.n, args.dim, rng)
    y = data_set(args.data, args.n, args.dim, rng)
    ks, kt = cKDTree(x), cKDTree(y)
    vs, vt = kiv.KDTree(x), kiv.KDTree(y)
    # About ten neighbours per point in the unit cube.
    ball = np.pi ** (args.dim / 2) / __import__("math").gamma(args.dim / 2 + 1)
    r = (10 / (ball * args.n)) ** (1 / args.dim)
    radii = np.linspace(r / 10, 4 * r, 20)
    w, v = rng.random(args.n), rng.random(args.n)
    rows = [
        ("query_ball_tree", lambda s, t, **k: s.query_ball_tree(t, r, **k)),
        ("query_pairs set", lambda s, t, **k: s.query_pairs(r, **k)),
        ("query_pairs ndarray", lambda s, t, **k: s.query_pairs(r, output_type="ndarray", **k)),
        ("count_neighbors r", lambda s, t, **k: s.count_neighbors(t, r, **k)),
        ("count_neighbors 20 radii", lambda s, t, **k: s.count_neighbors(t, radii, **k)),
        ("count_neighbors 20, non-cumulative",
         lambda s, t, **k: s.count_neighbors(t, radii, cumulative=False, **k)),
        ("count_neighbors 20, weighted",
         lambda s, t, **k: s.count_neighbors(t, radii, weights=(w, v), **k)),
        ("count_neighbors 20, self, weighted",
         lambda s, t, **k: s.count_neighbors(s, radii, weights=w, **k)),
        ("sparse_distance_matrix dok_matrix",
         lambda s, t, **k: s.sparse_distance_matrix(t, r, **k)),
        ("sparse_distance_matrix coo_matrix",
         lambda s, t, **k: s.sparse_distance_matrix(t, r, output_type="coo_matrix", **k)),
        ("sparse_distance_matrix dict",
         lambda s, t, **k: s.sparse_distance_matrix(t, r, output_type="dict", **k)),
        ("sparse_distance_matrix ndarray",
         lambda s, t, **k: s.sparse_distance_matrix(t, r, output_type="ndarray", **k)),
    ]
    print(f"# kiv {getattr(kiv, '__version__', '?')} against scipy "
          f"{__import__('scipy').__version__} cKDTree: {args.data}, n = {args.n} per tree, "
          f"d = {args.dim}, r = {r:.4g}, {os.cpu_count()} cores, {platform.machine()}, "
          f"best of {args.repeat}")
    print("| method | scipy ms | kiv 1 thread ms | kiv all cores ms | scipy/kiv 1 | scipy/kiv all |")
    print("|---|---|---|---|---|---|")
    for name, f in rows:
        ts, ref = best_of(args.repeat, lambda: f(ks, kt))
        t1, got1 = best_of(args.repeat, lambda: f(vs, vt, workers=1))
        ta, got = best_of(args.repeat, lambda: f(vs, vt, workers=-1))
        if not (same(got1, ref) and same(got, ref)):
            sys.exit(f"{name}: kiv and scipy disagree")
        print(f"| {name} | {ts * 1e3:.1f} | {t1 * 1e3:.1f} | {ta * 1e3:.1f} | "
              f"{ts / t1:.2f} | {ts / ta:.2f} |", flush=True)


if __name__ == "__main__":
    main()
