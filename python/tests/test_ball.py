"""query_ball_point and count_ball against the brute-force oracle and scipy."""
import numpy as np
import pytest

import kiv
from conftest import (DATA_SETS, TREES, build, cKDTree, make_data, needs_scipy, scipy_sq_dists,
                      sq_radius, tree_dtype)

RADII = {"uniform": 0.15, "clustered": 0.03, "duplicates": 0.2, "lattice": 1.0,
         "collinear": 0.4, "presorted": 0.1, "one_point": 4.0, "far_query": 999.5,
         "line_1d": 0.05, "high_dim": 1.0}


def brute_ball(qs, pts, r, dtype):
    """Indices within r, by scipy's test: the squared distance in scipy's
    order <= r*r, the square taken in double; in the tree's type, the
    largest value not above it."""
    d2 = scipy_sq_dists(qs, pts, dtype)
    r2 = sq_radius(np.broadcast_to(np.asarray(r, np.float64), (len(qs),)), dtype)
    return [np.nonzero(d2[j] <= r2[j])[0].tolist() for j in range(len(qs))], d2


@pytest.mark.parametrize("config", ["kd-suggest-leaf16", "kd-std", "kd-fair", "kd-sl_midpt-leaf1",
                                    "bd-simple", "bd-centroid", "kd-float32", "bd-float32"])
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_ball_sets_equal_brute_force(data_set, config):
    pts, qs = make_data(data_set)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    r = RADII[data_set]
    want, d2 = brute_ball(qs, pts, r, dt)
    got = tree.query_ball_point(qs, r)
    assert got.shape == (len(qs),) and got.dtype == object
    assert [list(g) for g in got] == want  # sorted by index for many queries
    np.testing.assert_array_equal(tree.count_ball(qs, r), [len(w) for w in want])
    np.testing.assert_array_equal(tree.query_ball_point(qs, r, return_length=True),
                                  [len(w) for w in want])
    # Unsorted lists come nearest first.
    near = tree.query_ball_point(qs, r, return_sorted=False)
    for j, lst in enumerate(near):
        assert sorted(lst) == want[j]
        assert (np.diff(d2[j, lst]) >= 0).all()


@needs_scipy
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_ball_sets_equal_scipy(data_set):
    pts, qs = make_data(data_set, seed=2)
    r = RADII[data_set]
    got = kiv.KDTree(pts).query_ball_point(qs, r)
    ref = cKDTree(pts).query_ball_point(qs, r)
    assert [list(g) for g in got] == [sorted(x) for x in ref]
    np.testing.assert_array_equal(kiv.KDTree(pts).count_ball(qs, r),
                                  cKDTree(pts).query_ball_point(qs, r, return_length=True))


def test_radius_per_query_and_shapes():
    pts, _ = make_data("lattice")
    tree = kiv.KDTree(pts)
    qs = np.array([[[0.0, 0, 0], [3, 3, 3]], [[7, 7, 7], [3.5, 3.5, 3.5]]])
    r = np.array([[1.0, 0.0], [1.5, 0.9]])
    want, _ = brute_ball(qs.reshape(-1, 3), pts, r.reshape(-1), np.float64)
    got = tree.query_ball_point(qs, r)
    assert got.shape == (2, 2)
    assert [list(g) for g in got.ravel()] == want
    assert [len(w) for w in want] == [4, 1, 7, 8]  # the boundary is inclusive
    counts = tree.count_ball(qs, r)
    assert counts.shape == (2, 2) and counts.ravel().tolist() == [4, 1, 7, 8]
    # A radius per row broadcasts against the leading shape.
    np.testing.assert_array_equal(tree.count_ball(qs, [[1.0], [0.5]]), [[4, 7], [1, 0]])
    # A single query gives a plain list (nearest first) or an int.
    single = tree.query_ball_point([3.0, 3, 3], 1.0)
    assert isinstance(single, list) and single[0] == 3 * 64 + 3 * 8 + 3 and len(single) == 7
    assert tree.query_ball_point([3.0, 3, 3], 1.0, return_sorted=True) == sorted(single)
    assert tree.count_ball([3.0, 3, 3], 1.0) == 7
    # As scipy: a numpy integer of the index type.
    assert type(tree.query_ball_point([3.0, 3, 3], 1.0, return_length=True)) is np.intp
    assert tree.query_ball_point(np.empty((0, 3)), 1.0).shape == (0,)


@pytest.mark.parametrize("eps", [0.5, 2.0])
def test_ball_eps_misses_only_points_beyond_the_shrunk_radius(eps):
    pts, qs = make_data("uniform", seed=23)
    tree = kiv.KDTree(pts)
    r = 0.2
    exact, _ = brute_ball(qs, pts, r, np.float64)
    inner, _ = brute_ball(qs, pts, r / (1 + eps), np.float64)
    got = tree.query_ball_point(qs, r, eps=eps)
    for j in range(len(qs)):
        assert set(inner[j]) <= set(got[j]) <= set(exact[j])
    counts = tree.count_ball(qs, r, eps=eps)
    assert counts.tolist() == [len(g) for g in got]


@pytest.mark.parametrize("workers", [-1, 3])
def test_ball_threads_give_the_single_thread_answer(workers):
    rng = np.random.default_rng(29)
    pts = rng.random((4000, 3))
    qs = rng.random((2000, 3))
    r = rng.random(2000) * 0.1
    tree = kiv.KDTree(pts)
    one = tree.query_ball_point(qs, r, return_sorted=False)
    many = tree.query_ball_point(qs, r, return_sorted=False, workers=workers)
    assert [list(x) for x in one] == [list(x) for x in many]
    np.testing.assert_array_equal(tree.count_ball(qs, 0.05), tree.count_ball(qs, 0.05, workers=workers))
    np.testing.assert_array_equal(tree.count_ball(qs, r), tree.count_ball(qs, r, workers=workers))


@pytest.mark.parametrize("config", ["kd-suggest-leaf16", "kd-std", "kd-sl_midpt-leaf1", "bd-simple",
                                    "bd-centroid", "kd-float32", "bd-float32"])
@pytest.mark.parametrize("dim", [1, 3, 8])
def test_radii_through_points_on_tie_heavy_data(config, dim):
    # Coordinates from a few values and radii that are the queries' own
    # distances to data points: many points lie on the sphere, where a cell
    # pruned by a rounded cell distance would lose them.
    rng = np.random.default_rng(107 + dim)
    values = np.array([0.0, -0.0, 1.0, 2.0, 0.5, -3.0, 0.001, 1.0 / 3])
    pts = values[rng.integers(0, len(values), (400, dim))]
    qs = values[rng.integers(0, len(values), (60, dim))] + rng.choice([0.0, 0.1], (60, dim))
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    d2 = scipy_sq_dists(qs, pts, dt)
    for rank in (0, 7, 50):
        d2k = np.sort(d2, axis=1)[:, rank].astype(np.float64)
        # The smallest radius whose square reaches the rank's distance, so
        # that the points at that distance lie within it.
        r = np.sqrt(d2k)
        while (low := r * r < d2k).any():
            r = np.where(low, np.nextafter(r, np.inf), r)
        want, _ = brute_ball(qs, pts, r, dt)
        assert [list(g) for g in tree.query_ball_point(qs, r, workers=2)] == want
        np.testing.assert_array_equal(tree.count_ball(qs, r), [len(w) for w in want])
