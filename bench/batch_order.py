#!/usr/bin/python3
"""The order of a batch: the library's batch (kivkSearchBatch, which takes
a batch of kivQueryOrderMin queries or more along a Z-order curve) against
the same searches in the caller's order, on the same threads.

    /usr/bin/python3 bench/batch_order.py --batch build/release/bench/kiv_query_batch \\
        [--repeat 3] [--sizes 100000 1000000 10000000] [--batches 2048 32768 1000000]

Trees of n uniform 3-D points (bucket 16, the leaf-ordered copy, as the
Python module builds them); batches of m queries, uniform in the same cube,
either in random order or already sorted along a Z-order curve (10 bits a
coordinate, the order a caller who sorts his queries would give); k = 1 and
10; one thread and all cores. Each figure is the fastest of --repeat
batches in ns a query; "gain" is caller's order over the batch's (above 1:
the batch's order pays).
"""
import argparse
import datetime
import os
import platform
import subprocess
import sys
import tempfile

import numpy as np


def morton_sorted(q):
    """q's rows sorted along a Z-order curve over the unit cube."""
    cells = np.minimum((q * 1024).astype(np.uint64), 1023)
    code = np.zeros(len(q), np.uint64)
    for bit in range(10):
        for d in range(3):
            code |= ((cells[:, d] >> np.uint64(bit)) & np.uint64(1)) << np.uint64(3 * bit + d)
    return q[np.argsort(code, kind="stable")]


def run(exe, dpath, qpath, k, threads, repeat, order):
    out = subprocess.run([exe, dpath, qpath, str(k), str(threads), str(repeat), "16", order],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batch", required=True, help="the kiv_query_batch program")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000, 10_000_000])
    ap.add_argument("--batches", type=int, nargs="+", default=[2048, 32768, 1_000_000])
    args = ap.parse_args()
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; fastest of {args.repeat}; "
          "ns a query")
    print(f"# {' '.join(sys.argv)}")
    print(" | ".join(["n", "m", "queries", "k", "threads", "load", "caller", "batch", "gain"]),
          flush=True)
    rng = np.random.default_rng(20270112)
    tmp = tempfile.mkdtemp(prefix="kiv_batch_order_")
    dpath, qpath = os.path.join(tmp, "data.npy"), os.path.join(tmp, "queries.npy")
    try:
        for n in args.sizes:
            np.save(dpath, rng.random((n, 3)))
            for m in args.batches:
                q = rng.random((m, 3))
                for name, qs in (("random", q), ("sorted", morton_sorted(q))):
                    np.save(qpath, np.ascontiguousarray(qs))
                    for k in (1, 10):
                        for threads in (1, 0):
                            load = os.getloadavg()[0]
                            caller, c1 = run(args.batch, dpath, qpath, k, threads, args.repeat,
                                             "caller")
                            batch, c2 = run(args.batch, dpath, qpath, k, threads, args.repeat,
                                            "batch")
                            if c1 != c2:
                                sys.exit(f"n={n} m={m}: the two orders' answers differ")
                            print(" | ".join([str(n), str(m), name, str(k),
                                              "1" if threads == 1 else "all", f"{load:.1f}",
                                              f"{caller / m * 1e9:.0f}", f"{batch / m * 1e9:.0f}",
                                              f"{caller / batch:.2f}"]), flush=True)
    finally:
        for f in os.listdir(tmp):
            os.remove(os.path.join(tmp, f))
        os.rmdir(tmp)


if __name__ == "__main__":
    main()
