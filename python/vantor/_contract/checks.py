"""Checks of single arguments: real numbers, counts, matrices (dense or sparse), arrays, budgets and
weights. Each returns the value in the form the package computes with, or raises a TypeError (wrong
kind) or ValueError (wrong value) whose message names the argument."""

from __future__ import annotations

import math
import numbers
from typing import Any, Optional

import numpy as np
import scipy.sparse
from numpy.typing import ArrayLike

from .base import FloatArray


def is_sparse_matrix(value: Any) -> bool:
    """A SciPy sparse matrix or array."""
    return bool(scipy.sparse.issparse(value))


def is_state_space(value: Any) -> bool:
    """Duck-typed python-control StateSpace (A, B, C, D and dt), without importing python-control."""
    return all(hasattr(value, attr) for attr in ("A", "B", "C", "D", "dt"))


def check_real(value: object, name: str) -> float:
    """A finite real number (Python or NumPy), else TypeError / ValueError naming `name`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    result = float(value)
    if not math.isfinite(result):
        raise ValueError(f"{name} must be finite, got {result!r}")
    return result


def check_count(value: object, name: str) -> int:
    """An integer >= 1 (Python or NumPy, not a bool), else TypeError / ValueError naming `name`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be >= 1, got {value}")
    return int(value)


def _real_dtype(dtype: np.dtype[Any]) -> bool:
    return dtype != object and not np.issubdtype(dtype, np.complexfloating) and (
        np.issubdtype(dtype, np.number) or dtype == np.bool_)


def real_matrix(value: Any, name: str, *, allow_scalar: bool = False, allow_sparse: bool = False) -> Any:
    """A finite real matrix as a float64 array, else TypeError / ValueError naming `name`.

    allow_scalar: a number is the 1 x 1 matrix. allow_sparse: a SciPy sparse matrix stays sparse
    (as CSC, duplicates summed); otherwise it is refused. A 1-D array is refused either way (it
    could be a row or a column: the caller says which)."""
    if value is None:
        raise TypeError(f"{name} is required")
    if is_sparse_matrix(value):
        if not allow_sparse:
            raise TypeError(f"{name} must be a dense real matrix, got a sparse {type(value).__name__}")
        if not _real_dtype(np.dtype(value.dtype)):
            raise TypeError(f"{name} must be a real matrix, got dtype {value.dtype}")
        if value.ndim != 2:
            raise ValueError(f"{name} must be 2-D, got shape {value.shape}")
        matrix = scipy.sparse.csc_matrix(value, dtype=np.float64)
        matrix.sum_duplicates()
        if not np.all(np.isfinite(matrix.data)):
            raise ValueError(f"{name} has a non-finite entry")
        return matrix
    array = np.asarray(value)
    if not _real_dtype(array.dtype):
        raise TypeError(f"{name} must be a real matrix, got dtype {array.dtype}")
    if array.ndim != 2 and not (allow_scalar and array.ndim == 0):
        expected = "a 2-D array (a number for 1 x 1)" if allow_scalar else "2-D"
        raise ValueError(f"{name} must be {expected}, got shape {array.shape}")
    array = np.array(np.atleast_2d(array), dtype=np.float64)
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} has a non-finite entry")
    return array


def real_vector(value: Any, name: str, what: str = "real numbers") -> FloatArray:
    """A finite real 1-D float array (a number is one entry), else TypeError / ValueError naming
    `name`; `what` says what the entries are."""
    array = np.asarray(value)
    if not _real_dtype(array.dtype):
        raise TypeError(f"{name} must be {what}, got dtype {array.dtype}")
    array = np.array(array, dtype=np.float64, ndmin=1)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} has a non-finite entry")
    return array


def check_budget(rtol: object, max_evaluations: object) -> float:
    """rtol in (0, 0.1] and a positive integer max_evaluations, else TypeError / ValueError."""
    tolerance = check_real(rtol, "rtol")
    if not 0.0 < tolerance <= 0.1:
        raise ValueError(f"rtol must be in (0, 0.1], got {tolerance!r}")
    check_count(max_evaluations, "max_evaluations")
    return tolerance


def check_weights(weights: Optional[ArrayLike], m: int) -> FloatArray:
    """One weight >= 0 per term, not all zero (default all 1), else TypeError / ValueError."""
    if weights is None:
        return np.ones(m)
    w = real_vector(weights, "weights", "real weights")
    if w.shape != (m,):
        raise ValueError(f"weights must have one entry per term ({m}), got {w.size}")
    if np.any(w < 0.0) or not np.any(w > 0.0):
        raise ValueError(f"weights must be >= 0 and not all zero, got {w.tolist()}")
    return w
