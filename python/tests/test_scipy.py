"""KDTree as a drop-in for scipy's cKDTree: the same answers, types and
shapes on the same data, for every keyword the two share."""
import math

import numpy as np
import pytest

import kiv
from conftest import (DATA_SETS, TREES, brute_knn, build, check_indices, make_data, scipy_sq_dists,
                      sq_dists, tree_dtype)

scipy_spatial = pytest.importorskip("scipy.spatial")
cKDTree = scipy_spatial.cKDTree

CONFIGS = ["kd-suggest-leaf16", "kd-std", "kd-sl_midpt-leaf1", "bd-simple", "bd-none",
           "kd-float32", "bd-float32"]


def same_knn(d, i, sd, si, n, d2, dtype):
    """kiv's (d, i) against scipy's on the same data: distances within the
    rounding of a different summation (float32 trees sum in float32),
    missing slots alike, and every index at its reported distance."""
    rtol = 1e-13 if dtype == np.float64 else 2e-6
    np.testing.assert_allclose(d, sd, rtol=rtol, atol=0)
    np.testing.assert_array_equal(i == n, si == n)
    check_indices(d.reshape(len(d), -1), i.reshape(len(i), -1), d2, n)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_query_equals_scipy(data_set, config):
    pts, qs = make_data(data_set, seed=41)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    # scipy on the tree's own points, so float32 trees are compared on
    # the data they hold.
    ref = cKDTree(tree.data.astype(np.float64))
    qs = qs.astype(dt)
    n = len(pts)
    _, d2 = brute_knn(qs, tree.data, 1, dt)
    for k in (1, 5, n + 3, [1, 3, n + 2]):
        for bound in (np.inf, 0.3):
            d, i = tree.query(qs, k=k, distance_upper_bound=bound, workers=-1)
            sd, si = ref.query(qs.astype(np.float64), k=k, distance_upper_bound=bound)
            assert d.shape == np.shape(sd) and i.dtype == si.dtype == np.intp
            same_knn(d, i, sd, si, n, d2, dt)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["uniform", "clustered", "duplicates", "lattice", "high_dim"])
def test_bounded_query_as_the_filtered_full_search_and_scipy(data_set, config):
    # The bound prunes the search from the root on, and the answer is still
    # the full search's filtered, bit for bit and with ties in the same
    # order, and scipy's: neighbours strictly within the bound (lattice
    # points at distance exactly 1 are out at bound 1).
    pts, qs = make_data(data_set, seed=61)
    kw = TREES[config]
    dt = tree_dtype(kw)
    tree = build(pts, kw)
    ref = cKDTree(tree.data.astype(np.float64))
    qs = np.ascontiguousarray(qs.astype(dt))
    n = len(pts)
    _, d2 = brute_knn(qs, tree.data, 1, dt)

    def filtered(queries, k, bound):
        fd, fi = tree._native.query(queries, k, 0.0, np.inf, False, 1, 0)
        out = ~(fd < bound)
        return np.where(out, np.inf, fd).astype(fd.dtype), np.where(out, n, fi)

    for k in (1, 4, 12):
        for bound in (0.0, 0.05, 0.3, 1.0, 1.0001, 3.0):
            d, i = tree.query(qs, k=k, distance_upper_bound=bound)
            fd, fi = filtered(qs, k, bound)
            np.testing.assert_array_equal(d.reshape(fd.shape), fd)
            np.testing.assert_array_equal(i.reshape(fi.shape), fi)
            sd, si = ref.query(qs.astype(np.float64), k=k, distance_upper_bound=bound)
            same_knn(d, i, sd, si, n, d2, dt)
    many = np.resize(qs, (400, qs.shape[1]))
    for bound in (0.05, 1.0):
        d, i = tree.query(many, k=4, distance_upper_bound=bound, workers=3)
        fd, fi = filtered(many, 4, bound)
        np.testing.assert_array_equal(d, fd)
        np.testing.assert_array_equal(i, fi)


@pytest.mark.parametrize("eps", [0.2, 2.0])
@pytest.mark.parametrize("config", ["kd-suggest-leaf16", "bd-simple", "kd-float32"])
def test_eps_answers_within_the_bound_of_scipys_exact_ones(config, eps):
    pts, qs = make_data("clustered", seed=43)
    kw = TREES[config]
    tree = build(pts, kw)
    qs = qs.astype(tree.dtype).astype(np.float64)
    exact, _ = cKDTree(tree.data.astype(np.float64)).query(qs, k=6)
    d, _ = tree.query(qs, k=6, eps=eps)
    assert (d >= exact * (1 - 1e-6)).all()
    assert (d <= (1 + eps) * exact * (1 + 1e-6)).all()
    # The radius search with eps: nothing beyond r, everything within r/(1+eps).
    ref = cKDTree(tree.data.astype(np.float64))
    got = tree.query_ball_point(qs, 0.2, eps=eps)
    for g, outer, inner in zip(got, ref.query_ball_point(qs, 0.2),
                               ref.query_ball_point(qs, 0.2 / (1 + eps) * (1 - 1e-6))):
        assert set(inner) <= set(g) <= set(outer)


# (x, k): the shapes and types of both answers must be scipy's.
QUERY_SHAPES = [
    ([0.5, 0.5, 0.5], 1), ([0.5, 0.5, 0.5], 3), ([0.5, 0.5, 0.5], [2]), ([0.5, 0.5, 0.5], 30),
    ([[0.5, 0.5, 0.5]], 1), (np.zeros((2, 4, 3)), [1, 3]), (np.zeros((2, 4, 3)), 1),
    (np.empty((0, 3)), 1), (np.empty((0, 3)), 4), (np.empty((0, 3)), [2, 3]),
    (np.empty((2, 0, 3)), 2), ([np.nan, 0.5, 0.5], 1), ([[np.nan, 0, 0], [0.5, 0.5, 0.5]], 2),
    ([[np.inf, 0, 0], [-np.inf, 0.5, 0.5]], [1, 2]),
]


@pytest.mark.parametrize("n", [20, 0])
@pytest.mark.parametrize("x,k", QUERY_SHAPES)
def test_query_types_shapes_and_odd_queries_as_scipy(x, k, n):
    pts = np.random.default_rng(47).random((n, 3))
    d, i = kiv.KDTree(pts).query(x, k=k)
    sd, si = cKDTree(pts).query(x, k=k)
    assert type(d) is type(sd) and type(i) is type(si)
    if isinstance(d, np.ndarray):
        assert (d.shape, d.dtype, i.dtype) == (sd.shape, sd.dtype, si.dtype)
    np.testing.assert_array_equal(d, sd)
    np.testing.assert_array_equal(i, si)


# (x, r, keywords)
BALL_CASES = [
    ([0.5, 0.5, 0.5], 0.3, {}),
    ([0.5, 0.5, 0.5], 0.3, dict(return_sorted=True)),
    ([0.5, 0.5, 0.5], 0.3, dict(return_length=True)),
    (np.random.default_rng(3).random((7, 3)), 0.25, {}),
    (np.random.default_rng(3).random((7, 3)), 0.25, dict(return_sorted=True)),
    (np.random.default_rng(3).random((7, 3)), 0.25, dict(return_length=True)),
    (np.random.default_rng(4).random((2, 3, 3)), [[0.1], [0.4]], {}),
    (np.random.default_rng(4).random((2, 3, 3)), [[0.1], [0.4]], dict(return_length=True)),
    (np.empty((0, 3)), 0.3, {}),
    (np.empty((0, 3)), 0.3, dict(return_length=True)),
    ([[np.nan, 0.5, 0.5], [0.5, 0.5, 0.5]], 0.3, {}),
    ([[np.nan, 0.5, 0.5], [0.5, 0.5, 0.5]], 0.3, dict(return_length=True)),
    ([0.5, 0.5, 0.5], 0.0, {}),
    ([0.5, 0.5, 0.5], 5.0, dict(workers=-1, return_sorted=True)),
]


def sort_lists(a):
    if isinstance(a, list):
        return sorted(a)
    if isinstance(a, np.ndarray) and a.dtype == object:
        return [sorted(x) for x in a.ravel()]
    return a


@pytest.mark.parametrize("n", [300, 0])
@pytest.mark.parametrize("x,r,kw", BALL_CASES)
def test_query_ball_point_as_scipy(x, r, kw, n):
    pts = np.random.default_rng(53).random((n, 3))
    got = kiv.KDTree(pts).query_ball_point(x, r, **kw)
    want = cKDTree(pts).query_ball_point(x, r, **kw)
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert (got.shape, got.dtype) == (want.shape, want.dtype)
    if kw.get("return_sorted") or kw.get("return_length"):
        np.testing.assert_array_equal(np.asarray(got, dtype=object), np.asarray(want, dtype=object))
    else:
        # An unsorted single list comes in the tree's own order.
        assert sort_lists(got) == sort_lists(want)
    if isinstance(got, list):
        assert all(type(j) is int for j in got)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["uniform", "duplicates", "lattice", "line_1d", "high_dim"])
def test_ball_sets_and_counts_equal_scipy(data_set, config):
    pts, qs = make_data(data_set, seed=59)
    tree = build(pts, TREES[config])
    ref = cKDTree(tree.data.astype(np.float64))
    qs = qs.astype(tree.dtype).astype(np.float64)
    for r in (0.0, 0.15, 1.0, 3.0):
        got = tree.query_ball_point(qs, r, workers=2)
        want = ref.query_ball_point(qs, r)
        if tree.dtype == np.float64:
            assert [list(g) for g in got] == [list(w) for w in want]
            np.testing.assert_array_equal(tree.query_ball_point(qs, r, return_length=True),
                                          ref.query_ball_point(qs, r, return_length=True))
        else:  # float32 sums may put points on the other side of the sphere
            for g, w in zip(got, want):
                assert len(set(g) ^ set(w)) <= 1
        np.testing.assert_array_equal(tree.count_ball(qs, r),
                                      [len(g) for g in got])


def boundary_case(kind, dim, rng):
    """Data, queries and radii that put points exactly on a ball's boundary
    or within a rounding of it. "lattice": half-integer coordinates and
    radii that are square roots, so many squared distances equal r*r or lie
    one rounding of the root away from it. "order": random points, each
    query's radius chosen between the squared distance to one point summed
    from coordinate 0 upward and the same summed in scipy's order (which
    differ from eight coordinates up)."""
    if kind == "lattice":
        pts = rng.integers(-3, 4, (300, dim)) * 0.5
        qs = rng.integers(-3, 4, (40, dim)) * 0.5
        return pts, qs, [np.sqrt(j) * 0.5 for j in (1, 2, 3, 5, 7, 8, 12)]
    pts, qs = rng.random((300, dim)), rng.random((40, dim))
    r = np.empty(len(qs))
    seq = sq_dists(qs, pts, np.float64)
    ours = scipy_sq_dists(qs, pts, np.float64)
    for j in range(len(qs)):
        # The first point for which some radius tells the two sums apart.
        for c in np.nonzero(seq[j] != ours[j])[0]:
            lo, hi = sorted((seq[j, c], ours[j, c]))
            rr = math.sqrt(lo)
            while rr * rr < lo:
                rr = math.nextafter(rr, 2)
            if rr * rr < hi:
                r[j] = rr
                break
        else:
            raise AssertionError("no radius between the two sums")
    return pts, qs, [r]


@pytest.mark.parametrize("kind,dim,dtype", [
    ("lattice", 1, np.float64), ("lattice", 3, np.float64), ("lattice", 8, np.float64),
    ("lattice", 12, np.float64), ("lattice", 1, np.float32), ("lattice", 3, np.float32),
    ("lattice", 8, np.float32), ("lattice", 12, np.float32),
    ("order", 8, np.float64), ("order", 12, np.float64)])
@pytest.mark.parametrize("shrink", [None, "simple"])
def test_ball_boundaries_as_scipy(kind, dim, dtype, shrink):
    rng = np.random.default_rng(200 + dim)
    pts, qs, radii = boundary_case(kind, dim, rng)
    tree = kiv.KDTree(pts, leafsize=4, dtype=dtype, shrink=shrink)
    ref = cKDTree(pts, leafsize=4)
    for r in radii:
        want = ref.query_ball_point(qs, r)
        got = tree.query_ball_point(qs, r, workers=2)
        assert [list(g) for g in got] == [list(w) for w in want]
        counts = [len(w) for w in want]
        np.testing.assert_array_equal(tree.query_ball_point(qs, r, return_length=True), counts)
        np.testing.assert_array_equal(tree.count_ball(qs, r), counts)
        if np.ndim(r) == 0:  # the pair search decides by the same squared radius
            assert tree.query_ball_tree(kiv.KDTree(qs, dtype=dtype), r) == \
                ref.query_ball_tree(cKDTree(qs), r)


# -- the constructor and the attributes --------------------------------------


def test_scipy_constructor_keywords():
    pts = np.random.default_rng(61).random((200, 4))
    qs = np.random.default_rng(62).random((30, 4))
    want = cKDTree(pts).query(qs, k=4)
    for kw in (dict(), dict(compact_nodes=False), dict(balanced_tree=False),
               dict(compact_nodes=True, balanced_tree=True, copy_data=True, boxsize=None),
               dict(leafsize=1), dict(leafsize=200)):
        tree = kiv.KDTree(pts, **kw)
        ref = cKDTree(pts, **kw)
        assert tree.leafsize == ref.leafsize
        got = tree.query(qs, k=4)
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_allclose(got[0], want[0], rtol=1e-13)
    # Positionally, as scipy's signature has them.
    assert kiv.KDTree(pts, 8, False, True, False, None).leafsize == 8


def test_copy_data_copies_and_the_default_shares():
    pts = np.random.default_rng(67).random((100, 2))
    shared = kiv.KDTree(pts)
    copied = kiv.KDTree(pts, copy_data=True)
    assert np.shares_memory(shared.data, pts) and not np.shares_memory(copied.data, pts)
    before = copied.query(pts[:10], k=3)
    pts[:] = 5.0
    after = copied.query(pts[:10] * 0 + copied.data[:10], k=3)
    np.testing.assert_array_equal(after[1], before[1])


MINKOWSKI = "kiv measures Euclidean distance in ordinary space only"


@pytest.mark.parametrize("call", [
    lambda t: kiv.KDTree(t.data, boxsize=1.0),
    lambda t: kiv.KDTree(t.data, boxsize=[1.0, 2.0]),
    lambda t: t.query([0.5, 0.5], p=1),
    lambda t: t.query([0.5, 0.5], p=np.inf),
    lambda t: t.query_ball_point([0.5, 0.5], 0.1, p=3),
    lambda t: t.query_ball_point([0.5, 0.5], 0.1, 1.0),
], ids=["boxsize", "boxsize-array", "p=1", "p=inf", "ball-p=3", "ball-p-positional"])
def test_other_norms_and_periodic_space_are_refused(call):
    tree = kiv.KDTree(np.random.default_rng(71).random((20, 2)))
    with pytest.raises(ValueError, match=MINKOWSKI):
        call(tree)
    # p = 2 in any numeric form is Euclidean.
    assert tree.query([0.5, 0.5], p=2.0) == tree.query([0.5, 0.5], 1, 0, 2)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["uniform", "duplicates", "one_point", "line_1d"])
def test_attributes_as_scipy(data_set, config):
    pts, _ = make_data(data_set, seed=73)
    tree = build(pts, TREES[config])
    ref = cKDTree(pts, leafsize=tree.leafsize)
    assert (tree.n, tree.m, tree.leafsize) == (ref.n, ref.m, ref.leafsize)
    np.testing.assert_array_equal(tree.maxes, ref.maxes.astype(tree.dtype))
    np.testing.assert_array_equal(tree.mins, ref.mins.astype(tree.dtype))
    assert tree.indices.dtype == ref.indices.dtype == np.intp
    assert sorted(tree.indices) == list(range(tree.n))
    assert not tree.indices.flags.writeable and not tree.maxes.flags.writeable


def walk(node):
    yield node
    for child in (node.lesser, node.greater):
        if child is not None:
            yield from walk(child)


@pytest.mark.parametrize("config", ["kd-suggest-leaf16", "kd-std", "kd-sl_midpt-leaf1",
                                    "bd-simple", "bd-centroid", "bd-float32"])
@pytest.mark.parametrize("data_set", ["clustered", "duplicates", "lattice", "one_point"])
def test_tree_view_describes_the_nodes(data_set, config):
    pts, _ = make_data(data_set, seed=79)
    tree = build(pts, TREES[config])
    root = tree.tree
    nodes = list(walk(root))
    assert len(nodes) == tree.size
    assert (root.level, root.start_idx, root.end_idx, root.children) == (0, 0, tree.n, tree.n)
    leaves = []
    for node in nodes:
        assert node.children == node.end_idx - node.start_idx
        np.testing.assert_array_equal(node.indices, tree.indices[node.start_idx:node.end_idx])
        np.testing.assert_array_equal(node.data_points, tree.data[node.indices])
        if node.kind == "leaf":
            assert (node.lesser, node.greater, node.split_dim, node.split) == (None, None, -1, 0.0)
            leaves.append(node)
            continue
        lo, hi = node.lesser, node.greater
        assert (lo.level, hi.level) == (node.level + 1, node.level + 1)
        assert (lo.start_idx, lo.end_idx, hi.end_idx) == (node.start_idx, hi.start_idx,
                                                          node.end_idx)
        if node.kind == "split":
            assert 0 <= node.split_dim < tree.m and node.halfspaces == []
            assert (lo.data_points[:, node.split_dim] <= node.split).all()
            assert (hi.data_points[:, node.split_dim] >= node.split).all()
        else:
            assert tree.shrink is not None and node.split_dim == -1 and np.isnan(node.split)
            for cd, cv, sd in node.halfspaces:
                assert ((lo.data_points[:, cd] - cv) * sd >= 0).all()
    # The leaves' runs tile the index array in order.
    runs = [(leaf.start_idx, leaf.end_idx) for leaf in leaves]
    assert runs[0][0] == 0 and runs[-1][1] == tree.n
    assert all(a[1] == b[0] for a, b in zip(runs, runs[1:]))
    if tree.shrink is not None and data_set == "clustered":
        assert any(node.kind == "shrink" for node in nodes)


def test_empty_tree_view_as_scipy():
    tree, ref = kiv.KDTree(np.empty((0, 3))), cKDTree(np.empty((0, 3)))
    a, b = tree.tree, ref.tree
    for attr in ("level", "split_dim", "split", "children", "start_idx", "end_idx", "lesser",
                 "greater"):
        assert getattr(a, attr) == getattr(b, attr), attr
    assert a.indices.shape == b.indices.shape and a.data_points.shape == b.data_points.shape
    assert (tree.size, tree.n) == (ref.size, ref.n)
    np.testing.assert_array_equal(tree.maxes, ref.maxes)
    np.testing.assert_array_equal(tree.mins, ref.mins)
