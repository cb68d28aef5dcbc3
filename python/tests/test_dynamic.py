"""kiv.DynamicKDTree: scipy's answers over the points it holds after any run
of additions and removals, ids, errors, pickling, files, threads."""
import copy
import os
import pickle
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

import kiv
from kiv import DynamicKDTree
from conftest import load_through_fifo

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


def grown(dtype, seed=8):
    """A tree after additions and removals that leave gaps in its ids, with
    ties among its points."""
    rng = np.random.default_rng(seed)
    tree = DynamicKDTree(3, leafsize=5, dtype=dtype)
    for _ in range(4):
        tree.add((rng.integers(0, 8, (3000, 3)) * 0.125).astype(dtype))
        tree.remove(rng.choice(tree.ids, size=700, replace=False))
    return tree


def expect_same(back, tree):
    """back holds tree's ids and points, hands out its next ids and answers
    as it does (and as scipy over the points held)."""
    assert type(back) is DynamicKDTree
    assert (back.dtype, back.leafsize, back.m) == (tree.dtype, tree.leafsize, tree.m)
    assert np.array_equal(back.ids, tree.ids) and np.array_equal(back.data, tree.data)
    rng = np.random.default_rng(3)
    q = rng.random((60, 3))
    d0, i0 = tree.query(q, k=6)
    d1, i1 = back.query(q, k=6)
    assert np.array_equal(d0, d1)
    # Ids agree but where a tie at the 6th distance leaves the choice open.
    open_ = d0 == d0[:, -1:]
    assert np.array_equal(i0[~open_], i1[~open_])
    assert list(back.query_ball_point(q, 0.3)) == list(tree.query_ball_point(q, 0.3))
    ref, ids = reference(back)
    check_agrees(back, ref, ids, q.astype(back.dtype), rng)
    assert back.add([0.5, 0.5, 0.5]).tolist() == tree.add([0.5, 0.5, 0.5]).tolist()


@pytest.mark.parametrize("dtype", DTYPES)
def test_save_and_load_give_back_the_tree(tmp_path, dtype):
    tree = grown(dtype)
    path = tmp_path / "d.kvx"
    tree.save(path)
    # Of the other precision: the points converted, the ids kept.
    other = np.float32 if dtype == np.float64 else np.float64
    conv = kiv.load(path, dtype=other)
    assert conv.dtype == other and np.array_equal(conv.ids, tree.ids)
    assert np.array_equal(conv.data, tree.data.astype(other))
    assert conv.add([0, 0, 0]).tolist() == [tree._native.next_id]
    expect_same(kiv.load(path), tree)
    expect_same(load_through_fifo(tree, tmp_path), tree)  # read once from a pipe


def test_an_emptied_tree_keeps_its_next_id(tmp_path):
    tree = DynamicKDTree(2, leafsize=3)
    tree.remove(tree.add(np.ones((10, 2))))
    tree.save(tmp_path / "e.kvx")
    back = kiv.load(tmp_path / "e.kvx")
    assert len(back) == 0 and back.leafsize == 3
    assert back.query([0, 0], k=2)[1].tolist() == [-1, -1]
    assert back.add([[1, 2]]).tolist() == [10]


def test_load_tells_the_kinds_apart(tmp_path):
    rng = np.random.default_rng(9)
    pts = rng.random((500, 3))
    static = kiv.KDTree(pts, leafsize=7)
    static.save(tmp_path / "s.kvx")
    static.save(tmp_path / "s.dmp", format="dump")
    dyn = DynamicKDTree(3, leafsize=7)
    dyn.add(pts)
    dyn.save(tmp_path / "d.kvx")
    for name, kind in (("s.kvx", kiv.KDTree), ("s.dmp", kiv.KDTree), ("d.kvx", DynamicKDTree)):
        back = kiv.load(tmp_path / name)
        assert type(back) is kind and back.leafsize == 7
        assert np.array_equal(back.query(pts[:20], k=3)[0], static.query(pts[:20], k=3)[0])
    path = tmp_path / "d.kvx"
    with pytest.raises(ValueError, match=f"^{path}: mmap=True maps a KDTree's index file, and this "
                                         r"is a DynamicKDTree's, which is read \(its blocks are "
                                         r"built from its points\)$"):
        kiv.load(path, mmap=True)


def test_damaged_dynamic_files_are_refused_naming_the_section(tmp_path):
    tree = grown(np.float64)
    path = tmp_path / "d.kvx"
    tree.save(path)
    raw = path.read_bytes()
    cases = [
        ("the last byte changed", raw[:-1] + bytes([raw[-1] ^ 1]),
         "Checksum mismatch in the points section of the index file"),
        ("cut short", raw[:300], "The file ends inside the ids section of the index file"),
        ("a byte more", raw + b"\0", "1 bytes after the last section (points) of the index file"),
        ("the header only", raw[:8], "The file ends inside the header of the index file"),
    ]
    for what, data, message in cases:
        path.write_bytes(data)
        with pytest.raises(kiv.KivError, match=f"^{path}: {re_escape(message)}$"):
            kiv.load(path)
        # What unpickling calls with a pickle's bytes.
        with pytest.raises(kiv.KivError, match=f"^{re_escape(message)}$"):
            kiv._restore_dynamic_file("float64", data)


def re_escape(text):
    import re
    return re.escape(text)


def test_pickles_go_through_the_file_and_old_pickles_still_load():
    tree = grown(np.float32)
    buffers = []
    data = pickle.dumps(tree, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200
    back = pickle.loads(data, buffers=buffers)
    expect_same(back, tree)
    # The reduced state of kiv before index files: ids, points, next id, box.
    ids, pts = tree.ids, tree.data
    old = kiv._restore_dynamic(3, tree.leafsize, "float32", ids, pts, tree._native.next_id,
                               pts.min(axis=0), pts.max(axis=0))
    expect_same(old, tree)


def test_a_file_of_points_too_widely_spread_is_refused(tmp_path):
    # The library takes them; the module cannot square their distances.
    native = kiv._kiv.Dyn64(2, 16)
    native.add(np.array([[-1e300, 0.0], [1e300, 0.0]]))
    native.save_index(os.fsencode(tmp_path / "wide.kvx"))
    with pytest.raises(ValueError, match="data is too widely spread"):
        kiv.load(tmp_path / "wide.kvx")
    far = kiv._kiv.Dyn64(2, 16)
    far.add(np.array([[1e300, 0.0]]))
    far.save_index(os.fsencode(tmp_path / "far.kvx"))
    with pytest.raises(ValueError, match="^the points are not finite once converted to float32$"):
        kiv.load(tmp_path / "far.kvx", dtype=np.float32)


def test_a_failed_save_raises_os_error(tmp_path):
    tree = DynamicKDTree(2)
    with pytest.raises(IsADirectoryError):
        tree.save(tmp_path)
    with pytest.raises(FileNotFoundError):
        tree.save(tmp_path / "no" / "such.kvx")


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
