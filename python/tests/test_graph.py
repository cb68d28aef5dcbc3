"""The kNN-graph workloads: point masks, a tree queried with its own points
(exclude_self), squared distances, and the ball search's distances and
compressed rows, against the brute-force oracle and scipy."""
import numpy as np
import pytest

import kiv
from conftest import (DATA_SETS, TREES, build, cKDTree, check_indices, make_data, needs_scipy,
                      scipy_sq_dists, sq_dists, sq_radius, tree_dtype)

CONFIGS = ["kd-suggest-leaf16", "kd-sl_midpt-leaf1", "bd-centroid", "kd-float32"]


def brute_excluding(qs, pts, k, dt, out):
    """The k smallest Euclidean distances from each query over the points
    whose column of out (rows, n) is False, inf past those; and the squared
    distances with the left-out points at inf, for check_indices."""
    d2 = sq_dists(qs, pts, dt)
    d2 = np.where(out, np.array(np.inf, dt), d2)
    srt = np.sort(d2, axis=1)[:, :k]
    return np.sqrt(srt), d2


@pytest.mark.parametrize("search", ["standard", "priority"])
@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_mask_answers_over_the_points_it_leaves(data_set, config, search):
    pts, qs = make_data(data_set, seed=4)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    n = len(pts)
    rng = np.random.default_rng(len(pts))
    for share in (0.0, 0.4, 1.0):
        mask = rng.random(n) < share
        k = min(5, n)
        d, i = tree.query(qs, k=k, search=search, mask=mask)
        d, i = d.reshape(len(qs), -1), i.reshape(len(qs), -1)
        want, d2 = brute_excluding(qs, pts, k, dt, np.broadcast_to(mask, (len(qs), n)))
        what = f"{data_set} {config} {search} share={share}"
        np.testing.assert_array_equal(d, want, err_msg=what)
        check_indices(d, i, d2, n, what)
        assert not mask[i[i < n]].any(), what


@needs_scipy
def test_mask_equals_scipy_over_the_unmasked_points():
    rng = np.random.default_rng(21)
    pts, qs = rng.random((3000, 3)), rng.random((500, 3))
    mask = rng.random(3000) < 0.3
    keep = np.flatnonzero(~mask)
    d, i = kiv.KDTree(pts).query(qs, k=6, mask=mask, workers=3)
    rd, ri = cKDTree(pts[keep]).query(qs, k=6)
    np.testing.assert_array_equal(d, rd)  # 3-D: the same sums
    np.testing.assert_array_equal(i, keep[ri])


def test_mask_arguments():
    pts, qs = make_data("uniform")
    tree = kiv.KDTree(pts)
    with pytest.raises(ValueError, match=r"mask must have shape \(600,\)"):
        tree.query(qs, mask=np.zeros(599, bool))
    with pytest.raises(ValueError, match="mask must have shape"):
        tree.query(qs, mask=np.zeros((600, 1), bool))
    with pytest.raises(TypeError, match="mask must hold booleans"):
        tree.query(qs, mask=np.zeros(600))
    # Integers count as booleans (nonzero masks), as in pykdtree.
    ints = np.zeros(600, np.int64)
    ints[::2] = 7
    np.testing.assert_array_equal(tree.query(qs, k=3, mask=ints)[1],
                                  tree.query(qs, k=3, mask=ints != 0)[1])
    # Everything masked: every neighbour missing.
    d, i = tree.query(qs, k=2, mask=np.ones(600, bool))
    assert np.isinf(d).all() and (i == 600).all()


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["duplicates", "lattice", "uniform", "one_point"])
def test_exclude_self_leaves_out_the_own_index_only(data_set, config):
    pts, _ = make_data(data_set, seed=6)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    n = len(pts)
    own = np.eye(n, dtype=bool)
    for k in sorted({1, min(4, n), n}):
        d, i = tree.query(pts, k=k, exclude_self=True)
        d, i = d.reshape(n, -1), i.reshape(n, -1)
        want, d2 = brute_excluding(pts, pts, k, dt, own)
        if k == n:  # n - 1 others: the last slot is missing
            want = np.concatenate([want[:, :n - 1], np.full((n, 1), np.inf, dt)], axis=1)
        np.testing.assert_array_equal(d, want, err_msg=f"{data_set} {config} k={k}")
        check_indices(d, i, d2, n, f"{data_set} {config} k={k}")
        assert not (i == np.arange(n)[:, None]).any()
    if data_set == "duplicates":
        # A duplicate of the query is its nearest neighbour, at distance 0.
        d, i = tree.query(pts, k=1, exclude_self=True)
        assert (d == 0).all() and (i != np.arange(n)).all()
    # Beside a mask, and in the ball searches.
    mask = np.zeros(n, bool)
    mask[::3] = True
    d, i = tree.query(pts, k=min(2, n), exclude_self=True, mask=mask)
    want, d2 = brute_excluding(pts, pts, min(2, n), dt, own | mask)
    np.testing.assert_array_equal(d.reshape(n, -1), want)
    r = 0.3
    lists = tree.query_ball_point(pts, r, exclude_self=True)
    inside = (scipy_sq_dists(pts, pts, dt) <= sq_radius(r, dt)) & ~own
    assert [list(x) for x in lists] == [list(np.flatnonzero(row)) for row in inside]
    np.testing.assert_array_equal(tree.count_ball(pts, r, exclude_self=True), inside.sum(axis=1))
    np.testing.assert_array_equal(tree.count_ball(pts, r, mask=mask),
                                  ((scipy_sq_dists(pts, pts, dt) <= sq_radius(r, dt)) & ~mask).sum(1))


def test_exclude_self_needs_the_trees_own_number_of_queries():
    pts, qs = make_data("uniform")
    tree = kiv.KDTree(pts)
    with pytest.raises(ValueError, match=r"exclude_self needs one query per data point \(600\)"):
        tree.query(qs, exclude_self=True)
    with pytest.raises(ValueError, match="exclude_self needs one query per data point"):
        tree.query_ball_point(qs, 0.1, exclude_self=True)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_squared_distances_and_no_bound(dtype):
    pts, qs = make_data("clustered", seed=8)
    tree = kiv.KDTree(pts, dtype=dtype)
    d, i = tree.query(qs, k=4)
    sq, si = tree.query(qs, k=4, sqr_dists=True)
    np.testing.assert_array_equal(si, i)
    d2 = sq_dists(qs, pts, dtype)
    np.testing.assert_array_equal(sq, np.take_along_axis(d2, i, axis=1))
    assert sq.dtype == dtype
    for a, b in zip(tree.query(qs, k=4, distance_upper_bound=None), (d, i)):
        np.testing.assert_array_equal(a, b)
    # Missing neighbours stay inf, squared or not.
    sq, si = tree.query(qs, k=4, sqr_dists=True, distance_upper_bound=0.05)
    assert (np.isinf(sq) == (si == len(pts))).all()


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["uniform", "clustered", "duplicates", "high_dim"])
def test_compressed_rows_and_distances_of_the_ball_search(data_set, config):
    pts, qs = make_data(data_set, seed=9)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    sq = scipy_sq_dists(qs, pts, dt)
    r = np.sqrt(np.median(np.sort(sq, axis=1)[:, min(6, len(pts) - 1)]))
    inside = sq <= sq_radius(r, dt)
    lists = tree.query_ball_point(qs, r)
    indptr, indices, dist = tree.query_ball_point(qs, r, compressed=True, return_distance=True)
    assert indptr.dtype == np.intp and indices.dtype == np.intp and dist.dtype == dt
    assert indptr.shape == (len(qs) + 1,) and indptr[0] == 0
    np.testing.assert_array_equal(np.diff(indptr), inside.sum(axis=1))
    np.testing.assert_array_equal(indices, np.concatenate([np.array(x, np.intp) for x in lists]))
    np.testing.assert_array_equal(indices, np.nonzero(inside)[1])  # sorted by index
    rows = np.repeat(np.arange(len(qs)), np.diff(indptr))
    np.testing.assert_array_equal(dist, np.sqrt(sq[rows, indices]))
    # Nearest first, squared, and without distances.
    ptr2, near, d2 = tree.query_ball_point(qs, r, compressed=True, return_distance=True,
                                           return_sorted=False, sqr_dists=True)
    np.testing.assert_array_equal(ptr2, indptr)
    for q in range(len(qs)):
        seg = slice(indptr[q], indptr[q + 1])
        want = sorted(zip(sq[q, indices[seg]], indices[seg]))
        assert list(zip(d2[seg], near[seg])) == want
    ptr3, only = tree.query_ball_point(qs, r, compressed=True)
    np.testing.assert_array_equal(ptr3, indptr)
    np.testing.assert_array_equal(only, indices)
    # The lists with their distances.
    got, gotd = tree.query_ball_point(qs, r, return_distance=True)
    for q in range(len(qs)):
        assert list(got[q]) == list(indices[indptr[q]:indptr[q + 1]])
        assert gotd[q] == [float(v) for v in dist[indptr[q]:indptr[q + 1]]]


def test_compressed_rows_shapes_and_arguments():
    pts, qs = make_data("uniform", seed=10)
    tree = kiv.KDTree(pts)
    one = tree.query_ball_point(qs[0], 0.2, compressed=True)
    # Compressed rows are sorted by index; a single query's list is nearest first.
    assert one[0].shape == (2,) and list(one[1]) == sorted(tree.query_ball_point(qs[0], 0.2))
    lists, dists = tree.query_ball_point(qs[0], 0.2, return_distance=True)
    assert lists == tree.query_ball_point(qs[0], 0.2) and len(dists) == len(lists)
    grid = qs[:12].reshape(3, 4, 3)
    ptr, idx = tree.query_ball_point(grid, 0.2, compressed=True)
    flat = tree.query_ball_point(qs[:12], 0.2)
    assert ptr.shape == (13,)
    np.testing.assert_array_equal(idx, np.concatenate([np.array(x, np.intp) for x in flat]))
    nan = qs[:3].copy()
    nan[1, 0] = np.nan
    ptr, idx = tree.query_ball_point(nan, 0.2, compressed=True)
    assert ptr[2] == ptr[1]  # a NaN query has no neighbours
    empty = kiv.KDTree(np.zeros((0, 3)))
    ptr, idx, d = empty.query_ball_point(qs[:4], 0.5, compressed=True, return_distance=True)
    assert list(ptr) == [0] * 5 and idx.size == 0 and d.size == 0
    with pytest.raises(ValueError, match="return_length gives counts only"):
        tree.query_ball_point(qs, 0.2, return_length=True, compressed=True)
    with pytest.raises(ValueError, match="return_length gives counts only"):
        tree.query_ball_point(qs, 0.2, return_length=True, return_distance=True)


@needs_scipy
def test_compressed_rows_equal_scipy():
    rng = np.random.default_rng(22)
    pts, qs = rng.random((4000, 5)), rng.random((3000, 5))
    ref = cKDTree(pts).query_ball_point(qs, 0.15, return_sorted=True)
    ptr, idx = kiv.KDTree(pts).query_ball_point(qs, 0.15, compressed=True, workers=-1)
    np.testing.assert_array_equal(np.diff(ptr), [len(x) for x in ref])
    np.testing.assert_array_equal(idx, np.concatenate([np.array(x, np.intp) for x in ref]))


@pytest.mark.parametrize("workers", [1, -1])
def test_large_batches_answer_in_the_callers_order(workers):
    # Batches this large are answered along a space-filling curve; each row
    # is still its own query's, as alone.
    rng = np.random.default_rng(23)
    pts = rng.random((5000, 3))
    qs = np.concatenate([rng.random((3000, 3)), rng.random((100, 3)) * 40 - 20, pts[:200]])
    qs = qs[rng.permutation(len(qs))]
    qs[7, 1] = np.nan
    tree = kiv.KDTree(pts)
    d, i = tree.query(qs, k=3, workers=workers)
    for row in range(0, len(qs), 29):
        dd, ii = tree.query(qs[row], k=3)
        np.testing.assert_array_equal(d[row], dd)
        np.testing.assert_array_equal(i[row], ii)
    lists = tree.query_ball_point(qs, 0.05, workers=workers)
    counts = tree.count_ball(qs, 0.05, workers=workers)
    for row in range(0, len(qs), 31):
        assert lists[row] == sorted(tree.query_ball_point(qs[row], 0.05))
        assert counts[row] == tree.count_ball(qs[row], 0.05)
