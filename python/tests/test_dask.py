"""kiv.dask.ShardedKDTree on a LocalCluster of worker processes against a
single kiv.KDTree over the same points, the brute-force oracle, a worker
killed during a query and workers whose memory limit is below the data's
size."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402

import kiv  # noqa: E402
import kiv.dask  # noqa: E402
from conftest import cKDTree, check_indices, scipy_sq_dists, sq_dists  # noqa: E402

WORKERS = 4
MEMORY_LIMIT = 500e6  # bytes per worker; the memory test's data set is larger


@pytest.fixture(scope="module")
def client():
    # A worker reaching for data on a killed worker retries until the connect
    # timeout (30 s by default) before the data is recomputed; 5 s keeps the
    # failure test short. Workers inherit this setting.
    with dask.config.set({"distributed.comm.timeouts.connect": "5s"}):
        cluster = distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           memory_limit=MEMORY_LIMIT)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def make_points(name, dim, seed):
    """(points, queries) of a data set; queries include far ones and ones on
    the points themselves."""
    rng = np.random.default_rng(seed)
    if name == "uniform":
        pts = rng.random((3000, dim))
    elif name == "clustered":
        centres = rng.random((6, dim)) * 10
        pts = np.concatenate([c + 0.02 * rng.standard_normal((500, dim)) for c in centres])
    elif name == "duplicates":
        base = rng.random((15, dim))
        pts = base[rng.integers(0, 15, 3000)]
    else:
        raise KeyError(name)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    qs = np.concatenate([lo + (hi - lo) * rng.random((150, dim)), pts[::60],
                         hi + 3.0 * (hi - lo + 1.0) * rng.random((10, dim))])
    return pts, qs


CASES = [(name, dim) for name in ("uniform", "clustered", "duplicates") for dim in (1, 3, 16)]
BALL_R = {1: 0.002, 3: 0.05, 16: 0.5}


@pytest.fixture(scope="module", params=CASES, ids=[f"{n}-d{d}" for n, d in CASES])
def case(request, client):
    name, dim = request.param
    pts, qs = make_points(name, dim, seed=dim)
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=6, client=client)
    return dict(pts=pts, qs=qs, sharded=sharded, single=kiv.KDTree(pts), d2=sq_dists(qs, pts, np.float64))


@pytest.mark.parametrize("k", [1, 10])
def test_k_nearest_equal_single_tree(case, k):
    d, i = case["sharded"].query(case["qs"], k=k)
    want, _ = case["single"].query(case["qs"], k=k)
    assert d.shape == want.shape and i.dtype == np.int64
    np.testing.assert_array_equal(d, want)  # bit for bit
    n = len(case["pts"])
    d, i = d.reshape(len(d), -1), i.reshape(len(i), -1)
    check_indices(d, i, case["d2"], n)
    # Neighbours at equal distance come by increasing index.
    same = d[:, 1:] == d[:, :-1]
    assert (i[:, 1:][same] > i[:, :-1][same]).all()


@pytest.mark.parametrize("k", [1, 10])
def test_approximate_k_nearest_keep_the_bound(case, k):
    eps = 0.5
    d, i = case["sharded"].query(case["qs"], k=k, eps=eps)
    exact, _ = case["single"].query(case["qs"], k=k)
    d, i, exact = (a.reshape(len(a), -1) for a in (d, i, exact))
    assert (d >= exact).all()
    assert (d <= (1 + eps) * exact * (1 + 1e-12)).all()
    check_indices(d, i, case["d2"], len(case["pts"]))


@pytest.mark.parametrize("eps", [0, 0.5])
def test_ball_lists_and_counts(case, eps):
    qs, sharded, single = case["qs"], case["sharded"], case["single"]
    r = BALL_R[qs.shape[1]] * (qs.max() - qs.min() + 1.0)
    got = sharded.query_ball_point(qs, r, eps=eps)
    counts = sharded.count_ball(qs, r, eps=eps)
    assert got.dtype == object and got.shape == (len(qs),)
    if eps == 0:
        want = single.query_ball_point(qs, r)
        assert [list(g) for g in got] == [list(w) for w in want]
        np.testing.assert_array_equal(counts, single.count_ball(qs, r))
        # Nearest first, ties by index, as the single tree sorts them: by
        # distances summed in scipy's order (from 8 coordinates up not the
        # library's coordinate-0-first one).
        near = sharded.query_ball_point(qs, r, return_sorted=False)
        assert [list(g) for g in near] == [list(w) for w in single.query_ball_point(
            qs, r, return_sorted=False)]
        d2 = scipy_sq_dists(qs, case["pts"], np.float64)
        for j, lst in enumerate(near):
            keys = [(d2[j, p], p) for p in lst]
            assert keys == sorted(keys) and sorted(lst) == list(want[j])
    else:
        inner = single.query_ball_point(qs, r / (1 + eps))
        outer = single.query_ball_point(qs, r)
        for g, a, b in zip(got, inner, outer):
            assert set(a) <= set(g) <= set(b)
        np.testing.assert_array_equal(counts, [len(g) for g in got])


def test_pair_counts_and_pairs_equal_single_tree(client, case):
    pts, sharded, single = case["pts"], case["sharded"], case["single"]
    dim = pts.shape[1]
    # About ten neighbours a point at the middle radius (none but its
    # duplicates for the data of duplicates), every pair at the last.
    near = float(np.median(single.query(pts[::15], k=11)[0][:, -1]))
    radii = np.array([0.0, 0.5 * near, near, 2.0 * near, np.inf])
    rng = np.random.default_rng(dim)
    other = pts[rng.integers(0, len(pts), 700)] + near * rng.standard_normal((700, dim))
    other_tree = kiv.KDTree(other)
    other_sharded = kiv.dask.ShardedKDTree(other, n_shards=3, client=client)
    w, wo = rng.integers(0, 4, len(pts)), rng.integers(0, 4, len(other)).astype(float)
    cases = [  # (other for the sharded index, other for the tree, keyword arguments)
        (sharded, single, {}), (sharded, single, dict(weights=w)),
        (sharded, single, dict(weights=(w, None), cumulative=False)),
        (other_tree, other_tree, {}), (other, other_tree, dict(weights=(None, wo))),
        (other_sharded, other_tree, dict(weights=(w, wo), cumulative=False)),
    ]
    for o_sharded, o_single, kw in cases:
        got = sharded.count_neighbors(o_sharded, radii, **kw)
        want = single.count_neighbors(o_single, radii, **kw)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    got = sharded.count_neighbors(other_sharded, radii[2])
    assert type(got) is int and got == single.count_neighbors(other_tree, radii[2])
    r = radii[2]
    pairs = sharded.query_pairs(r)
    assert pairs.dtype == np.intp and (pairs[:, 0] < pairs[:, 1]).all()
    np.testing.assert_array_equal(pairs, np.unique(single.query_pairs(r, output_type="ndarray"), axis=0))
    np.testing.assert_array_equal(np.unique(sharded.query_pairs(r, output_type="dask").compute(), axis=0),
                                  pairs)
    if cKDTree is not None:
        np.testing.assert_array_equal(sharded.count_neighbors(sharded, radii),
                                      cKDTree(pts).count_neighbors(cKDTree(pts), radii))
    if len(pairs) > 50_000:  # the sets below would take seconds (the data of duplicates)
        return
    assert sharded.query_pairs(r, output_type="set") == single.query_pairs(r)
    if cKDTree is not None:
        assert sharded.query_pairs(r, output_type="set") == cKDTree(pts).query_pairs(r)
    approx = set(map(tuple, sharded.query_pairs(r, eps=0.5).tolist()))
    assert single.query_pairs(r / 1.5) <= approx <= single.query_pairs(r)


@pytest.mark.parametrize("options", [dict(dtype=np.float32), dict(shrink="simple", leafsize=4),
                                     dict(split="fair", leafsize=1)],
                         ids=["float32", "bd-simple", "kd-fair"])
def test_tree_options_reach_every_shard(client, options):
    pts, qs = make_points("clustered", 3, seed=11)
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=5, client=client, **options)
    single = kiv.KDTree(pts, **options)
    for k in (1, 7):
        d, i = sharded.query(qs, k=k)
        want, _ = single.query(qs, k=k)
        assert d.dtype == want.dtype
        np.testing.assert_array_equal(d, want)
    np.testing.assert_array_equal(sharded.count_ball(qs, 0.1), single.count_ball(qs, 0.1))


def test_more_neighbours_than_a_shard_or_the_data(client):
    pts, qs = make_points("uniform", 2, seed=5)
    pts = pts[:20]
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=6, client=client)
    assert sharded.shard_sizes.sum() == 20 and sharded.shard_sizes.max() < 10
    single = kiv.KDTree(pts)
    d, i = sharded.query(qs, k=10)
    np.testing.assert_array_equal(d, single.query(qs, k=10)[0])
    d, i = sharded.query(qs, k=25)  # past n: inf and index n, as scipy
    np.testing.assert_array_equal(d[:, :20], single.query(qs, k=20)[0])
    assert np.isinf(d[:, 20:]).all() and (i[:, 20:] == 20).all()
    # Ranks and an upper bound on the distance, as kiv.KDTree.query.
    for kw in (dict(k=[2, 9]), dict(k=5, distance_upper_bound=0.2), dict(k=3, search="priority")):
        got, want = sharded.query(qs, **kw), single.query(qs, **kw)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1][np.isinf(got[0])], 20)


DEGENERATE = {
    "empty": np.empty((0, 2)),
    "one_point": np.array([[0.5, -0.25]]),
    "identical": np.full((50, 2), 0.75),
    "wide": np.array([[1e153, -1e153], [0.0, 0.0], [-1e153, 1e153], [1e153, 1e153], [3.0, 4.0]]),
    # Points on the cut planes and queries equidistant from several shards.
    "lattice": np.stack(np.meshgrid(np.arange(8.0), np.arange(8.0), indexing="ij"), -1).reshape(-1, 2),
}


@pytest.mark.parametrize("name", sorted(DEGENERATE))
def test_degenerate_data_equal_single_tree(client, name):
    pts = DEGENERATE[name]
    half = np.arange(0.5, 8.0, 1.0)
    qs = np.concatenate([np.random.default_rng(8).random((20, 2)), [[1e153, 1e153], [0.75, 0.75]],
                         np.stack(np.meshgrid(half, half), -1).reshape(-1, 2)])
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=4, client=client)
    single = kiv.KDTree(pts)
    n = len(pts)
    d, i = sharded.query(qs, k=3)
    if n >= 3:
        want, _ = single.query(qs, k=3)
        np.testing.assert_array_equal(d, want)
        check_indices(d, i, sq_dists(qs, pts, np.float64), n)
        same = d[:, 1:] == d[:, :-1]
        assert (i[:, 1:][same] > i[:, :-1][same]).all()
    else:
        if n:
            np.testing.assert_array_equal(d[:, :n], single.query(qs, k=n)[0].reshape(len(qs), n))
        assert np.isinf(d[:, n:]).all() and (i[:, n:] == n).all()
    for r in (0.0, 0.3, 1.0, np.inf):
        np.testing.assert_array_equal(sharded.count_ball(qs, r), single.count_ball(qs, r))


def test_shapes_and_dask_arrays(client):
    pts, qs = make_points("uniform", 3, seed=7)
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=4, client=client)
    single = kiv.KDTree(pts)
    # numpy in, numpy out, shaped as kiv.KDTree's
    for x, k in ((qs[0], 1), (qs[0], 3), (qs[:12].reshape(3, 4, 3), 1), (qs[:12].reshape(3, 4, 3), 2)):
        got, want = sharded.query(x, k=k), single.query(x, k=k)
        assert type(got[0]) is type(want[0]) and np.shape(got[0]) == np.shape(want[0])
        np.testing.assert_array_equal(got[0], want[0])
    assert sharded.query_ball_point(qs[0], 0.1, return_sorted=True) == \
        sorted(single.query_ball_point(qs[0], 0.1))
    assert sharded.count_ball(qs[0], 0.1) == single.count_ball(qs[0], 0.1)
    # Dask in, Dask out, chunked as the queries' rows
    dq = da.from_array(qs, chunks=(37, 3))
    d, i = sharded.query(dq, k=4)
    assert isinstance(d, da.Array) and d.chunks[0] == dq.chunks[0]
    d, i = client.compute([d, i], sync=True)
    np.testing.assert_array_equal(d, single.query(qs, k=4)[0])
    counts = sharded.count_ball(dq, da.from_array(np.linspace(0, 0.2, len(qs)), chunks=50))
    assert isinstance(counts, da.Array)
    np.testing.assert_array_equal(counts.compute(), single.count_ball(qs, np.linspace(0, 0.2, len(qs))))
    # A Dask array of points is sharded without passing through this process.
    dp = da.from_array(pts, chunks=(333, 3))
    np.testing.assert_array_equal(
        kiv.dask.ShardedKDTree(dp, n_shards=3, client=client).query(qs, k=2)[0],
        single.query(qs, k=2)[0])


@pytest.mark.parametrize("call, match", [
    (lambda t, q: t.query(q, k=0), "k must be at least 1"),
    (lambda t, q: t.query(q[:, :2]), "vectors of length 3"),
    (lambda t, q: t.query(q, eps=-1), "eps must be a non-negative"),
    (lambda t, q: t.query(q, search="fast"), "unknown search"),
    (lambda t, q: t.count_ball(q, -1.0), "r must be non-negative"),
    (lambda t, q: t.query_ball_point(q, [0.1, 0.2]), "does not match the queries"),
    (lambda t, q: t.count_neighbors(t, -1.0), "r must be non-negative"),
    (lambda t, q: t.count_neighbors(t, [0.2, 0.1], cumulative=False), "must be non-decreasing"),
    (lambda t, q: t.count_neighbors(t, [[0.1]]), "one-dimensional array"),
    (lambda t, q: t.count_neighbors(q[:, :2], 0.1), "of shape \\(n, 3\\)"),
    (lambda t, q: t.count_neighbors(kiv.KDTree(q[:, :2]), 0.1), "different dimensionality"),
    (lambda t, q: t.count_neighbors(kiv.KDTree(q, dtype=np.float32), 0.1), "different dtypes"),
    (lambda t, q: t.count_neighbors(t, 0.1, weights=np.ones(5)), "Number of weights differ"),
    (lambda t, q: t.count_neighbors(q, 0.1, weights=np.ones(200)), "Specify weights for both"),
    (lambda t, q: t.count_neighbors(t, 0.1, p=1), "p must be 2"),
    (lambda t, q: t.query_pairs(-0.5), "r must be a non-negative number"),
    (lambda t, q: t.query_pairs(0.1, output_type="list"), "Invalid output type"),
])
def test_bad_arguments(client, call, match):
    pts, qs = make_points("uniform", 3, seed=2)
    sharded = kiv.dask.ShardedKDTree(pts[:200], n_shards=2, client=client)
    with pytest.raises((ValueError, TypeError), match=match):
        call(sharded, qs)


def test_bad_points_and_options(client):
    with pytest.raises(ValueError, match="2-D array"):
        kiv.dask.ShardedKDTree(np.zeros(5), client=client)
    with pytest.raises(ValueError, match="unknown split rule"):
        kiv.dask.ShardedKDTree(np.zeros((5, 2)), client=client, split="nope")
    with pytest.raises(ValueError, match="n_shards must be at least 1"):
        kiv.dask.ShardedKDTree(np.zeros((5, 2)), client=client, n_shards=0)
    # Each shard alone is narrow enough; together they are not, as for one tree.
    wide = np.array([[-1e154, 0.0], [-1e154, 1.0], [1e154, 0.0], [1e154, 1.0]])
    with pytest.raises(ValueError, match="data is too widely spread"):
        kiv.KDTree(wide)
    with pytest.raises(ValueError, match="data is too widely spread"):
        kiv.dask.ShardedKDTree(wide, client=client, n_shards=2)


def test_importing_kiv_leaves_dask_alone():
    code = ("import sys, kiv; assert 'dask' not in sys.modules; "
            "kiv.dask.ShardedKDTree; assert 'dask' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))


def test_worker_killed_during_a_query(client):
    rng = np.random.default_rng(3)
    pts = rng.random((200_000, 3))
    qs = rng.random((60_000, 3))
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=WORKERS, client=client)
    shard = sharded._shards[0]

    def holders():
        return set(*client.who_has([shard]).values())

    victim = holders().pop()
    d, i = sharded.query(da.from_array(qs, chunks=(2000, 3)), k=10)
    fd, fi = client.compute([d, i])
    deadline = time.time() + 60
    while not client.processing(workers=[victim])[victim] and time.time() < deadline:
        time.sleep(0.005)
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    d, i = fd.result(timeout=120), fi.result(timeout=120)
    want, _ = kiv.KDTree(pts).query(qs, k=10)
    np.testing.assert_array_equal(d, want)
    # The shard was rebuilt on a living worker and keeps answering; the
    # nanny replaced the killed worker.
    np.testing.assert_array_equal(sharded.query(qs[:100], k=3)[0], want[:100, :3])
    assert holders() and victim not in holders()
    client.wait_for_workers(WORKERS, timeout=300)


def test_worker_killed_during_pair_counts(client):
    import threading
    rng = np.random.default_rng(4)
    pts = rng.random((150_000, 3))
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=2 * WORKERS, client=client)
    victim = set(*client.who_has([sharded._shards[0]]).values()).pop()
    pid = client.run(os.getpid, workers=[victim])[victim]

    def kill_when_busy():
        deadline = time.time() + 60
        while not client.processing(workers=[victim])[victim] and time.time() < deadline:
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)

    killer = threading.Thread(target=kill_when_busy)
    killer.start()
    radii = np.array([0.005, 0.01, 0.02])
    w = rng.integers(0, 3, len(pts))
    got = sharded.count_neighbors(sharded, radii, weights=w)
    killer.join()
    single = kiv.KDTree(pts)
    np.testing.assert_array_equal(got, single.count_neighbors(single, radii, weights=w))
    np.testing.assert_array_equal(sharded.query_pairs(0.004),
                                  np.unique(single.query_pairs(0.004, output_type="ndarray"), axis=0))
    client.wait_for_workers(WORKERS, timeout=300)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_data_larger_than_a_worker_memory_limit(client):
    n, m = 4_200_000, 16  # 538 MB of points, made chunk by chunk on the workers
    pts = da.random.RandomState(9).random_sample((n, m), chunks=(125_000, m))
    assert pts.nbytes > MEMORY_LIMIT
    # Without the leaf-ordered copies, which would double what the workers hold.
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=4 * WORKERS, client=client, leaf_order=False)

    def held():
        w = distributed.get_worker()
        return sum(dask.sizeof.sizeof(v) for v in w.data.values())

    assert max(client.run(held).values()) < MEMORY_LIMIT
    local = pts.compute(scheduler="sync")  # here, not on the workers
    qs = np.random.default_rng(4).random((200, m))
    d, i = sharded.query(qs, k=5)
    want, _ = kiv.KDTree(local).query(qs, k=5)
    np.testing.assert_array_equal(d, want)


class _TaskCount(distributed.diagnostics.plugin.SchedulerPlugin):
    """Records every task the scheduler starts."""
    name = "kiv-test-task-count"

    def __init__(self):
        self.keys = []

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "processing":
            self.keys.append(key)


def _started_tasks(dask_scheduler):
    plugin = dask_scheduler.plugins[_TaskCount.name]
    keys, plugin.keys = plugin.keys, []
    return keys


@pytest.fixture(scope="module")
def many_shards(client):
    pts = np.random.default_rng(12).random((64_000, 3))
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=128, client=client)
    client.register_scheduler_plugin(_TaskCount())
    return pts, sharded, kiv.KDTree(pts)


@pytest.mark.parametrize("where", ["inside", "corner"])
def test_a_compact_block_makes_a_few_tasks_among_many_shards(client, many_shards, where):
    pts, sharded, single = many_shards
    lo, hi = sharded.shard_boxes
    s = 37
    if where == "inside":  # around the middle of one shard's box
        qs = (lo[s] + hi[s]) / 2 + (hi[s] - lo[s]) * 0.2 * (np.random.default_rng(1).random((500, 3)) - 0.5)
    else:  # around a corner of a box, where several shards meet
        qs = lo[s] + 0.01 * np.random.default_rng(2).random((500, 3))
    for call in (lambda t: t.query(qs, k=10), lambda t: t.count_ball(qs, 0.02),
                 lambda t: t.query_ball_point(qs, 0.02)):
        client.run_on_scheduler(_started_tasks)
        got = call(sharded)
        tasks = client.run_on_scheduler(_started_tasks)
        assert len(tasks) <= 24, tasks
        want = call(single)
        if isinstance(got, tuple):
            got, want = got[0], want[0]
        if got.dtype == object:
            assert [list(g) for g in got] == [list(w) for w in want]
        else:
            np.testing.assert_array_equal(got, want)
    # A block spread over the whole space reaches every shard.
    client.run_on_scheduler(_started_tasks)
    sharded.query(np.random.default_rng(3).random((500, 3)), k=10)
    assert len(client.run_on_scheduler(_started_tasks)) > 128


def test_numpy_queries_are_routed_into_compact_blocks(client, many_shards):
    pts, sharded, single = many_shards
    qs = np.random.default_rng(4).random((2 * 65536 + 5000, 3))  # three blocks, in no order
    client.run_on_scheduler(_started_tasks)
    d, i = sharded.query(qs, k=4)
    routed = len(client.run_on_scheduler(_started_tasks))
    np.testing.assert_array_equal(d, single.query(qs, k=4)[0])
    np.testing.assert_array_equal(sharded.count_ball(qs, 0.01), single.count_ball(qs, 0.01))
    got, want = sharded.query_ball_point(qs[:70000], 0.01), single.query_ball_point(qs[:70000], 0.01)
    assert all(list(g) == list(w) for g, w in zip(got, want))
    client.run_on_scheduler(_started_tasks)
    lazy = sharded.query(da.from_array(qs, chunks=(65536, 3)), k=4)  # the same blocks as given
    np.testing.assert_array_equal(client.compute(lazy[0], sync=True), d)
    assert routed < len(client.run_on_scheduler(_started_tasks)) / 2


def test_pair_methods_and_save_refuse_a_closed_index(client, tmp_path):
    sharded = kiv.dask.ShardedKDTree(np.random.default_rng(0).random((100, 2)), n_shards=2, client=client)
    sharded.close()
    for call in (lambda t: t.count_neighbors(t, 0.1), lambda t: t.query_pairs(0.1),
                 lambda t: t.save(tmp_path / "index")):
        with pytest.raises(ValueError, match="the ShardedKDTree is closed"):
            call(sharded)


# -- saved indices --------------------------------------------------------------


@pytest.fixture(scope="module")
def saved(client, tmp_path_factory):
    pts, qs = make_points("clustered", 3, seed=21)
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=5, client=client, dtype=np.float32, leafsize=8)
    where = tmp_path_factory.mktemp("saved") / "index"
    sharded.save(where)
    return pts, qs, sharded, where


def test_a_saved_index_opens_with_the_same_answers(client, saved):
    pts, qs, sharded, where = saved
    single = kiv.KDTree(pts, dtype=np.float32, leafsize=8)
    before = sorted(os.listdir(where))
    assert len(before) == 2 * 5 + 1 and "manifest.json" in before
    sharded.save(where)  # again: the files of the first save go
    assert len(os.listdir(where)) == len(before) and sorted(os.listdir(where)) != before
    opened = kiv.dask.ShardedKDTree.load(where, client=client)
    assert (opened.n, opened.m, opened.n_shards, opened.dtype) == (len(pts), 3, 5, np.float32)
    np.testing.assert_array_equal(opened.shard_sizes, sharded.shard_sizes)
    np.testing.assert_array_equal(opened.shard_boxes[0], sharded.shard_boxes[0])
    for index in (sharded, opened):  # the saved index answers from its files too
        d, i = index.query(qs, k=7)
        np.testing.assert_array_equal(d, single.query(qs, k=7)[0])
        np.testing.assert_array_equal(index.count_ball(qs, 0.1), single.count_ball(qs, 0.1))
        assert index.count_neighbors(index, 0.05) == single.count_neighbors(single, 0.05)
        assert index.query_pairs(0.01, output_type="set") == single.query_pairs(0.01)


def test_a_save_writes_through_a_linked_manifest(client, saved, tmp_path):
    sharded, elsewhere = saved[2], tmp_path / "kept" / "manifest.json"
    where = tmp_path / "index"
    where.mkdir()
    elsewhere.parent.mkdir()
    elsewhere.write_text("old")
    (where / "manifest.json").symlink_to(elsewhere)
    sharded.save(where)
    assert (where / "manifest.json").is_symlink() and json.loads(elsewhere.read_text())["n"] == sharded.n
    np.testing.assert_array_equal(kiv.dask.ShardedKDTree.load(where, client=client).shard_sizes,
                                  sharded.shard_sizes)


def _damage(where, fn):
    man = json.loads((where / "manifest.json").read_text())
    fn(where, man)


def _rewrite(where, man, fix_checksum=True):
    import zlib
    man.pop("checksum", None)
    if fix_checksum:
        man["checksum"] = zlib.crc32(json.dumps(man, sort_keys=True, separators=(",", ":")).encode())
    (where / "manifest.json").write_text(json.dumps(man))


def _rewrite_ids(where, man, s, change):
    """Changes a shard's indices and records their checksum, as a crafted
    save would."""
    import zlib
    ids = change(np.load(where / man["shards"][s]["ids"]))
    np.save(where / man["shards"][s]["ids"], ids)
    man["shards"][s]["ids_crc32"] = zlib.crc32(np.ascontiguousarray(ids).tobytes())
    _rewrite(where, man)


def _flip_byte(path, at):
    raw = bytearray(path.read_bytes())
    raw[at] ^= 0x01
    path.write_bytes(bytes(raw))


DAMAGE = [
    ("no manifest", lambda w, man: (w / "manifest.json").unlink(), FileNotFoundError, "no manifest"),
    ("not JSON", lambda w, man: (w / "manifest.json").write_text("{\"format\": "), ValueError,
     "the manifest is damaged \\(not JSON"),
    ("a count edited", lambda w, man: _rewrite(w, dict(man, n=man["n"] + 1), fix_checksum=False),
     ValueError, "its checksum does not match"),
    ("another version", lambda w, man: _rewrite(w, dict(man, version=99)), ValueError,
     "manifest version 99 is not supported"),
    ("sizes that do not add up", lambda w, man: _rewrite(w, dict(man, n=man["n"] + 1)), ValueError,
     "do not add up to n"),
    ("a box outside its cell", lambda w, man: _rewrite(
        w, dict(man, shards=[dict(man["shards"][0], hi=[1e9] * 3)] + man["shards"][1:])), ValueError,
     "box does not lie in its cell"),
    ("files of two shards exchanged", lambda w, man: _rewrite(w, dict(man, shards=[
        dict(man["shards"][0], file=man["shards"][1]["file"])] + man["shards"][1:])), ValueError,
     "does not match the manifest|do not fill the box"),
    ("an index file missing", lambda w, man: (w / man["shards"][2]["file"]).unlink(), FileNotFoundError,
     "must be shared by the workers"),
    ("a byte of the indices changed", lambda w, man: _flip_byte(w / man["shards"][3]["ids"], -3),
     ValueError, "indices file is damaged"),
    ("a byte of an index file changed", lambda w, man: _flip_byte(w / man["shards"][1]["file"], -3),
     ValueError, "Checksum mismatch in the leaf copy section"),
    ("indices out of order", lambda w, man: _rewrite_ids(w, man, 3, lambda ids: ids[::-1]), ValueError,
     "not increasing indices below n"),
    ("the indices truncated", lambda w, man: (w / man["shards"][3]["ids"]).write_bytes(
        (w / man["shards"][3]["ids"]).read_bytes()[:-8]), ValueError, "indices file is damaged"),
]


@pytest.mark.parametrize("what, damage, error, match", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_damaged_or_mismatched_saved_index_is_refused(client, saved, tmp_path, what, damage, error,
                                                        match):
    import shutil
    where = tmp_path / "index"
    shutil.copytree(saved[3], where)
    _damage(where, damage)
    with pytest.raises(error, match=match):
        kiv.dask.ShardedKDTree.load(where, client=client)


def test_worker_killed_after_load_reopens_its_shard_from_the_file(client, tmp_path):
    rng = np.random.default_rng(5)
    pts, qs = rng.random((100_000, 3)), rng.random((40_000, 3))
    kiv.dask.ShardedKDTree(pts, n_shards=WORKERS, client=client).save(tmp_path / "index")
    opened = kiv.dask.ShardedKDTree.load(tmp_path / "index", client=client)
    key = opened._shards[0].key
    assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks[key].dependencies)) == 0
    victim = set(*client.who_has([opened._shards[0]]).values()).pop()
    client.register_scheduler_plugin(_TaskCount())
    client.run_on_scheduler(_started_tasks)
    d, i = opened.query(da.from_array(qs, chunks=(2000, 3)), k=5)
    fd, fi = client.compute([d, i])
    deadline = time.time() + 60
    while not client.processing(workers=[victim])[victim] and time.time() < deadline:
        time.sleep(0.005)
    os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
    np.testing.assert_array_equal(fd.result(timeout=120), kiv.KDTree(pts).query(qs, k=5)[0])
    started = client.run_on_scheduler(_started_tasks)
    assert key in started  # opened again, from its file: the key has no other lineage
    client.wait_for_workers(WORKERS, timeout=300)


def test_ball_lists_nearest_first_as_the_single_tree_sorts_them(client):
    # Points whose coordinates are permutations of one another: their
    # distances from the origin tie or differ in the last bit depending on
    # the order of the sum, and the two orders disagree.
    rng = np.random.default_rng(23)
    base = np.array([0.1, 0.7, 0.3, 0.9, 0.5, 0.2, 0.8, 0.6, 0.4, 0.35])
    pts = np.array([rng.permutation(base) for _ in range(400)])
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=4, client=client)
    single = kiv.KDTree(pts)
    qs = np.zeros((2, 10))
    qs[1, 0] = 0.05
    for x in (qs, da.from_array(qs, chunks=(1, 10))):
        got = sharded.query_ball_point(x, 5.0, return_sorted=False)
        got = got.compute() if isinstance(got, da.Array) else got
        want = single.query_ball_point(qs, 5.0, return_sorted=False)
        assert [list(g) for g in got] == [list(w) for w in want]
        assert sorted(got[0]) == list(range(400))
    assert list(sharded.query_ball_point(qs[0], 5.0, return_sorted=False)) == list(want[0])


def test_queries_with_nan_or_inf_have_no_neighbours_in_any_container(client):
    pts, _ = make_points("uniform", 3, seed=29)
    sharded = kiv.dask.ShardedKDTree(pts, n_shards=3, client=client)
    single = kiv.KDTree(pts)
    qs = np.array([[0.5, 0.5, 0.5], [np.nan, 0.5, 0.5], [0.2, np.inf, 0.1], [0.1, 0.2, 0.3]])
    for x in (qs, da.from_array(qs, chunks=(2, 3))):
        lazy = isinstance(x, da.Array)
        d, i = sharded.query(x, k=3)
        d, i = (d.compute(), i.compute()) if lazy else (d, i)
        want_d, want_i = single.query(qs, k=3)
        np.testing.assert_array_equal(d, want_d)
        np.testing.assert_array_equal(i, want_i)
        assert np.isinf(d[1:3]).all() and (i[1:3] == len(pts)).all()
        lists = sharded.query_ball_point(x, 0.3)
        lists = lists.compute() if lazy else lists
        assert [list(g) for g in lists] == [list(w) for w in single.query_ball_point(qs, 0.3)]
        assert list(lists[1]) == [] and list(lists[2]) == []
        counts = sharded.count_ball(x, 0.3)
        counts = counts.compute() if lazy else counts
        np.testing.assert_array_equal(counts, single.count_ball(qs, 0.3))
    assert sharded.query(qs[1], k=1) == single.query(qs[1], k=1)
    asked = sharded.shards_asked(qs, k=2)
    assert asked[1] == 0 and asked[2] == 0 and asked[0] >= 1


def test_a_closed_index_refuses_every_search(client):
    pts, qs = make_points("uniform", 2, seed=31)
    sharded = kiv.dask.ShardedKDTree(pts[:300], n_shards=2, client=client)
    assert sharded.count_ball(qs[:3], 0.2).sum() > 0
    sharded.close()
    for call in (lambda: sharded.query(qs), lambda: sharded.query(qs[0], k=2),
                 lambda: sharded.query_ball_point(qs, 0.2), lambda: sharded.count_ball(qs, 0.2),
                 lambda: sharded.query_ball_point(qs, 0.2, return_length=True),
                 lambda: sharded.shards_asked(qs), lambda: sharded.query(da.from_array(qs))):
        with pytest.raises(ValueError, match="closed"):
            call()
