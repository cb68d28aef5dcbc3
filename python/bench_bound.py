"""Benchmark: query with a finite distance_upper_bound, kiv against scipy.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench_bound.py

On uniform and on clustered 3-D points, for k = 1 and 10 and a few bounds,
prints the best of a few runs (one thread) of: kiv's query as it is (a small
bound confines the search to the ball), kiv's k-nearest search filtered by
the bound (what query did before), and scipy's query; checks that the two
kiv answers are identical and agree with scipy's.

Then, one query per call on a million points (uniform and clustered 3-D,
one thread), the time of a call with each bound against the same call
without one, best of three rounds of 2000 calls: the bound must never make
a query slower (a call once read the tree's leafsize by walking every node,
2 ms a call).
"""
import os
import sys
import time

import numpy as np

_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here]
import kiv  # noqa: E402

try:
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit("bench_bound.py compares with scipy's cKDTree: install python3-scipy")


def best(fn, repeats=5):
    t = float("inf")
    for _ in range(repeats):
        s = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - s)
    return t, out


def data(kind, rng):
    if kind == "uniform":
        pts = rng.random((200_000, 3))
        return pts, rng.random((20_000, 3))
    centres = rng.random((50, 3)) * 10
    pts = np.concatenate([c + 0.02 * rng.standard_normal((4000, 3)) for c in centres])
    return pts, pts[rng.integers(0, len(pts), 20_000)] + 0.001


def main():
    rng = np.random.default_rng(1)
    print(f"{'data':10} {'k':>3} {'bound':>7} {'kiv s':>8} {'filter s':>9} {'scipy s':>8} "
          f"{'filter/kiv':>10} {'scipy/kiv':>9}")
    for kind in ("uniform", "clustered"):
        pts, qs = data(kind, rng)
        tree, ref = kiv.KDTree(pts), cKDTree(pts)
        for k in (1, 10):
            for bound in (0.001, 0.005, 0.01, 0.02, 0.05):
                tk, (d, i) = best(lambda: tree.query(qs, k=k, distance_upper_bound=bound))
                tf, (fd, fi) = best(lambda: tree._native.query(qs, k, 0.0, bound, False, 1, 0, 0))
                ts, (sd, si) = best(lambda: ref.query(qs, k=k, distance_upper_bound=bound))
                assert np.array_equal(d.reshape(fd.shape), fd) and np.array_equal(i.reshape(fi.shape), fi)
                assert np.array_equal(i == len(pts), si == len(pts))
                np.testing.assert_allclose(d, sd, rtol=1e-13)
                print(f"{kind:10} {k:3} {bound:7} {tk:8.4f} {tf:9.4f} {ts:8.4f} {tf / tk:10.2f} "
                      f"{ts / tk:9.2f}")



def single_queries():
    rng = np.random.default_rng(2)
    print(f"\n{'data (1M)':10} {'k':>3} {'bound':>7} {'bounded us':>11} {'unbounded us':>13} "
          f"{'ratio':>6}")
    centres = rng.random((50, 3)) * 10
    sets = {"uniform": rng.random((1_000_000, 3)),
            "clustered": np.concatenate([c + 0.02 * rng.standard_normal((20_000, 3))
                                         for c in centres])}
    for kind, pts in sets.items():
        tree = kiv.KDTree(pts)
        qs = pts[rng.integers(0, len(pts), 2000)] + 0.0005
        for k in (1, 10):
            def per_call(bound):
                t = float("inf")
                for _ in range(3):
                    s = time.perf_counter()
                    for q in qs:
                        tree.query(q, k=k, distance_upper_bound=bound)
                    t = min(t, (time.perf_counter() - s) / len(qs))
                return t * 1e6
            free = per_call(np.inf)
            for bound in (0.0, 0.001, 0.01, 0.1, 10.0):
                b = per_call(bound)
                print(f"{kind:10} {k:3} {bound:7} {b:11.2f} {free:13.2f} {b / free:6.2f}")


if __name__ == "__main__":
    main()
    single_queries()
