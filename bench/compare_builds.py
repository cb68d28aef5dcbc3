#!/usr/bin/python3
"""Times two builds of kiv against each other: the C++ searches
(bench/compare_searches.cpp) and the Python methods (bench/compare_methods.py),
run alternately on the same machine, and prints new / old for each.

    /usr/bin/python3 bench/compare_builds.py [--old 197e7a9] [--new WORKTREE]
        [--rounds 5] [--repeat 2] [--jobs 6] [--work /tmp/kiv-compare]

--old is a git revision, exported with git archive; --new is a source tree
(by default this one, uncommitted changes included) or a revision. Each is
built in Release with its Python module; the two timing programs are those
of this tree. The rounds alternate which build runs first; every figure is
the fastest of all its runs. A ratio above 1.05 is marked.
"""
import argparse
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def sh(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def source(rev_or_dir, work, tag):
    p = Path(rev_or_dir)
    if p.is_dir():
        return p.resolve()
    dest = work / f"{tag}-src"
    stamp = dest / ".kiv-rev"
    if not (stamp.exists() and stamp.read_text() == rev_or_dir):
        sh(["rm", "-rf", str(dest)])
        dest.mkdir(parents=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev_or_dir],
                                 check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", str(dest)], input=archive, check=True)
        stamp.write_text(rev_or_dir)
    return dest


def build(src, work, tag, jobs):
    b = work / f"{tag}-build"
    sh(["cmake", "-S", str(src), "-B", str(b), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DKIV_BUILD_TESTS=OFF", "-DKIV_BUILD_PROGRAMS=OFF", "-DKIV_BUILD_EXAMPLES=OFF",
        "-DKIV_BUILD_PYTHON=ON", "-DKIV_INSTALL=OFF"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", str(b), "-j", str(jobs), "--target", "kiv", "kivpy_module"],
       stdout=subprocess.DEVNULL)
    exe = work / f"{tag}-searches"
    sh(["c++", "-O2", "-std=c++17", "-ffp-contract=off", f"-I{src}/include", f"-I{b}/include",
        str(HERE / "compare_searches.cpp"), str(b / "libkiv.a"), "-pthread", "-o", str(exe)])
    return b, exe


def timings(cmd, env=None):
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    got = {}
    for line in out.splitlines():
        name, t = line.split()
        got[name] = float(t)
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", default="197e7a9")
    ap.add_argument("--new", default=str(ROOT))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--work", default="/tmp/kiv-compare")
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    builds = {}
    for tag, rev in (("old", a.old), ("new", a.new)):
        builds[tag] = build(source(rev, work, tag), work, tag, a.jobs)
    best = {"old": {}, "new": {}}
    for r in range(a.rounds):
        order = ("old", "new") if r % 2 == 0 else ("new", "old")
        for tag in order:
            b, exe = builds[tag]
            env = dict(os.environ, PYTHONPATH=str(b / "python"), PYTHONDONTWRITEBYTECODE="1")
            got = timings([str(exe), str(a.repeat)])
            got.update({"py:" + k: v for k, v in
                        timings([sys.executable, str(HERE / "compare_methods.py"), str(a.repeat)],
                                env).items()})
            for k, v in got.items():
                best[tag][k] = min(v, best[tag].get(k, v))
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr, flush=True)
    print(f"# kiv builds compared: old {a.old}, new {a.new}; {a.rounds} alternating rounds, "
          f"best of {a.repeat} runs each; {os.cpu_count()} cores, {platform.processor() or platform.machine()}, "
          f"{time.strftime('%Y-%m-%d')}")
    print(f"{'case':56s} {'old s':>10s} {'new s':>10s} {'new/old':>8s}")
    worst = 0.0
    for k in best["old"]:
        if k not in best["new"]:
            continue
        o, n = best["old"][k], best["new"][k]
        ratio = n / o if o > 0 else float("nan")
        worst = max(worst, ratio)
        mark = "  <-- slower" if ratio > 1.05 else ""
        print(f"{k:56s} {o:10.4f} {n:10.4f} {ratio:8.3f}{mark}")
    print(f"# worst ratio {worst:.3f}")


if __name__ == "__main__":
    main()
