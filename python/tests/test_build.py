"""Builds on several threads (workers=) make the one-thread tree, and the
extents a build measures are numpy's."""
import numpy as np
import pytest

import kiv


def _data(name, n, m, rng):
    if name == "uniform":
        return rng.random((n, m))
    if name == "clustered":
        centres = rng.random((50, m))
        return centres[rng.integers(0, 50, n)] + 1e-3 * rng.standard_normal((n, m))
    if name == "duplicates":
        return rng.random((n // 100, m))[rng.integers(0, n // 100, n)]
    if name == "presorted":
        return np.sort(rng.random((n, m)), axis=0)
    raise KeyError(name)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name,m,kw", [
    ("uniform", 3, {}),
    ("clustered", 3, dict(split="sl_midpt", shrink="simple")),
    ("duplicates", 2, dict(leafsize=4, split="fair")),
    ("presorted", 8, dict(split="std", shrink="centroid")),
])
def test_workers_build_the_one_thread_tree(name, m, kw, dtype):
    x = _data(name, 60_000, m, np.random.default_rng(5))
    one = kiv.KDTree(x, dtype=dtype, **kw)
    qs = np.random.default_rng(6).random((500, m))
    d1, i1 = one.query(qs, k=4)
    for workers in (-1, 3):
        many = kiv.KDTree(x, dtype=dtype, workers=workers, **kw)
        np.testing.assert_array_equal(many.indices, one.indices)
        assert many._native.dump_exact() == one._native.dump_exact()
        assert many.leaf_order
        d, i = many.query(qs, k=4)
        np.testing.assert_array_equal(d, d1)
        np.testing.assert_array_equal(i, i1)


def test_small_data_and_more_workers_than_points():
    for n in (0, 1, 5):
        x = np.random.default_rng(n).random((n, 3))
        one, many = kiv.KDTree(x), kiv.KDTree(x, workers=64)
        np.testing.assert_array_equal(many.indices, one.indices)
        assert many._native.dump_exact() == one._native.dump_exact()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_extents_are_numpys_signed_zeros_included(dtype):
    rng = np.random.default_rng(8)
    x = rng.random((2000, 3)) - 0.5
    x[::7, 0] = 0.0
    x[3::7, 0] = -0.0
    x[:, 1] = np.abs(x[:, 1])  # the smallest, 0 and -0, come in both orders
    x[5, 1], x[9, 1] = -0.0, 0.0
    for workers in (1, -1):
        tree = kiv.KDTree(x, dtype=dtype, workers=workers)
        data = x.astype(dtype)
        for got, want in ((tree.mins, np.amin(data, axis=0)), (tree.maxes, np.amax(data, axis=0))):
            np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
            assert got.dtype == dtype and not got.flags.writeable


def test_too_widely_spread_data_is_refused_after_the_build_as_before():
    x = np.array([[-1e154, 0.0], [1e154, 0.0], [0.0, 1.0]])
    with pytest.raises(ValueError, match="data is too widely spread"):
        kiv.KDTree(x, workers=-1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_finite_data_whose_sum_overflows_is_accepted(dtype):
    big = np.finfo(dtype).max / 4
    x = np.full((64, 2), big, dtype=dtype)
    x[:, 1] = np.arange(64)
    tree = kiv.KDTree(x, dtype=dtype)
    assert tree.query([[big, 3.0]])[1] == 3
    with pytest.raises(ValueError, match="data must be finite"):
        x[17, 0] = np.inf
        kiv.KDTree(x, dtype=dtype)
