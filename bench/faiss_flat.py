#!/usr/bin/python3
"""FAISS's brute-force IndexFlatL2 on a data set written by kiv_bench, on one core.

    KIV_BENCH_DUMP=/tmp/kivdata KIV_BENCH_N=100000,1000000 KIV_BENCH_DIMS=16 \
        KIV_BENCH_SHAPES=uniform KIV_BENCH_QUERIES=1000 KIV_BENCH_BUDGET=0 \
        kiv_bench --benchmark_filter='knn10/kiv-lo'
    /usr/bin/python3 bench/faiss_flat.py /tmp/kivdata/uniform_d16_n100000 16 1000

FAISS works in float32: the data and queries are rounded to it. Answers the
queries for their k nearest neighbours (k = 1 and 10) with one thread, the
whole batch in one call (FAISS's best case) and one query per call (as kiv's
single-query rows run), best of three, and prints the time per query.
"""
import sys
import time

import faiss
import numpy as np


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: faiss_flat.py <base path> <dim> <queries>")
    base, dim, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = np.fromfile(base + ".data", dtype=np.float64).reshape(-1, dim).astype(np.float32)
    queries = np.fromfile(base + ".queries", dtype=np.float64).reshape(-1, dim)[:m]
    queries = np.ascontiguousarray(queries.astype(np.float32))
    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatL2(dim)
    index.add(data)
    print(f"faiss {faiss.__version__} IndexFlatL2, n = {len(data)}, d = {dim}, "
          f"{len(queries)} queries, one thread")
    for k in (1, 10):
        best_batch = best_single = None
        for _ in range(3):
            t0 = time.perf_counter()
            index.search(queries, k)
            t = time.perf_counter() - t0
            best_batch = t if best_batch is None else min(best_batch, t)
            t0 = time.perf_counter()
            for i in range(len(queries)):
                index.search(queries[i:i + 1], k)
            t = time.perf_counter() - t0
            best_single = t if best_single is None else min(best_single, t)
        print(f"  k = {k:2d}: batch {best_batch * 1e6 / len(queries):9.3f} us per query, "
              f"one per call {best_single * 1e6 / len(queries):9.3f} us per query")


if __name__ == "__main__":
    main()
