"""kiv.DynamicKDTree: scipy's answers over the points it holds after any run
of additions and removals, ids, errors, pickling, threads."""
import copy
import pickle
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

import kiv
from kiv import DynamicKDTree

DTYPES = [np.float64, np.float32]


def reference(tree):
    """A static tree over the points held, and the id of each of its rows:
    scipy's for float64, kiv's KDTree (float32 sums) for float32."""
    ids, pts = tree.ids, tree.data
    if tree.dtype == np.float64:
        return cKDTree(pts), ids
    return kiv.KDTree(pts, dtype=np.float32), ids


def check_agrees(tree, ref, ids, queries, rng):
    n = len(tree)
    for k in (1, 5, n + 2):
        d, i = tree.query(queries, k=k)
        if n == 0:
            assert np.all(np.isinf(d)) and np.all(i == -1)
            continue
        kk = min(k, n)
        dr, ir = ref.query(queries, k=kk)
        dr, ir = np.asarray(dr).reshape(len(queries), kk), np.asarray(ir).reshape(len(queries), kk)
        d, i = np.asarray(d).reshape(len(queries), k), np.asarray(i).reshape(len(queries), k)
        assert np.array_equal(d[:, :kk], dr)
        assert np.all(np.isinf(d[:, kk:])) and np.all(i[:, kk:] == -1)
        # Each id is held, at the distance reported (the squared distance
        # summed from coordinate 0, then the root); equal squared distances
        # come by id.
        pts = tree.points(i[:, :kk].ravel()).reshape(len(queries), kk, -1)
        diff = pts - queries[:, None, :].astype(tree.dtype)
        sq = diff[..., 0] * diff[..., 0]
        for c in range(1, diff.shape[2]):
            sq = sq + diff[..., c] * diff[..., c]
        assert np.array_equal(np.sqrt(sq), d[:, :kk])
        ties = sq[:, 1:] == sq[:, :-1]
        assert np.all(i[:, 1:kk][ties] > i[:, :kk - 1][ties])
    if n:
        r = float(np.sort(ref.query(queries[:1], k=min(n, 7))[0].ravel())[-1])
        got = tree.query_ball_point(queries, r)
        want = ref.query_ball_point(queries, r)
        for g, w in zip(got, want):
            assert g == sorted(ids[w].tolist())
        assert np.array_equal(tree.count_ball(queries, r),
                              ref.query_ball_point(queries, r, return_length=True))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("seed", [1, 2])
def test_agrees_with_a_fresh_tree_after_any_run(dtype, seed):
    rng = np.random.default_rng(seed)
    tree = DynamicKDTree(3, leafsize=4, dtype=dtype)
    held = {}
    next_id = 0
    for step in range(25):
        if rng.random() < 0.6 or len(held) < 10:
            n = int(rng.integers(0, 3000))
            pts = rng.random((n, 3)).astype(dtype) if step % 3 else \
                (rng.integers(0, 4, (n, 3)) * 0.25).astype(dtype)  # ties
            ids = tree.add(pts)
            assert ids.dtype == np.int64
            assert np.array_equal(ids, np.arange(next_id, next_id + n))
            next_id += n
            held.update(zip(ids.tolist(), pts))
        else:
            gone = rng.choice(sorted(held), size=int(rng.integers(1, len(held) + 1)), replace=False)
            tree.remove(gone)
            for g in gone.tolist():
                del held[g]
        assert len(tree) == len(held)
        assert tree.ids.tolist() == sorted(held)
        ref, ids = reference(tree)
        queries = rng.random((40, 3)).astype(dtype)
        check_agrees(tree, ref, ids, queries, rng)


def test_an_unknown_or_removed_id_raises_key_error_and_changes_nothing():
    tree = DynamicKDTree(2)
    tree.add(np.arange(20.0).reshape(10, 2))
    tree.remove([3])
    for bad, culprit in (([0, 3], 3), ([1, 2, 10], 10), ([4, 5, 4], 4), ([-1], -1), ([6, 99], 99)):
        with pytest.raises(KeyError) as e:
            tree.remove(bad)
        assert e.value.args[0] == culprit
        assert len(tree) == 9 and tree.ids.tolist() == [0, 1, 2, 4, 5, 6, 7, 8, 9]
    with pytest.raises(KeyError):
        tree.points([3])
    with pytest.raises(TypeError):
        tree.remove([1.5])
    tree.remove([])
    assert len(tree) == 9


def test_ids_points_and_padding():
    tree = DynamicKDTree(2, dtype=np.float32)
    assert len(tree) == 0 and tree.ids.shape == (0,) and tree.data.shape == (0, 2)
    d, i = tree.query([0, 0], k=2)
    assert np.all(np.isinf(d)) and i.tolist() == [-1, -1]
    assert tree.query_ball_point([0, 0], 1.0) == [] and tree.count_ball([0, 0], 1.0) == 0
    assert tree.add([[1, 1], [2, 2]]).tolist() == [0, 1]
    assert tree.add([3, 3]).tolist() == [2]
    assert tree.add(np.empty((0, 2))).tolist() == []
    tree.remove([0, 1, 2])
    assert len(tree) == 0
    assert tree.add([[5, 5]]).tolist() == [3]
    assert 3 in tree and 0 not in tree and "x" not in tree
    assert tree.points([3]).tolist() == [[5, 5]] and tree.data.dtype == np.float32
    d, i = tree.query([[5, 6], [np.nan, 0]], k=[1, 2])
    assert d.tolist() == [[1, np.inf], [np.inf, np.inf]] and i.tolist() == [[3, -1], [-1, -1]]
    d, i = tree.query([5, 7], distance_upper_bound=2)
    assert (d, i) == (np.inf, -1)
    d, i = tree.query([5, 7], distance_upper_bound=2.5)
    assert (d, i) == (2, 3)
    tree.clear()
    assert len(tree) == 0 and tree.add([[0, 0]]).tolist() == [4]


def test_bad_arguments_are_refused():
    with pytest.raises(ValueError):
        DynamicKDTree(0)
    with pytest.raises(ValueError):
        DynamicKDTree(3, dtype=np.int32)
    tree = DynamicKDTree(3)
    for bad in ([[1, 2]], [[np.nan, 0, 0]], [[np.inf, 0, 0]]):
        with pytest.raises(ValueError):
            tree.add(bad)
    with pytest.raises(ValueError):
        tree.add([[1e200, 0, 0], [-1e200, 0, 0]])  # squared distances overflow
    with pytest.raises(ValueError):
        DynamicKDTree(3, dtype=np.float32).add([[1e39, 0, 0]])  # beyond float32
    assert len(tree) == 0
    tree.add([[0, 0, 0]])
    with pytest.raises(ValueError):
        tree.query([0, 0, 0], p=1)
    with pytest.raises(ValueError):
        tree.query([0, 0], k=1)
    with pytest.raises(ValueError):
        tree.query([0, 0, 0], k=0)
    with pytest.raises(ValueError):
        tree.query([0, 0, 0], eps=-1)
    with pytest.raises(ValueError):
        tree.query([0, 0, 0], workers=0)
    with pytest.raises(ValueError):
        tree.query([0, 0, 0], search="best")
    with pytest.raises(ValueError):
        tree.query([1e300, 0, 0])  # too far for squared distances
    with pytest.raises(ValueError):
        tree.query_ball_point([0, 0, 0], -1)


def test_pickling_and_copies_keep_points_ids_and_answers():
    rng = np.random.default_rng(4)
    tree = DynamicKDTree(3, leafsize=8, dtype=np.float32)
    tree.add(rng.random((5000, 3)))
    tree.remove(np.arange(0, 5000, 3))
    tree.remove([4999])
    q = rng.random((50, 3))
    for other in (pickle.loads(pickle.dumps(tree)), copy.copy(tree), copy.deepcopy(tree)):
        assert other.dtype == np.float32 and other.leafsize == 8
        assert np.array_equal(other.ids, tree.ids) and np.array_equal(other.data, tree.data)
        for a, b in zip(other.query(q, k=4), tree.query(q, k=4)):
            assert np.array_equal(a, b)
        assert other.add([[0.5, 0.5, 0.5]]).tolist() == [5000]  # ids go on, none reused
    assert tree.add([[0.5, 0.5, 0.5]]).tolist() == [5000]


def test_searches_run_while_another_thread_updates():
    rng = np.random.default_rng(6)
    pts = rng.random((20000, 3))
    tree = DynamicKDTree(3)
    tree.add(pts[:2000])
    errors = []
    stop = threading.Event()

    def search():
        r = np.random.default_rng(7)
        while not stop.is_set():
            q = r.random((200, 3))
            d, i = tree.query(q, k=3, workers=2)
            ok = i >= 0
            diff = pts[i[ok]] - np.repeat(q, 3, axis=0).reshape(-1, 3, 3)[ok]
            if not np.allclose(np.sqrt((diff ** 2).sum(axis=1)), d[ok]):
                errors.append("distance")

    threads = [threading.Thread(target=search) for _ in range(3)]
    for t in threads:
        t.start()
    for start in range(2000, 20000, 1000):
        tree.add(pts[start:start + 1000])
        tree.remove(rng.choice(tree.ids, 300, replace=False))
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    ref = cKDTree(tree.data)
    q = rng.random((100, 3))
    assert np.array_equal(tree.query(q, k=5)[0], ref.query(q, k=5)[0])
