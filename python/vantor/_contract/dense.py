"""The dense implementation of the system contract: a validated copy of the matrices and delays,
the bound on the roots' moduli, and Delta(lambda) and its log-derivatives at many points at once."""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import ClassVar, Optional

import numpy as np
from numpy.typing import NDArray
from scipy.linalg.lapack import zgetrf, zgetrs

import pyvantor

from .. import _kernels
from .base import OVERFLOW, REGULAR, SINGULAR, ComplexArray, FloatArray, ProvenSamples, StatusArray

# Largest order for which the compiled kernel computes log_derivatives (LAPACK beyond), and the
# matrices per batch of the NumPy path (CHUNK * n^2 complex numbers: at most 64 MB).
_KERNEL_MAX_ORDER = 100
# Largest order whose counts are proven (larger dense systems count in floating point).
PROVEN_MAX_ORDER = 16

_CHUNK_ENTRIES = 4_000_000


@dataclass(frozen=True)
class SystemData:
    """A validated copy of a system: matrices (m, n, n), delays (m,), their spectral norms, and the
    unit of time it is expressed in (see `normalized`): its roots are the system's roots / unit.
    The dense `CharacteristicSystem`."""

    matrices: FloatArray
    delays: FloatArray
    norms: FloatArray
    unit: float = 1.0
    max_samples: ClassVar[int] = 2_000_000
    first_steps: ClassVar[float] = 128.0

    @property
    def n(self) -> int:
        return int(self.matrices.shape[1])

    @property
    def tau(self) -> float:
        return float(self.delays.max())

    def modulus_bound(self, r: float) -> float:
        """A bound B(r) on |lambda| for every root with Re(lambda) >= r; inf when it overflows.

        A root has lambda v = sum_k A_k exp(-lambda h_k) v for some v != 0, and every h_k >= 0, so
        |exp(-lambda h_k)| <= exp(-r h_k). Hence |lambda| <= sum_k ||A_k||_2 exp(-r h_k) (norms), and
        |lambda| |v| <= W |v| entrywise with W = sum_k |A_k| exp(-r h_k), so |lambda| <= rho(W), the
        Perron root of the non-negative W. B(r) is the smaller of the two; the second is far smaller
        for strongly non-normal systems (a large delayed coupling above the diagonal).
        Computed by the compiled kernel (a tiny eigenproblem; the analyses solve B(r) = value
        for r, calling it many times).
        """
        return float(_kernels.modulus_bound(np.ascontiguousarray(self.matrices, dtype=np.float64),
                                            np.ascontiguousarray(self.norms, dtype=np.float64),
                                            np.ascontiguousarray(self.delays, dtype=np.float64),
                                            float(r)))

    @property
    def root_scale(self) -> float:
        return 1.0

    def enclosing_box(self, r: float) -> Optional[tuple[float, float, float]]:
        """[r, R] x [-R, R] with R = 1.05 B(r) + 1 past every root's modulus; None when r > B(r)."""
        bound = self.modulus_bound(r)
        if not math.isfinite(bound):
            raise ValueError(f"r = {r * self.unit!r} is so low that the bound on the roots' moduli "
                             f"overflows; raise r")
        if r > bound:
            return None
        reach = 1.05 * bound + 1.0
        return (r, reach, reach)

    def reach(self, r: float) -> float:
        """B(r) * max(1, tau): what the discretization degree has to resolve for the bound r."""
        return self.modulus_bound(r) * max(1.0, self.tau)

    def to_lagsys(self) -> pyvantor.lagsys:
        """The system as held here (in its own unit of time) as a pyvantor.lagsys."""
        return pyvantor.lagsys(list(self.matrices), self.delays.tolist())

    def log_derivatives(self, lam: ComplexArray) -> tuple[FloatArray, ComplexArray, StatusArray]:
        return log_derivatives(self, lam)

    @property
    def verifiable(self) -> bool:
        """Whether counts prove their steps: orders up to PROVEN_MAX_ORDER, where a proven sample
        costs a few times a floating-point one (it takes an inverse and four products of order n)."""
        return self.n <= PROVEN_MAX_ORDER

    def proven_log_derivatives(self, lam: ComplexArray) -> ProvenSamples:
        """log_derivatives with proof, from the compiled kernel: at every point, Delta balanced by a
        diagonal similarity B = D^-1 Delta D (the same determinant), and bounds beta >= ||B^-1||_2,
        mu >= ||B^-1 B'||_2, the phase's error and the balanced ||A_k||_F (inf where none could be
        proven)."""
        points = np.ascontiguousarray(lam, dtype=np.complex128).reshape(-1)
        found = _kernels.verified_log_derivatives(np.ascontiguousarray(self.matrices, dtype=np.float64),
                                                  np.ascontiguousarray(self.delays, dtype=np.float64), points)
        phase, trace, status = found[:3]
        beta, mu, error, tau, log_det, norm, norms = (np.asarray(a, dtype=np.float64) for a in found[3:])
        return ProvenSamples(np.asarray(phase, dtype=np.float64), np.asarray(trace, dtype=np.complex128),
                             np.asarray(status, dtype=np.uint8), beta, mu, error, tau, log_det, norm,
                             norms.reshape(points.size, self.delays.size))

    def _weighted(self, re_min: FloatArray, norms: FloatArray, power: int) -> FloatArray:
        """sum_k h_k^power norms[i, k] exp(-h_k re_min[i]) (inf where it overflows)."""
        with np.errstate(over="ignore", invalid="ignore"):
            weights = np.exp(-np.multiply.outer(np.asarray(re_min, dtype=np.float64), self.delays))
            terms = np.einsum("ik,ik,k->i", weights, norms, self.delays ** power)
        return np.asarray(np.where(np.isnan(terms), np.inf, terms), dtype=np.float64)

    def variation_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray:
        """L >= ||B'(z)|| for every z with Re z >= re_min[i], B balanced with the norms[i] of its
        matrices: 1 + sum_k h_k norms[i, k] exp(-h_k re_min[i]), rounded up."""
        return np.asarray((1.0 + self._weighted(re_min, norms, 1)) * (1.0 + 1e-12), dtype=np.float64)

    def curvature_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray:
        """L2 >= ||B''(z)|| for every z with Re z >= re_min[i], B balanced with the norms[i] of its
        matrices: sum_k h_k^2 norms[i, k] exp(-h_k re_min[i]), rounded up (so that
        B(z) = B(w) + B'(w)(z - w) + R with ||R|| <= L2 |z - w|^2 / 2 on segments right of re_min)."""
        return np.asarray(self._weighted(re_min, norms, 2) * (1.0 + 1e-12), dtype=np.float64)

    def solve_at(self, nodes: ComplexArray, V: ComplexArray) -> ComplexArray:
        """Delta(z)^-1 V at every node z by batched LU; NaN where Delta(z) is singular."""
        D = char_matrices(self, np.asarray(nodes, dtype=np.complex128).reshape(-1))
        if self.n == 1:
            with np.errstate(divide="ignore", invalid="ignore"):
                X = V[None, :, :] / D
            return np.asarray(np.where(np.isfinite(X), X, np.nan), dtype=np.complex128)
        try:
            return np.asarray(np.linalg.solve(D, np.broadcast_to(V, (D.shape[0],) + V.shape)),
                              dtype=np.complex128)
        except np.linalg.LinAlgError:
            out = np.full((D.shape[0],) + V.shape, np.nan + 0j)
            for i in range(D.shape[0]):
                try:
                    out[i] = np.linalg.solve(D[i], V)
                except np.linalg.LinAlgError:
                    pass
            return out


def normalized(data: SystemData) -> SystemData:
    """The same system in a unit of time in which its roots are of order 1.

    Rescaling time t = s t' maps A_k to s A_k, h_k to h_k / s and every root lambda to s lambda,
    and leaves delay factors unchanged. The analyses decide clusters, multiplicities and edges with
    tolerances relative to max(1, abs(lambda)); in this unit they mean the same for a system given
    in seconds, milliseconds or years. The unit is the power of two nearest the largest spectral
    radius of sum_k A_k (the roots as the delays vanish) and of each A_k (the roots' limits as
    they grow); spectral radii rather than norms, so that a model ill-conditioned by a similarity
    keeps its roots of order 1; norms only when every one of those matrices is nilpotent. A power
    of two makes the rescaling exact: a system rescaled by a power of two gives bit-identical
    answers. The analyses take rates (r, roots, frequencies) in and out divided and multiplied by
    `unit`."""
    if data.unit != 1.0:
        return data
    total = float(data.norms.sum())
    with np.errstate(all="ignore"):
        candidates = np.concatenate([data.matrices, data.matrices.sum(axis=0)[None]])
        radius = float(np.abs(np.linalg.eigvals(candidates)).max())
    if not (math.isfinite(radius) and radius > 1e-12 * total):
        radius = total
    if radius == 0.0:
        return data
    # Kept within 2^+-900, so that r, roots and bounds divided by it stay finite and normal.
    unit = math.ldexp(1.0, min(900, max(-900, round(math.log2(radius)))))
    with np.errstate(over="ignore"):
        delays = data.delays * unit
    if not np.all(np.isfinite(delays)):
        raise ValueError(
            f"the system's delays (up to {data.tau:.6g}) times its rates (about {radius:.6g}) "
            f"overflow the double range: no root can be computed")
    return replace(data, matrices=data.matrices / unit, delays=delays, norms=data.norms / unit,
                   unit=unit)


def char_matrices(data: SystemData, lam: ComplexArray) -> ComplexArray:
    """Delta(lambda) = lambda I - sum_k A_k exp(-lambda h_k) at every point of the 1-D array lam,
    shaped (len(lam), n, n)."""
    n = data.n
    with np.errstate(over="ignore", invalid="ignore"):
        weights = np.exp(-np.outer(lam, data.delays))
        terms = weights @ data.matrices.reshape(data.matrices.shape[0], n * n)
        D: ComplexArray = -terms.reshape(-1, n, n)
    diagonal = np.arange(n)
    D[:, diagonal, diagonal] += lam[:, None]
    return D


def char_derivatives(data: SystemData, lam: ComplexArray) -> ComplexArray:
    """Delta'(lambda) = I + sum_k h_k A_k exp(-lambda h_k), shaped (len(lam), n, n)."""
    n = data.n
    with np.errstate(over="ignore", invalid="ignore"):
        weights = data.delays * np.exp(-np.outer(lam, data.delays))
        terms = weights @ data.matrices.reshape(data.matrices.shape[0], n * n)
        D: ComplexArray = terms.reshape(-1, n, n)
    diagonal = np.arange(n)
    D[:, diagonal, diagonal] += 1.0
    return D


def log_derivatives(data: SystemData, lam: ComplexArray
                    ) -> tuple[FloatArray, ComplexArray, StatusArray]:
    """At every point of the 1-D array lam: arg det Delta from the pivots of an LU factorization
    (no overflow), the logarithmic derivative (det Delta)'/det Delta = trace(Delta^-1 Delta') and a
    status: REGULAR, SINGULAR (det Delta = 0 exactly; trace inf) or OVERFLOW (a non-finite Delta).

    Up to order _KERNEL_MAX_ORDER by the compiled kernel (one small LU per point, no temporaries,
    without the GIL); above it LAPACK's blocked LU (OpenBLAS's kernels are the faster there), one
    factorization per point for both the phase and the solve."""
    points = np.ascontiguousarray(lam, dtype=np.complex128).reshape(-1)
    if data.n <= _KERNEL_MAX_ORDER:
        phase, trace, status = _kernels.log_derivatives(
            np.ascontiguousarray(data.matrices, dtype=np.float64),
            np.ascontiguousarray(data.delays, dtype=np.float64), points)
        return (np.asarray(phase, dtype=np.float64), np.asarray(trace, dtype=np.complex128),
                np.asarray(status, dtype=np.uint8))
    phases = np.zeros(points.size)
    traces = np.full(points.size, np.nan, dtype=np.complex128)
    statuses = np.full(points.size, OVERFLOW, dtype=np.uint8)
    chunk = max(1, _CHUNK_ENTRIES // (data.n * data.n))
    for start in range(0, points.size, chunk):
        part = slice(start, start + chunk)
        D = char_matrices(data, points[part])
        D_prime = char_derivatives(data, points[part])
        finite = np.isfinite(D).all(axis=(1, 2))
        with np.errstate(all="ignore"):
            _factor_each(D, D_prime, np.flatnonzero(finite), start, phases, traces, statuses)
    phases = np.remainder(phases + math.pi, 2.0 * math.pi) - math.pi
    return phases, traces, statuses


def _factor_each(D: ComplexArray, D_prime: ComplexArray, which: NDArray[np.intp], offset: int,
                 phases: FloatArray, traces: ComplexArray, statuses: NDArray[np.uint8]) -> None:
    """log_derivatives at the points `which` of the batch D (entries offset + i of the outputs)."""
    identity = np.arange(D.shape[1])
    for i in which:
        # One LU per point serves both: the pivots give arg det, the solve the trace.
        lu, pivots, info = zgetrf(D[i], overwrite_a=1)
        at = offset + i
        if info > 0:
            statuses[at], traces[at] = SINGULAR, np.inf
            continue
        swaps = int(np.count_nonzero(pivots != identity))
        phases[at] = float(np.angle(np.diagonal(lu)).sum()) + math.pi * (swaps % 2)
        X, _ = zgetrs(lu, pivots, D_prime[i])
        traces[at] = np.trace(X)
        statuses[at] = REGULAR
