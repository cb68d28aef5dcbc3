"""Index files from Python: KDTree.save and kiv.load (copied and mapped),
pickling through the index file's pieces, copies; damaged files refused."""
import copy
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import kiv
from conftest import TREES, build, load_through_fifo, make_data, needs_scipy, cKDTree, tree_dtype

CONFIGS = ["kd-suggest-leaf16", "kd-sl_midpt-leaf1", "bd-simple", "bd-none", "kd-float32",
           "bd-float32"]
MAGIC = b"\x89KIV\r\n\x1a\n"


def answers(tree, qs):
    """Everything a search gives, as bytes to compare bit for bit."""
    out = []
    k = min(5, tree.n)
    for search in ("standard", "priority"):
        d, i = tree.query(qs, k=k, search=search)
        out += [d.tobytes(), i.tobytes()]
    d, i = tree.query(qs, k=k, distance_upper_bound=0.2)
    out += [d.tobytes(), i.tobytes()]
    out.append([list(x) for x in tree.query_ball_point(qs, 0.2)])
    out.append(tree.count_ball(qs, 0.2).tobytes())
    out.append(sorted(tree.query_pairs(0.05)))
    out.append(tree.count_neighbors(tree, [0.01, 0.05]).tobytes())
    return out


def opened(tree, tmp_path):
    """The tree saved, and opened every way: copied, mapped, mapped and
    verified, unpickled at every protocol (in-band, and out-of-band), copied
    and deep-copied."""
    path = tmp_path / "t.kvx"
    tree.save(path)
    bufs = []
    oob = pickle.dumps(tree, protocol=5, buffer_callback=bufs.append)
    return {
        "load": kiv.load(path),
        "mmap": kiv.load(path, mmap=True),
        "mmap-verify": kiv.load(path, mmap=True, verify=True),
        **{f"pickle-{p}": pickle.loads(pickle.dumps(tree, protocol=p)) for p in range(6)},
        "pickle-out-of-band": pickle.loads(oob, buffers=bufs),
        "copy": copy.copy(tree),
        "deepcopy": copy.deepcopy(tree),
    }


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("data_set", ["clustered", "duplicates", "one_point", "line_1d"])
def test_every_way_in_gives_the_saved_tree(tmp_path, data_set, config):
    pts, qs = make_data(data_set, seed=7)
    tree = build(pts, TREES[config])
    qs = qs.astype(tree.dtype)
    want = answers(tree, qs)
    for how, back in opened(tree, tmp_path).items():
        assert back is not tree and back._native is not tree._native, how
        assert (back.dtype, back.n, back.m, back.leafsize, back.leaf_order) == \
            (tree.dtype, tree.n, tree.m, tree.leafsize, tree.leaf_order), how
        assert repr(back).split(" split=")[0] == repr(tree).split(" split=")[0], how
        assert back.data.tobytes() == tree.data.tobytes() and not back.data.flags.writeable, how
        assert back.indices.tobytes() == tree.indices.tobytes(), how
        assert back.mins.tobytes() == tree.mins.tobytes(), how
        assert back.maxes.tobytes() == tree.maxes.tobytes(), how
        assert back.stats() == tree.stats() and str(back) == str(tree), how
        assert answers(back, qs) == want, how
        # Saved again, it is the same file.
        back.save(tmp_path / "again.kvx")
        assert (tmp_path / "again.kvx").read_bytes() == (tmp_path / "t.kvx").read_bytes(), how
        loaded = how in ("load", "mmap", "mmap-verify")
        assert (back.split, back.shrink) == ((None, None) if loaded else (tree.split, tree.shrink))


@needs_scipy
def test_a_loaded_tree_answers_as_scipy(tmp_path):
    pts, qs = make_data("uniform", seed=3)
    tree = kiv.KDTree(pts)
    tree.save(tmp_path / "t.kvx")
    ref = cKDTree(pts)
    for back in (kiv.load(tmp_path / "t.kvx"), kiv.load(tmp_path / "t.kvx", mmap=True)):
        d, i = back.query(qs, k=4)
        sd, si = ref.query(qs, k=4)
        np.testing.assert_allclose(d, sd, rtol=1e-13, atol=0)
        assert [sorted(x) for x in back.query_ball_point(qs, 0.15)] == \
            [sorted(x) for x in ref.query_ball_point(qs, 0.15)]
        assert back.query_pairs(0.03) == ref.query_pairs(0.03)


def test_the_file_formats(tmp_path):
    pts, _ = make_data("clustered", seed=5)
    tree = kiv.KDTree(pts, shrink="simple")
    tree.save(tmp_path / "t.kvx")
    raw = (tmp_path / "t.kvx").read_bytes()
    assert raw.startswith(MAGIC)
    # The file holds the arrays and little else.
    n, m = tree.n, tree.m
    st = tree.stats()
    assert len(raw) - (2 * n * m * 8 + n * 4) < 40 * st["n_splits"] + 8 * st["n_leaves"] + 16 * \
        st["n_shrinks"] + 16 * 2 * m * st["n_shrinks"] + 1024
    tree.save(tmp_path / "t.dmp", format="dump")
    assert (tmp_path / "t.dmp").read_bytes() == tree._native.dump_exact()
    with pytest.raises(ValueError, match="format must be 'index' or 'dump', not 'text'"):
        tree.save(tmp_path / "t.txt", format="text")
    # kiv.load tells them apart by their first bytes.
    assert kiv.load(tmp_path / "t.dmp").stats() == kiv.load(tmp_path / "t.kvx").stats()


def test_load_chooses_the_precision_and_the_leaf_order(tmp_path):
    pts, qs = make_data("clustered", seed=9)
    single = kiv.KDTree(pts, dtype=np.float32)
    single.save(tmp_path / "s.kvx")
    assert kiv.load(tmp_path / "s.kvx").dtype == np.float32
    # Another precision is had through the exact dump: as from the dump file.
    single.save(tmp_path / "s.dmp", format="dump")
    wide = kiv.load(tmp_path / "s.kvx", dtype=np.float64)
    assert wide.dtype == np.float64
    assert wide.data.tobytes() == kiv.load(tmp_path / "s.dmp", dtype=np.float64).data.tobytes()
    with pytest.raises(ValueError, match="mmap=True maps the file's own float32 points"):
        kiv.load(tmp_path / "s.kvx", dtype=np.float64, mmap=True)
    plain = kiv.KDTree(pts, leaf_order=False)
    plain.save(tmp_path / "p.kvx")
    for mmap in (False, True):
        made = kiv.load(tmp_path / "p.kvx", mmap=mmap)  # the copy is made
        kept = kiv.load(tmp_path / "s.kvx", mmap=mmap, leaf_order=False)  # and given up
        assert made.leaf_order and not kept.leaf_order
        d, i = plain.query(qs, k=3)
        assert made.query(qs, k=3)[0].tobytes() == d.tobytes()


def test_a_mapped_tree_shares_the_file_and_survives_its_replacement(tmp_path):
    pts, qs = make_data("uniform", seed=11)
    tree = kiv.KDTree(pts)
    path = tmp_path / "t.kvx"
    tree.save(path)
    mapped = kiv.load(path, mmap=True)
    want = answers(mapped, qs)
    # The data is a read-only view of the mapped points, which keeps the
    # tree alive.
    data = mapped.data
    assert not data.flags.writeable and not data.flags.owndata
    with pytest.raises(ValueError):
        data[0, 0] = 1.0
    # Saving over the file replaces it; the mapping keeps the old pages.
    kiv.KDTree(pts[::-1].copy()).save(path)
    assert answers(mapped, qs) == want
    del mapped
    assert data.tobytes() == tree.data.tobytes()


def test_a_pickle_hands_over_the_trees_own_arrays(tmp_path):
    pts, _ = make_data("uniform", seed=13)
    tree = kiv.KDTree(pts)
    bufs = []
    pickle.dumps(tree, protocol=5, buffer_callback=bufs.append)
    # Out of band, the points, the index array and the leaf copy are the
    # tree's own memory, read-only: no copy is made.
    views = [np.frombuffer(b.raw(), np.uint8) for b in bufs]
    assert any(np.shares_memory(v, tree.data) for v in views)
    assert all(b.raw().readonly for b in bufs)
    # A pickle carries about the points and the index array, and no dump
    # text: the leaf-ordered copy, as large as the points, is made again.
    assert sum(v.nbytes for v in views) < 1.01 * (tree.data.nbytes + 4 * tree.n) + 10000
    assert len(pickle.dumps(tree, protocol=5)) < 1.01 * sum(v.nbytes for v in views) + 10000
    # Writable buffers handed to loads are copied: changing them later does
    # not change the tree.
    writable = [bytearray(b.raw()) for b in bufs]
    back = pickle.loads(pickle.dumps(tree, protocol=5, buffer_callback=lambda b: None),
                        buffers=writable)
    for w in writable:
        w[:] = b"\0" * len(w)
    assert back.data.tobytes() == tree.data.tobytes()
    # copy.copy shares the arrays, copy.deepcopy copies them.
    assert np.shares_memory(copy.copy(tree).data, tree.data)
    assert not np.shares_memory(copy.deepcopy(tree).data, tree.data)


def test_pickles_of_the_dump_still_unpickle():
    # kiv's reduced state before index files: the exact dump.
    pts, qs = make_data("clustered", seed=15)
    tree = kiv.KDTree(pts, shrink="centroid")

    class Old:
        def __reduce__(self):
            return (kiv._restore, (tree._native.dump_exact(), "float64", 1, None, "centroid", True))

    back = pickle.loads(pickle.dumps(Old()))
    assert answers(back, qs) == answers(tree, qs) and repr(back) == repr(tree).replace(
        "split='suggest'", "split=None")


def _pieces(tree):
    return [bytearray(p.tobytes()) for p in tree._native.index_pieces()]


def test_unpickling_checks_the_structure_and_the_data():
    pts, _ = make_data("uniform", seed=17)
    tree = kiv.KDTree(pts)
    state = tree.__reduce_ex__(5)
    restore, args = state[0], state[1][:4]
    pieces = _pieces(tree)
    points = next(i for i, p in enumerate(tree._native.index_pieces())
                  if np.shares_memory(p, tree.data))
    # A point moved far off: the structure holds, the data check does not.
    far = bytearray(pieces[points])
    far[0:8] = np.float64(1e300).tobytes()
    with pytest.raises(ValueError, match="too widely spread"):
        restore(*args, *pieces[:points], bytes(far), *pieces[points + 1:])
    nan = bytearray(pieces[points])
    nan[0:8] = np.float64(np.nan).tobytes()
    with pytest.raises(ValueError, match="must be finite"):
        restore(*args, *pieces[:points], bytes(nan), *pieces[points + 1:])
    # Of the index array, unpickling checks the range (what keeps searches
    # in bounds) and leaves the rest to verify(): an index repeated gives a
    # tree that answers within bounds and fails verify(); one out of range
    # is refused.
    index = next(i for i, p in enumerate(tree._native.index_pieces())
                 if p.nbytes == 4 * len(pts) and (p.view(np.int32) == tree.indices).all())
    twice = bytearray(pieces[index])
    twice[0:4] = twice[4:8]
    back = restore(*args, *pieces[:index], bytes(twice), *pieces[index + 1:])
    assert (back.query(pts[:50], k=3)[1] < len(pts)).all()
    with pytest.raises(kiv.KivError, match="in the index section of the index file"):
        back.verify()
    out = bytearray(pieces[index])
    out[0:4] = np.int32(len(pts)).tobytes()
    with pytest.raises(kiv.KivError, match="Point index out of range in the index section"):
        restore(*args, *pieces[:index], bytes(out), *pieces[index + 1:])
    # A broken structure is the library's error, naming the section.
    head = bytearray(pieces[0])
    head[-64:] = b"\xff" * 64
    with pytest.raises(kiv.KivError, match="section of the index file"):
        restore(*args, bytes(head), *pieces[1:])


def test_damaged_files_are_refused_naming_the_section(tmp_path):
    pts, _ = make_data("clustered", seed=19)
    tree = kiv.KDTree(pts)
    path = tmp_path / "t.kvx"
    tree.save(path)
    raw = bytearray(path.read_bytes())
    raw[-5] ^= 0x10  # in the leaf copy, the last section
    path.write_bytes(bytes(raw))
    with pytest.raises(kiv.KivError, match=f"^{path}: Checksum mismatch in the leaf copy section of "
                                           "the index file$"):
        kiv.load(path)
    with pytest.raises(kiv.KivError, match="Checksum mismatch in the leaf copy section"):
        kiv.load(path, mmap=True, verify=True)
    # Mapped without verification it opens (its values are its own word),
    # and verify() finds the damage.
    mapped = kiv.load(path, mmap=True)
    with pytest.raises(kiv.KivError, match="Checksum mismatch in the leaf copy section"):
        mapped.verify()
    path.write_bytes(bytes(raw[:1000]))
    with pytest.raises(kiv.KivError, match="The file ends inside the splits section"):
        kiv.load(path)
    with pytest.raises(kiv.KivError, match="The file ends inside the splits section"):
        kiv.load(path, mmap=True)
    path.write_bytes(MAGIC)
    with pytest.raises(kiv.KivError, match="The file ends inside the header"):
        kiv.load(path)


def test_what_cannot_be_mapped(tmp_path):
    pts, _ = make_data("clustered", seed=21)
    tree = kiv.KDTree(pts)
    tree.save(tmp_path / "t.dmp", format="dump")
    with pytest.raises(ValueError, match="mmap=True maps an index file, and this is a dump"):
        kiv.load(tmp_path / "t.dmp", mmap=True)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=tree.save, args=(fifo,))
    writer.start()
    with pytest.raises(ValueError, match="mmap=True maps a regular file, and this is not one"):
        kiv.load(fifo, mmap=True)
    writer.join()


def test_an_index_is_read_once_from_a_pipe(tmp_path):
    pts, qs = make_data("clustered", seed=23)
    tree = kiv.KDTree(pts, shrink="simple")
    assert answers(load_through_fifo(tree, tmp_path), qs) == answers(tree, qs)
    tree.save(tmp_path / "t.kvx")
    with open(tmp_path / "t.kvx", "rb") as stdin:
        out = subprocess.run([sys.executable, "-c", "import kiv; t = kiv.load('/dev/stdin'); "
                              "print(t.n, t.leafsize, repr(t).split()[1])"],
                             stdin=stdin, capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(tree.n), "16", "bd-tree"]


def test_a_dump_without_shrinking_nodes_loads_as_a_kd_tree(tmp_path):
    # Its kind is what its index file records.
    (tmp_path / "t.dmp").write_text("#KIV\npoints 1 3\n0 0\n1 1\n2 2\ntree 1 3 1\n0\n2\n"
                                    "split 0 0.5 0 2\nleaf 1 0\nsplit 0 1.5 0.5 2\nleaf 1 1\n"
                                    "leaf 1 2\n")
    tree = kiv.load(tmp_path / "t.dmp")
    assert "kd-tree" in repr(tree)
    tree.save(tmp_path / "t.kvx")
    assert "kd-tree" in repr(kiv.load(tmp_path / "t.kvx"))
    assert "kd-tree" in repr(pickle.loads(pickle.dumps(tree)))
