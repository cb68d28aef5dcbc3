#!/usr/bin/env python3
"""Writes the sample input of kiv_demo: data.pts and query.pts, next to this file.

    python3 examples/make_sample.py

The generator is seeded, so the files come out the same every time. The data
are 200 points in the square [0, 10] x [0, 10]: three tight clusters and a
uniform background. The queries are five points: one in each cluster, one in
open space, and one equal to a data point (its nearest distance is 0).
"""
import os
import random

SEED = 20240611
N_POINTS = 200
CENTRES = [(2.5, 7.5), (7.0, 6.5), (5.0, 2.0)]


def fmt(p):
    return "%.3f %.3f\n" % p


def main():
    rng = random.Random(SEED)
    pts = []
    for i in range(N_POINTS):
        if i % 2 == 0:
            cx, cy = CENTRES[(i // 2) % len(CENTRES)]
            p = (cx + rng.gauss(0.0, 0.6), cy + rng.gauss(0.0, 0.6))
        else:
            p = (rng.uniform(0.0, 10.0), rng.uniform(0.0, 10.0))
        pts.append(tuple(round(min(max(c, 0.0), 10.0), 3) for c in p))
    queries = list(CENTRES) + [(9.5, 0.5), pts[rng.randrange(N_POINTS)]]

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "data.pts"), "w") as f:
        f.writelines(fmt(p) for p in pts)
    with open(os.path.join(here, "query.pts"), "w") as f:
        f.writelines(fmt(q) for q in queries)


if __name__ == "__main__":
    main()
