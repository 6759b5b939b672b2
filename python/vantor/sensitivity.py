"""Null vectors, condition numbers and parameter derivatives of simple characteristic roots.

At a simple root lambda of Delta(lambda; p) = lambda I - sum_k A_k(p) exp(-lambda h_k(p)), with
Delta v = 0 and w* Delta = 0, differentiating Delta(lambda(p); p) v(p) = 0 and multiplying by w* gives

    d lambda / d p = - w* (dDelta/dp) v / (w* Delta'(lambda) v),

the denominator being nonzero exactly when the root is simple. With relative perturbations of the
matrices, ||dA_k|| <= eps ||A_k||, the root moves by at most eps * kappa to first order, where

    kappa = sum_k ||A_k||_2 |exp(-lambda h_k)| * ||v|| ||w|| / |w* Delta'(lambda) v|.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union

import numpy as np
from numpy.typing import ArrayLike

from ._contract.adapt import check_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.delay_system import System
from ._contract.dense import SystemData, char_derivatives, char_matrices, normalized
from ._contract.display import result_repr
from ._engines.derivatives import (
    ParameterBuild,
    call_build,
    check_parameters,
    null_vectors,
    parameter_derivative,
    simple_root_vectors,
)
from ._numerics.newton import refine, scale

# A given root is accepted when Delta's smallest singular value is at most this, relative to the
# size of Delta's terms, and Newton's method moves it at most this far (relative) to polish it.
_ROOT_RESIDUAL = 1e-6
# The second smallest singular value below this (relative) means a null space of dimension >= 2.
_SEMISIMPLE = 1e-9
# A root at which w* Delta' v is at most this (relative) is multiple (a defective one when Delta has a
# one-dimensional null space): its condition number would exceed 1e7.
_DEFECTIVE = 1e-7

@dataclass(frozen=True)
class Eigenvectors:
    """Null vectors and condition numbers of simple roots (the outcome of `eigenvectors`).

    Attributes
    ----------
    roots : ndarray of complex, shape (k,)
        The roots, polished by Newton's method on det Delta.
    right, left : ndarray of complex, shape (n, k)
        Column j: unit vectors v, w with ``Delta(roots[j]) v = 0`` and ``w* Delta(roots[j]) = 0``;
        v's entry of largest modulus is real and positive, and ``w* Delta'(roots[j]) v`` is real and
        positive.
    condition : ndarray of float, shape (k,)
        ``sum_k ||A_k|| |exp(-lambda h_k)| / |w* Delta'(lambda) v|``: relative changes eps of the
        matrices move the root by at most about ``eps * condition``.
    """

    roots: ComplexArray
    right: ComplexArray
    left: ComplexArray
    condition: FloatArray

    def __repr__(self) -> str:
        return result_repr(self)


def _term_size(data: SystemData, z: ComplexArray) -> FloatArray:
    with np.errstate(over="ignore"):
        weights = np.abs(np.exp(-np.outer(z, data.delays)))
    return np.asarray(weights @ data.norms, dtype=np.float64)



def _check_roots(data: SystemData, roots: ArrayLike, name: str) -> ComplexArray:
    """Polished simple roots; ValueError naming `name` for a value that is no root or not simple."""
    try:
        z = np.atleast_1d(np.asarray(roots, dtype=np.complex128))
    except (TypeError, ValueError) as err:
        raise TypeError(f"{name} must be complex numbers, got {roots!r}") from err
    if z.ndim != 1:
        raise ValueError(f"{name} must be a number or a 1-D array, got shape {z.shape}")
    if not np.all(np.isfinite(z)):
        raise ValueError(f"{name} has a non-finite entry")
    # Polished and tested in the system's normalized time unit, so that the tolerances relative to
    # max(1, abs(z)) mean the same in every unit.
    unit_data = normalized(data)
    unit = unit_data.unit
    zu = z / unit
    polished = refine(unit_data, zu).roots
    moved = ~np.isfinite(polished) | (np.abs(polished - zu) > _ROOT_RESIDUAL * scale(zu))
    zu = np.where(moved, zu, polished)
    z = zu * unit
    v, w, S = null_vectors(char_matrices(unit_data, zu))
    size = np.abs(zu) + _term_size(unit_data, zu)
    # w* Delta' v vanishes at a multiple root; the size of Delta' is 1 + sum_k h_k ||A_k|| |exp(-z h_k)|.
    slope = np.abs(np.einsum("ki,kij,kj->k", w.conj(), char_derivatives(unit_data, zu), v))
    with np.errstate(over="ignore"):
        slope_size = 1.0 + np.abs(np.exp(-np.outer(zu, unit_data.delays))) @ (
            unit_data.delays * unit_data.norms)
    for i in range(z.size):
        if not S[i, -1] <= _ROOT_RESIDUAL * size[i]:
            raise ValueError(
                f"{name}[{i}] = {complex(z[i])!r} is not a characteristic root: the smallest singular "
                f"value of Delta there is {S[i, -1]:.3g}, relative {S[i, -1] / size[i]:.3g}")
        if data.n > 1 and S[i, -2] <= _SEMISIMPLE * size[i]:
            raise ValueError(
                f"{name}[{i}] = {complex(z[i])!r} is a multiple root (Delta has a null space of "
                f"dimension >= 2 there); its null vectors and derivatives are not unique")
        if not slope[i] > _DEFECTIVE * slope_size[i]:
            raise ValueError(
                f"{name}[{i}] = {complex(z[i])!r} is a multiple root (w* Delta'(lambda) v = "
                f"{slope[i]:.3g} vanishes there); its derivatives with respect to parameters are "
                f"not defined")
    return z



def eigenvectors(sys: System, roots: ArrayLike) -> Eigenvectors:
    """Right and left null vectors of Delta(lambda) at simple roots, and their condition numbers.

    Parameters
    ----------
    sys : pyvantor.lagsys
        The system.
    roots : complex or array_like of complex
        Simple characteristic roots (from `distinct_roots`, `all_roots`, ...). Each is polished by
        Newton's method on det Delta first (it may move by up to 1e-6 relative).

    Returns
    -------
    Eigenvectors
        ``roots`` (polished), ``right`` and ``left`` (unit null vectors as columns) and
        ``condition``.

    Raises
    ------
    TypeError, ValueError
        Invalid `sys`; `roots` not numbers, not finite, not characteristic roots (Delta's smallest
        singular value above 1e-6 of the size of its terms) or multiple with a null space of
        dimension two or more.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.diag([-1.0, -2.0]), np.diag([0.5, 0.0])], [0.0, 1.0])
    >>> ev = vantor.eigenvectors(sys, [-2.0])
    >>> np.round(np.abs(ev.right[:, 0]), 12), round(float(ev.condition[0]), 6)
    (array([0., 1.]), 5.694528)
    """
    data = check_system(sys)
    z = _check_roots(data, roots, "roots")
    v, w, denominator = simple_root_vectors(data, z)
    with np.errstate(divide="ignore"):
        condition = _term_size(data, z) / denominator.real
    return Eigenvectors(z, v.T.copy(), w.T.copy(), np.asarray(condition, dtype=np.float64))



def root_derivative(build: ParameterBuild, p: Union[float, ArrayLike],
                    root: complex) -> Union[complex, ComplexArray]:
    """The derivative of a simple characteristic root with respect to parameters.

    ``d lambda / dp = -w* (dDelta/dp) v / (w* Delta'(lambda) v)`` with v, w the null vectors of
    Delta(lambda) (`eigenvectors`); dDelta/dp at the root is the central difference of
    ``build`` at ``p +- h`` with h shrinking tenfold from ``1e-6 max(1, |p_j|)`` until two
    estimates agree to 1e-9 (one-sided where ``build`` refuses ``p - h``, such as a delay ``p``
    at p = 0).

    Parameters
    ----------
    build : callable
        ``build(p)`` returns the ``pyvantor.lagsys`` at parameters p (a float when `p` is a number,
        else a 1-D array); the number of terms and the order must not depend on p.
    p : float or array_like of float
        The parameters.
    root : complex
        A simple root of ``build(p)`` (polished first; it may move by up to 1e-6 relative).

    Returns
    -------
    complex or ndarray of complex
        ``d lambda / dp`` (a number for a number `p`, else one entry per parameter). The real part
        is the rate at which the root moves right.

    Raises
    ------
    TypeError
        `build` not callable or not returning a ``pyvantor.lagsys``; `p` not real numbers.
    ValueError
        `p` empty, not 1-D or not finite; `root` not a simple root; `build` changes the shape.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> build = lambda k: pyvantor.lagsys([np.zeros((1, 1)), -k * np.ones((1, 1))], [0.0, 1.0])
    >>> lam = complex(vantor.distinct_roots(build(0.2), -1.0).roots[0])
    >>> d = vantor.root_derivative(build, 0.2, lam)
    >>> exact = -np.exp(-lam) / (1 + lam)        # from lambda = -k exp(-lambda)
    >>> bool(abs(d - exact) < 1e-9)
    True
    """
    params, scalar = check_parameters(p)
    data = call_build(build, params, scalar)
    z = _check_roots(data, [root], "root")
    gradient = parameter_derivative(build, params, scalar, data, complex(z[0]))
    return complex(gradient[0]) if scalar else gradient
