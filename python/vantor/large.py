"""Large delay systems: the rightmost roots of a dense or sparse `DelaySystem` by shift-invert
Arnoldi, certified by argument-principle counts with sparse log-determinants."""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

import pyvantor

from ._contract.adapt import check_system, large_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_count, check_real
from ._contract.delay_system import System
from ._contract.dense import normalized
from ._contract.display import result_repr
from ._contract.sparse import LargeSystem, balanced, in_unit
from ._engines.modal import modal_rightmost
from ._engines.resolve import enclosures
from ._engines.rightmost import Outcome, rightmost
from ._numerics.executor import check_executor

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


def rightmost_roots(sys: System, k: int = 6, *, r: Optional[float] = None,
                    certify: bool = True, executor: Optional[Any] = None, seed: int = 0
                    ) -> RightmostRoots:
    """The k rightmost characteristic roots of a (large, sparse) delay system, certified.

    Shift-invert Arnoldi on a Chebyshev collocation of the delay equation centred at each shift
    (x(t) = exp(sigma t) y(t), so that the roots near the shift are resolved by a low degree even
    far up the axis or with a delay far longer than the system's time scale), where each solve
    with the shifted operator reduces to one solve with an n x n matrix formed from the A_k at
    the shift, factored once (a sparse LU for sparse A_k); the first shift lies right of a proven
    bound on the spectral abscissa. The system is first balanced by a diagonal similarity
    (same roots), so that non-normal operators (upwind advection) show no pseudo-eigenvalues.
    Every Ritz value is refined by Newton's method on Delta(lambda) v = 0 with sparse
    factorizations and kept only with a relative residual below 1e-10. Values that cluster are
    counted on a small circle: the count is the multiplicity of the root there (a double root
    found as two nearby values is one root of multiplicity two; a semisimple root found once counts
    twice). Certification counts the roots right of a line just left of the k-th root (never
    through a cluster or a conjugate pair) by the argument principle (sparse LU log-determinants
    at the contour's nodes, on a box from the numerical range of the undelayed matrices; when the
    undelayed part is symmetric of order at most 3000 and every delayed matrix a multiple of I or
    symmetric and commuting with it, det Delta is the product over the modes of their scalar
    characteristic functions, from one eigenvalue decomposition; when the pattern is reducible, the
    product of its diagonal blocks' determinants); when the
    count exceeds the roots found, strips of the box are counted and new shifts placed where roots
    are missing. A sparse system (n >= 128) with an exactly symmetric undelayed part S and delayed
    matrices c_k I of one delay is solved mode by mode instead: Lambert W on the few largest
    eigenvalues of S (shift-invert Lanczos), which are the only ones whose roots can reach the
    line, certified by the inertia of a sparse LDL^T factorization that counts the eigenvalues
    above the threshold.

    Parameters
    ----------
    sys : vantor.DelaySystem or pyvantor.lagsys
        The system.
    k : int, optional
        How many roots (>= 1, at most 5000), counted with multiplicity. Default 6. Every root with
        the real part of the k-th is returned too, so a real system's conjugate pairs come whole
        (k may grow by one, as with eigs). A system without delays has only n roots: k > n returns
        those n and says so in ``message``. Ignored when `r` is given.
    r : float, optional
        Return every root with ``Re(lambda) > r`` instead of the k rightmost.
    certify : bool, optional
        Prove the list complete by the count (default True); False skips the count, and the
        list may then skip roots.
    executor : concurrent.futures.Executor or dask.distributed.Client, optional
        Runs the contour nodes and the shifts; the system goes to each Dask worker once. The
        results are those of the serial run.
    seed : int, optional
        Seed of Arnoldi's starting vectors. Default 0.

    Returns
    -------
    RightmostRoots
        ``roots``, ``multiplicity``, ``certified``, ``r``, ``count``, ``residual``, ``shifts``,
        ``message``.

    Raises
    ------
    TypeError, ValueError
        Invalid arguments (an executor of the wrong kind, k above 5000).
    RuntimeError
        The roots counted right of the line could not all be found, or the multiplicity of a
        cluster could not be counted.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, vantor
    >>> n = 2000
    >>> L = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n)) * (n + 1) ** 2 / np.pi ** 2
    >>> sys = vantor.DelaySystem([L, -0.5 * sp.identity(n)], [0.0, 1.0])
    >>> res = vantor.rightmost_roots(sys, 4)
    >>> res.certified, res.count
    (True, 4)
    """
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



