"""KDTree.query against the brute-force oracle and scipy's cKDTree."""
import threading

import numpy as np
import pytest

import kiv
from conftest import (DATA_SETS, TREES, brute_knn, build, cKDTree, check_indices, make_data,
                      needs_scipy, sq_dists, tree_dtype)


@pytest.mark.parametrize("search", ["standard", "priority"])
@pytest.mark.parametrize("config", sorted(TREES))
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_k_nearest_equal_brute_force(data_set, config, search):
    pts, qs = make_data(data_set)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    n = len(pts)
    for k in sorted({min(kk, n) for kk in (1, 2, 7, n)}):
        d, i = tree.query(qs, k=k, search=search)
        d, i = d.reshape(len(qs), -1), i.reshape(len(qs), -1)
        want, d2 = brute_knn(qs, pts, k, dt)
        assert d.dtype == dt
        np.testing.assert_array_equal(d, want, err_msg=f"{data_set} {config} {search} k={k}")
        check_indices(d, i, d2, n, f"{data_set} {config} {search} k={k}")


@needs_scipy
@pytest.mark.parametrize("search", ["standard", "priority"])
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_k_nearest_equal_scipy(data_set, search):
    pts, qs = make_data(data_set, seed=3)
    tree = kiv.KDTree(pts)
    ref = cKDTree(pts)
    k = min(10, len(pts))
    d, i = tree.query(qs, k=k, search=search)
    rd, ri = ref.query(qs, k=k)
    d, i, rd, ri = (a.reshape(len(qs), -1) for a in (d, i, rd, ri))
    # scipy sums the squares in another order: the last bit may differ.
    np.testing.assert_allclose(d, rd, rtol=1e-13, atol=1e-300)
    # Where the indices differ, both points must be at the same distance.
    d2 = sq_dists(qs, pts, np.float64)
    rows, cols = np.nonzero(i != ri)
    np.testing.assert_allclose(d2[rows, i[rows, cols]], d2[rows, ri[rows, cols]], rtol=1e-13)


@pytest.mark.parametrize("search", ["standard", "priority"])
def test_ranks_and_more_neighbours_than_points(search):
    pts, qs = make_data("uniform", seed=5)
    pts = pts[:9]
    tree = kiv.KDTree(pts, leafsize=2)
    full, d2 = brute_knn(qs, pts, 9, np.float64)
    d, i = tree.query(qs, k=9, search=search)
    np.testing.assert_array_equal(d, full)
    check_indices(d, i, d2, 9)
    d, i = tree.query(qs, k=[1, 4, 9], search=search)
    np.testing.assert_array_equal(d, full[:, [0, 3, 8]])
    # A rank list picks the columns of the full answer.
    dd, ii = tree.query(qs, k=[3, 1], search=search)
    d3, i3 = tree.query(qs, k=3, search=search)
    np.testing.assert_array_equal(dd, d3[:, [2, 0]])
    np.testing.assert_array_equal(ii, i3[:, [2, 0]])
    # Ranks past n are missing: distance inf and index n, as in scipy.
    for k, cols in ((12, list(range(9))), ([1, 12, 4], [0, None, 3])):
        d, i = tree.query(qs, k=k, search=search)
        for c, want in enumerate(cols):
            if want is None:
                assert np.isinf(d[:, c]).all() and (i[:, c] == 9).all()
            else:
                np.testing.assert_array_equal(d[:, c], full[:, want])
        if k == 12:
            assert np.isinf(d[:, 9:]).all() and (i[:, 9:] == 9).all()


def test_empty_tree_finds_nothing():
    tree = kiv.KDTree(np.empty((0, 2)))
    assert tree.n == 0 and tree.data.shape == (0, 2)
    # Every neighbour is missing: distance inf and index n = 0, as in scipy.
    d, i = tree.query([[0.0, 0.0], [1.0, 1.0]], k=3)
    assert d.shape == (2, 3) and np.isinf(d).all() and (i == 0).all()
    assert tree.query([0.0, 0.0]) == (np.inf, 0)
    assert tree.query_ball_point([0.0, 0.0], 5.0) == []
    assert tree.count_ball([[0.0, 0.0]], 5.0).tolist() == [0]


# (x shape, k) -> shape of d and i; () means Python scalars.
SHAPES = [
    ((3,), 1, ()),
    ((3,), 4, (4,)),
    ((3,), [2], (1,)),
    ((3,), np.int64(2), (2,)),
    ((1, 3), 1, (1,)),
    ((5, 3), 1, (5,)),
    ((5, 3), 2, (5, 2)),
    ((2, 4, 3), [1, 3], (2, 4, 2)),
    ((2, 4, 3), 1, (2, 4)),
    ((0, 3), 2, (0, 2)),
    ((0, 3), 1, (0,)),
]


@pytest.mark.parametrize("xshape,k,want", SHAPES)
def test_result_shapes(xshape, k, want):
    pts, _ = make_data("uniform")
    tree = kiv.KDTree(pts)
    x = np.random.default_rng(1).random(xshape)
    d, i = tree.query(x, k=k)
    if want == ():
        assert type(d) is float and type(i) is int
    else:
        assert d.shape == want and i.shape == want
        assert i.dtype == np.intp
    if cKDTree is not None:
        rd, ri = cKDTree(pts).query(x, k=k)
        assert np.shape(rd) == np.shape(d) and np.shape(ri) == np.shape(i)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_distance_upper_bound_against_brute_force(dtype):
    pts, qs = make_data("uniform", seed=7)
    tree = kiv.KDTree(pts, dtype=dtype)
    bound = 0.12
    d, i = tree.query(qs, k=6, distance_upper_bound=bound)
    full, d2 = brute_knn(qs, pts, 6, dtype)
    # Kept exactly when the squared distance is below the squared bound.
    keep = np.sort(d2, axis=1)[:, :6].astype(np.float64) < bound * bound
    assert keep.any() and not keep.all()
    np.testing.assert_array_equal(d, np.where(keep, full, np.inf))
    assert ((i == len(pts)) == ~keep).all()
    check_indices(d, i, d2, len(pts))


@needs_scipy
@pytest.mark.parametrize("bound", [0.0, 1.0, 1.5, 2.0, np.inf])
def test_distance_upper_bound_equal_scipy_on_a_lattice(bound):
    # Lattice distances are exact, so points exactly at the bound test the
    # strict comparison.
    pts, qs = make_data("lattice")
    tree, ref = kiv.KDTree(pts), cKDTree(pts)
    d, _ = tree.query(qs, k=8, distance_upper_bound=bound)
    rd, _ = ref.query(qs, k=8, distance_upper_bound=bound)
    np.testing.assert_array_equal(d, rd)


@pytest.mark.parametrize("search", ["standard", "priority"])
@pytest.mark.parametrize("config", ["kd-suggest-leaf16", "kd-std", "bd-simple", "kd-float32"])
@pytest.mark.parametrize("eps", [0.1, 0.5, 3.0])
def test_eps_bound(eps, config, search):
    pts, qs = make_data("clustered", seed=11)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    k = 5
    d, i = tree.query(qs, k=k, eps=eps, search=search)
    exact, d2 = brute_knn(qs, pts, k, dt)
    # Each rank within the factor, and each result a true distance.
    assert (d <= (1 + eps) * exact * (1 + 1e-6)).all()
    assert (d >= exact).all()
    check_indices(d, i, d2, len(pts))


@pytest.mark.parametrize("search", ["standard", "priority"])
def test_max_visit_limits_and_zero_removes_the_limit(search):
    pts, qs = make_data("uniform", seed=13)
    tree = kiv.KDTree(pts, leafsize=4)
    exact, d2 = brute_knn(qs, pts, 4, np.float64)
    d, i = tree.query(qs, k=4, search=search, max_visit=1)
    check_indices(d, i, d2, len(pts))
    assert (d >= exact).all()
    assert (d > exact).any(), "a cap of one point should cut some searches short"
    d, i = tree.query(qs, k=4, search=search, max_visit=len(pts) + 1)
    np.testing.assert_array_equal(d, exact)
    d, i = tree.query(qs, k=4, search=search, max_visit=0)
    np.testing.assert_array_equal(d, exact)


@pytest.mark.parametrize("search", ["standard", "priority"])
@pytest.mark.parametrize("workers", [-1, 2, 5])
def test_threads_give_the_single_thread_answer(workers, search):
    rng = np.random.default_rng(17)
    pts = rng.random((5000, 3))
    qs = rng.random((3000, 3))
    tree = kiv.KDTree(pts)
    d1, i1 = tree.query(qs, k=5, search=search, eps=0.2)
    dn, in_ = tree.query(qs, k=5, search=search, eps=0.2, workers=workers)
    np.testing.assert_array_equal(dn, d1)
    np.testing.assert_array_equal(in_, i1)


def test_capped_searches_in_other_threads_do_not_disturb_exact_ones():
    rng = np.random.default_rng(19)
    pts = rng.random((4000, 3))
    qs = rng.random((500, 3))
    tree = kiv.KDTree(pts, leafsize=2)
    exact, _ = tree.query(qs, k=3)
    failures = []
    stop = threading.Event()

    def capped():
        while not stop.is_set():
            tree.query(qs, k=3, max_visit=1)

    def exact_runs():
        for _ in range(20):
            d, _ = tree.query(qs, k=3, workers=2)
            if not np.array_equal(d, exact):
                failures.append("an exact search ran under another search's visit cap")

    threads = [threading.Thread(target=capped) for _ in range(2)]
    threads += [threading.Thread(target=exact_runs) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads[2:]:
        t.join()
    stop.set()
    for t in threads[:2]:
        t.join()
    assert failures == []


@pytest.mark.parametrize("search", ["standard", "priority"])
def test_concurrent_searches_with_different_caps_each_answer_as_alone(search):
    # Every cap is the search's own: threads searching at once with caps 0
    # (none), 1, 2, 4 and 8 each get exactly the distances and indices the
    # same search gives when it runs alone.
    rng = np.random.default_rng(23)
    pts = rng.random((3000, 3))
    qs = rng.random((400, 3))
    tree = kiv.KDTree(pts, leafsize=2)
    caps = [0, 1, 2, 4, 8]
    alone = {c: tree.query(qs, k=3, search=search, max_visit=c) for c in caps}
    start = threading.Barrier(len(caps) * 2)
    failures = []

    def run(cap, workers):
        start.wait()
        for _ in range(15):
            d, i = tree.query(qs, k=3, search=search, max_visit=cap, workers=workers)
            if not (np.array_equal(d, alone[cap][0]) and np.array_equal(i, alone[cap][1])):
                failures.append(cap)

    threads = [threading.Thread(target=run, args=(c, w)) for c in caps for w in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # The caps differ in effect, so a search under another's cap would show.
    assert len({alone[c][0].tobytes() for c in caps}) == len(caps)


def test_data_is_kept_read_only_and_not_copied_when_it_fits():
    pts = np.ascontiguousarray(make_data("uniform")[0])
    tree = kiv.KDTree(pts)
    assert np.shares_memory(tree.data, pts)
    assert not tree.data.flags.writeable
    f32 = kiv.KDTree(pts, dtype=np.float32)
    assert f32.data.dtype == np.float32 and not np.shares_memory(f32.data, pts)
    # A strided view is copied into a contiguous array the tree owns.
    strided = np.asfortranarray(pts)
    t2 = kiv.KDTree(strided)
    np.testing.assert_array_equal(t2.query(pts[:10], k=3)[0], tree.query(pts[:10], k=3)[0])
    # The tree keeps its array alive on its own.
    d_before = tree.query(pts[:5], k=2)
    del pts
    np.testing.assert_array_equal(tree.query(tree.data[:5], k=2)[0], d_before[0])
