"""Argument checks shared by kiv's tree, its pair methods and its sharded index."""
import math
import numbers
import operator

import numpy as np

_INT_MAX = 2**31 - 1
_EUCLIDEAN_ONLY = "kiv measures Euclidean distance in ordinary space only"


def _integer(value, name, low, high=None):
    """value as an int in [low, high]; bools and floats are refused."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if v < low:
        raise ValueError(f"{name} must be at least {low}, got {v}")
    if high is not None and v > high:
        raise ValueError(f"{name} must be at most {high}")
    return v

def _real(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    v = float(value)
    if math.isnan(v):
        raise ValueError(f"{name} must not be NaN")
    return v


def _eps(eps):
    v = _real(eps, "eps")
    if v < 0 or math.isinf(v):
        raise ValueError(f"eps must be a non-negative finite number, got {v}")
    return v


def _euclidean(p):
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
        raise TypeError(f"p must be a real number, not {type(p).__name__}")
    if float(p) != 2.0:
        raise ValueError(f"{_EUCLIDEAN_ONLY}: p must be 2, got {p!r}")


def _threads(workers):
    w = _integer(workers, "workers", -1, _INT_MAX)
    if w == 0:
        raise ValueError("workers must be -1 (all cores) or a positive integer, got 0")
    return 0 if w == -1 else w


def _real_array(a, name):
    arr = np.asarray(a)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not {arr.dtype}")
    return arr


def _radii(r, shape):
    """The radii r as float64, one per query of the given shape, flattened."""
    rr = _real_array(r, "r").astype(np.float64)
    try:
        rr = np.broadcast_to(rr, shape)
    except ValueError:
        raise ValueError(f"r of shape {rr.shape} does not match the queries' shape {shape}") \
            from None
    if np.isnan(rr).any():
        raise ValueError("r must not be NaN")
    if (rr < 0).any():
        raise ValueError("r must be non-negative")
    return np.ascontiguousarray(rr.reshape(-1))


def _mask(mask, n):
    """A point mask (True keeps a point out) as the n bytes the binding takes,
    or None for None."""
    if mask is None:
        return None
    arr = np.asarray(mask)
    if arr.dtype.kind not in "bui":
        raise TypeError(f"mask must hold booleans, not {arr.dtype}")
    if arr.shape != (n,):
        raise ValueError(f"mask must have shape ({n},), one entry per data point, "
                         f"got shape {arr.shape}")
    return np.ascontiguousarray(arr != 0 if arr.dtype.kind != "b" else arr).view(np.uint8)


def _bound(value):
    """distance_upper_bound: a real number, or None for none."""
    return math.inf if value is None else _real(value, "distance_upper_bound")
