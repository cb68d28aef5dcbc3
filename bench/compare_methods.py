#!/usr/bin/python3
"""kiv.KDTree's methods timed on fixed data, for bench/compare_builds.py,
which runs this script against two builds of the module in turn.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/compare_methods.py [repeat]

Prints one line "name seconds" per method: the best of `repeat` runs.
Uses only what every 1.x module offers, so old and new builds run it alike.
"""
import sys
import time

import numpy as np

import kiv


def best_of(repeat, f):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def data_set(name, n, m, rng):
    if name == "uniform":
        return rng.random((n, m))
    centres = rng.random((max(1, n // 1000), m))
    return centres[rng.integers(0, len(centres), n)] + 0.02 * rng.standard_normal((n, m))


def run(name, n, m, nq, repeat):
    rng = np.random.default_rng(7)
    data = data_set(name, n, m, rng)
    queries = data_set(name, nq, m, rng)
    other = data_set(name, n // 4, m, rng)

    def line(what, t):
        print(f"{name}{m}/{what} {t:.6f}", flush=True)

    line("build", best_of(repeat, lambda: kiv.KDTree(data)))
    tree = kiv.KDTree(data)
    small = kiv.KDTree(other)
    d10, _ = tree.query(queries[:2000], k=10)
    r = float(np.median(d10[:, -1]))      # about ten neighbours
    far = 1e-9                            # nothing within it
    for k in (1, 10):
        line(f"query_k{k}", best_of(repeat, lambda: tree.query(queries, k=k)))
    line("query_k10_workers-1", best_of(repeat, lambda: tree.query(queries, k=10, workers=-1)))
    line("query_k10_bounded", best_of(repeat, lambda: tree.query(queries, k=10,
                                                                   distance_upper_bound=r)))
    line("query_k1_bound_empty", best_of(repeat, lambda: tree.query(queries, k=1,
                                                                      distance_upper_bound=far)))
    line("query_k10_eps0.5", best_of(repeat, lambda: tree.query(queries, k=10, eps=0.5)))
    line("query_ball_point", best_of(repeat, lambda: tree.query_ball_point(queries, r)))
    line("query_ball_point_sorted_false",
         best_of(repeat, lambda: tree.query_ball_point(queries, r, return_sorted=False)))
    line("count_ball", best_of(repeat, lambda: tree.count_ball(queries, r)))
    line("query_ball_point_length",
         best_of(repeat, lambda: tree.query_ball_point(queries, r, return_length=True)))
    line("query_pairs_set", best_of(repeat, lambda: small.query_pairs(r)))
    line("query_pairs_ndarray", best_of(repeat, lambda: small.query_pairs(r, output_type="ndarray")))
    line("query_ball_tree", best_of(repeat, lambda: small.query_ball_tree(tree, r)))
    radii = np.linspace(r / 4, 2 * r, 10)
    line("count_neighbors_1", best_of(repeat, lambda: small.count_neighbors(tree, r)))
    line("count_neighbors_10", best_of(repeat, lambda: small.count_neighbors(tree, radii)))
    w_small, w_tree = rng.random(small.n), rng.random(tree.n)
    line("count_neighbors_10_weighted",
         best_of(repeat, lambda: small.count_neighbors(tree, radii, weights=(w_small, w_tree))))
    line("count_neighbors_self_10", best_of(repeat, lambda: small.count_neighbors(small, radii)))
    line("sparse_distance_matrix_coo",
         best_of(repeat, lambda: small.sparse_distance_matrix(tree, r, output_type="coo_matrix")))
    line("sparse_distance_matrix_dict",
         best_of(repeat, lambda: small.sparse_distance_matrix(tree, r, output_type="dict")))


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    run("uniform", 200000, 3, 100000, repeat)
    run("clustered", 100000, 8, 50000, repeat)


if __name__ == "__main__":
    main()
