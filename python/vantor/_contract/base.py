"""The contract every system implements for the counts, Newton's method, the contour-integral
eigensolver and the resolver (`CharacteristicSystem`), with the array types and point statuses
they share."""

from __future__ import annotations

from typing import ClassVar, NamedTuple, Optional, Protocol

import numpy as np
from numpy.typing import NDArray

# The discretization degree of `pyvantor.roots` is capped at 100, which resolves roots up to about
# |lambda| * max(1, tau) = 90.
RESOLVED_REACH = 90.0

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]

# The status of a point in `log_derivatives`.
REGULAR, SINGULAR, OVERFLOW = 0, 1, 2

StatusArray = NDArray[np.uint8]


class UnprovenWarning(UserWarning):
    """A result rests on a count of roots that could not be proven within its budget and was taken
    in floating point instead (roots crowd the contour, or the characteristic matrix is badly
    conditioned there). Make it an error to refuse such results:
    ``warnings.simplefilter("error", vantor.UnprovenWarning)``."""


class ProvenSamples(NamedTuple):
    """`proven_log_derivatives` at n points of a system of m terms: log_derivatives of Delta (phase,
    trace, status) and, for Delta balanced by a diagonal similarity at each point, B = D^-1 Delta D,
    rigorous bounds beta >= ||B^-1||_F, mu >= ||B^-1 B'||_2, error >= the phase's error,
    tau >= |trace(B^-1 B')|, log_det <= log |det Delta|, norm >= ||B||_F and
    norms[i, k] >= ||D^-1 A_k D||_F (inf, or -inf for log_det, where none holds)."""

    phase: FloatArray
    trace: ComplexArray
    status: StatusArray
    beta: FloatArray
    mu: FloatArray
    error: FloatArray
    tau: FloatArray
    log_det: FloatArray
    norm: FloatArray
    norms: FloatArray


class CharacteristicSystem(Protocol):
    """What a system gives the argument-principle counts (`_winding`), Newton's method on det Delta
    (`_newton`), the contour-integral eigensolver (`_beyn`) and the resolver built on them
    (`_resolve`); these are written once against it. Implementations: `SystemData` (dense, one
    small LU per point) and `_krylov.LargeSystem` (sparse or large: sparse, banded, low-rank,
    modal or block-triangular determinants).

    n, tau
        The order and the largest delay.
    unit
        The unit of time the system is held in: its roots are the given system's roots / unit.
    root_scale
        Below this modulus, distances between roots are compared absolutely.
    modulus_bound(r)
        A bound on |lambda| for every root with Re(lambda) >= r (inf when it overflows).
    enclosing_box(r)
        (x0, x1, y) with x0 = r: the box [x0, x1] x [-y, y] holds every root with Re(lambda) >= r;
        None when no root lies there. ValueError when r is so low that the bound overflows.
    max_samples
        The contour samples one count may take; more mean far too many roots inside it.
    first_steps
        The fewest equal steps a contour starts with (fewer where each sample is a dear
        factorization).
    log_derivatives(lam)
        At every point of the 1-D array lam: arg det Delta (up to a constant of the system: a
        count takes only its changes), the logarithmic derivative
        (det Delta)'/det Delta = trace(Delta^-1 Delta'), and a status: REGULAR, SINGULAR (Delta
        singular to working precision; trace inf) or OVERFLOW (Delta not finite).
    verifiable
        Whether the system proves its samples: then proven_log_derivatives(lam) gives
        `ProvenSamples`, and variation_bound(re_min, norms) and curvature_bound(re_min, norms)
        bounds L >= ||B'(z)|| and L2 >= ||B''(z)|| for every z with Re z >= re_min, B balanced as
        at the sample with those norms. Counts on other systems are floating-point.
    solve_at(nodes, V)
        Delta(z)^-1 V at every point z of the 1-D array nodes, shaped (nodes.size, n, l); NaN
        where Delta(z) is singular.
    """

    max_samples: ClassVar[int]
    first_steps: ClassVar[float]

    @property
    def unit(self) -> float: ...

    @property
    def n(self) -> int: ...

    @property
    def tau(self) -> float: ...

    @property
    def root_scale(self) -> float: ...

    def modulus_bound(self, r: float) -> float: ...

    def enclosing_box(self, r: float) -> Optional[tuple[float, float, float]]: ...

    def log_derivatives(self, lam: ComplexArray) -> tuple[FloatArray, ComplexArray, StatusArray]: ...

    def solve_at(self, nodes: ComplexArray, V: ComplexArray) -> ComplexArray: ...

    @property
    def verifiable(self) -> bool: ...

    def proven_log_derivatives(self, lam: ComplexArray) -> ProvenSamples: ...

    def variation_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray: ...

    def curvature_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray: ...
