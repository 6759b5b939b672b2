"""Large delay systems: the rightmost roots of a dense or sparse `DelaySystem`, by shift-invert
Arnoldi certified by argument-principle counts, or, for small dense systems, by the proven
solver of `all_roots`."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

import pyvantor

from ._contract.adapt import check_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.delay_system import System
from ._contract.dense import PROVEN_MAX_ORDER, SystemData, char_matrices, normalized
from ._engines.krylov import Prepared, RightmostRoots, prepare, solve
from ._numerics.winding import count_or_suggest_r
from .region import RootsInBox, solve_right_of
from .stability import rightmost_counted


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
    above the threshold. A dense system of order up to 16 with a delay (and ``certify=True``) is
    solved by the proven solver of `all_roots` instead, on a line just left of the k-th root.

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
    prepared = prepare(sys, k, r, certify, executor, seed)
    given = prepared.given
    if (certify and not given.sparse and given.n <= PROVEN_MAX_ORDER and np.any(given.delays > 0.0)
            and np.any(given.norm_bounds)):
        return _proven_dense(prepared, None if r is None else float(r))
    return solve(prepared, certify, executor, seed)


def _proven_dense(prepared: Prepared, r: Optional[float]) -> RightmostRoots:
    """A small dense system by the proven solver of `all_roots`: every root right of r, or the
    k rightmost (a line between the k-th root and the next distinct real part), with null vectors
    from the SVD of Delta at each root."""
    given = prepared.given
    data = normalized(check_system(pyvantor.lagsys(list(given.matrices), given.delays.tolist())))
    unit = data.unit
    if r is not None:
        count, left = count_or_suggest_r(data, r / unit)
        found: RootsInBox = solve_right_of(data, left, count)
        line = left
    else:
        found = rightmost_counted(data, int(prepared.wanted or 1))
        line = _line_below(found, int(prepared.wanted or 1))
    keep = found.roots.real > line
    z, m, radius = found.roots[keep] * unit, found.multiplicity[keep], found.radius[keep] * unit
    residual, vectors = _null_vectors(data, z)
    return RightmostRoots(z, m, True, line * unit, int(m.sum()), residual, vectors, 0,
                          "certified by a proven count (dense system of order <= 16)" + prepared.note,
                          radius)


def _line_below(found: RootsInBox, wanted: int) -> float:
    """Halfway between the real part of the `wanted`-th root (with multiplicity) and the next
    distinct real part (or the bound below every root found)."""
    z, m = found.roots, found.multiplicity
    order = np.argsort(-z.real, kind="stable")
    totals = np.cumsum(m[order])
    left = float(found.box[0])
    if totals.size == 0 or totals[-1] < wanted:
        return left
    last = float(z.real[order][int(np.searchsorted(totals, wanted))])
    below = z.real[z.real < last - 1e-12 * max(1.0, abs(last))]
    return 0.5 * (last + (float(below.max()) if below.size else left))


def _null_vectors(data: SystemData, z: ComplexArray) -> tuple[FloatArray, ComplexArray]:
    """For each root (in the user's unit), the relative residual sigma_min(Delta) / (|lambda| +
    sum_k ||A_k|| |e^{-lambda h_k}|) and the unit right singular vector of sigma_min (columns)."""
    lam = np.asarray(z, dtype=np.complex128) / data.unit
    if lam.size == 0:
        return np.zeros(0), np.zeros((data.n, 0), dtype=np.complex128)
    _, s, Vh = np.linalg.svd(char_matrices(data, lam))
    scale = np.abs(lam) + np.abs(np.exp(-np.outer(lam, data.delays))) @ data.norms
    vectors = np.conj(Vh[:, -1, :]).T
    return np.asarray(s[:, -1] / scale, dtype=np.float64), np.asarray(vectors, dtype=np.complex128)
