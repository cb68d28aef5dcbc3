"""The pair methods (query_ball_tree, query_pairs, count_neighbors,
sparse_distance_matrix) against scipy's cKDTree on the same data."""
import functools
import math
import subprocess
import sys

import numpy as np
import pytest

import kiv
from conftest import DATA_SETS, TREES, cKDTree, make_data, needs_scipy, tree_dtype

pytestmark = needs_scipy

# Radii giving each data set a few neighbours per point; the lattice's is
# exactly its spacing, so pairs lie exactly on the sphere.
RADII = {"uniform": 0.1, "clustered": 0.02, "duplicates": 0.1, "lattice": 1.0,
         "collinear": 0.05, "presorted": 0.05, "one_point": 4.0, "far_query": 0.9,
         "line_1d": 0.01, "high_dim": 0.8}
CONFIGS = ["kd-suggest-leaf16", "kd-std", "kd-midpt", "kd-sl_fair", "kd-sl_midpt-leaf1",
           "bd-simple", "bd-centroid", "kd-float32", "bd-float32"]


@functools.lru_cache(maxsize=None)
def trees(data_set, config):
    """kiv trees over two point sets of the data set, scipy's over the same
    points (rounded to the tree's type first), and the radius."""
    kw = TREES[config]
    dt = tree_dtype(kw)
    x = make_data(data_set, seed=0)[0].astype(dt)
    y = make_data(data_set, seed=1)[0][:400].astype(dt)
    return (kiv.KDTree(x, **kw), kiv.KDTree(y, **kw), cKDTree(x.astype(np.float64)),
            cKDTree(y.astype(np.float64)), RADII[data_set])


def radii_for(data_set, r):
    if data_set == "lattice":  # distances that occur exactly, squared exactly
        return np.array([0.0, 1.0, math.sqrt(2), math.sqrt(3), 2.0, 100.0])
    return np.array([0.0, r / 4, r / 2, r, 2 * r, 1e9])


def sorted_records(a):
    return np.sort(a, order=["i", "j"])


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_query_ball_tree_and_pairs_equal_scipy(data_set, config):
    a, b, sa, sb, r = trees(data_set, config)
    assert a.query_ball_tree(b, r, workers=-1) == sa.query_ball_tree(sb, r)
    assert a.query_ball_tree(a, r, workers=-1) == sa.query_ball_tree(sa, r)
    want = sa.query_pairs(r)
    got = a.query_pairs(r, workers=-1)
    assert isinstance(got, set) and got == want
    arr = a.query_pairs(r, output_type="ndarray", workers=-1)
    assert arr.dtype == np.intp and arr.shape == (len(want), 2)
    assert sorted(want) == sorted(tuple(p) for p in arr.tolist())


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_count_neighbors_equals_scipy(data_set, config):
    a, b, sa, sb, r = trees(data_set, config)
    radii = radii_for(data_set, r)
    for other, sother in ((b, sb), (a, sa)):
        got = a.count_neighbors(other, radii, workers=-1)
        assert got.dtype == np.intp
        np.testing.assert_array_equal(got, sa.count_neighbors(sother, radii))
        np.testing.assert_array_equal(a.count_neighbors(other, radii, cumulative=False),
                                      sa.count_neighbors(sother, radii, cumulative=False))
        # Radii in any order, and a single one.
        np.testing.assert_array_equal(a.count_neighbors(other, radii[::-1]),
                                      sa.count_neighbors(sother, radii[::-1]))
        c = a.count_neighbors(other, r)
        assert type(c) is int and c == sa.count_neighbors(sother, r)


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", DATA_SETS)
def test_sparse_distance_matrix_equals_scipy(data_set, config):
    a, b, sa, sb, r = trees(data_set, config)
    # The tree's own type computes the distances.
    rtol = 1e-13 if a.dtype == np.float64 else 1e-6
    want = sa.sparse_distance_matrix(sb, r, output_type="dict")
    got = a.sparse_distance_matrix(b, r, output_type="dict", workers=-1)
    assert got.keys() == want.keys()
    for k, v in want.items():
        assert got[k] == pytest.approx(v, rel=rtol, abs=0)
    keys = sorted(want)
    rec = a.sparse_distance_matrix(b, r, output_type="ndarray")
    assert rec.dtype.names == ("i", "j", "v") and rec.dtype.isalignedstruct
    rec = sorted_records(rec)
    assert [tuple(x) for x in rec[["i", "j"]].tolist()] == keys
    np.testing.assert_allclose(rec["v"], [want[k] for k in keys], rtol=rtol)
    for kind in ("dok_matrix", "coo_matrix"):
        m = a.sparse_distance_matrix(b, r, output_type=kind)
        ref = sa.sparse_distance_matrix(sb, r, output_type=kind)
        assert type(m) is type(ref) and m.shape == ref.shape == (a.n, b.n)
        assert m.nnz == ref.nnz  # zero distances are stored entries, as in scipy
        np.testing.assert_allclose(m.toarray(), ref.toarray(), rtol=rtol)


def test_results_do_not_depend_on_workers():
    # Enough points that the walk is cut into many pieces shared by threads;
    # weighted sums are added in the same order whatever the thread count.
    rng = np.random.default_rng(5)
    x, y = rng.random((6000, 3)), rng.random((5000, 3))
    w, v = rng.random(6000), rng.random(5000)
    a, b = kiv.KDTree(x), kiv.KDTree(y)
    sa, sb = cKDTree(x), cKDTree(y)
    r, radii = 0.04, np.linspace(0.0, 0.3, 7)
    runs = {}
    for workers in (1, 2, -1):
        runs[workers] = (a.query_ball_tree(b, r, workers=workers),
                         a.query_pairs(r, workers=workers),
                         a.count_neighbors(b, radii, workers=workers),
                         a.count_neighbors(b, radii, weights=(w, v), workers=workers),
                         a.count_neighbors(a, radii, weights=w, workers=workers),
                         a.sparse_distance_matrix(b, r, output_type="ndarray", workers=workers))
    for workers in (2, -1):
        for got, want in zip(runs[workers], runs[1]):
            if isinstance(got, np.ndarray):
                np.testing.assert_array_equal(got, want)
            else:
                assert got == want
    qbt, pairs, counts, wc, wself, rec = runs[1]
    rec = sorted_records(rec)
    assert qbt == sa.query_ball_tree(sb, r) and pairs == sa.query_pairs(r)
    np.testing.assert_array_equal(counts, sa.count_neighbors(sb, radii))
    np.testing.assert_allclose(wc, sa.count_neighbors(sb, radii, weights=(w, v)), rtol=1e-12)
    np.testing.assert_allclose(wself, sa.count_neighbors(sa, radii, weights=w), rtol=1e-12)
    ref = sorted_records(sa.sparse_distance_matrix(sb, r, output_type="ndarray"))
    np.testing.assert_array_equal(rec[["i", "j"]], ref[["i", "j"]])
    np.testing.assert_allclose(rec["v"], ref["v"], rtol=1e-13)


@pytest.mark.parametrize("case", ["one-sided self", "one-sided other", "two-sided",
                                  "same tree", "same tree tuple", "neither"])
@pytest.mark.parametrize("cumulative", [True, False])
def test_weighted_counts_equal_scipy(case, cumulative):
    rng = np.random.default_rng(3)
    x, y = rng.random((700, 2)), rng.random((500, 2))
    a, b, sa, sb = kiv.KDTree(x), kiv.KDTree(y), cKDTree(x), cKDTree(y)
    # Small integers: every sum is exact, so the counts must agree exactly.
    wx = rng.integers(0, 5, 700).astype(float)
    wy = rng.integers(0, 5, 500).astype(float)
    other, sother, weights = {
        "one-sided self": (b, sb, (wx, None)),
        "one-sided other": (b, sb, (None, wy)),
        "two-sided": (b, sb, (wx, wy)),
        "same tree": (a, sa, wx),
        "same tree tuple": (a, sa, (wx, wx[::-1].copy())),
        "neither": (b, sb, (None, None)),
    }[case]
    radii = np.array([0.0, 0.01, 0.05, 0.05, 0.2, 2.0])
    got = a.count_neighbors(other, radii, weights=weights, cumulative=cumulative)
    want = sa.count_neighbors(sother, radii, weights=weights, cumulative=cumulative)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    one = a.count_neighbors(other, 0.05, weights=weights, cumulative=cumulative)
    ref = sa.count_neighbors(sother, 0.05, weights=weights, cumulative=cumulative)
    assert type(one) is type(ref) and one == ref


def test_real_valued_weights_are_close_to_scipy():
    rng = np.random.default_rng(4)
    x, y = rng.random((900, 3)), rng.random((800, 3))
    w, v = rng.random(900), rng.random(800)
    a, b, sa, sb = kiv.KDTree(x), kiv.KDTree(y), cKDTree(x), cKDTree(y)
    radii = np.linspace(0, 0.5, 11)
    for other, sother, weights in ((b, sb, (w, v)), (a, sa, w), (b, sb, (None, v))):
        for cumulative in (True, False):
            np.testing.assert_allclose(
                a.count_neighbors(other, radii, weights=weights, cumulative=cumulative),
                sa.count_neighbors(sother, radii, weights=weights, cumulative=cumulative),
                rtol=1e-12)


def scipy_sq(p, q):
    """Squared distance summed as scipy sums it: four running sums over the
    coordinates in fours, added up, then the rest."""
    t = p - q
    n4 = len(t) // 4 * 4
    acc = [0.0, 0.0, 0.0, 0.0]
    for d in range(0, n4, 4):
        for k in range(4):
            acc[k] = acc[k] + t[d + k] * t[d + k]
    s = acc[0] + acc[1] + acc[2] + acc[3] if n4 else 0.0
    for d in range(n4, len(t)):
        s = s + t[d] * t[d]
    return s


@pytest.mark.parametrize("dim", [8, 12])
def test_boundary_pairs_follow_scipys_summation_order(dim):
    # Pairs whose squared distance, summed from coordinate 0 upward, lies on
    # the other side of r*r than scipy's sum: kiv decides as scipy's sum does.
    rng = np.random.default_rng(dim)
    found = 0
    while found < 12:
        p, q = rng.random(dim), rng.random(dim)
        seq = 0.0
        for t in p - q:
            seq = seq + t * t
        ours = scipy_sq(p, q)
        if seq == ours:
            continue
        lo, hi = min(seq, ours), max(seq, ours)
        r = math.sqrt(lo)
        while r * r < lo:
            r = math.nextafter(r, 2)
        if not r * r < hi:
            continue
        found += 1
        within = ours <= r * r
        t = kiv.KDTree(np.array([p, q]))
        assert (t.query_pairs(r) == {(0, 1)}) == within
        assert t.count_neighbors(t, r) == 2 + 2 * within
        assert ((0, 1) in t.sparse_distance_matrix(t, r, output_type="dict")) == within


@pytest.mark.parametrize("eps", [0.5, 2.0])
@pytest.mark.parametrize("data_set", ["uniform", "clustered", "high_dim"])
def test_eps_bounds(data_set, eps):
    a, b, sa, sb, r = trees(data_set, "kd-suggest-leaf16")
    # Every pair within r / (1 + eps) is found, none beyond r.
    inner, outer = r / (1 + eps), r
    got = a.query_pairs(r, eps=eps)
    assert sa.query_pairs(inner) <= got <= sa.query_pairs(outer)
    lists = a.query_ball_tree(b, r, eps=eps)
    for g, lo, hi in zip(lists, sa.query_ball_tree(sb, inner), sa.query_ball_tree(sb, outer)):
        assert set(lo) <= set(g) <= set(hi) and g == sorted(g)


def test_empty_trees():
    e = kiv.KDTree(np.empty((0, 3)))
    b = kiv.KDTree(np.random.default_rng(0).random((5, 3)))
    se, sb = cKDTree(np.empty((0, 3))), cKDTree(b.data)
    assert e.query_ball_tree(b, 0.5) == [] and b.query_ball_tree(e, 0.5) == [[]] * 5
    assert e.query_pairs(0.5) == set()
    assert e.query_pairs(0.5, output_type="ndarray").shape == (0, 2)
    assert e.count_neighbors(b, 0.5) == 0
    np.testing.assert_array_equal(b.count_neighbors(e, [0.1, 0.5]), [0, 0])
    assert b.count_neighbors(b, []).shape == (0,)
    for kind in ("dok_matrix", "coo_matrix"):
        assert e.sparse_distance_matrix(b, 0.5, output_type=kind).shape == (0, 5)
        assert b.sparse_distance_matrix(e, 0.5, output_type=kind).nnz == 0
    assert e.sparse_distance_matrix(b, 0.5, output_type="dict") == {}
    rec = e.sparse_distance_matrix(b, 0.5, output_type="ndarray")
    assert rec.shape == (0,) and rec.dtype == se.sparse_distance_matrix(
        sb, 0.5, output_type="ndarray").dtype


@pytest.mark.parametrize("shrink", [None, "centroid"])
def test_loaded_trees(tmp_path, shrink):
    # A tree read from a dump searches the reader's points.
    x = make_data("clustered")[0]
    kiv.KDTree(x, leafsize=4, shrink=shrink).save(tmp_path / "t.kiv")
    a = kiv.load(tmp_path / "t.kiv")
    s = cKDTree(a.data)
    assert a.query_pairs(0.02) == s.query_pairs(0.02)
    assert a.query_ball_tree(a, 0.02) == s.query_ball_tree(s, 0.02)
    np.testing.assert_array_equal(a.count_neighbors(a, [0.01, 0.05]),
                                  s.count_neighbors(s, [0.01, 0.05]))


def test_zero_radius_finds_coincident_points():
    pts, _ = make_data("duplicates")
    a, s = kiv.KDTree(pts), cKDTree(pts)
    assert a.query_pairs(0) == s.query_pairs(0) and len(s.query_pairs(0)) > 0
    assert a.count_neighbors(a, 0) == s.count_neighbors(s, 0)
    assert (a.sparse_distance_matrix(a, 0, output_type="dict")
            == s.sparse_distance_matrix(s, 0, output_type="dict"))


def test_scipy_sparse_is_imported_only_for_its_matrices():
    code = ("import sys, numpy as np, kiv\n"
            "t = kiv.KDTree(np.random.default_rng(0).random((50, 2)))\n"
            "t.sparse_distance_matrix(t, 0.2, output_type='dict'); t.query_pairs(0.2)\n"
            "assert 'scipy.sparse' not in sys.modules\n"
            "m = t.sparse_distance_matrix(t, 0.2)\n"
            "assert type(m).__name__ == 'dok_matrix' and 'scipy.sparse' in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def bad_calls():
    rng = np.random.default_rng(0)
    a = kiv.KDTree(rng.random((20, 3)))
    other2d = kiv.KDTree(rng.random((10, 2)))
    single = kiv.KDTree(rng.random((10, 3)), dtype=np.float32)
    w = np.ones(20)
    return a, other2d, single, w


@pytest.mark.parametrize("call, error, text", [
    (lambda a, o, s, w: a.query_pairs(0.1, p=1), ValueError, "Euclidean"),
    (lambda a, o, s, w: a.query_ball_tree(a, 0.1, p=np.inf), ValueError, "Euclidean"),
    (lambda a, o, s, w: a.count_neighbors(a, 0.1, p=3), ValueError, "Euclidean"),
    (lambda a, o, s, w: a.sparse_distance_matrix(a, 0.1, p=1.5), ValueError, "Euclidean"),
    (lambda a, o, s, w: a.query_ball_tree(a.data, 0.1), TypeError, "kiv.KDTree"),
    (lambda a, o, s, w: a.query_ball_tree(o, 0.1), ValueError, "different dimensionality"),
    (lambda a, o, s, w: a.count_neighbors(o, 0.1), ValueError, "different dimensionality"),
    (lambda a, o, s, w: a.sparse_distance_matrix(o, 0.1), ValueError, "different dimensionality"),
    (lambda a, o, s, w: a.sparse_distance_matrix(s, 0.1), ValueError, "different dtypes"),
    (lambda a, o, s, w: a.query_pairs(0.1, output_type="list"), ValueError, "Invalid output type"),
    (lambda a, o, s, w: a.sparse_distance_matrix(a, 0.1, output_type="csr_matrix"), ValueError,
     "Invalid output type"),
    (lambda a, o, s, w: a.query_pairs(-0.1), ValueError, "non-negative"),
    (lambda a, o, s, w: a.query_pairs(np.nan), ValueError, "non-negative"),
    (lambda a, o, s, w: a.query_pairs([0.1, 0.2]), ValueError, "single number"),
    (lambda a, o, s, w: a.query_ball_tree(a, 0.1, eps=-1), ValueError, "eps"),
    (lambda a, o, s, w: a.sparse_distance_matrix(a, -1), ValueError, "non-negative"),
    (lambda a, o, s, w: a.count_neighbors(a, [0.1, -0.1]), ValueError, "non-negative"),
    (lambda a, o, s, w: a.count_neighbors(a, [[0.1, 0.2]]), ValueError, "one-dimensional"),
    (lambda a, o, s, w: a.count_neighbors(a, [0.2, 0.1], cumulative=False), ValueError,
     "non-decreasing"),
    (lambda a, o, s, w: a.count_neighbors(kiv.KDTree(a.data), 0.1, weights=w), ValueError,
     "Two different trees"),
    (lambda a, o, s, w: a.count_neighbors(a, 0.1, weights=2.0), ValueError, "Number of weights"),
    (lambda a, o, s, w: a.count_neighbors(a, 0.1, weights=(w[:5], None)), ValueError,
     "Number of weights"),
    (lambda a, o, s, w: a.count_neighbors(a, 0.1, weights=(w, w, w)), ValueError, "tuple"),
    (lambda a, o, s, w: a.query_pairs(0.1, workers=0), ValueError, "workers"),
])
def test_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call(*bad_calls())
