#!/usr/bin/python3
"""scipy's cKDTree on a data set written by kiv_bench, for the batch comparison.

    KIV_BENCH_DUMP=/tmp/kivdata KIV_BENCH_N=1000000 KIV_BENCH_DIMS=3 \
        KIV_BENCH_SHAPES=uniform KIV_BENCH_QUERIES=100000 \
        kiv_bench --benchmark_filter='batch10|knn10/kiv-kd32-std'
    /usr/bin/python3 bench/scipy_batch.py /tmp/kivdata/uniform_d3_n1000000 3 100000

Builds the tree with scipy's defaults and answers every query for its 10
nearest neighbours with workers=-1 (all cores) and workers=1, and prints the
time per query and the throughput of both, to set beside the "batch10" and
"knn10" rows of kiv_bench on the same data.
"""
import os
import sys
import time

import numpy as np
from scipy.spatial import cKDTree


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: scipy_batch.py <base path> <dim> <queries>")
    base, dim, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = np.fromfile(base + ".data", dtype=np.float64).reshape(-1, dim)
    queries = np.fromfile(base + ".queries", dtype=np.float64).reshape(-1, dim)[:m]
    t0 = time.perf_counter()
    tree = cKDTree(data)
    build = time.perf_counter() - t0
    print(f"scipy {__import__('scipy').__version__} cKDTree, n = {len(data)}, d = {dim}, "
          f"{len(queries)} queries, {os.cpu_count()} cores; build {build * 1e3:.1f} ms")
    for workers in (-1, 1):
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            dist, idx = tree.query(queries, k=10, workers=workers)
            t = time.perf_counter() - t0
            best = t if best is None else min(best, t)
        print(f"  workers={workers:2d}: {best * 1e6 / len(queries):8.3f} us per query, "
              f"{len(queries) / best:12.0f} queries/s (best of 3)")
    # The same answer as kiv's, to rounding: the 10th distance, squared.
    print(f"  checksum of squared 10th distances: {np.sum(dist[:, 9] ** 2):.12g}")


if __name__ == "__main__":
    main()
