"""kiv.pykdtree.KDTree against pykdtree's own tree (Debian's
python3-pykdtree) on the same data: attributes, result types and shapes,
answers, errors."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kiv
from kiv.pykdtree import KDTree

try:
    from pykdtree.kdtree import KDTree as PyKDTree
except ImportError:  # the comparisons are then skipped
    PyKDTree = None

needs_pykdtree = pytest.mark.skipif(PyKDTree is None, reason="pykdtree is not installed")


def data(dtype, seed=0, n=2000, dim=3):
    rng = np.random.default_rng(seed)
    pts = rng.random((n, dim)).astype(dtype)
    qs = np.concatenate([rng.random((300, dim)), pts[:50].astype(np.float64)]).astype(dtype)
    return pts, qs


def same_neighbours(d, i, rd, ri):
    """Equal distances everywhere (float32 trees to the last bit but one), and
    equal indices except among neighbours at the same distance."""
    np.testing.assert_allclose(d, rd, rtol=1e-6 if d.dtype == np.float32 else 1e-12)
    rows = np.nonzero(i != ri)
    np.testing.assert_allclose(d[rows], rd[rows], rtol=1e-6)


@needs_pykdtree
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_attributes_and_result_types_are_pykdtrees(dtype):
    pts, qs = data(dtype)
    ours, theirs = KDTree(pts), PyKDTree(pts)
    assert (ours.n, ours.ndim, ours.leafsize) == (theirs.n, theirs.ndim, theirs.leafsize)
    assert ours.data_pts.shape == theirs.data_pts.shape and ours.data_pts.dtype == theirs.data_pts.dtype
    np.testing.assert_array_equal(ours.data_pts, theirs.data_pts)
    np.testing.assert_array_equal(ours.data, theirs.data)
    assert KDTree(pts, leafsize=5).leafsize == 5
    for k in (1, 4):
        d, i = ours.query(qs, k=k)
        rd, ri = theirs.query(qs, k=k)
        assert (d.dtype, i.dtype, d.shape, i.shape) == (rd.dtype, ri.dtype, rd.shape, ri.shape)
        same_neighbours(d, i, rd, ri)


@needs_pykdtree
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_options_answer_as_pykdtree(dtype):
    pts, qs = data(dtype, seed=1, dim=4)
    ours, theirs = KDTree(pts, leafsize=8), PyKDTree(pts, leafsize=8)
    rng = np.random.default_rng(2)
    mask = rng.random(len(pts)) < 0.3
    cases = [dict(k=3, mask=mask), dict(k=2, sqr_dists=True), dict(k=5, distance_upper_bound=0.1),
             dict(k=1, distance_upper_bound=0.05, mask=mask), dict(k=3, distance_upper_bound=None),
             dict(k=4, eps=0.0, mask=mask, sqr_dists=True)]
    for kw in cases:
        d, i = ours.query(qs, **kw)
        rd, ri = theirs.query(qs, **kw)
        assert (d.dtype, i.dtype, d.shape) == (rd.dtype, ri.dtype, rd.shape), kw
        assert ((i == len(pts)) == (ri == len(pts))).all(), kw  # missing where pykdtree's are
        assert (np.isinf(d) == np.isinf(rd)).all(), kw
        same_neighbours(np.where(np.isinf(d), 0, d), i, np.where(np.isinf(rd), 0, rd), ri)
        if "mask" in kw:
            assert not kw["mask"][i[i < len(pts)]].any()
    # eps: within (1 + eps) of the true k-th distance.
    d, _ = ours.query(qs, k=3, eps=0.5)
    exact, _ = ours.query(qs, k=3)
    assert (d[:, -1] <= 1.5 * exact[:, -1] * (1 + 1e-6)).all()


@needs_pykdtree
def test_one_dimensional_and_other_inputs_as_pykdtree():
    rng = np.random.default_rng(3)
    line = rng.random(500)
    ours, theirs = KDTree(line), PyKDTree(line)
    assert ours.ndim == theirs.ndim == 1 and ours.n == theirs.n == 500
    q = rng.random(40)
    same_neighbours(*ours.query(q, k=2), *theirs.query(q, k=2))
    ints = rng.integers(0, 100, (300, 2))
    assert KDTree(ints).data_pts.dtype == PyKDTree(ints).data_pts.dtype == np.float64
    pts, qs = data(np.float64)
    # float32 queries on a float64 tree are taken; Fortran order and views too.
    for q in (qs.astype(np.float32), np.asfortranarray(qs), qs[::2]):
        same_neighbours(*KDTree(pts).query(q, k=2), *PyKDTree(pts).query(q, k=2))
    d, i = KDTree(pts).query(qs[:0], k=2)
    assert d.shape == (0, 2) and i.dtype == np.uint32


@pytest.mark.parametrize("call, error, text", [
    (lambda t, q: t.query(q[:, :2]), ValueError, "Data and query points must have same dimensions"),
    (lambda t, q: t.query(q[0]), ValueError, "Data and query points must have same dimensions"),
    (lambda t, q: t.query(q, k=0), ValueError, "Number of neighbours must be greater than zero"),
    (lambda t, q: t.query(q, eps=-1), ValueError, "eps must be non-negative"),
    (lambda t, q: t.query(q, distance_upper_bound=-1), ValueError,
     "distance_upper_bound must be non negative"),
    (lambda t, q: t.query(q, mask=np.zeros(7, bool)), ValueError,
     "Mask must have the same size as data points"),
    (lambda t, q: t.query(q, k=2.0), TypeError, "k must be an integer"),
])
def test_errors_are_pykdtrees(call, error, text):
    pts, qs = data(np.float64)
    with pytest.raises(error, match=text):
        call(KDTree(pts), qs)
    t32 = KDTree(pts.astype(np.float32))
    with pytest.raises(TypeError, match="Type mismatch. query points must be of type float32"):
        t32.query(qs)
    with pytest.raises(ValueError, match="leafsize must be greater than zero"):
        KDTree(pts, leafsize=0)


def test_missing_neighbours_are_index_n_and_inf():
    # Where pykdtree writes 2**32 - 1 and a finite distance (k beyond the
    # points left, a NaN query), every missing neighbour is n and inf.
    pts, qs = data(np.float64, n=6)
    tree = KDTree(pts)
    d, i = tree.query(qs[:3], k=9)
    assert (i[:, 6:] == 6).all() and np.isinf(d[:, 6:]).all()
    d, i = tree.query(qs[:3], k=2, mask=np.ones(6, bool))
    assert (i == 6).all() and np.isinf(d).all()
    nan = qs[:2].copy()
    nan[0, 1] = np.nan
    d, i = tree.query(nan, k=2)
    assert (i[0] == 6).all() and np.isinf(d[0]).all() and (i[1] < 6).all()
    empty = KDTree(np.zeros((0, 3)))
    d, i = empty.query(qs[:4], k=2)
    assert (i == 0).all() and np.isinf(d).all()


def test_all_cores_by_default_or_omp_num_threads():
    pts, qs = data(np.float64)
    want = KDTree(pts).query(qs, k=3)
    script = ("import numpy as np, sys; from kiv.pykdtree import KDTree; "
              "a = np.load(sys.argv[1]); t = KDTree(a['p']); d, i = t.query(a['q'], k=3); "
              "np.save(sys.argv[2], i)")
    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"kiv-pykdtree-{os.getpid()}")
    np.savez(tmp + ".npz", p=pts, q=qs)
    for threads in ("1", "3", "0", "junk"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, tmp + ".npz", tmp + ".npy"], env=env,
                       check=True)
        np.testing.assert_array_equal(np.load(tmp + ".npy"), want[1])
    os.remove(tmp + ".npz")
    os.remove(tmp + ".npy")
    assert kiv.pykdtree.KDTree is KDTree
