"""Benchmark: kiv.KDTree.query against scipy's cKDTree.query on the same data.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench_query.py

Builds both trees over the same points, answers the same queries with one
thread and with all cores (workers=-1), checks that the answers agree, and
prints the best of a few runs of each with the ratio scipy / kiv (above 1:
kiv is faster). Data sets include presorted and duplicate-heavy points, which
have tripped up tree builders before.
"""
import argparse
import datetime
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
    sys.exit("bench_query.py compares with scipy's cKDTree: install python3-scipy")


def data_set(name, n, m, rng):
    if name == "uniform":
        return rng.random((n, m))
    if name == "clustered":
        centres = rng.random((max(1, n // 1000), m))
        return centres[rng.integers(0, len(centres), n)] + 1e-3 * rng.standard_normal((n, m))
    if name == "presorted":
        return np.sort(rng.random((n, m)), axis=0)
    if name == "duplicates":
        return rng.random((max(1, n // 100), m))[rng.integers(0, max(1, n // 100), n)]
    raise KeyError(name)


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="data points")
    ap.add_argument("--m", type=int, default=3, help="coordinates per point")
    ap.add_argument("--queries", type=int, default=200_000, help="query points")
    ap.add_argument("--k", type=int, nargs="+", default=[1, 10], help="neighbours per query")
    ap.add_argument("--leafsize", type=int, default=None,
                    help="leaf size of both trees (default: each library's own default)")
    ap.add_argument("--data", nargs="+", default=["uniform", "clustered", "presorted", "duplicates"])
    ap.add_argument("--queries-from", default="data", choices=["data", "cube"],
                    help="queries near data points (jittered), or uniform in the unit cube, "
                         "far from most of clustered or presorted data")
    ap.add_argument("--search", default="standard", choices=["standard", "priority"])
    ap.add_argument("--dtype", default="float64", choices=["float64", "float32"])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    print(f"# {' '.join([os.path.basename(sys.executable)] + sys.argv)}")
    print(f"# {datetime.date.today()}  {platform.machine()}  {os.cpu_count()} cores  "
          f"numpy {np.__version__}  scipy {__import__('scipy').__version__}  seed {args.seed}")
    print(f"# n={args.n} m={args.m} queries={args.queries} from {args.queries_from}"
          f" search={args.search} dtype={args.dtype}"
          f" leafsize={args.leafsize or 'default'}")
    print(f"{'data':<11} {'k':>3} {'workers':>7} {'kiv s':>9} {'scipy s':>9} {'scipy/kiv':>9}")
    rng = np.random.default_rng(args.seed)
    kw_kiv = {} if args.leafsize is None else {"leafsize": args.leafsize}
    kw_sp = {} if args.leafsize is None else {"leafsize": args.leafsize}
    for name in args.data:
        pts = data_set(name, args.n, args.m, rng)
        if args.queries_from == "cube":
            qs = rng.random((args.queries, args.m))
        else:
            qs = pts[rng.integers(0, args.n, args.queries)]
            qs = qs + 1e-3 * rng.standard_normal(qs.shape)
        tk, tree = best_of(1, lambda: kiv.KDTree(pts, dtype=args.dtype, **kw_kiv))
        ts, ref = best_of(1, lambda: cKDTree(pts, **kw_sp))
        print(f"{name:<11} {'build':>3} {1:>7} {tk:9.3f} {ts:9.3f} {ts / tk:9.2f}")
        for k in args.k:
            for workers in (1, -1):
                tk, (d, _) = best_of(args.repeats, lambda: tree.query(
                    qs, k=k, workers=workers, search=args.search))
                ts, (rd, _) = best_of(args.repeats, lambda: ref.query(qs, k=k, workers=workers))
                rtol = 1e-12 if args.dtype == "float64" else 1e-5
                if not np.allclose(d, rd, rtol=rtol, atol=0):
                    sys.exit(f"{name} k={k}: kiv and scipy disagree")
                print(f"{name:<11} {k:>3} {workers:>7} {tk:9.3f} {ts:9.3f} {ts / tk:9.2f}")


if __name__ == "__main__":
    main()
