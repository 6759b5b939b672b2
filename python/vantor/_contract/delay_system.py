"""The user's delay system: x'(t) = sum_k A_k x(t - h_k) with dense or sparse matrices."""

from __future__ import annotations

import math
import numbers
from typing import Any, Protocol, Sequence, Union

import numpy as np
import scipy.sparse

import pyvantor

from .checks import is_sparse_matrix, real_matrix


class DelaySystem:
    """The delay system ``x'(t) = sum_k A_k x(t - h_k)`` with dense or sparse matrices.

    Parameters
    ----------
    A : sequence of array_like or scipy.sparse matrices, each (n, n)
        The matrices A_k: NumPy arrays (or anything `numpy.asarray` takes) or SciPy sparse
        matrices/arrays in any format (CSR, CSC, COO, ...), real and finite. Sparse input stays
        sparse (stored as CSC).
    delays : sequence of float
        The delays h_k >= 0, one per matrix.

    Raises
    ------
    TypeError
        `A` not a sequence of real matrices; `delays` not real numbers.
    ValueError
        No matrices, matrices of different or non-square shapes, non-finite entries, a delay
        count that does not match, negative or non-finite delays.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, vantor
    >>> L = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(1000, 1000))
    >>> sys = vantor.DelaySystem([L, -0.5 * sp.identity(1000)], [0.0, 1.0])
    >>> sys.n, sys.sparse
    (1000, True)
    """

    def __init__(self, A: Sequence[Any], delays: Sequence[float]) -> None:
        if isinstance(A, np.ndarray) and A.ndim == 3:
            A = list(A)
        if is_sparse_matrix(A) or not isinstance(A, (list, tuple)):
            raise TypeError(f"A must be a list or tuple of matrices, got {type(A).__name__}")
        if len(A) == 0:
            raise ValueError("A must hold at least one matrix")
        matrices: list[Any] = []
        for k, Ak in enumerate(A):
            matrices.append(real_matrix(Ak, f"A[{k}]", allow_sparse=True))
        n = matrices[0].shape[0]
        for k, Ak in enumerate(matrices):
            if n == 0:
                raise ValueError(f"A[{k}] has shape {Ak.shape}: the matrices must not be empty")
            if Ak.shape != (n, n):
                raise ValueError(f"A[{k}] has shape {Ak.shape}, expected ({n}, {n}) (square)")
        if isinstance(delays, (str, bytes)) or not hasattr(delays, "__len__"):
            raise TypeError(f"delays must be a sequence of numbers, got {delays!r}")
        if len(delays) != len(matrices):
            raise ValueError(f"delays has {len(delays)} entries for {len(matrices)} matrices: give one "
                             f"delay per matrix (A[k] is delayed by delays[k])")
        values: list[float] = []
        for k, h in enumerate(delays):
            if isinstance(h, (bool, np.bool_)) or not isinstance(h, numbers.Real):
                raise TypeError(f"delays[{k}] must be a real number, got {h!r}")
            if not (math.isfinite(float(h)) and float(h) >= 0.0):
                raise ValueError(f"delays[{k}] = {float(h)!r}: delays must be finite and >= 0")
            values.append(float(h))
        self.matrices = matrices
        self.delays = np.array(values)
        self.sparse = any(is_sparse_matrix(Ak) for Ak in matrices)
        if self.sparse:
            self.matrices = [Ak if is_sparse_matrix(Ak) else scipy.sparse.csc_matrix(Ak)
                             for Ak in matrices]

    @property
    def n(self) -> int:
        """The order."""
        return int(self.matrices[0].shape[0])

    @property
    def tau(self) -> float:
        """The largest delay."""
        return float(self.delays.max())

    def __repr__(self) -> str:
        kind = "sparse" if self.sparse else "dense"
        return f"DelaySystem(n={self.n}, {len(self.matrices)} {kind} terms, delays={self.delays.tolist()})"

    def to_lagsys(self) -> pyvantor.lagsys:
        """The system as a ``pyvantor.lagsys`` (sparse matrices become dense: n^2 numbers each)."""
        dense = [Ak.toarray() if is_sparse_matrix(Ak) else Ak for Ak in self.matrices]
        return pyvantor.lagsys(dense, self.delays.tolist())


class HasDelaySystem(Protocol):
    """A model that gives the retarded system of its state (a vantor.DelayLTI)."""

    def delay_system(self) -> pyvantor.lagsys: ...


# What every analysis takes: the package's DelaySystem, the extension's lagsys, or a model with
# internal delays that gives one.
System = Union[DelaySystem, pyvantor.lagsys, HasDelaySystem]
