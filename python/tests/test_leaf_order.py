"""The leaf-ordered copy of the points: on by default, and every answer,
distance and visit-limited answer the same with it as without it."""
import copy
import pickle

import numpy as np
import pytest

import kiv


def _data(shape, n, m, seed):
    rng = np.random.default_rng(seed)
    if shape == "uniform":
        return rng.random((n, m))
    if shape == "duplicates":
        return rng.integers(0, 3, size=(n, m)).astype(float)
    centres = rng.random((5, m))
    return centres[rng.integers(0, 5, n)] + 1e-3 * rng.standard_normal((n, m))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape,m,leafsize,shrink", [
    ("uniform", 3, 16, None), ("clustered", 8, 32, "simple"), ("duplicates", 2, 5, None),
    ("uniform", 16, 1, "centroid"), ("clustered", 1, 64, None)])
def test_copy_changes_no_answer(dtype, shape, m, leafsize, shrink):
    data = _data(shape, 700, m, 3)
    queries = _data(shape, 60, m, 4)
    on = kiv.KDTree(data, leafsize, shrink=shrink, dtype=dtype)
    off = kiv.KDTree(data, leafsize, shrink=shrink, dtype=dtype, leaf_order=False)
    assert on.leaf_order and not off.leaf_order
    for kw in ({"k": 1}, {"k": 7}, {"k": 5, "eps": 0.5}, {"k": 4, "search": "priority"},
               {"k": 6, "max_visit": 9}, {"k": 3, "workers": -1},
               {"k": 4, "distance_upper_bound": 0.02}):
        d1, i1 = on.query(queries, **kw)
        d0, i0 = off.query(queries, **kw)
        np.testing.assert_array_equal(d1, d0)
        np.testing.assert_array_equal(i1, i0)
    r = float(np.median(on.query(queries, k=4)[0][:, -1]))
    assert [sorted(a) for a in on.query_ball_point(queries, r)] == \
        [sorted(a) for a in off.query_ball_point(queries, r)]
    np.testing.assert_array_equal(on.count_ball(queries, r), off.count_ball(queries, r))


def test_copies_and_files_keep_the_setting(tmp_path):
    data = _data("uniform", 300, 3, 5)
    for flag in (True, False):
        tree = kiv.KDTree(data, leaf_order=flag)
        assert pickle.loads(pickle.dumps(tree)).leaf_order is flag
        assert copy.deepcopy(tree).leaf_order is flag
    path = tmp_path / "t.dmp"
    kiv.KDTree(data).save(path)
    assert kiv.load(path).leaf_order
    loaded = kiv.load(path, leaf_order=False)
    assert not loaded.leaf_order
    np.testing.assert_array_equal(kiv.load(path).query(data[:20], k=3)[0],
                                  loaded.query(data[:20], k=3)[0])


def test_an_empty_tree_keeps_no_copy():
    tree = kiv.KDTree(np.zeros((0, 2)))
    assert not tree.leaf_order
    d, i = tree.query([0.5, 0.5], k=2)
    assert np.isinf(d).all() and (i == 0).all()
