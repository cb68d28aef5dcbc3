"""Pickling, copying and exact saving: a tree comes back from its saved
state as the same tree, of the same precision and kind, answering bit for
bit; and a failed save leaves the previous file in place."""
import copy
import errno
import os
import pickle
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kiv
from conftest import interrupted_run, make_data

KINDS = {
    "kd": dict(),
    "kd-fair-leaf1": dict(split="fair", leafsize=1),
    "bd-centroid": dict(shrink="centroid", leafsize=3),
    "bd-none": dict(shrink="none"),
}


def node_table(tree):
    """Every node's fields, for an exact comparison of two trees."""
    return [(n.kind, n.level, n.split_dim, repr(n.split), n.start_idx, n.end_idx,
             repr(n.halfspaces)) for n in _walk(tree.tree)]


def _walk(node):
    yield node
    for child in (node.lesser, node.greater):
        if child is not None:
            yield from _walk(child)


def assert_same_tree(back, tree, qs):
    assert (back.dtype, back.n, back.m, back.leafsize) == (tree.dtype, tree.n, tree.m,
                                                           tree.leafsize)
    assert repr(back).split(" split=")[0] == repr(tree).split(" split=")[0]  # kind, dtype
    assert back.data.tobytes() == tree.data.tobytes()
    np.testing.assert_array_equal(back.indices, tree.indices)
    assert node_table(back) == node_table(tree)
    assert str(back) == str(tree)
    k = min(5, max(tree.n, 1))
    for search in ("standard", "priority"):
        for a, b in zip(back.query(qs, k=k, search=search), tree.query(qs, k=k, search=search)):
            assert a.tobytes() == b.tobytes()
    assert [list(x) for x in back.query_ball_point(qs, 0.3)] == \
        [list(x) for x in tree.query_ball_point(qs, 0.3)]


def full_bits(data_set):
    """Points whose coordinates need every bit (15 digits do not hold them)."""
    pts, qs = make_data(data_set, seed=83)
    return pts / 3.0, qs / 3.0


TRIPS = {
    "pickle": lambda t, tmp: pickle.loads(pickle.dumps(t)),
    "pickle-protocol0": lambda t, tmp: pickle.loads(pickle.dumps(t, protocol=0)),
    "copy": lambda t, tmp: copy.copy(t),
    "deepcopy": lambda t, tmp: copy.deepcopy(t),
    "save-load": lambda t, tmp: (t.save(tmp / "t.kvx"), kiv.load(tmp / "t.kvx"))[1],
    "save-mmap": lambda t, tmp: (t.save(tmp / "m.kvx"), kiv.load(tmp / "m.kvx", mmap=True))[1],
    "save-dump-load": lambda t, tmp: (t.save(tmp / "t.dmp", format="dump"),
                                      kiv.load(tmp / "t.dmp"))[1],
}


@pytest.mark.parametrize("trip", TRIPS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("data_set", ["clustered", "duplicates", "one_point", "line_1d"])
def test_round_trips_give_the_same_tree(tmp_path, data_set, kind, dtype, trip):
    pts, qs = full_bits(data_set)
    tree = kiv.KDTree(pts, dtype=dtype, **KINDS[kind])
    back = TRIPS[trip](tree, tmp_path)
    assert back is not tree and back._native is not tree._native
    assert_same_tree(back, tree, qs)
    assert (back.split, back.shrink) == ((tree.split, tree.shrink) if not trip.startswith("save")
                                         else (None, None))


@pytest.mark.parametrize("trip", ["pickle", "deepcopy", "save-load", "save-mmap", "save-dump-load"])
def test_empty_tree_round_trips(tmp_path, trip):
    tree = kiv.KDTree(np.empty((0, 4)), dtype=np.float32)
    back = TRIPS[trip](tree, tmp_path)
    assert (back.n, back.m, back.dtype) == (0, 4, np.float32)
    assert back.query(np.zeros(4), k=2)[1].tolist() == [0, 0]


HAND_MADE = """#KIV 1.1.2
points 2 3
0 0 0
1 1 1
2 2 0.5
tree 2 3 1
0 0
2 1
split 0 1.5 0 2
split 1 0.7 0 1
leaf 1 0
leaf 1 1
leaf 1 2
"""


def test_copies_come_from_the_saved_state_not_a_rebuild(tmp_path):
    # No builder makes this tree from its points; a copy that rebuilt it
    # would have other nodes.
    path = tmp_path / "hand.dmp"
    path.write_text(HAND_MADE)
    tree = kiv.load(path)
    rebuilt = kiv.KDTree(tree.data, leafsize=1)
    assert node_table(rebuilt) != node_table(tree)
    for trip in ("pickle", "deepcopy", "copy"):
        assert_same_tree(TRIPS[trip](tree, tmp_path), tree, np.array([[1.4, 0.6], [0.1, 0.9]]))


def test_the_fifteen_digit_dump_loses_bits_the_exact_save_keeps(tmp_path):
    pts, qs = full_bits("uniform")
    tree = kiv.KDTree(pts)
    (tmp_path / "plain.dmp").write_text(tree._native.dump())
    plain = kiv.load(tmp_path / "plain.dmp")
    assert (plain.data != tree.data).mean() > 0.5
    tree.save(tmp_path / "exact.dmp", format="dump")
    exact = kiv.load(tmp_path / "exact.dmp")
    assert exact.data.tobytes() == tree.data.tobytes()
    # The header records the precision and kind after the version, where
    # every reader takes free text; the records are the dump's.
    text = (tmp_path / "exact.dmp").read_text()
    assert text.startswith(f"#KIV {kiv.__version__} exact double kd\npoints 3 600\n")
    assert plain.m == exact.m and text.count("\n") == (tmp_path / "plain.dmp").read_text().count("\n")


@pytest.mark.parametrize("dtype,kind,header", [
    (np.float32, dict(), "exact single kd"), (np.float64, dict(shrink="none"), "exact double bd"),
    (np.float32, dict(shrink="simple"), "exact single bd")])
def test_load_takes_precision_and_kind_from_the_file(tmp_path, dtype, kind, header):
    pts, _ = full_bits("clustered")
    tree = kiv.KDTree(pts, dtype=dtype, **kind)
    tree.save(tmp_path / "t.dmp", format="dump")
    assert (tmp_path / "t.dmp").read_text().split("\n")[0].endswith(header)
    back = kiv.load(tmp_path / "t.dmp")
    assert back.dtype == dtype and repr(back).startswith(repr(tree).split(" n=")[0])
    # Asked for explicitly, the other precision reads the same file.
    other = np.float64 if dtype == np.float32 else np.float32
    assert kiv.load(tmp_path / "t.dmp", dtype=other).dtype == other


# -- atomic saving ----------------------------------------------------------


def leftovers(directory, keep):
    return sorted(set(os.listdir(directory)) - set(keep))


def test_a_failed_write_keeps_the_old_file(tmp_path):
    # The size limit stops the write part-way; the old, smaller file stays.
    old = kiv.KDTree(np.random.default_rng(89).random((5, 2)))
    target = tmp_path / "tree.dmp"
    old.save(target)
    before = target.read_bytes()
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import numpy as np
        import kiv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        big = kiv.KDTree(np.random.default_rng(1).random((20000, 3)))
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            big.save({str(target)!r})
        except OSError as e:
            print("OSError", e.errno)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    import errno
    assert out.stdout.split() == ["OSError", str(errno.EFBIG)], out.stderr
    assert target.read_bytes() == before
    assert leftovers(tmp_path, ["tree.dmp"]) == []


def test_save_follows_links_and_writes_what_is_not_a_file_in_place(tmp_path):
    tree = kiv.KDTree(np.random.default_rng(91).random((30, 2)))
    # A link to a file: the file gets the tree, the link stays a link.
    target = tmp_path / "target.dmp"
    target.write_text("old")
    os.chmod(target, 0o600)
    (tmp_path / "link").symlink_to("target.dmp")
    tree.save(tmp_path / "link")
    assert os.readlink(tmp_path / "link") == "target.dmp"
    assert os.stat(target).st_mode & 0o777 == 0o600
    assert kiv.load(target).data.tobytes() == tree.data.tobytes()
    # A dangling link: its target is created.
    (tmp_path / "dangling").symlink_to(tmp_path / "made.dmp")
    tree.save(tmp_path / "dangling")
    assert os.path.islink(tmp_path / "dangling") and kiv.load(tmp_path / "made.dmp").n == 30
    # A device is written in place, and a failed write is an error: the
    # device stays what it was.
    (tmp_path / "full").symlink_to("/dev/full")
    for path in ("/dev/full", tmp_path / "full"):
        with pytest.raises(OSError) as err:
            tree.save(path)
        assert err.value.errno == errno.ENOSPC and err.value.filename == str(path)
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    with pytest.raises(IsADirectoryError):
        tree.save(tmp_path)
    assert leftovers(tmp_path, ["target.dmp", "link", "dangling", "made.dmp", "full"]) == []


def run_script(script, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=120, **kwargs)


def test_load_reads_a_named_pipe_and_standard_input_once(tmp_path):
    # More than the first read's 8 KiB, which a second opening of the
    # stream would miss.
    tree = kiv.KDTree(np.random.default_rng(93).random((2000, 3)), shrink="simple")
    saved = tmp_path / "t.dmp"
    tree.save(saved)
    assert saved.stat().st_size > 65536
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = run_script(f"""
        import threading, kiv
        def write():
            with open({str(fifo)!r}, "wb") as f:
                f.write(open({str(saved)!r}, "rb").read())
        threading.Thread(target=write).start()
        t = kiv.load({str(fifo)!r})
        print(t.n, t.dtype, "bd" in repr(t))
    """)
    assert out.stdout.split() == ["2000", "float64", "True"], out.stderr
    for how in ("file", "pipe"):
        script = "import kiv; t = kiv.load('/dev/stdin'); print(t.n, t.leafsize)"
        if how == "file":
            with open(saved, "rb") as f:
                out = subprocess.run([sys.executable, "-c", script], stdin=f, capture_output=True,
                                     env=dict(os.environ), timeout=120)
        else:
            out = subprocess.run([sys.executable, "-c", script], input=saved.read_bytes(),
                                 capture_output=True, env=dict(os.environ), timeout=120)
        assert out.stdout.split() == [b"2000", b"16"], out.stderr


@pytest.mark.parametrize("what", ["load", "save"])
def test_ctrl_c_stops_a_load_or_save_waiting_for_the_other_end_of_a_pipe(tmp_path, what):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    call = (f"kiv.load({str(fifo)!r})" if what == "load"
            else f"kiv.KDTree([[0.0]]).save({str(fifo)!r})")
    out, err = interrupted_run(f"""
        import kiv
        print("ready", flush=True)
        try:
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """, wait=0.3, timeout=60)
    assert out.split() == ["interrupted"], err


def test_save_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    target = tmp_path / "tree.dmp"
    target.write_text("old")
    os.chmod(target, 0o640)
    kiv.KDTree(np.zeros((2, 2))).save(target)
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert kiv.load(target).n == 2
