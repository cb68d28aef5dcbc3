"""Index files against a build, and pickling against scipy's cKDTree, in one run.

    PYTHONPATH=<build>/python python3 bench/index_bench.py [n] [rounds] [dir]

On n uniform 3-D points (default 1,000,000) with the module's defaults
(leafsize 16, the leaf-ordered copy), in `rounds` interleaved rounds
(default 9, the figures are medians): the build, tree.save(path),
kiv.load(path) and kiv.load(path, mmap=True), beside scipy's cKDTree build;
pickle.dumps plus pickle.loads at protocol 5, in-band and with out-of-band
buffers, of kiv's tree and of scipy's, each in three fresh processes of its
own in turn (the median of their medians). Then the file's size
beside the arrays it holds, and four processes that load the index mapped
and search it: what each adds to the machine's memory (Pss and private
bytes from /proc/<pid>/smaps_rollup, read while all four hold the index).
"""
import gc
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

import kiv

try:
    from scipy.spatial import cKDTree
except ImportError:  # the pickling rows then go without their peer
    cKDTree = None


def rollup():
    """Pss and private bytes of this process."""
    fields = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                fields[parts[0][:-1]] = int(parts[1]) * 1024
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def child(path, queries):
    """One of the four: maps the index, searches, reports, waits for the go.
    The queries are made before the first reading, so that only what the
    index adds is counted (the answers are dropped)."""
    q = np.random.default_rng(9).random((queries, 3))
    pss0, priv0 = rollup()
    tree = kiv.load(path, mmap=True)
    tree.query(q, k=10)
    print("ready", flush=True)
    sys.stdin.read(1)
    pss1, priv1 = rollup()
    print(pss1 - pss0, priv1 - priv0, flush=True)


def pickling(lib, n, rounds):
    """In a process of its own: the median seconds of pickle.dumps plus
    pickle.loads at protocol 5 of lib's tree ("kiv" or "scipy") over the
    bench's points, in-band and out-of-band, after one round trip of each
    to warm up. Each library is timed in a fresh process of its own, so
    that neither meets the allocator as the other left it (scipy's figures
    doubled or halved with the order of the rounds in one process)."""
    data = np.random.default_rng(5).random((n, 3))
    tree = kiv.KDTree(data) if lib == "kiv" else cKDTree(data)

    def in_band():
        return pickle.loads(pickle.dumps(tree, protocol=5))

    def out_of_band():
        bufs = []
        return pickle.loads(pickle.dumps(tree, protocol=5, buffer_callback=bufs.append), buffers=bufs)

    out = []
    for f in (in_band, out_of_band):
        f()
        out.append(median([timed(f)[0] for _ in range(rounds)]))
    print(*out, flush=True)


def timed(f):
    gc.collect()
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--pickle":
        pickling(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
    path = os.path.join(work, f"kiv_index_bench.{os.getpid()}.kvx")
    data = np.random.default_rng(5).random((n, 3))
    print(f"kiv index files: n {n}, 3-D uniform, module defaults; {os.cpu_count()} cores; "
          f"{rounds} rounds, medians; {time.strftime('%Y-%m-%d')}")

    runs = {}

    def keep(name, seconds):
        runs.setdefault(name, []).append(seconds)

    tree = kiv.KDTree(data)
    peer = cKDTree(data) if cKDTree is not None else None
    for _ in range(rounds):
        s, t = timed(lambda: kiv.KDTree(data))
        keep("kiv build", s)
        del t
        s, _ = timed(lambda: tree.save(path))
        keep("kiv save", s)
        s, t = timed(lambda: kiv.load(path))
        keep("kiv.load(path)", s)
        del t
        s, t = timed(lambda: kiv.load(path, mmap=True))
        keep("kiv.load(path, mmap=True)", s)
        del t
        if peer is not None:
            s, t = timed(lambda: cKDTree(data))
            keep("scipy build", s)
            del t
    # Pickling, each library in fresh processes, in turn.
    for _ in range(3):
        for lib in ("kiv", "scipy") if peer is not None else ("kiv",):
            out = subprocess.run([sys.executable, __file__, "--pickle", lib, str(n), str(rounds)],
                                 capture_output=True, text=True, check=True).stdout.split()
            keep(f"{lib} pickle, in-band", float(out[0]))
            keep(f"{lib} pickle, out-of-band", float(out[1]))

    build = median(runs["kiv build"])
    print(f"{'':34s} {'median ms':>10s} {'ratio':>8s}")
    for name, base, what in (("kiv build", build, "/ build"),
                             ("kiv save", build, "/ build"),
                             ("kiv.load(path)", build, "/ build"),
                             ("kiv.load(path, mmap=True)", build, "/ build"),
                             ("scipy build", build, "/ kiv build"),
                             ("kiv pickle, in-band", None, "/ scipy"),
                             ("scipy pickle, in-band", None, ""),
                             ("kiv pickle, out-of-band", None, "/ scipy"),
                             ("scipy pickle, out-of-band", None, "")):
        if name not in runs:
            continue
        m = median(runs[name])
        if base is None and what:
            peer_name = name.replace("kiv", "scipy")
            base = median(runs[peer_name]) if peer_name in runs else None
        ratio = f"{m / base:8.3f} {what}" if base else ""
        print(f"{name:34s} {m * 1e3:10.2f} {ratio}")

    size = os.path.getsize(path)
    stats = tree.stats()
    arrays = (2 * n * 3 * 8 + n * 4 + stats["n_splits"] * 40
              + (stats["n_leaves"] - stats["n_trivial"]) * 8)
    print(f"file {size / 1e6:.1f} MB: {size - arrays} bytes beyond the arrays it holds "
          f"(points, leaf copy, index array, {stats['n_splits']} split and "
          f"{stats['n_leaves'] - stats['n_trivial']} leaf records)")

    procs = [subprocess.Popen([sys.executable, __file__, "--child", path, "200000"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(4)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("g")
        p.stdin.flush()
    print("four processes mapping the index, each after 200k queries (k = 10):")
    for i, p in enumerate(procs):
        pss, priv = (int(v) for v in p.stdout.readline().split())
        p.wait()
        print(f"  process {i + 1} adds Pss {pss / 1e6:.1f} MB ({pss / size:.3f} of the file), "
              f"private {priv / 1e6:.1f} MB ({priv / size:.3f})")
    os.remove(path)


if __name__ == "__main__":
    main()
