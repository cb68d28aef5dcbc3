"""Saving and loading, statistics and printing."""
import io

import numpy as np
import pytest

import kiv
from conftest import make_data

# Points with few significant digits survive the dump's 15 digits exactly.
def exact_points(data_set):
    pts, qs = make_data(data_set, seed=31)
    return np.round(pts, 6), qs


@pytest.mark.parametrize("fmt", ["index", "dump"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kw", [dict(), dict(split="fair", leafsize=1),
                                dict(shrink="centroid", leafsize=3), dict(shrink="simple")],
                         ids=["kd", "kd-fair", "bd-centroid", "bd-simple"])
@pytest.mark.parametrize("data_set", ["clustered", "duplicates", "one_point"])
def test_save_load_round_trip(tmp_path, data_set, kw, dtype, fmt):
    pts, qs = exact_points(data_set)
    tree = kiv.KDTree(pts, dtype=dtype, **kw)
    path = tmp_path / "tree.dmp"
    tree.save(path, format=fmt)
    back = kiv.load(path, dtype=dtype)
    np.testing.assert_array_equal(back.data, tree.data)
    assert back.data.dtype == dtype and not back.data.flags.writeable
    assert (back.n, back.m, back.leafsize) == (tree.n, tree.m, tree.leafsize)
    assert back.stats() == tree.stats()
    # The kind is recorded: a bd-tree without shrinking nodes stays one.
    assert ("bd-tree" in repr(back)) == ("shrink" in kw)
    assert str(back) == str(tree)
    k = min(4, tree.n)
    for search in ("standard", "priority"):
        for a, b in zip(back.query(qs, k=k, search=search), tree.query(qs, k=k, search=search)):
            np.testing.assert_array_equal(a, b)
    assert [list(x) for x in back.query_ball_point(qs, 0.3)] == \
        [list(x) for x in tree.query_ball_point(qs, 0.3)]
    # Writing the loaded tree gives the same file.
    again = tmp_path / "again.dmp"
    back.save(str(again), format=fmt)
    assert again.read_bytes() == path.read_bytes()


def test_save_load_empty_tree(tmp_path):
    tree = kiv.KDTree(np.empty((0, 3)))
    tree.save(tmp_path / "e.dmp")
    back = kiv.load(tmp_path / "e.dmp")
    assert back.n == 0 and back.data.shape == (0, back.m)
    assert back.count_ball(np.zeros((2, back.m)), 1.0).tolist() == [0, 0]


GOOD = """#KIV 1.1.2
points 2 3
0 0 0
1 1 1
2 2 0.5
tree 2 3 1
0 0
2 1
split 0 1 0 2
leaf 1 0
split 0 1.5 1 2
leaf 1 1
leaf 1 2
"""

# (what is broken, how, the reader's message)
CORRUPT = [
    ("header", lambda s: s.replace("#KIV", "#KIW"), "Incorrect header for dump file"),
    ("empty file", lambda s: "", "Incorrect header for dump file"),
    ("points heading", lambda s: s.replace("points", "pts"), "Points must be supplied in the dump file"),
    ("point index", lambda s: s.replace("\n2 2 0.5", "\n3 2 0.5"), "Point index is out of range"),
    ("negative point index", lambda s: s.replace("\n2 2 0.5", "\n-1 2 0.5"), "Point index is out of range"),
    ("tree heading", lambda s: s.replace("tree", "tre"), "Illegal dump format.\tExpecting section heading"),
    ("node type", lambda s: s.replace("split 0 1.5", "spilt 0 1.5"), "Illegal node type in dump file"),
    ("missing leaf points", lambda s: s.replace("leaf 1 2\n", "leaf 0\n"), "Didn't see as many points as expected"),
    ("repeated leaf point", lambda s: s.replace("leaf 1 2\n", "leaf 1 1\n"),
     "A point appears in more than one leaf of the dump file"),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name,corrupt,message", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_dump_raises(tmp_path, name, corrupt, message, dtype):
    path = tmp_path / "bad.dmp"
    path.write_text(corrupt(GOOD))
    with pytest.raises(kiv.KivError) as err:
        kiv.load(path, dtype=dtype)
    assert str(err.value) == f"{path}: {message}"
    assert isinstance(err.value, ValueError)


@pytest.mark.parametrize("cut", [10, 40, 60, len(GOOD) - 4])
def test_truncated_dump_raises(tmp_path, cut):
    path = tmp_path / "cut.dmp"
    path.write_text(GOOD[:cut])
    with pytest.raises(kiv.KivError):
        kiv.load(path)


def test_good_dump_loads_and_missing_file_is_an_os_error(tmp_path):
    path = tmp_path / "good.dmp"
    path.write_text(GOOD)
    tree = kiv.load(path)
    assert tree.query([1.9, 0.6]) == (pytest.approx(np.hypot(0.1, 0.1)), 2)
    with pytest.raises(FileNotFoundError):
        kiv.load(tmp_path / "absent.dmp")


@pytest.mark.parametrize("kw", [dict(), dict(split="std", leafsize=1), dict(shrink="suggest"),
                                dict(shrink="centroid", leafsize=1)])
@pytest.mark.parametrize("data_set", ["uniform", "clustered", "duplicates", "one_point"])
def test_stats_describe_the_tree(data_set, kw):
    pts, _ = make_data(data_set)
    tree = kiv.KDTree(pts, **kw)
    st = tree.stats()
    assert (st["dim"], st["n_pts"], st["bucket_size"]) == (tree.m, tree.n, tree.leafsize)
    # A binary tree: one more leaf than internal nodes.
    assert st["n_leaves"] == st["n_splits"] + st["n_shrinks"] + 1
    assert tree.size == st["n_leaves"] + st["n_splits"] + st["n_shrinks"]
    if "shrink" not in kw:
        assert st["n_shrinks"] == 0
    assert st["ar_avg"] == pytest.approx(st["ar_sum"] / st["n_leaves"], rel=1e-6)
    assert 0 <= st["n_trivial"] <= st["n_leaves"] and st["depth"] >= 0


def test_clustered_data_makes_shrinking_nodes():
    pts, _ = make_data("clustered")
    assert kiv.KDTree(pts, shrink="simple").stats()["n_shrinks"] > 0
    assert kiv.KDTree(pts, shrink="none").stats()["n_shrinks"] == 0


def test_printing():
    tree = kiv.KDTree(np.array([[0.0, 0], [1, 1], [2, 0.5]]), leafsize=2, split="midpt")
    text = str(tree)
    assert text.startswith("KIV Version 1.1.2\n")
    assert "Points:" not in text and "Split cd=" in text
    buf = io.StringIO()
    tree.print(file=buf)
    assert buf.getvalue() == text
    buf = io.StringIO()
    tree.print(with_points=True, file=buf)
    assert "    Points:\n\t0: 0 0\n\t1: 1 1\n\t2: 2 0.5\n" in buf.getvalue()
    assert str(kiv.KDTree(np.empty((0, 2)))) == "KIV Version 1.1.2\n    Null tree.\n"
    assert repr(tree) == "<kiv.KDTree kd-tree n=3 m=2 dtype=float64 split='midpt' shrink=None>"
