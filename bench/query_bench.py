#!/usr/bin/python3
"""Queries from Python: kiv.KDTree against pykdtree, scipy's cKDTree and the
library's own batch on the same tree, in one run.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/query_bench.py \\
        [--repeat 5] [--rows uniform stars clustered16 k500 big] [--threads 1 all] \\
        [--scale 1.0] [--batch build/release/bench/kiv_query_batch]

Every row answers the same queries with each library in turn, interleaved,
and keeps each one's fastest of --repeat batches (the machine may be
shared): scipy's cKDTree(data, leafsize=16).query(x, k, workers=w),
pykdtree's KDTree(data, leafsize=16).query(x, k) (Debian's
python3-pykdtree; its queries run on OMP_NUM_THREADS threads, so each
thread count runs in a process of its own with that variable set),
kiv.KDTree(data).query(x, k, workers=w) with its defaults, and the
library's batch (kivkSearchBatch through bench/query_batch.cpp, on the tree
the module builds, squared distances) on the same points and queries, its
program run in turn with the others. The builds are not timed. The ratios
are kiv's time over the peer's (below 1: kiv is faster) and over the
library's batch (the module's cost per query).
kiv's answers are checked against scipy's (distances to a few ulps, indices
naming points at those distances) and against the batch's checksum.

Rows (--scale multiplies every n):
  uniform     1M uniform 3-D points, 200k uniform queries
  stars       116k points shaped like a star catalogue (bench/build_bench.py:
              clustered, skewed, many duplicates), 116k queries: the
              points themselves in random order, each moved by up to a
              hundredth of a parsec
  clustered16 1M 16-D points around 1,000 centres, 200k queries drawn
              like them
  k500        200k uniform 3-D points, 20k queries, k = 500, one thread
  big         10M uniform 3-D points, 1M uniform queries (random order),
              all cores
Threads: "1" is one thread everywhere, "all" all cores (workers=-1, the
batch's 0, pykdtree without OMP_NUM_THREADS).
"""
import argparse
import datetime
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from build_bench import stars  # noqa: E402

ROWS = {
    # name: (threads, ks)
    "uniform": (("1", "all"), (1, 10)),
    "stars": (("1", "all"), (1, 10)),
    "clustered16": (("1", "all"), (1, 10)),
    "k500": (("1",), (500,)),
    "big": (("all",), (1, 10)),
}


def row_data(name, scale, rng):
    """The row's label, points and queries."""
    def n(v):
        return max(1, int(v * scale))
    if name == "uniform":
        return f"uniform 3-D, {n(1e6)}", rng.random((n(1e6), 3)), rng.random((n(2e5), 3))
    if name == "stars":
        pts = stars(n(116_000), rng)
        q = pts[rng.permutation(len(pts))] + rng.uniform(-0.01, 0.01, pts.shape)
        return f"stars 3-D, {len(pts)}", pts, q
    if name == "clustered16":
        centres = rng.random((1000, 16))
        pts = centres[rng.integers(0, 1000, n(1e6))] + 0.01 * rng.standard_normal((n(1e6), 16))
        q = centres[rng.integers(0, 1000, n(2e5))] + 0.01 * rng.standard_normal((n(2e5), 16))
        return f"clustered 16-D, {n(1e6)}", pts, q
    if name == "k500":
        return f"uniform 3-D, {n(2e5)}", rng.random((n(2e5), 3)), rng.random((n(2e4), 3))
    if name == "big":
        return f"uniform 3-D, {n(1e7)}", rng.random((n(1e7), 3)), rng.random((n(1e6), 3))
    raise SystemExit(f"unknown row {name!r}")


def fastest(f, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def batch_seconds(exe, dpath, qpath, k, threads, repeat):
    out = subprocess.run([exe, dpath, qpath, str(k), "1" if threads == "1" else "0", str(repeat)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[3])


def check(label, k, x, q, kd, ki, sd, checksum):
    """kiv's distances are scipy's (to a few ulps), its indices name points
    at those distances (equal distances may name either), and its squared
    distances sum to the library's batch's."""
    kd, ki, sd = (a.reshape(len(a), -1) for a in (kd, ki, sd))
    if not np.allclose(kd, sd, rtol=1e-12, atol=0):
        sys.exit(f"{label}, k={k}: kiv's distances differ from scipy's")
    for lo in range(0, len(q), 100_000):
        part = slice(lo, lo + 100_000)
        at = np.sqrt(((q[part, None, :] - x[ki[part]]) ** 2).sum(axis=-1))
        if not np.allclose(at, kd[part], rtol=1e-12, atol=0):
            sys.exit(f"{label}, k={k}: kiv's indices name points at other distances")
    if not np.isclose((kd * kd).sum(), checksum, rtol=1e-9):
        sys.exit(f"{label}, k={k}: kiv's answers differ from the library's batch")


def child(args):
    """One thread count's rows, run with OMP_NUM_THREADS already set."""
    import kiv
    from pykdtree.kdtree import KDTree as PyKDTree
    from scipy.spatial import cKDTree

    threads = args.child
    workers = 1 if threads == "1" else -1
    tmp = tempfile.mkdtemp(prefix="kiv_query_bench_")
    for name in args.rows:
        if threads not in ROWS[name][0]:
            continue
        rng = np.random.default_rng(20270111)
        label, x, q = row_data(name, args.scale, rng)
        x = np.ascontiguousarray(x, np.float64)
        q = np.ascontiguousarray(q, np.float64)
        dpath, qpath = os.path.join(tmp, "data.npy"), os.path.join(tmp, "queries.npy")
        np.save(dpath, x)
        np.save(qpath, q)
        sp, pk, kv = cKDTree(x, leafsize=16), PyKDTree(x, leafsize=16), kiv.KDTree(x)
        for k in ROWS[name][1]:
            load = os.getloadavg()[0]
            runs = {
                "scipy": lambda: sp.query(q, k, workers=workers),
                "pykdtree": lambda: pk.query(q, k),
                "kiv": lambda: kv.query(q, k, workers=workers),
            }
            best = {key: float("inf") for key in runs}
            lib = float("inf")
            for _ in range(args.repeat):
                for key, run in runs.items():
                    best[key] = min(best[key], fastest(run, 1))
                    # pykdtree's OpenMP threads spin for a while after its
                    # queries, taking the cores from whatever runs next (kiv
                    # on all cores right after took 1.8 times its time): a
                    # pause lets them sleep.
                    time.sleep(0.1)
                # The library's batch in turn with the others (its program
                # builds the tree anew each time; the build is not timed).
                t, checksum = batch_seconds(args.batch, dpath, qpath, k, threads, 2)
                lib = min(lib, t)
            kd, ki = kv.query(q, k, workers=workers)
            sd, _ = sp.query(q, k, workers=workers)
            check(label, k, x, q, kd, ki, sd, checksum)
            row = [label, f"{len(q)} queries", f"k={k}", threads,
                   f"{load:.1f}"] + [f"{best[key] * 1e3:.1f}" for key in runs]
            row += [f"{lib * 1e3:.1f}", f"{best['kiv'] / best['pykdtree']:.2f}",
                    f"{best['kiv'] / best['scipy']:.2f}", f"{best['kiv'] / lib:.2f}"]
            print(" | ".join(row), flush=True)
        del sp, pk, kv
    for f in os.listdir(tmp):
        os.remove(os.path.join(tmp, f))
    os.rmdir(tmp)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--rows", nargs="+", default=list(ROWS))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--threads", nargs="+", default=["1", "all"], choices=["1", "all"])
    ap.add_argument("--batch", default=None, help="the kiv_query_batch program")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    for name in args.rows:
        if name not in ROWS:
            sys.exit(f"unknown row {name!r}; rows: {' '.join(ROWS)}")
    if args.batch is None:
        import kiv
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(kiv.__file__))))
        args.batch = os.path.join(build, "bench", "kiv_query_batch")
    if not os.access(args.batch, os.X_OK):
        sys.exit(f"no kiv_query_batch at {args.batch}: build the bench targets or pass --batch")
    if args.child is not None:
        child(args)
        return
    import numpy
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"numpy {numpy.__version__}, fastest of {args.repeat}; times in ms")
    print(f"# {' '.join(sys.argv)}")
    print(" | ".join(["data", "queries", "k", "threads", "load", "scipy", "pykdtree", "kiv",
                      "library", "kiv/pyk", "kiv/scipy", "kiv/library"]), flush=True)
    for threads in args.threads:
        env = dict(os.environ)
        if threads == "1":
            env["OMP_NUM_THREADS"] = "1"
        else:
            env.pop("OMP_NUM_THREADS", None)
        cmd = [sys.executable, os.path.abspath(__file__), "--child", threads,
               "--repeat", str(args.repeat), "--scale", str(args.scale), "--batch", args.batch,
               "--rows", *args.rows]
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
