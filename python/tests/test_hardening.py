"""Faults a hostile user can reach: squared distances beyond the type's
range, arguments that would make huge allocations or wrap around, Ctrl-C in
a long search, and a capped search waiting behind uncapped ones."""
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kiv
from conftest import interrupted_run

# (points, dtype): bounding boxes whose squared diagonal reaches the largest value.
TOO_SPREAD = [
    ([[0.0], [6e200], [1e201]], np.float64),
    ([[0.0, 0.0], [1.2e154, 1.2e154]], np.float64),
    ([[-1e154], [1e154]], np.float64),
    ([[0.0], [3e19]], np.float32),
    ([[-1.7e308], [1.7e308]], np.float64),
]


@pytest.mark.parametrize("pts,dtype", TOO_SPREAD)
def test_data_beyond_the_range_of_squared_distances_is_refused(pts, dtype):
    with pytest.raises(ValueError, match=r"^data is too widely spread: the squares of its "
                                         r"coordinate ranges sum to at least the largest"):
        kiv.KDTree(pts, dtype=dtype)


@pytest.mark.parametrize("pts,dtype", [([[0.0], [1.3e154]], np.float64),
                                       ([[0.0, 0.0], [1e19, 1e19]], np.float32),
                                       ([[1e300], [1e300]], np.float64)])
def test_data_just_inside_the_range_is_searched_exactly(pts, dtype):
    tree = kiv.KDTree(pts, dtype=dtype)
    d, i = tree.query(pts, k=len(pts))
    assert np.isfinite(d).all() and sorted(i[0]) == list(range(len(pts)))


def test_queries_too_far_from_the_data_are_refused_and_infinite_ones_find_nothing():
    # Squared distances to the query would overflow to inf and tie.
    tree = kiv.KDTree([[0.0], [1.0]])
    with pytest.raises(ValueError, match=r"^x\[1\] lies too far from the data"):
        tree.query([[1.0], [1.4e154]])
    for method in ("query_ball_point", "count_ball"):
        with pytest.raises(ValueError, match="lies too far"):
            getattr(tree, method)([[1.5e154]], 1.0)
    f32 = kiv.KDTree([[0.0], [1.0]], dtype=np.float32)
    with pytest.raises(ValueError, match="largest float32"):
        f32.query([2e19])
    # A query beyond float32's range becomes infinite: no neighbours, as scipy.
    assert f32.query([1e300]) == (np.inf, 2)
    assert tree.query([[-np.inf]], k=2)[1].tolist() == [[2, 2]]


@pytest.mark.parametrize("far", [[0], [40_000], [99_999], [70_000, 30_001], [16_384, 16_383]])
def test_the_first_query_too_far_is_named_on_any_number_of_threads(far):
    # The check runs in parts on several threads: the row named is the
    # first, wherever the parts split; an infinite row is never refused.
    tree = kiv.KDTree([[0.0, 0.0], [1.0, 1.0]])
    x = np.zeros((100_000, 2))
    x[5] = np.inf
    x[far] = 1.4e154
    for workers in (1, 3, -1):
        for method in ("query", "count_ball"):
            with pytest.raises(ValueError, match=rf"^x\[{min(far)}\] lies too far from the data"):
                getattr(tree, method)(x, *([1.0] if method == "count_ball" else []),
                                      workers=workers)


@pytest.mark.parametrize("kwargs,message", [
    (dict(k=2**31), "k must be at most 2147483647"),
    (dict(k=10**15), "k must be at most 2147483647"),
    (dict(k=[1, 2**40]), "k must be at most 2147483647"),
    (dict(workers=2**31), "workers must be at most 2147483647"),
    (dict(workers=2**64), "workers must be at most 2147483647"),
])
def test_huge_arguments_are_refused_before_any_work(kwargs, message):
    tree = kiv.KDTree(np.random.default_rng(101).random((10, 2)))
    with pytest.raises(ValueError) as err:
        tree.query(np.zeros((3, 2)), **kwargs)
    assert str(err.value) == message


def test_ctrl_c_stops_a_long_parallel_query():
    # Uninterrupted, the query runs for many seconds on all cores.
    script = textwrap.dedent("""
        import numpy as np
        import kiv
        rng = np.random.default_rng(0)
        tree = kiv.KDTree(rng.random((100000, 16)))
        qs = rng.random((50000, 16))
        print("ready", flush=True)
        try:
            tree.query(qs, k=10, workers=-1)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            # The workers have stopped: the tree answers again at once.
            print(tree.query(qs[0], k=1)[1] < tree.n, flush=True)
    """)
    out, err = interrupted_run(script)
    assert out.split() == ["interrupted", "True"], err


def test_a_capped_query_is_not_starved_by_uncapped_ones():
    # Eight threads search without a cap all the time. A capped query must
    # neither wait for them (as it did behind a process-wide cap that
    # searches took turns to set) nor run under their setting: each of its
    # answers is the one it gets alone, and a capped one.
    rng = np.random.default_rng(103)
    tree = kiv.KDTree(rng.random((20000, 3)))
    qs = rng.random((200, 3))
    many = rng.random((20000, 3))
    alone = tree.query(qs, k=4, max_visit=5)[0]
    stop = threading.Event()

    def uncapped():
        while not stop.is_set():
            tree.query(many, k=4)

    threads = [threading.Thread(target=uncapped) for _ in range(8)]
    for t in threads:
        t.start()
    done = threading.Event()
    results = []

    def capped():
        for _ in range(20):
            results.append(tree.query(qs, k=4, max_visit=5)[0])
        done.set()

    c = threading.Thread(target=capped)
    c.start()
    try:
        # A liveness bound, far above the time the capped queries take.
        assert done.wait(120), "the capped query never got its turn"
    finally:
        stop.set()
        for t in threads + [c]:
            t.join()
    exact = tree.query(qs, k=4)[0]
    assert (alone > exact).any(), "a cap of five points should cut some searches short"
    for r in results:
        np.testing.assert_array_equal(r, alone)


def test_a_tree_handle_keeps_its_tree_alive():
    # The pair searches reach a tree through a handle; one kept after its
    # tree is dropped (and its memory reused) must still reach a live tree.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import gc
        import numpy as np
        import kiv
        rng = np.random.default_rng(7)
        tree = kiv.KDTree(rng.random((3000, 3)))
        handle, other = tree._native.handle(), kiv.KDTree(rng.random((50, 3)))._native.handle()
        want = kiv._kiv.pairs64.pairs(handle, 0.05, 0.0, 1, "set")
        del tree
        gc.collect()
        junk = [np.full((3000, 3), 1e300) for _ in range(20)]
        print(kiv._kiv.pairs64.pairs(handle, 0.05, 0.0, 1, "set") == want,
              len(kiv._kiv.pairs64.ball_tree(other, handle, 0.1, 0.0, 1, False, "lists")))
    """)], capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert out.returncode == 0 and out.stdout.split() == ["True", "50"], out.stderr


class _Crafted:
    """Unpickles as kiv's reduced state for the given dump text."""

    def __init__(self, text):
        self.text = text

    def __reduce__(self):
        return (kiv._restore, (self.text.encode(), "float64", 0, None, None))


SPREAD_DUMP = ("#KIV 1.1.2 exact double kd\npoints 1 2\n0 -1e300\n1 1e300\ntree 1 2 16\n"
               "-1e300\n1e300\nleaf 2 0 1\n")


def test_every_way_into_a_tree_makes_the_same_data_checks(tmp_path):
    # Points 2e300 apart: squared distances overflow, so the pair methods
    # would find them within 1e300 of each other.
    with pytest.raises(ValueError, match="^data is too widely spread"):
        kiv.KDTree([[-1e300], [1e300]])
    (tmp_path / "spread.dmp").write_text(SPREAD_DUMP)
    with pytest.raises(ValueError, match="^data is too widely spread"):
        kiv.load(tmp_path / "spread.dmp")
    with pytest.raises(ValueError, match="^data is too widely spread"):
        pickle.loads(pickle.dumps(_Crafted(SPREAD_DUMP)))
    fine = pickle.loads(pickle.dumps(_Crafted(SPREAD_DUMP.replace("300", "100"))))
    assert fine.query_pairs(1e100) == set()


class _Recorder:
    """Stands in for a tree's compiled object and notes what is asked of it."""

    def __init__(self, native):
        self.native, self.asked = native, set()

    def __getattr__(self, name):
        self.asked.add(name)
        return getattr(self.native, name)


def test_a_bounded_query_does_not_walk_the_tree():
    # The bound must not cost more than the query: nothing that visits every
    # node (statistics, the node table, printing) may be asked for.
    rng = np.random.default_rng(11)
    tree = kiv.KDTree(rng.random((20000, 3)))
    rec = _Recorder(tree._native)
    tree._native = rec
    for bound in (0.0, 0.001, 0.05, 10.0):
        for qs in (rng.random(3), rng.random((10, 3)), rng.random((400, 3))):
            tree.query(qs, k=2, distance_upper_bound=bound)
    assert rec.asked <= {"query", "first_far", "bucket", "n", "dim"}, rec.asked


PAIR_CALLS = {
    "query_pairs": "tree.query_pairs(0.3, output_type='ndarray')",
    "query_ball_tree": "tree.query_ball_tree(tree, 0.3)",
    "count_neighbors": "tree.count_neighbors(tree, [0.1, 0.5], weights=(w, None), workers=2)",
    "sparse_distance_matrix": "tree.sparse_distance_matrix(tree, 0.3, output_type='ndarray')",
}


@pytest.mark.parametrize("method", PAIR_CALLS)
def test_ctrl_c_stops_a_long_pair_walk(method):
    # Uninterrupted, each walk runs for half a minute or more.
    script = textwrap.dedent(f"""
        import time
        import numpy as np
        import kiv
        rng = np.random.default_rng(0)
        tree = kiv.KDTree(rng.random((400000, 8)))
        w = rng.random(400000)
        print("ready", flush=True)
        start = time.monotonic()
        try:
            {PAIR_CALLS[method]}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - start), flush=True)
    """)
    out, err = interrupted_run(script, timeout=120)
    words = out.split()
    assert words[:1] == ["interrupted"], err
    # The walk stops within moments of the signal, not at its end.
    assert int(words[1]) <= 5, out


def test_weighted_counts_of_many_radii_take_memory_near_the_result():
    # One million radii: the answer is 8 MB. The counts were summed in 64
    # rows of bins at once (520 MB); now a few rows at a time.
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import kiv
        rng = np.random.default_rng(5)
        a = kiv.KDTree(rng.random((2000, 3)))
        w = rng.random(2000)
        r = np.linspace(0, 1.8, 1_000_000)
        small = a.count_neighbors(a, r[::1000], weights=(w, w))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        got = a.count_neighbors(a, r, weights=(w, w))
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grew // 1024, got.shape[0], bool(np.allclose(got[::1000], small, rtol=1e-12)))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    words = out.stdout.split()
    assert words[1:] == ["1000000", "True"], out.stderr
    assert int(words[0]) < 48, f"peak memory grew by {words[0]} MB"
