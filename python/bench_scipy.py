"""Benchmark: kiv.KDTree against scipy's cKDTree, method by method.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench_scipy.py

Builds both trees over the same points and times each search method on the
same queries with one thread and with all cores (workers=-1), checking that
the answers agree. Prints the best of a few runs of each, and the ratio
scipy / kiv (above 1: kiv is faster), one row per method and thread count.
"""
import argparse
import datetime
import math
import os
import platform
import sys
import time

import numpy as np

# The source package beside this script lacks the compiled module: import the
# built one (PYTHONPATH) or the installed one instead.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here]
import kiv  # noqa: E402

try:
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit("bench_scipy.py compares with scipy's cKDTree: install python3-scipy")


def best_of(repeats, fn):
    times = []
    out = None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def same(a, b, what):
    """The two answers agree: equal counts and sets, distances to rounding."""
    if what == "query":
        np.testing.assert_allclose(a[0], b[0], rtol=1e-13)
        np.testing.assert_array_equal(a[1], b[1])
    elif what == "lists":
        assert all(list(x) == list(y) for x, y in zip(a, b))
    else:
        np.testing.assert_array_equal(a, b)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="data points")
    ap.add_argument("--m", type=int, default=3, help="coordinates per point")
    ap.add_argument("--queries", type=int, default=100_000, help="query points")
    ap.add_argument("--radius", type=float, default=None,
                    help="radius of the ball searches (default: about 30 points per ball)")
    ap.add_argument("--data", default="uniform", choices=["uniform", "clustered"])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    if args.data == "uniform":
        pts = rng.random((args.n, args.m))
    else:
        centres = rng.random((max(1, args.n // 1000), args.m))
        pts = centres[rng.integers(0, len(centres), args.n)] + 0.01 * rng.standard_normal(
            (args.n, args.m))
    qs = pts[rng.integers(0, args.n, args.queries)] + 1e-3 * rng.standard_normal(
        (args.queries, args.m))
    # A ball holding about 30 points of uniform data.
    r = args.radius or (30 / args.n * math.gamma(args.m / 2 + 1) / np.pi ** (args.m / 2)) \
        ** (1 / args.m)

    print(f"# {' '.join([os.path.basename(sys.executable)] + sys.argv)}")
    print(f"# {datetime.date.today()}  {platform.machine()}  {os.cpu_count()} cores  "
          f"numpy {np.__version__}  scipy {__import__('scipy').__version__}  kiv {kiv.__version__}"
          f"  seed {args.seed}")
    print(f"# data={args.data} n={args.n} m={args.m} queries={args.queries} r={r:.4g}"
          f" leafsize=16 (both)")
    t_kiv, tree = best_of(1, lambda: kiv.KDTree(pts))
    t_sp, ref = best_of(1, lambda: cKDTree(pts))
    print(f"{'method':<34} {'workers':>7} {'kiv s':>9} {'scipy s':>9} {'scipy/kiv':>9}")
    print(f"{'build':<34} {1:>7} {t_kiv:>9.4f} {t_sp:>9.4f} {t_sp / t_kiv:>9.2f}")
    cases = [
        ("query k=1", "query", lambda t, w: t.query(qs, k=1, workers=w)),
        ("query k=10", "query", lambda t, w: t.query(qs, k=10, workers=w)),
        ("query_ball_point", "lists", lambda t, w: t.query_ball_point(qs, r, workers=w)),
        ("query_ball_point return_length", "counts",
         lambda t, w: t.query_ball_point(qs, r, workers=w, return_length=True)),
    ]
    for workers in (1, -1):
        for name, what, call in cases:
            tk, a = best_of(args.repeats, lambda: call(tree, workers))
            ts, b = best_of(args.repeats, lambda: call(ref, workers))
            same(a, b, what)
            print(f"{name:<34} {workers:>7} {tk:>9.4f} {ts:>9.4f} {ts / tk:>9.2f}", flush=True)
        # count_ball is kiv's own; it is timed against scipy's return_length.
        tk, a = best_of(args.repeats, lambda: tree.count_ball(qs, r, workers=workers))
        ts, b = best_of(args.repeats,
                        lambda: ref.query_ball_point(qs, r, workers=workers, return_length=True))
        same(a, b, "counts")
        print(f"{'count_ball (scipy: return_length)':<34} {workers:>7} {tk:>9.4f} {ts:>9.4f}"
              f" {ts / tk:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
