#!/usr/bin/python3
"""Tree builds from Python: kiv.KDTree against pykdtree and scipy's cKDTree.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/build_bench.py \\
        [--repeat 5] [--data uniform stars clustered16] [--scale 1.0]

Every row builds the same points with each library in turn, interleaved,
and keeps each one's fastest of --repeat builds (the machine may be shared):
scipy's cKDTree(data, leafsize=16) with its defaults, pykdtree's
KDTree(data, leafsize=16) (Debian's python3-pykdtree; its build runs on one
thread whatever OMP_NUM_THREADS says), and kiv.KDTree(data) with its
defaults (leafsize 16, the leaf-ordered copy) on one thread (workers=1)
and on all cores (workers=-1), and without the copy (leaf_order=False) on
one thread, which shows what the copy costs. The ratios are kiv's time over
the peer's (below 1: kiv is faster); the targets are kiv on one thread at
most pykdtree's time and on all cores at most 0.3 of it. The all-core tree
is checked to be the one-thread tree (indices and exact dump).

Data sets: 1M uniform points in 3-D; 116k points shaped like a star
catalogue (a magnitude-limited sample: most stars near the Sun, thinning
with distance, flattened toward the galactic plane, a few dense clusters,
distances rounded, 5% at one placeholder distance far out, 3% listed
twice); 1M points in 16-D around 1,000 centres. --scale multiplies every n.
"""
import argparse
import datetime
import os
import platform
import sys
import time

import numpy as np

import kiv

try:
    from scipy.spatial import cKDTree
except ImportError:
    sys.exit("build_bench.py compares with scipy's cKDTree: install python3-scipy")
try:
    from pykdtree.kdtree import KDTree as PyKDTree
except ImportError:
    sys.exit("build_bench.py compares with pykdtree: install python3-pykdtree")


def stars(n, rng):
    """n 3-D points in parsecs shaped like a bright-star catalogue."""
    n_far = n // 20
    n_twice = n * 3 // 100
    n_cluster = n // 10
    n_field = n - n_far - n_twice - n_cluster
    # Field stars: distances log-normal about 100 pc, directions flattened
    # toward the plane z = 0.
    d = np.exp(rng.normal(np.log(100.0), 0.9, n_field))
    u = rng.standard_normal((n_field, 3))
    u[:, 2] *= 0.3
    field = u / np.linalg.norm(u, axis=1)[:, None] * d[:, None]
    # Clusters: 40 tight groups of very different sizes.
    centres = rng.standard_normal((40, 3)) * 150.0
    sizes = rng.pareto(1.2, 40) + 1
    which = rng.choice(40, n_cluster, p=sizes / sizes.sum())
    cluster = centres[which] + rng.standard_normal((n_cluster, 3)) * rng.uniform(0.5, 5, 40)[which, None]
    # Stars without a measured parallax all sit at one placeholder distance.
    v = rng.standard_normal((n_far, 3))
    far = v / np.linalg.norm(v, axis=1)[:, None] * 100000.0
    pts = np.concatenate([field, cluster, far])
    # Catalogue precision: positions to a hundredth of a parsec, so that
    # neighbours often share coordinates.
    pts = np.round(pts, 2)
    twice = pts[rng.integers(0, len(pts), n_twice)]
    pts = np.concatenate([pts, twice])
    return pts[rng.permutation(len(pts))]


def data_set(name, scale, rng):
    if name == "uniform":
        n = int(1_000_000 * scale)
        return f"uniform 3-D, {n}", rng.random((n, 3))
    if name == "stars":
        n = int(116_000 * scale)
        return f"stars 3-D, {n}", stars(n, rng)
    if name == "clustered16":
        n = int(1_000_000 * scale)
        centres = rng.random((1000, 16))
        pts = centres[rng.integers(0, 1000, n)] + 0.01 * rng.standard_normal((n, 16))
        return f"clustered 16-D, {n}", pts
    raise SystemExit(f"unknown data set {name!r}")


BUILDS = [
    ("scipy", lambda x: cKDTree(x, leafsize=16)),
    ("pykdtree", lambda x: PyKDTree(x, leafsize=16)),
    ("kiv 1", lambda x: kiv.KDTree(x)),
    ("kiv all", lambda x: kiv.KDTree(x, workers=-1)),
    ("kiv 1 no copy", lambda x: kiv.KDTree(x, leaf_order=False)),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--data", nargs="+", default=["uniform", "stars", "clustered16"])
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    rng = np.random.default_rng(20270110)
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
          f"numpy {np.__version__}, fastest of {args.repeat}")
    print(f"# {' '.join(sys.argv)}")
    head = ["data"] + [b[0] for b in BUILDS] + ["1/pyk", "all/pyk", "1/scipy", "all/scipy"]
    print(" | ".join(head))
    for name in args.data:
        label, x = data_set(name, args.scale, rng)
        x = np.ascontiguousarray(x, dtype=np.float64)
        best = {b[0]: float("inf") for b in BUILDS}
        for _ in range(args.repeat):
            for key, build in BUILDS:
                t0 = time.perf_counter()
                tree = build(x)
                best[key] = min(best[key], time.perf_counter() - t0)
                del tree
        one, every = kiv.KDTree(x), kiv.KDTree(x, workers=-1)
        if not (np.array_equal(one.indices, every.indices)
                and one._native.dump_exact() == every._native.dump_exact()):
            sys.exit(f"{label}: the all-core tree differs from the one-thread tree")
        pk, sp = best["pykdtree"], best["scipy"]
        row = [label] + [f"{best[b[0]] * 1e3:.1f} ms" for b in BUILDS]
        row += [f"{best['kiv 1'] / pk:.2f}", f"{best['kiv all'] / pk:.2f}",
                f"{best['kiv 1'] / sp:.2f}", f"{best['kiv all'] / sp:.2f}"]
        print(" | ".join(row))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
