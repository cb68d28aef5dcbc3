"""Bad input gets a Python exception with a clear message, never a crash."""
import numpy as np
import pytest

import kiv

PTS = np.random.default_rng(37).random((20, 3))
TREE = kiv.KDTree(PTS)

BUILD_ERRORS = [
    (dict(data=[1.0, 2.0, 3.0]), ValueError, "data must be a 2-D array of shape (n, m), got shape (3,)"),
    (dict(data=np.zeros((3, 0))), ValueError, "data must have at least one coordinate (m >= 1)"),
    (dict(data=[["a", "b"]]), TypeError, "data must hold real numbers, not <U1"),
    (dict(data=[[1.0, np.nan]]), ValueError, "data must be finite: it holds NaN or infinite values"),
    (dict(data=[[1.0, np.inf]]), ValueError, "data must be finite: it holds NaN or infinite values"),
    (dict(data=[[1e300, 0.0]], dtype=np.float32), ValueError,
     "data must be finite: it holds NaN or infinite values (after conversion to float32)"),
    (dict(data=PTS, leafsize=0), ValueError, "leafsize must be at least 1, got 0"),
    (dict(data=PTS, leafsize=2.5), TypeError, "leafsize must be an integer, not float"),
    (dict(data=PTS, split="median"), ValueError,
     "unknown split rule 'median' (expected one of: std, midpt, fair, sl_midpt, sl_fair, suggest)"),
    (dict(data=PTS, shrink="tight"), ValueError,
     "unknown shrink rule 'tight' (expected one of: none, simple, centroid, suggest)"),
    (dict(data=PTS, dtype=np.int32), ValueError,
     "dtype must be numpy.float64 or numpy.float32, not <class 'numpy.int32'>"),
    (dict(data=PTS, workers=0), ValueError, "workers must be -1 (all cores) or a positive integer, got 0"),
    (dict(data=PTS, workers=-2), ValueError, "workers must be at least -1, got -2"),
    (dict(data=PTS, workers=2.0), TypeError, "workers must be an integer, not float"),
    (dict(data=PTS, workers=True), TypeError, "workers must be an integer, not bool"),
    (dict(data=PTS, workers=2**31), ValueError, "workers must be at most 2147483647"),
]


@pytest.mark.parametrize("kwargs,exc,message", BUILD_ERRORS, ids=[e[2][:40] for e in BUILD_ERRORS])
def test_build_errors(kwargs, exc, message):
    with pytest.raises(exc) as err:
        kiv.KDTree(**kwargs)
    assert str(err.value) == message


QUERY_ERRORS = [
    (dict(k=0), ValueError, "k must be at least 1, got 0"),
    (dict(k=[2, 0]), ValueError, "k must be at least 1, got 0"),
    (dict(k=[]), ValueError, "k must name at least one rank"),
    (dict(k=1.5), TypeError, "k must be an integer, not float"),
    (dict(k=True), TypeError, "k must be an integer, not bool"),
    (dict(x=[0.5, 0.5]), ValueError, "x must consist of vectors of length 3 but has shape (2,)"),
    (dict(x=0.5), ValueError, "x must consist of vectors of length 3 but has shape ()"),
    (dict(x=["a", "b", "c"]), TypeError, "x must hold real numbers, not <U1"),
    (dict(eps=-1), ValueError, "eps must be a non-negative finite number, got -1.0"),
    (dict(eps=np.inf), ValueError, "eps must be a non-negative finite number, got inf"),
    (dict(eps=np.nan), ValueError, "eps must not be NaN"),
    (dict(eps="0"), TypeError, "eps must be a real number, not str"),
    (dict(distance_upper_bound=np.nan), ValueError, "distance_upper_bound must not be NaN"),
    (dict(workers=0), ValueError, "workers must be -1 (all cores) or a positive integer, got 0"),
    (dict(workers=-2), ValueError, "workers must be at least -1, got -2"),
    (dict(search="best"), ValueError, "unknown search 'best' (expected 'standard' or 'priority')"),
    (dict(max_visit=-1), ValueError, "max_visit must be at least 0, got -1"),
    (dict(max_visit=2**31), ValueError, "max_visit must be at most 2147483647"),
]


@pytest.mark.parametrize("kwargs,exc,message", QUERY_ERRORS, ids=[e[2][:40] for e in QUERY_ERRORS])
def test_query_errors(kwargs, exc, message):
    kw = dict(x=[0.5, 0.5, 0.5])
    kw.update(kwargs)
    with pytest.raises(exc) as err:
        TREE.query(**kw)
    assert str(err.value) == message


BALL_ERRORS = [
    (dict(r=-0.1), ValueError, "r must be non-negative"),
    (dict(r=np.nan), ValueError, "r must not be NaN"),
    (dict(r=[0.1, 0.2, 0.3]), ValueError, "r of shape (3,) does not match the queries' shape (2,)"),
    (dict(r="1"), TypeError, "r must hold real numbers, not <U1"),
    (dict(eps=-0.5), ValueError, "eps must be a non-negative finite number, got -0.5"),
    (dict(workers=0), ValueError, "workers must be -1 (all cores) or a positive integer, got 0"),
    (dict(x=[[0.5, 0.5]]), ValueError, "x must consist of vectors of length 3 but has shape (1, 2)"),
]


@pytest.mark.parametrize("method", ["query_ball_point", "count_ball"])
@pytest.mark.parametrize("kwargs,exc,message", BALL_ERRORS, ids=[e[2][:40] for e in BALL_ERRORS])
def test_ball_errors(method, kwargs, exc, message):
    kw = dict(x=[[0.5, 0.5, 0.5], [0.1, 0.2, 0.3]], r=0.2)
    kw.update(kwargs)
    with pytest.raises(exc) as err:
        getattr(TREE, method)(**kw)
    assert str(err.value) == message


def test_load_rejects_a_bad_dtype(tmp_path):
    with pytest.raises(ValueError, match="dtype must be numpy.float64 or numpy.float32"):
        kiv.load(tmp_path / "x.dmp", dtype="int8")


NATIVE_ERRORS = [
    (lambda t: t.query(np.zeros((1, 3)), 21, 0.0, np.inf, False, 1, 0),
     "k must not exceed the number of data points"),
    (lambda t: t.query(np.zeros((1, 2)), 1, 0.0, np.inf, False, 1, 0),
     "queries must be an array of shape (m, dim)"),
    (lambda t: t.query(np.zeros((1, 3)), -1, 0.0, np.inf, True, 1, 0), "k must be non-negative"),
    (lambda t: t.count_ball(np.zeros((2, 3)), np.zeros(1), 0.0, 1),
     "radii must be an array with one entry per query"),
    (lambda t: t.ball_point(np.zeros((1, 3)), np.array([-1.0]), 0.0, 1, True), "r must be non-negative"),
    (lambda t: kiv._kiv.Tree64(np.zeros((3, 2)), 1, 9, -1), "unknown split rule"),
    (lambda t: kiv._kiv.Tree64(np.zeros((3, 2)), 1, 5, -1, True, -1), "threads must be non-negative"),
]


@pytest.mark.parametrize("call,message", NATIVE_ERRORS, ids=[e[1][:40] for e in NATIVE_ERRORS])
def test_the_compiled_layer_checks_for_itself(call, message):
    # Called directly, past the package's checks, it still refuses.
    with pytest.raises(ValueError) as err:
        call(TREE._native)
    assert str(err.value) == message


def test_the_tree_still_works_after_errors():
    with pytest.raises(ValueError):
        TREE.query([0.5, 0.5, 0.5], k=0)
    d, i = TREE.query([0.5, 0.5, 0.5], k=2)
    assert d.shape == (2,) and i.shape == (2,)
