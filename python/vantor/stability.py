"""The rightmost root and the stability verdict, both decided from certified counts."""

from __future__ import annotations

import math
from typing import Callable, NamedTuple, Optional

import numpy as np
from scipy.optimize import brentq

from ._contract.adapt import as_lagsys, as_system, check_system, is_sparse_system
from ._contract.base import RESOLVED_REACH, ComplexArray
from ._contract.checks import check_real
from ._contract.delay_system import System
from ._contract.dense import SystemData, normalized
from ._contract.display import ExtraFields
from ._engines.krylov import krylov_rightmost_roots
from ._numerics.winding import count_or_suggest_r
from .region import RootsInBox, solve_right_of

# The search for a bound with roots right of it starts this far (at least, in the system's unit)
# left of the delay-free abscissa, and steps left by at least this much, doubling.
_GAP_FLOOR = 1.0 / 16.0
_STEP_FLOOR = 0.25
_STEP_SHARE = 0.5


class _AbscissaFields(NamedTuple):
    abscissa: float
    """Its real part: the spectral abscissa."""
    root: complex
    """The root (of a conjugate pair, the member with negative imaginary part)."""
    multiplicity: int
    """Its multiplicity."""
    r: float
    """The bound at which the roots right of it were counted and all found."""


class SpectralAbscissa(ExtraFields, _AbscissaFields):
    """The rightmost characteristic root.

    Unpacks as ``(abscissa, root, multiplicity, r)``; beside those fields, ``radius``: that of a
    disc around ``root`` proven to hold exactly ``multiplicity`` roots (NaN where no disc could be
    proven, as for sparse systems).
    """

    _extra_fields = ("radius",)
    radius: float = math.nan

    def __new__(cls, abscissa: float, root: complex, multiplicity: int, r: float,
                radius: float = math.nan) -> SpectralAbscissa:
        self = super().__new__(cls, abscissa, root, multiplicity, r)
        self.radius = radius
        return self


def resolution_floor(data: SystemData) -> float:
    """The lowest bound r at which every root right of r lies within the discretization's reach:
    B(r) * max(1, tau) <= 90 with B(r) = sum_k ||A_k||_2 exp(-r h_k). -inf for a delay-free system
    (its roots are the eigenvalues of sum_k A_k, all found) or delays too small to matter; +inf
    when no r brings B below it."""
    delayed = (data.delays > 0.0) & (data.norms > 0.0)
    if not np.any(delayed):
        return -math.inf
    limit = RESOLVED_REACH / max(1.0, data.tau)
    if float(np.sum(data.norms[~delayed])) >= limit:
        return math.inf

    def excess(r: float) -> float:
        return data.modulus_bound(r) - limit

    high = 1.0
    while excess(high) > 0.0:
        high *= 2.0
    low = -1.0
    while excess(low) < 0.0:
        low *= 2.0
        if low < -1e300:
            return -math.inf  # exp(-r h) stays 1: the delays are too small to matter
    return float(brentq(excess, low, high, xtol=1e-12, rtol=1e-12))


def _bound_level(data: SystemData, value: float) -> float:
    """The bound r at which B(r) = sum_k ||A_k||_2 exp(-r h_k) equals value: B decreases in r, so
    B(r) <= value right of it. -inf when B never reaches value (no delayed term)."""
    if data.modulus_bound(-700.0 / max(data.tau, 1e-300)) <= value or data.tau == 0.0:
        return -math.inf

    def excess(r: float) -> float:
        return math.log(data.modulus_bound(r)) - math.log(value)

    high = 1.0
    while excess(high) > 0.0:
        high *= 2.0
        if high > 1e300:
            return math.inf
    low = -1.0
    while excess(low) < 0.0:
        low *= 2.0
    return float(brentq(excess, low, high, xtol=1e-9, rtol=1e-12))


def spectral_abscissa(sys: System) -> SpectralAbscissa:
    """The rightmost characteristic root and its real part, with the bound chosen automatically.

    Starts from a bound just left of the rightmost eigenvalue of ``sum_k A_k`` (the roots' limit as
    every delay shrinks to zero), or from the lowest bound at which the discretization resolves
    every root right of it when that is higher (the count costs less there), and lowers it, by
    steps that double, until the argument principle counts at least one root right of it (every
    system of order n >= 1 has roots). Every root right
    of that bound is then found and proven by `all_roots`, past the discretization's reach and
    through clusters, and the rightmost one is returned.

    Parameters
    ----------
    sys : pyvantor.lagsys
        The system.

    Returns
    -------
    SpectralAbscissa
        ``abscissa`` (the real part), ``root``, ``multiplicity``, the bound ``r`` used and
        ``radius``, that of a disc around the root proven to hold exactly its multiplicity of
        roots (NaN where none could be proven).

    Raises
    ------
    TypeError, ValueError
        Invalid `sys`.
    RuntimeError
        No root was found before the bound on the roots' moduli overflowed, or the roots right of
        the bound could not all be resolved (`vantor.IncompleteRoots`, which names the cell).

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> res = vantor.spectral_abscissa(sys)
    >>> round(res.abscissa, 12)
    -0.318131505205
    """
    if is_sparse_system(sys):
        rightmost = krylov_rightmost_roots(sys, 1)
        first = complex(rightmost.roots[0])
        return SpectralAbscissa(first.real, first, int(rightmost.multiplicity[0]), rightmost.r,
                                float(rightmost.radius[0]))
    data = normalized(check_system(as_lagsys(sys)))
    found = rightmost_in_unit(data)
    root = complex(found.roots[0]) * data.unit
    return SpectralAbscissa(root.real, root, int(found.multiplicity[0]), found.box[0] * data.unit,
                            float(found.radius[0]) * data.unit)


def rightmost_in_unit(data: SystemData) -> RootsInBox:
    """Every root right of a bound low enough that at least one root lies right of it (in the
    unit of `data`), rightmost first."""
    delay_free = float(np.linalg.eigvals(data.matrices.sum(axis=0)).real.max())
    width = max(1.0, data.tau)
    # The count's contour grows with the bound B(r) on the roots' moduli, exponentially in r for
    # long delays: start no lower than where B(r) max(1, tau) = 1000 (the discretization resolves
    # every root right of where it is 90, so start no lower than that either), and let each step
    # at most quadruple B. Lengths are in the unit (the spectral radius, to a factor of two).
    r = delay_free - 0.5 * max(_GAP_FLOOR, abs(delay_free))
    r = max(r, _bound_level(data, max(1000.0 / width, 2.0 * data.modulus_bound(math.inf))))
    floor = resolution_floor(data)
    if math.isfinite(floor):
        r = max(r, floor)
    step = max(_STEP_FLOOR, _STEP_SHARE * abs(r))
    while True:
        count, left = count_or_suggest_r(data, r, parameter=None)
        if count > 0:
            break
        lowest = _bound_level(data, 4.0 * data.modulus_bound(r))
        r = max(r - step, lowest)
        step *= 2.0
        if not math.isfinite(data.modulus_bound(r)):
            raise RuntimeError(
                f"no root lies right of r = {r:.6g}, and the bound on the roots' moduli overflows "
                f"further left")
    return solve_right_of(data, left, count)


def rightmost_counted(data: SystemData, wanted: int, most: int = 2000,
                      count_of: Optional[Callable[[RootsInBox], int]] = None) -> RootsInBox:
    """Every root right of a bound low enough that at least `wanted` roots (with multiplicity, or
    as `count_of` counts them) lie right of it, or of the lowest bound tried before more than
    `most` roots would be counted; in the unit of `data`."""
    def counted(box: RootsInBox) -> int:
        return int(box.multiplicity.sum()) if count_of is None else count_of(box)

    found = rightmost_in_unit(data)
    left = float(found.box[0])
    step = max(_STEP_FLOOR, _STEP_SHARE * abs(left))
    for _ in range(16):
        if counted(found) >= wanted or step < 1e-6:
            break
        try:
            count, edge = count_or_suggest_r(data, left - step, parameter=None)
        except ValueError:
            count, edge = most + 1, left
        if count > most:
            step *= 0.25   # far too many roots that far left (a long delay's lattice): a smaller step
            continue
        found, left, step = solve_right_of(data, edge, count), edge, 2.0 * step
    return found


def rightmost_distinct(data: SystemData, wanted: int, most: int = 2000) -> ComplexArray:
    """At least `wanted` distinct roots of non-negative imaginary part, every one right of some
    bound (see `rightmost_counted`), rightmost first; in the unit of `data`."""
    z = rightmost_counted(data, wanted, most, lambda box: int(np.sum(box.roots.imag >= 0.0))).roots
    upper = z[z.imag >= 0.0]
    return upper[np.argsort(-upper.real, kind="stable")]


def is_stable(sys: System, margin: float = 0.0) -> bool:
    r"""True when every characteristic root has :math:`\operatorname{Re}\lambda < -\mathrm{margin}`.

    Decided from the argument-principle count of the roots right of ``-margin`` (`count_roots`),
    not from a computed list, so roots beyond the discretization's reach are not overlooked. A root
    on the line ``Re(lambda) = -margin``, or within rounding of it, counts as right of it: a
    marginally stable system is not stable. A root further left than rounding counts as left of
    it, however close.

    Parameters
    ----------
    sys : pyvantor.lagsys
        The system.
    margin : float, optional
        The required decay rate. Default 0 (asymptotic stability).

    Returns
    -------
    bool

    Raises
    ------
    TypeError, ValueError, RuntimeError
        As for `count_roots`.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> vantor.is_stable(sys), vantor.is_stable(sys, margin=0.5)
    (True, False)
    """
    margin = check_real(margin, "margin")
    system = as_system(sys)
    return count_or_suggest_r(system, -margin / system.unit, parameter=None)[0] == 0
