"""Certified counts of the roots right of a bound, and a completeness certificate for the list."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

from ._contract.adapt import as_lagsys, as_system, check_system, is_sparse_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_real
from ._contract.delay_system import System
from ._contract.dense import SystemData, normalized
from ._contract.display import result_repr
from ._engines.krylov import krylov_rightmost_roots
from ._engines.resolve import enclosures
from ._numerics.winding import ContourHitsZero, count_or_suggest_r, count_right_of, zeros_in_box
from .spectrum import analyse


def count_roots(sys: System, r: float) -> int:
    r"""The number of roots with :math:`\operatorname{Re}\lambda > r`, counted with multiplicity.

    The count is the winding number of :math:`\det\Delta(\lambda)` along the boundary of the box
    :math:`[r, R] \times [-R, R]` with :math:`R = 1.05 B + 1` and
    :math:`B = \sum_k \|A_k\|_2 e^{-r h_k}`. The box holds every root right of :math:`r`: for such a
    root with eigenvector :math:`v`, :math:`\lambda v = \sum_k A_k e^{-\lambda h_k} v`, so

    .. math:: |\lambda| \le \sum_k \|A_k\|_2\, e^{-\operatorname{Re}(\lambda) h_k} \le B

    because every delay is non-negative; its right, top and bottom edges lie beyond
    :math:`|\lambda| = B`. The argument is followed in steps
    refined until none turns it by more than an eighth of a turn (checked at each step's midpoint).
    Only when a root lies on the left edge or so close that det Delta is in rounding noise there
    (the contour cannot be followed), that edge is moved left by ``1e-8 max(1, abs(r))`` (then
    1e-7, ..., up to 1e-4 of it, in the system's own unit of time) until it can: such a root is
    counted as right of the line ``Re(lambda) = r``. A root further from the line than rounding is
    counted on the side where it lies.

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem
        The system. A sparse DelaySystem is counted with sparse factorizations on a box from
        the numerical range of its undelayed matrices.
    r : float
        The bound.

    Returns
    -------
    int
        The number of roots right of `r`.

    Raises
    ------
    TypeError, ValueError
        Invalid `sys` or `r` (as for `distinct_roots`); ValueError also when `r` is so low that the
        bound B overflows.
        ValueError also when far too many roots lie right of `r` to count (more than two million
        contour samples): the message estimates their number and suggests an r.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> vantor.count_roots(sys, -1.0), vantor.count_roots(sys, -3.0)
    (2, 6)
    """
    system = as_system(sys)
    return count_or_suggest_r(system, check_real(r, "r") / system.unit)[0]


@dataclass(frozen=True)
class Certificate:
    """The outcome of `certify`.

    Attributes
    ----------
    r : float
        The bound the count and the list were taken at (the requested one, or moved left by at most
        1e-4 max(1, abs(r)) when a root lay on the line ``Re(lambda) = r``).
    count : int
        Roots with ``Re(lambda) > r`` by the argument principle, with multiplicity.
    roots, multiplicity : ndarray
        The distinct roots found (rightmost first) and their multiplicities.
    complete : bool
        True when the roots found account for the count exactly and every listed value is a root.
    missing : int
        Roots counted but not found (beyond the discretization's reach).
    missing_modulus : tuple of float or None
        ``(low, high)``: the missing roots have ``low < |lambda| <= high``; None when none is missing.
        Raise `r` to bring them within reach, or check the system's scaling.
    surplus : int
        Values returned by ``pyvantor.roots`` that are no roots (no zero of det Delta near them).
    surplus_values : ndarray
        Those values.
    radius : ndarray of float
        For each root, the radius of a disc around it proven to hold exactly its multiplicity of
        roots (disjoint; NaN where none could be proven, as for sparse systems).
    """

    r: float
    count: int
    roots: ComplexArray
    multiplicity: NDArray[np.int64]
    complete: bool
    missing: int
    missing_modulus: Optional[tuple[float, float]]
    surplus: int
    surplus_values: ComplexArray = field(repr=False)
    radius: FloatArray = field(default_factory=lambda: np.empty(0), repr=False, compare=False)

    def __str__(self) -> str:
        found = int(self.multiplicity.sum())
        text = f"{self.count} roots right of {self.r:g}, {found} found"
        if self.complete:
            return text + ": complete"
        parts = [text + ": NOT complete"]
        if self.missing:
            low, high = self.missing_modulus or (0.0, math.inf)
            parts.append(f"{self.missing} missing, with {low:.4g} < |lambda| <= {high:.4g}")
        if self.surplus:
            parts.append(f"{self.surplus} listed values are no roots")
        return "; ".join(parts)

    def __repr__(self) -> str:
        return result_repr(self)


def certify(sys: System, r: float) -> Certificate:
    """Check the roots right of `r` against an independent count.

    Counts the roots with ``Re(lambda) > r`` by the argument principle (`count_roots`) and compares
    the count with the distinct roots that ``pyvantor.roots`` finds (`distinct_roots`, with the
    multiplicity of each). The list is complete when the two agree and every listed value is a
    root. Roots beyond the reach of the capped discretization degree are counted but not found:
    the certificate says how many and the modulus range where they lie. Values where Delta is nearly
    singular without being singular (strongly non-normal systems with long delays) are reported as
    surplus, never as roots.

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem
        The system. A sparse DelaySystem is solved by `rightmost_roots` (with ``r``).
    r : float
        The bound.

    Returns
    -------
    Certificate
        ``count``, ``roots``, ``multiplicity``, ``complete``, ``missing``, ``missing_modulus``,
        ``surplus``, ``surplus_values`` and the bound ``r`` used.

    Raises
    ------
    TypeError, ValueError, RuntimeError
        As for `count_roots`.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> print(vantor.certify(sys, -1.0))
    2 roots right of -1, 2 found: complete
    """
    if is_sparse_system(sys):
        return _certify_sparse(sys, check_real(r, "r"))
    data = normalized(check_system(as_lagsys(sys)))
    unit = data.unit
    count, left = count_or_suggest_r(data, check_real(r, "r") / unit)
    found = analyse(data, left)
    total = int(found.multiplicity.sum())
    missing = max(0, count - total)
    surplus = found.spurious.size + max(0, total - count)
    modulus = None
    if missing:
        low, high = _missing_modulus(data, left, found.roots, total)
        modulus = (low * unit, high * unit)
    return Certificate(
        r=left * unit, count=count, roots=found.roots * unit, multiplicity=found.multiplicity,
        complete=missing == 0 and surplus == 0, missing=missing, missing_modulus=modulus,
        surplus=surplus, surplus_values=found.spurious * unit,
        radius=enclosures(data, found.roots, found.multiplicity) * unit)


def _certify_sparse(sys: Any, r: float) -> Certificate:
    """certify for a sparse DelaySystem: the roots right of r proven by `rightmost_roots`, or, when
    they cannot all be found, those found beside the count and the modulus bound of the box that
    holds every root right of r."""
    empty = np.zeros(0, dtype=np.complex128)
    try:
        found = krylov_rightmost_roots(sys, r=r)
    except RuntimeError:
        found = krylov_rightmost_roots(sys, r=r, certify=False)
        system = as_system(sys)
        count, line = count_right_of(system, r / system.unit)
        unit = system.unit
        total = int(found.multiplicity.sum())
        box = system.enclosing_box(line)
        high = math.hypot(max(abs(box[0]), abs(box[1])), box[2]) * unit if box is not None else 0.0
        missing = max(0, count - total)
        return Certificate(r=line * unit, count=count, roots=found.roots, multiplicity=found.multiplicity,
                           complete=False, missing=missing,
                           missing_modulus=(0.0, high) if missing else None,
                           surplus=max(0, total - count), surplus_values=empty, radius=found.radius)
    return Certificate(r=found.r, count=found.count, roots=found.roots, multiplicity=found.multiplicity,
                       complete=True, missing=0, missing_modulus=None, surplus=0, surplus_values=empty,
                       radius=found.radius)


def _missing_modulus(
        data: SystemData, left: float, found: ComplexArray, total: int) -> tuple[float, float]:
    """Where the missing roots lie: beyond the band |Im| <= y holding every root found when the band
    holds no more roots than were found, else anywhere right of `left` within the bound."""
    bound = data.modulus_bound(left)
    low = max(0.0, left)
    y = 1.001 * float(np.abs(found.imag).max()) + 1e-3 if found.size else 1e-3
    if y < bound:
        try:
            in_band = zeros_in_box(data, left, 1.05 * bound + 1.0, y)
            if in_band == total:
                low = max(low, y)
        except ContourHitsZero:
            pass
    return low, bound
