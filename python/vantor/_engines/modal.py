"""The rightmost roots of a large symmetric system with one scalar delayed term, mode by mode.

For x' = S x + c x(t - h), S symmetric and sparse, c a scalar (every delayed matrix c_k I with
one common delay h, summed), the eigenvectors q_j of S decouple the system:
det Delta(lambda) = prod_j (lambda - mu_j - c e^{-lambda h}), and by Lambert's W the roots of
mode j are

    lambda = mu_j + W_k(c h e^{-mu_j h}) / h,   k = 0, +-1, +-2, ...,

each root once, on one branch. For k != 0 the branch's imaginary part lies between
(2|k| - 2) pi and (2|k| + 1) pi in modulus, so |W_k(z)| >= 2 pi (|k| - 1) and, from
w e^w = z, Re W_k(z) = ln|z| - ln|W_k(z)| <= ln|z| - ln(2 pi (|k| - 1)): the branches beyond
the first K with that bound below h (r - mu_j) hold no root right of r.

A root with Re(lambda) >= r has |lambda - mu_j| = |c| e^{-Re(lambda) h} <= |c| e^{-r h}, so
mu_j >= theta(r) = r - |c| e^{-r h}: only the modes above theta can reach the line. They are
the largest eigenvalues of S, found by shift-invert Lanczos (ARPACK) at a shift above the
spectrum (Gershgorin), and counted by Sylvester's law of inertia: the positive pivots of an
LDL^T factorization of S - theta' I, theta' in the gap below the last mode kept, number the
eigenvalues above theta' up to the factorization's backward error beta (Weyl's theorem). beta is
bounded a posteriori: L U = P (S - theta' I) P^T + E with |E| <= gamma_n |L| |U| (the classical
bound of an LU factorization), plus ||L (D L^T - U)|| for the symmetric L D L^T whose inertia is
read; both norms bounded by sqrt(||.||_1 ||.||_inf) of the entrywise absolute products. A count
that equals the modes found, with no mode within beta of theta', proves that none is missing.

The eigenvalues themselves come from a floating-point eigensolver (about eps ||S|| accurate), so
the roots are as accurate as the modes; modes within 64 eps ||S|| of each other are one
semisimple mode of their multiplicity.
"""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np
import scipy.sparse
import scipy.sparse.linalg
from numpy.typing import NDArray
from scipy.optimize import brentq
from scipy.special import lambertw

from .._contract.base import ComplexArray, FloatArray
from .._contract.sparse import LargeSystem
from .rightmost import Outcome, _Roots

IntArray = NDArray[np.intp]

_UNIT_ROUNDOFF = 2.0 ** -53
# Modes computed at first, the most computed (beyond it the general search serves better), and
# the branches of Lambert's W evaluated at the most over all modes.
_FIRST_MODES = 16
_MAX_MODES = 4000
# Up to this order, a system whose roots need more than half its modes gets them all from one
# dense symmetric eigendecomposition.
_DENSE_MODES = 3000
# Smaller systems are left to the general search (its modal determinant serves them).
_MIN_ORDER = 128
_MAX_BRANCHES = 1_000_000
# Modes closer than this times eps ||S|| are one semisimple mode.
_SAME_MODE = 64.0


def scalar_delay_form(system: LargeSystem) -> Optional[tuple[Any, float, float]]:
    """(S, c, h) of a sparse system whose undelayed matrices sum to an exactly symmetric S and
    whose delayed matrices are c_k I with one delay h > 0 (c = sum_k c_k); None otherwise."""
    if not system.sparse or system.n < 2:
        return None
    S: Any = None
    c, h = 0.0, 0.0
    for A, delay in zip(system.matrices, system.delays):
        A = scipy.sparse.csr_matrix(A)
        if delay == 0.0:
            S = A if S is None else S + A
            continue
        diagonal = A.diagonal()
        if (A - scipy.sparse.diags(diagonal)).count_nonzero() or not np.all(diagonal == diagonal[0]):
            return None
        if h not in (0.0, float(delay)):
            return None
        h = float(delay)
        c += float(diagonal[0])
    if S is None or h == 0.0 or (S - S.T).count_nonzero():
        return None
    return S.tocsc(), c, h


def _level(r: float, c: float, h: float) -> float:
    """theta(r) = r - |c| e^{-r h}: modes below it have no root right of r."""
    return r - abs(c) * math.exp(min(-r * h, 700.0))


def _line_of(mu: float, c: float, h: float) -> float:
    """The r with theta(r) = mu (theta increases in r): every mode above mu is computed, so every
    root right of this line is found."""
    if c == 0.0:
        return mu
    # theta(r) <= r, so r = mu is at or left of the line; step right until theta passes mu.
    step = max(1.0, abs(mu))
    while _level(mu + step, c, h) < mu:
        step *= 2.0
    return float(brentq(lambda r: _level(r, c, h) - mu, mu, mu + step, xtol=1e-14 * max(1.0, abs(mu))))


def _top_modes(S: Any, count: int, upper: float, scale: float) -> tuple[FloatArray, FloatArray]:
    """The `count` largest eigenvalues of S (descending) and their eigenvectors (columns)."""
    # Just above the spectrum (Gershgorin): the nearest eigenvalues are the largest, and they
    # converge fast when the bound is close to them.
    sigma = upper + 1e-6 * scale
    # A fixed start: the same system gives the same digits in every run and on every worker.
    start = np.random.default_rng(0).standard_normal(S.shape[0])
    values, vectors = scipy.sparse.linalg.eigsh(S, k=count, sigma=sigma, which="LM", tol=0.0, v0=start)
    order = np.argsort(-values)
    return values[order], vectors[:, order]


def _abs_norm(left: Any, right: Any) -> float:
    """An upper bound on ||left right||_2 for nonnegative sparse factors: sqrt(||.||_1 ||.||_inf)
    of the product, from its row and column sums (rounded up)."""
    ones = np.ones(left.shape[0])
    rows = left @ (right @ np.ones(right.shape[1]))
    columns = (ones @ left) @ right
    return math.sqrt(float(rows.max()) * float(columns.max())) * (1.0 + 1e-6)


def _positive_eigenvalues(M: Any) -> Optional[tuple[int, float]]:
    """The number of positive pivots of a symmetric LDL^T factorization of the sparse symmetric M
    and a bound beta on its backward error: M has at least that many eigenvalues above -beta and
    at most that many above beta. None when the factorization pivoted off the diagonal or failed."""
    try:
        lu = scipy.sparse.linalg.splu(M, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.0,
                                      options={"SymmetricMode": True})
    except RuntimeError:
        return None
    if not np.array_equal(lu.perm_r, lu.perm_c):
        return None
    L, U = lu.L.tocsr(), lu.U.tocsr()
    d = U.diagonal()
    if not (np.all(np.isfinite(d)) and np.all(d != 0.0)):
        return None
    n = M.shape[0]
    gamma = n * _UNIT_ROUNDOFF / (1.0 - n * _UNIT_ROUNDOFF)
    absL, absU = abs(L), abs(U)
    DLt = scipy.sparse.diags(d) @ L.T
    # |D L^T - U| as computed, plus the rounding of the products and the difference.
    gap = abs(DLt - U) + 3.0 * _UNIT_ROUNDOFF * abs(DLt)
    beta = gamma * _abs_norm(absL, absU) + _abs_norm(absL, gap.tocsr())
    return int(np.sum(d > 0.0)), beta * (1.0 + 1e-6)


def _branch_roots(mu: float, c: float, h: float, r: float) -> Optional[ComplexArray]:
    """The roots of lambda = mu + c e^{-lambda h} with Re(lambda) > r and Im(lambda) >= 0."""
    if c == 0.0:
        return np.array([mu], dtype=np.complex128) if mu > r else np.zeros(0, dtype=np.complex128)
    log_z = math.log(abs(c) * h) - mu * h
    # Beyond |k| = K every branch lies left of r (see the module's docstring).
    excess = log_z - h * (r - mu)
    if excess > math.log(2.0 * math.pi * _MAX_BRANCHES):
        return None
    K = 2 + max(0, math.ceil(math.exp(excess) / (2.0 * math.pi)))
    z = c * h * math.exp(-mu * h)
    if not math.isfinite(z):
        return None
    k = np.arange(-K, K + 1)
    lam = mu + lambertw(z, k) / h
    if abs(math.e * z + 1.0) <= 1e-12:
        lam[k == -1] = lam[k == 0]  # the branch point: one double root at mu - 1/h
    lam = np.asarray(lam, dtype=np.complex128)
    return lam[(lam.real > r) & (lam.imag >= 0.0)]


def modal_rightmost(system: LargeSystem, wanted: Optional[int], bound: Optional[float]) -> Optional[Outcome]:
    """`rightmost` for a system of `scalar_delay_form`: the `wanted` rightmost roots or every root
    right of `bound` (the system's unit), the modes that reach the line proven complete by their
    inertia; None for other systems, or when the modes needed are too many or their count could
    not be proven (the general search then runs)."""
    form = scalar_delay_form(system)
    if form is None or system.n < _MIN_ORDER:
        return None
    S, c, h = form
    n = S.shape[0]
    absS = abs(S)
    diagonal = S.diagonal()
    upper = float((diagonal + absS @ np.ones(n) - np.abs(diagonal)).max())
    norm_S = float(scipy.sparse.linalg.norm(S, 1))
    same = _SAME_MODE * _UNIT_ROUNDOFF * max(norm_S, 1e-300)
    count = max(_FIRST_MODES, 2 * (wanted or 0))
    complete = False
    while True:
        if count > n // 2:
            if n > _DENSE_MODES:
                return None
            # Every mode, from a dense eigendecomposition: no count is needed.
            mu, Q = np.linalg.eigh(S.toarray())
            mu, Q, complete = mu[::-1], Q[:, ::-1], True
        elif count > _MAX_MODES:
            return None
        else:
            mu, Q = _top_modes(S, count, upper, max(norm_S, abs(c), 1e-300))
        # Every root right of `reach` belongs to a mode computed (with every mode, any line
        # serves: lowered until it holds the roots wanted).
        reach = _line_of(float(mu[-1]), c, h)
        for lowered in range(60 if complete else 1):
            if lowered:
                reach -= 2.0 ** lowered * max(1.0, abs(reach))
            line = bound if bound is not None and (complete or bound > reach) else None
            found = _roots_right_of(mu, c, h, line if line is not None else reach)
            if found is None:
                return None
            z, mode = found
            if line is None and bound is None:
                line = _line_below(z, mode, mu, same, int(wanted or 0), reach)
            if line is not None:
                break
        if line is not None:
            break
        if complete:
            return None
        count *= 2
    reaching = int(np.sum(mu >= _level(line, c, h)))
    if not complete and not _inertia_agrees(S, mu, reaching, _level(line, c, h), same):
        return None
    keep = z.real > line
    return _outcome(system, S, c, h, z[keep], mode[keep], mu, Q, same, line)


def _roots_right_of(mu: FloatArray, c: float, h: float, r: float
                    ) -> Optional[tuple[ComplexArray, IntArray]]:
    """The upper-half roots right of r of every mode, and the mode each belongs to."""
    roots, modes, total = [], [], 0
    for j, value in enumerate(mu):
        if _level(r, c, h) > value:
            break  # the modes descend: none below reaches r
        branch = _branch_roots(float(value), c, h, r)
        if branch is None:
            return None
        total += branch.size
        if total > _MAX_BRANCHES:
            return None
        roots.append(branch)
        modes.append(np.full(branch.size, j, dtype=np.intp))
    if not roots:
        return np.zeros(0, dtype=np.complex128), np.zeros(0, dtype=np.intp)
    return np.concatenate(roots), np.concatenate(modes)


def _line_below(z: ComplexArray, mode: IntArray, mu: FloatArray, same: float, wanted: int,
                reach: float) -> Optional[float]:
    """A line left of the `wanted`-th root (conjugates counted, semisimple modes with their
    multiplicity) and right of the next distinct real part, or of `reach`; None when the roots
    right of `reach` are fewer than `wanted`."""
    weight = np.where(z.imag > 0.0, 2, 1) * _multiplicities(mu, same)[mode]
    order = np.argsort(-z.real, kind="stable")
    totals = np.cumsum(weight[order])
    if totals.size == 0 or totals[-1] < wanted:
        return None
    last = float(z.real[order][int(np.searchsorted(totals, wanted))])
    below = z.real[z.real < last - 1e-10 * max(1.0, abs(last))]
    return 0.5 * (last + (float(below.max()) if below.size else reach))


def _multiplicities(mu: FloatArray, same: float) -> IntArray:
    """For each mode, the size of its run of modes closer than `same` to their neighbours."""
    labels = np.concatenate([[0], np.cumsum(np.abs(np.diff(mu)) > same)])
    return np.asarray(np.bincount(labels)[labels], dtype=np.intp)


def _inertia_agrees(S: Any, mu: FloatArray, reaching: int, theta: float, same: float) -> bool:
    """Whether S has at most `reaching` eigenvalues at or above theta, by the inertia of one LDL^T
    factorization of S - t I, t halfway between theta and the largest mode found below it."""
    if reaching >= mu.size:
        return False
    t = 0.5 * (theta + float(mu[reaching]))
    counted = _positive_eigenvalues((S - t * scipy.sparse.identity(S.shape[0], format="csc")).tocsc())
    if counted is None:
        return False
    positive, beta = counted
    # At most `positive` eigenvalues lie above t + beta, and theta lies above t + beta.
    return positive == reaching and theta - t > beta + same


def _outcome(system: LargeSystem, S: Any, c: float, h: float, z: ComplexArray, mode: IntArray,
             mu: FloatArray, Q: FloatArray, same: float, line: float) -> Outcome:
    """The roots right of the line, conjugates added, one per semisimple mode group, with their
    residuals and null vectors (the modes' eigenvectors)."""
    multiplicity = _multiplicities(mu, same)
    first = np.concatenate([[True], np.abs(np.diff(mu)) > same])
    keep = first[mode] | (multiplicity[mode] == 1)
    z, mode = z[keep], mode[keep]
    real = z.imag == 0.0
    z_all = np.concatenate([z, np.conj(z[~real])])
    mode_all = np.concatenate([mode, mode[~real]])
    order = np.lexsort((z_all.imag, -z_all.real))
    z_all, mode_all = z_all[order], mode_all[order]
    counts = multiplicity[mode_all].astype(np.int64)
    vectors = Q[:, mode_all].T.astype(np.complex128)
    norms = system.norm_bounds
    residual = np.empty(z_all.size)
    for i, (lam, v) in enumerate(zip(z_all, vectors)):
        Dv = lam * v - S @ v - c * np.exp(-lam * h) * v
        scale = abs(lam) + float(norms[system.delays == 0.0].sum()) + abs(c) * abs(np.exp(-lam * h))
        residual[i] = float(np.linalg.norm(Dv)) / max(scale, 1e-300)
    roots = _Roots(z_all, counts, residual, vectors, counts > 1, np.zeros(z_all.size))
    total = int(counts.sum())
    return Outcome(roots, line, True, total, 0,
                   "certified by the count of the modes that reach the line (inertia of an LDL^T "
                   "factorization) and Lambert's W per mode")
