#!/usr/bin/python3
"""pyresample's resample_nearest on pykdtree's tree and on kiv.pykdtree's.

    OMP_NUM_THREADS=1 PYTHONPATH=build/release/python /usr/bin/python3 bench/pyresample_bench.py \\
        [--n 1000000] [--repeat 5]

n source points (a swath of random longitudes and latitudes) resampled
onto n target points, radius_of_influence 50 km, with Debian's pyresample,
whose kd_tree module builds and queries pykdtree's KDTree; the kiv rows put
kiv.pykdtree.KDTree in its place (the one import a pykdtree user changes).
Both read OMP_NUM_THREADS for their thread count (unset: all cores). Each
figure is the fastest of --repeat calls, the tree's build included; the
results are checked to be equal.
"""
import argparse
import datetime
import os
import platform
import sys
import time

import numpy as np

try:
    import pyresample.kd_tree as kd_tree
    from pyresample.geometry import SwathDefinition
except ImportError:
    sys.exit("pyresample_bench.py needs pyresample: install python3-pyresample")
import kiv.pykdtree


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(20270113)

    def swath(n):
        return SwathDefinition(lons=rng.uniform(-20, 20, n), lats=rng.uniform(30, 70, n))

    source, target = swath(args.n), swath(args.n)
    data = rng.random(args.n)
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {platform.node()}, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}; "
          f"n = {args.n}, fastest of {args.repeat}")
    peers = {"pykdtree": kd_tree.KDTree, "kiv": kiv.pykdtree.KDTree}
    best = {name: float("inf") for name in peers}
    out = {}
    for _ in range(args.repeat):
        for name, tree in peers.items():
            kd_tree.KDTree = tree
            t0 = time.perf_counter()
            out[name] = kd_tree.resample_nearest(source, data, target, radius_of_influence=50_000,
                                                 fill_value=None)
            best[name] = min(best[name], time.perf_counter() - t0)
            time.sleep(0.1)  # pykdtree's OpenMP threads spin a while after its queries
    kd_tree.KDTree = peers["pykdtree"]
    if not np.ma.allequal(out["kiv"], out["pykdtree"]):
        sys.exit("kiv's resampling differs from pykdtree's")
    print(f"resample_nearest: pykdtree {best['pykdtree']:.3f} s, kiv {best['kiv']:.3f} s, "
          f"kiv / pykdtree {best['kiv'] / best['pykdtree']:.2f}")


if __name__ == "__main__":
    main()
