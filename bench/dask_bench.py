"""Queries per second of kiv.dask.ShardedKDTree against the number of Dask
workers, beside one kiv.KDTree searching on all cores and on one, and the share of the
shards that the pruning asks per query.

    PYTHONPATH=build/release/python python3 bench/dask_bench.py            # 10M 3-D points
    PYTHONPATH=build/release/python python3 bench/dask_bench.py --n 1000000 --workers 1 2

Each row starts a LocalCluster of that many worker processes (one thread
each, loopback only) with one shard per worker, shards the same points and
answers the same queries; the numpy queries are cut into blocks of 65,536.
Answers are checked against the single tree's. Prints a Markdown table; "load"
is the machine's 1-minute load average when the row's searches start, since
other work on the machine takes cores from the workers.
"""
import argparse
import os
import time

import numpy as np

import kiv
import kiv.dask
from distributed import Client, LocalCluster


def timed(fn, repeat):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--dim", type=int, default=3)
    ap.add_argument("--queries", type=int, default=400_000)
    ap.add_argument("--k", type=int, nargs="+", default=[1, 10])
    ap.add_argument("--workers", type=int, nargs="+", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    cores = os.cpu_count()
    counts = args.workers or sorted({1, 2, 4, 8, cores})

    rng = np.random.default_rng(1)
    pts = rng.random((args.n, args.dim))
    qs = rng.random((args.queries, args.dim))

    print(f"# {args.n} points, {args.dim}-D uniform; {args.queries} uniform queries; "
          f"{cores} cores; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    t = time.perf_counter()
    single = kiv.KDTree(pts)
    build_single = time.perf_counter() - t
    want = {}
    line = [f"| kiv.KDTree, workers=-1 | - | {os.getloadavg()[0]:.0f} | {build_single:.1f}"]
    for k in args.k:
        dt, (d, _) = timed(lambda: single.query(qs, k=k, workers=-1), args.repeat)
        want[k] = d
        line.append(f"{args.queries / dt:,.0f}")
    rows = [" | ".join(line) + " | - |"]
    line = [f"| kiv.KDTree, workers=1 | - | {os.getloadavg()[0]:.0f} | -"]
    for k in args.k:
        dt, _ = timed(lambda: single.query(qs, k=k, workers=1), 1)
        line.append(f"{args.queries / dt:,.0f}")
    rows.append(" | ".join(line) + " | - |")

    for w in counts:
        cluster = LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, memory_limit=0)
        client = Client(cluster)
        t = time.perf_counter()
        index = kiv.dask.ShardedKDTree(pts, client=client)
        build = time.perf_counter() - t
        index.query(qs[:1000], k=max(args.k))  # warm the workers
        line = [f"| sharded | {w} | {os.getloadavg()[0]:.0f} | {build:.1f}"]
        shares = []
        for k in args.k:
            dt, (d, _) = timed(lambda: index.query(qs, k=k), args.repeat)
            if not np.array_equal(d, want[k]):
                raise SystemExit(f"workers={w} k={k}: distances differ from the single tree's")
            line.append(f"{args.queries / dt:,.0f}")
            asked = index.shards_asked(qs[:100_000], k=k)
            shares.append(f"{asked.mean() / index.n_shards:.3f}")
        rows.append(" | ".join(line) + f" | {' / '.join(shares)} |")
        index.close()
        client.close()
        cluster.close()

    head = ["index", "workers", "load", "build s"] + [f"queries/s k={k}" for k in args.k] + \
        [f"shards asked per query (k={'/'.join(map(str, args.k))})"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print(r)


if __name__ == "__main__":
    main()
