"""Distinct characteristic roots with multiplicities, polished to double precision."""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np
from numpy.typing import NDArray

import pyvantor

from ._contract.adapt import as_lagsys, check_system, is_sparse_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_real
from ._contract.delay_system import System
from ._contract.dense import SystemData, normalized
from ._contract.display import ExtraFields
from ._engines.krylov import krylov_rightmost_roots
from ._engines.resolve import Resolver, enclosures
from ._numerics.newton import conjugate_symmetric, polish


class _DistinctFields(NamedTuple):
    roots: ComplexArray
    multiplicity: NDArray[np.int64]


class DistinctRoots(ExtraFields, _DistinctFields):
    """Distinct characteristic roots, rightmost first, and the multiplicity of each.

    Unpacks as ``(roots, multiplicity)``; beside those fields, ``radius``: for each root, that of a
    disc around it proven to hold exactly its multiplicity of roots (NaN where none could be, as
    for sparse systems).
    """

    _extra_fields = ("radius",)
    radius: FloatArray = np.empty(0)

    def __new__(cls, roots: ComplexArray, multiplicity: NDArray[np.int64],
                radius: Optional[FloatArray] = None) -> DistinctRoots:
        self = super().__new__(cls, roots, multiplicity)
        self.radius = np.full(len(roots), np.nan) if radius is None else radius
        return self


class _Analysis(NamedTuple):
    roots: ComplexArray
    multiplicity: NDArray[np.int64]
    # Listed values with no zero of det Delta near them.
    spurious: ComplexArray


def distinct_roots(sys: System, r: float, *, tol: float = 1e-4) -> DistinctRoots:
    """The distinct characteristic roots with real part at least `r`, with their multiplicities.

    The values of ``pyvantor.roots(sys, r)`` are refined by Newton's method on det Delta; a value
    that reaches no zero within ``tol * max(1, |lambda|)`` of itself (a point where Delta is nearly
    singular without being singular, seen on strongly non-normal systems) is left out: `certify`
    reports such values. Each root is counted on a small circle (the argument principle), sized to
    its accuracy so that det Delta is above its rounding noise there: the count is its
    multiplicity. A count of two or more is taken for a multiple root only when the contour-integral
    eigensolver on that circle finds no other root in it, so two simple roots closer than the
    discretization resolves come back as two roots. Simple roots are polished until Newton's steps
    stop shrinking, which leaves a well-conditioned root within rounding error; a multiple root is
    the mean of the eigensolver's estimates of it (about 1e-8 relative for a double root).
    `all_roots` also finds the roots that ``pyvantor.roots`` misses.

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem
        The system. A sparse DelaySystem is solved by `rightmost_roots` (with ``r``).
    r : float
        The bound: roots with ``Re(lambda) >= r`` are returned.
    tol : float, optional
        How far (relative) a value may lie from the zero it refines to. Default 1e-4.

    Returns
    -------
    DistinctRoots
        ``roots`` (complex array, sorted by decreasing real part, then by increasing imaginary
        part), ``multiplicity`` (int array, each >= 1) and ``radius``: for each root, that of a
        disc around it proven to hold exactly its multiplicity of roots (disjoint; NaN where none
        could be proven).

    Raises
    ------
    TypeError
        `sys` is not a ``pyvantor.lagsys``; `r` or `tol` is not a real number.
    ValueError
        The system is invalid (no matrices, shapes, non-finite entries, negative delays), `r` is
        not finite, or `tol` is not in (0, 0.1].

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> res = vantor.distinct_roots(sys, -1.0)
    >>> res.roots
    array([-0.31813151-1.3372357j, -0.31813151+1.3372357j])
    >>> res.multiplicity
    array([1, 1])
    """
    bound = check_real(r, "r")
    tol = check_real(tol, "tol")
    if not 0.0 < tol <= 0.1:
        raise ValueError(f"tol must be in (0, 0.1], got {tol!r}")
    if is_sparse_system(sys):
        proven = krylov_rightmost_roots(sys, r=bound)
        return DistinctRoots(proven.roots, proven.multiplicity, proven.radius)
    data = normalized(check_system(as_lagsys(sys)))
    found = analyse(data, bound / data.unit, tol)
    radius = enclosures(data, found.roots, found.multiplicity)
    return DistinctRoots(found.roots * data.unit, found.multiplicity, radius * data.unit)


def analyse(data: SystemData, r: float, tol: float = 1e-4) -> _Analysis:
    """distinct_roots without the argument checks, also returning the values that are no roots; in
    the unit of `data` (r and the roots)."""
    values = np.asarray(pyvantor.roots(data.to_lagsys(), r), dtype=np.complex128)
    resolver = Resolver(data)
    spurious = resolver.seed(values, tol, far=False)
    z, m = resolver.settle()
    simple = m == 1
    z[simple] = polish(data, z[simple])
    z = conjugate_symmetric(z, m)
    keep = z.real >= r
    z, m = z[keep], m[keep]
    order = np.lexsort((z.imag, -z.real))
    return _Analysis(z[order], m[order], spurious)
