"""The rightmost roots of a large system as shift-invert Arnoldi finds them (or mode by mode,
for symmetric systems with a scalar delayed term), certified by floating-point argument-principle
counts: the search behind `vantor.rightmost_roots` for sparse and large dense systems, and for the
sparse input of the other analyses."""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

import pyvantor

from .._contract.adapt import check_system, large_system
from .._contract.base import ComplexArray, FloatArray
from .._contract.checks import check_count, check_real
from .._contract.dense import normalized
from .._contract.display import result_repr
from .._contract.sparse import LargeSystem, balanced, in_unit
from .._numerics.executor import check_executor
from .modal import modal_rightmost
from .resolve import enclosures
from .rightmost import Outcome, rightmost

# Dense systems up to this order get the discs of their roots counted (a factorization of order
# n per sample of each circle).
_DISC_MAX_ORDER = 64
# rightmost_roots finds at most this many roots at once (each needs its own Arnoldi vectors).
_MAX_K = 5000


@dataclass(frozen=True)
class RightmostRoots:
    """The outcome of `rightmost_roots`.

    Attributes
    ----------
    roots : ndarray of complex
        The roots, rightmost first (of equal real parts, negative imaginary part first).
    multiplicity : ndarray of int
        Their multiplicities: each counted on a small circle by the argument principle where the
        values found cluster (a defective or semisimple multiple root, or simple roots closer
        than the circle), 1 for an isolated root.
    certified : bool
        True: the argument principle counts exactly these roots (with multiplicity) right of the
        line `r` (no root right of the last one returned is missing). False when
        ``certify=False`` was asked for: such a list holds true roots but may skip some (on
        clustered spectra it need not be the k rightmost).
    r : float
        The line the count was taken on (just left of the last root returned).
    count : int
        That count (-1 without certification).
    residual : ndarray of float
        ``||Delta(lambda) v|| / (||v|| (|lambda| + sum_k ||A_k|| |exp(-lambda h_k)|))`` of each root.
    vectors : ndarray of complex, shape (n, len(roots))
        Unit null vectors: ``Delta(roots[j]) vectors[:, j] ~ 0`` (the eigenfunction's value at 0).
    shifts : int
        Shift-invert Arnoldi runs.
    message : str
        What was done ("certified by the count", or "not certified: certify=False").
    radius : ndarray of float
        For each root, the radius of a disc around it that holds exactly its multiplicity of
        roots (disjoint): proven for dense systems of order up to 16, by a floating-point count
        up to order 64; NaN otherwise (sparse and larger systems). A multiplicity above 1 is then
        that many roots in the disc: a multiple root, or roots closer than its radius.
    """

    roots: ComplexArray
    multiplicity: NDArray[np.int64]
    certified: bool
    r: float
    count: int
    residual: FloatArray = field(repr=False)
    vectors: ComplexArray = field(repr=False)
    shifts: int = 0
    message: str = ""
    radius: FloatArray = field(default_factory=lambda: np.empty(0), repr=False, compare=False)

    def __repr__(self) -> str:
        return result_repr(self)


@dataclass
class Prepared:
    """A call's checked arguments: the system as given, balanced and in its unit, the roots wanted
    or the bound (in that unit), and a note for the message."""

    given: LargeSystem
    system: LargeSystem
    scaling: Optional[FloatArray]
    unit: float
    wanted: Optional[int]
    bound: Optional[float]
    note: str


def prepare(sys: Any, k: int, r: Optional[float], certify: bool, executor: Optional[Any], seed: int
            ) -> Prepared:
    """The arguments of `rightmost_roots` checked (TypeError / ValueError naming them)."""
    given = large_system(sys)
    system, scaling = balanced(given)
    system, unit = in_unit(system)
    if r is None:
        wanted: Optional[int] = check_count(k, "k")
        bound: Optional[float] = None
    else:
        wanted, bound = None, check_real(r, "r") / unit
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    if not 0 <= seed < 2 ** 31:
        raise ValueError(f"seed must be in [0, 2**31), got {seed}")
    if not isinstance(certify, (bool, np.bool_)):
        raise TypeError(f"certify must be True or False, got {certify!r}")
    check_executor(executor)
    note = ""
    if wanted is not None and not np.any(system.delays > 0.0) and wanted > system.n:
        note = f"; only {system.n} roots exist without delays (k = {wanted} asked)"
        wanted = system.n
    if wanted is not None and wanted > _MAX_K:
        raise ValueError(f"k = {wanted} is more than the {_MAX_K} rightmost roots one call finds "
                         f"(each needs its own Arnoldi vectors); give r to bound them instead")
    return Prepared(given, system, scaling, unit, wanted, bound, note)


def krylov_rightmost_roots(sys: Any, k: int = 6, *, r: Optional[float] = None, certify: bool = True,
                           executor: Optional[Any] = None, seed: int = 0) -> RightmostRoots:
    """`vantor.rightmost_roots` by the Arnoldi search (or mode by mode), for any system."""
    return solve(prepare(sys, k, r, certify, executor, seed), certify, executor, seed)


def solve(p: Prepared, certify: bool, executor: Optional[Any], seed: int) -> RightmostRoots:
    """The search on checked arguments."""
    given, system, scaling, unit, wanted, bound, note = (p.given, p.system, p.scaling, p.unit, p.wanted,
                                                         p.bound, p.note)
    if not np.any(system.norm_bounds):
        return _zero_system(system.n, bound, unit, note)
    found = modal_rightmost(system, wanted, bound) or rightmost(system, wanted, bound, certify, executor,
                                                                seed, note)
    result = _result(found, scaling, unit)
    return replace(result, radius=_radii(given, result.roots, result.multiplicity))


def _radii(given: LargeSystem, roots: ComplexArray, multiplicity: NDArray[np.int64]) -> FloatArray:
    """Disc radii of the roots of a small dense system (as given, in the user's unit), as
    `all_roots` gives them: proven up to order PROVEN_MAX_ORDER, by a floating-point count up to
    _DISC_MAX_ORDER."""
    if given.sparse or given.n > _DISC_MAX_ORDER or roots.size == 0:
        return np.full(roots.size, np.nan)
    data = normalized(check_system(pyvantor.lagsys(list(given.matrices), given.delays.tolist())))
    return enclosures(data, roots / data.unit, multiplicity) * data.unit


def _zero_system(n: int, bound: Optional[float], unit: float, note: str) -> RightmostRoots:
    """Every A_k = 0: det Delta(lambda) = lambda^n, one root 0 of multiplicity n (exactly)."""
    line = -1.0 if bound is None else bound * unit
    if line >= 0.0:
        return RightmostRoots(np.zeros(0, dtype=np.complex128), np.zeros(0, dtype=np.int64), True, line, 0,
                              np.zeros(0), np.zeros((n, 0), dtype=np.complex128), 0,
                              "every matrix is zero: det Delta = lambda^n has no root right of r" + note,
                              np.zeros(0))
    vectors = np.zeros((n, 1), dtype=np.complex128)
    vectors[0, 0] = 1.0
    return RightmostRoots(np.zeros(1, dtype=np.complex128), np.array([n], dtype=np.int64), True, line, n,
                          np.zeros(1), vectors, 0, "every matrix is zero: det Delta = lambda^n" + note,
                          np.array([np.inf]))


def _result(found: Outcome, scaling: Optional[FloatArray], unit: float) -> RightmostRoots:
    """Every distinct root right of the line: the k rightmost with multiplicity, and any root of
    the same real part as the k-th (the other member of a conjugate pair); null vectors of the
    system as given (undoing the balancing similarity)."""
    roots, line = found.roots, found.line
    keep = roots.z.real > line
    vectors = roots.vectors[keep].T.copy()
    if scaling is not None and vectors.size:
        vectors = vectors / scaling[:, None]
        vectors /= np.linalg.norm(vectors, axis=0)
    return RightmostRoots(roots.z[keep] * unit, roots.multiplicity[keep], found.certified, line * unit,
                          found.count, roots.residual[keep], vectors, found.shifts, found.message)



