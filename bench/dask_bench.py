"""kiv.dask.ShardedKDTree on LocalClusters of 1, 2, 4 and 8 worker processes,
beside one kiv.KDTree on one thread and on all cores, with the scheduler's
measured cost per task and the tasks of a query block.

    PYTHONPATH=build/release/python python3 bench/dask_bench.py                  # 4M 3-D points, 1M queries
    PYTHONPATH=build/release/python python3 bench/dask_bench.py --n 1000000 --workers 1 2

Each row starts, in an interpreter of its own, a LocalCluster of that many
worker processes (one thread each, loopback only) with one shard per worker, shards the same points and
answers the same queries, given as a Dask array in blocks of --block rows
(the answers are computed on the cluster and gathered). Answers are checked
against the single tree's, distances bit for bit. Per row: queries per
second at each k (the best of --repeat runs), the speed-up over the row of
one worker, the shards a query asks (mean), the tasks the scheduler started
per block (a scheduler plugin counts them) and the time per task of a
client.map of --tasks trivial tasks on that cluster (scheduler, worker and
their messages: the cost Dask adds to every task).
"load" is the machine's 1-minute load average when the row's searches
start: other work on the machine takes cores from the workers.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

import dask.array as da
import kiv
import kiv.dask
from distributed import Client, LocalCluster
from distributed.diagnostics.plugin import SchedulerPlugin


class TaskCount(SchedulerPlugin):
    """Counts the tasks the scheduler starts."""
    name = "kiv-bench-task-count"

    def __init__(self):
        self.started = 0

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "processing":
            self.started += 1


def take_count(dask_scheduler):
    plugin = dask_scheduler.plugins[TaskCount.name]
    n, plugin.started = plugin.started, 0
    return n


def timed(fn, repeat):
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def per_task_seconds(client, tasks):
    """Seconds per trivial task, client.map through to gather: the cost the
    scheduler and the worker add to every task."""
    def inc(x):
        return x + 1

    client.gather(client.map(inc, range(100), pure=False))  # warm
    t = time.perf_counter()
    client.gather(client.map(inc, range(tasks), pure=False))
    return (time.perf_counter() - t) / tasks


def data(args):
    rng = np.random.default_rng(1)
    return rng.random((args.n, args.dim)), rng.random((args.queries, args.dim))


def cluster_row(args):
    """One row: a LocalCluster of args.row workers, in this interpreter of
    its own (a cluster closed in the same process slowed the next one's
    searches by a quarter). Prints the row's figures as JSON."""
    pts, qs = data(args)
    blocks = -(-args.queries // args.block)
    cluster = LocalCluster(n_workers=args.row, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None, memory_limit=0)
    client = Client(cluster)
    client.register_scheduler_plugin(TaskCount())
    task_cost = per_task_seconds(client, args.tasks)
    t = time.perf_counter()
    opts = {} if args.leaf_order is None else dict(leaf_order=args.leaf_order == "on")
    index = kiv.dask.ShardedKDTree(pts, client=client, **opts)
    build = time.perf_counter() - t
    index.query(qs[:1000], k=max(args.k))  # warm the workers
    out = dict(load=os.getloadavg()[0], build=build, task_cost=task_cost, rate={}, asked={})
    for k in args.k:
        def run():
            # A new name each run: results still held from the last run
            # would otherwise be reused.
            fresh = da.from_array(qs, chunks=(args.block, args.dim), name=f"queries-{uuid.uuid4()}")
            d, i = index.query(fresh, k=k)
            return client.compute([d, i], sync=True)

        client.run_on_scheduler(take_count)
        dt, (d, _) = timed(run, args.repeat)
        if "tasks" not in out:
            out["tasks"] = client.run_on_scheduler(take_count) / args.repeat / blocks
        if not np.array_equal(d, np.load(os.path.join(args.expect, f"k{k}.npy"))):
            raise SystemExit(f"workers={args.row} k={k}: distances differ from the single tree's")
        out["rate"][k] = args.queries / dt
        out["asked"][k] = float(index.shards_asked(qs[:100_000], k=k).mean())
    index.close()
    client.close()
    cluster.close()
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=4_000_000)
    ap.add_argument("--dim", type=int, default=3)
    ap.add_argument("--queries", type=int, default=1_000_000)
    ap.add_argument("--block", type=int, default=100_000)
    ap.add_argument("--k", type=int, nargs="+", default=[10, 1])
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tasks", type=int, default=2000)
    ap.add_argument("--leaf-order", choices=["on", "off"], default=None,
                    help="the shards' leaf_order option (default: the index's own)")
    ap.add_argument("--row", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--expect", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.row is not None:
        return cluster_row(args)

    pts, qs = data(args)

    print(f"# {args.n} points, {args.dim}-D uniform; {args.queries} uniform queries in blocks of "
          f"{args.block}; {os.cpu_count()} cores; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    t = time.perf_counter()
    single = kiv.KDTree(pts)
    build_single = time.perf_counter() - t
    want, rows = {}, []
    for threads, label in ((-1, "kiv.KDTree, workers=-1"), (1, "kiv.KDTree, workers=1")):
        line = [label, "-", f"{os.getloadavg()[0]:.1f}", f"{build_single:.1f}" if threads == -1 else "-"]
        for k in args.k:
            dt, (d, _) = timed(lambda: single.query(qs, k=k, workers=threads), args.repeat)
            want[k] = d
            line.append(f"{args.queries / dt:,.0f}")
        rows.append(line + ["-"] * 4)

    expect = tempfile.mkdtemp(prefix="kiv-dask-bench-")
    for k in args.k:
        np.save(os.path.join(expect, f"k{k}.npy"), want[k])
    del single, pts
    base = {}
    for w in args.workers:
        argv = [sys.executable, __file__, "--row", str(w), "--expect", expect,
                "--n", str(args.n), "--dim", str(args.dim), "--queries", str(args.queries),
                "--block", str(args.block), "--repeat", str(args.repeat), "--tasks", str(args.tasks),
                "--k"] + [str(k) for k in args.k] + \
            ([] if args.leaf_order is None else ["--leaf-order", args.leaf_order])
        res = subprocess.run(argv, stdout=subprocess.PIPE, check=True, text=True)
        r = json.loads(res.stdout.strip().splitlines()[-1])
        line = ["sharded", str(w), f"{r['load']:.1f}", f"{r['build']:.1f}"]
        ups = []
        for k in args.k:
            rate = r["rate"][str(k)]
            base.setdefault(k, rate)
            line.append(f"{rate:,.0f}")
            ups.append(f"{rate / base[k]:.2f}")
        rows.append(line + [" / ".join(ups), " / ".join(f"{r['asked'][str(k)]:.3f}" for k in args.k),
                            f"{r['tasks']:.1f}", f"{r['task_cost'] * 1e6:,.0f}"])
    shutil.rmtree(expect, ignore_errors=True)

    ks = "/".join(map(str, args.k))
    head = ["index", "workers", "load", "build s"] + [f"queries/s k={k}" for k in args.k] + \
        [f"x one worker (k={ks})", f"shards asked per query (k={ks})",
         f"tasks per block (k={args.k[0]})", "us per trivial task"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
