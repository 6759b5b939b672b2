"""The adapter from what users pass to what the package computes with: a pyvantor.lagsys or a
vantor.DelaySystem (dense or sparse) as a checked `SystemData`, a `LargeSystem` or any
`CharacteristicSystem`, and the input/output matrices of a transfer function. Errors name the
argument."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

import pyvantor

from .base import CharacteristicSystem, FloatArray
from .checks import is_state_space, real_matrix
from .delay_system import DelaySystem
from .dense import SystemData, normalized
from .sparse import LargeSystem, balanced, in_unit


def is_sparse_system(sys: object) -> bool:
    """A vantor.DelaySystem with sparse matrices (the analyses take its own path)."""
    return isinstance(sys, DelaySystem) and sys.sparse


def as_lagsys(sys: object, name: str = "sys") -> pyvantor.lagsys:
    """sys itself, or a dense vantor.DelaySystem as a pyvantor.lagsys; TypeError for a sparse one
    (whose dense form would hold n^2 numbers per matrix); a system with internal delays (a
    vantor.DelayLTI) as the retarded system of its state."""
    if callable(getattr(sys, "delay_system", None)):
        sys = sys.delay_system()  # type: ignore[attr-defined]
    if isinstance(sys, DelaySystem):
        if is_sparse_system(sys):
            raise TypeError(
                f"{name} is a sparse DelaySystem: use vantor.rightmost_roots (or count_roots, "
                f"is_stable, spectral_abscissa, all_roots, roots_in_box, distinct_roots, certify), "
                f"or {name}.to_lagsys() for a small system")
        converted: pyvantor.lagsys = sys.to_lagsys()
        return converted
    return sys  # type: ignore[return-value]


def as_system(sys: object, name: str = "sys") -> CharacteristicSystem:
    """A pyvantor.lagsys or vantor.DelaySystem as a CharacteristicSystem in a unit of time in which
    its roots are of order 1 (its `unit`): SystemData for a dense system, the sparse
    LargeSystem for a sparse DelaySystem (which is never made dense)."""
    if is_sparse_system(sys):
        system, _ = in_unit(large_system(sys, name))
        return system
    return normalized(check_system(sys, name))


def check_system(sys: object, name: str = "sys", norms: bool = True) -> SystemData:
    """The system's matrices and delays after the checks `roots` makes, with errors naming `name`;
    norms=False leaves the spectral norms (one SVD per matrix) out, as NaN, for callers that only
    form Delta."""
    sys = as_lagsys(sys, name)
    if not isinstance(sys, pyvantor.lagsys):
        raise TypeError(f"{name} must be a pyvantor.lagsys or a vantor.DelaySystem, got {type(sys).__name__}")
    m = sys.mA
    if m == 0:
        raise ValueError(f"{name} has no matrices")
    delays_view = np.asarray(sys.hA())
    if delays_view.shape[0] < m:
        missing = ", ".join(f"h_{k}" for k in range(delays_view.shape[0], m))
        raise ValueError(f"{name} has {m} matrices but {delays_view.shape[0]} delays: the delays "
                         f"{missing} of A({delays_view.shape[0]}) on are missing (one delay per "
                         f"matrix)")
    delays = np.array(delays_view[:m], dtype=np.float64)
    matrices = [np.array(sys.A(k), dtype=np.float64) for k in range(m)]
    n = matrices[0].shape[0]
    for k, Ak in enumerate(matrices):
        if Ak.shape != (n, n):
            raise ValueError(f"{name}.A({k}) has shape {Ak.shape}, expected ({n}, {n})")
        if not np.all(np.isfinite(Ak)):
            raise ValueError(f"{name}.A({k}) has a non-finite entry")
    if n == 0:
        raise ValueError(f"{name} has matrices of order 0")
    for k, hk in enumerate(delays.tolist()):
        if not (math.isfinite(hk) and hk >= 0.0):
            raise ValueError(f"{name}.hA()[{k}] = {hk!r}: delays must be finite and >= 0")
    stacked = np.ascontiguousarray(np.stack(matrices))
    if not norms:
        return SystemData(stacked, delays, np.full(m, np.nan))
    return SystemData(stacked, delays, np.linalg.norm(stacked, ord=2, axis=(1, 2)))


def prepared(sys: object, name: str = "sys") -> LargeSystem:
    """A DelaySystem or pyvantor.lagsys balanced (`balanced`: the same roots) and in the unit of
    `in_unit`, as the shared counts and resolver take it."""
    system, _ = in_unit(balanced(large_system(sys, name))[0])
    return system


def large_system(sys: object, name: str = "sys") -> LargeSystem:
    """A DelaySystem or pyvantor.lagsys (or a DelayLTI's state) as the matrices and delays the
    Krylov solver works on."""
    if callable(getattr(sys, "delay_system", None)):
        sys = sys.delay_system()  # type: ignore[attr-defined]
    if isinstance(sys, DelaySystem):
        return LargeSystem(list(sys.matrices), sys.delays.copy(), sys.sparse)
    if isinstance(sys, pyvantor.lagsys):
        data = check_system(sys, name, norms=False)   # LargeSystem bounds the norms itself
        return LargeSystem(list(data.matrices), data.delays.copy(), False)
    raise TypeError(f"{name} must be a vantor.DelaySystem or a pyvantor.lagsys, got {type(sys).__name__}")


def io_matrices(data: SystemData, B: Any, C: Any, D: Any) -> tuple[FloatArray, FloatArray, FloatArray]:
    """B (n x m), C (p x n), D (p x m; zero when None) as finite float arrays, else errors naming
    them; B, C and D of a python-control StateSpace given as B (with C and D omitted)."""
    n = data.n
    if is_state_space(B):
        if C is not None or D is not None:
            raise TypeError("C and D come from the StateSpace given as B: omit them")
        if getattr(B, "dt", 0) not in (0, None):
            raise ValueError(f"B must be a continuous-time StateSpace, got dt = {B.dt!r}")
        B, C, D = B.B, B.C, B.D
    if C is None:
        raise TypeError("C is required unless B is a python-control StateSpace")
    Bm = real_matrix(B, "B")
    Cm = real_matrix(C, "C")
    if Bm.shape[0] != n or Bm.shape[1] == 0:
        raise ValueError(f"B must have shape ({n}, inputs) for a system of order {n}, got {Bm.shape}")
    if Cm.shape[1] != n or Cm.shape[0] == 0:
        raise ValueError(f"C must have shape (outputs, {n}) for a system of order {n}, got {Cm.shape}")
    if D is None:
        return Bm, Cm, np.zeros((Cm.shape[0], Bm.shape[1]))
    Dm = real_matrix(D, "D")
    if Dm.shape != (Cm.shape[0], Bm.shape[1]):
        raise ValueError(f"D must have shape ({Cm.shape[0]}, {Bm.shape[1]}) (outputs, inputs), "
                         f"got {Dm.shape}")
    return Bm, Cm, Dm
