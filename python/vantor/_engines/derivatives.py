"""Null vectors of simple characteristic roots and their derivatives with respect to parameters.

At a simple root lambda of Delta(lambda; p) = lambda I - sum_k A_k(p) exp(-lambda h_k(p)), with
Delta v = 0 and w* Delta = 0, differentiating Delta(lambda(p); p) v(p) = 0 and multiplying by w* gives

    d lambda / d p = - w* (dDelta/dp) v / (w* Delta'(lambda) v),

the denominator being nonzero exactly when the root is simple. dDelta/dp comes from differences of
the caller's build(p), whose step shrinks until two estimates agree.
"""

from __future__ import annotations

from typing import Callable

import numpy as np
from numpy.typing import NDArray

import pyvantor

from .._contract.adapt import check_system
from .._contract.base import ComplexArray, FloatArray
from .._contract.delay_system import DelaySystem, System
from .._contract.dense import SystemData, char_derivatives, char_matrices

# Differences for dDelta/dp: the first step relative to max(1, |p|), at most this many tenfold
# reductions, and the agreement of two successive estimates that ends them.
_FIRST_STEP = 1e-6
_EPS = float(np.finfo(np.float64).eps)
_STEP_REDUCTIONS = 6
_STEP_AGREEMENT = 1e-9

ParameterBuild = Callable[..., System]


def null_vectors(D: ComplexArray) -> tuple[ComplexArray, ComplexArray, FloatArray]:
    """For each matrix of D (k, n, n): the right and left singular vectors of its smallest singular
    value, as rows (k, n), and its singular values (k, n), largest first."""
    U, S, Vh = np.linalg.svd(D)
    return Vh[:, -1, :].conj(), U[:, :, -1], S

def simple_root_vectors(data: SystemData, z: ComplexArray
                        ) -> tuple[ComplexArray, ComplexArray, ComplexArray]:
    """Normalized right and left null vectors (rows) of Delta at the roots z, and w* Delta' v."""
    v, w, _ = null_vectors(char_matrices(data, z))
    Dp = char_derivatives(data, z)
    rows = np.arange(z.size)
    largest = v[rows, np.argmax(np.abs(v), axis=1)]
    v = v * (np.abs(largest) / largest)[:, None]
    denominator = np.einsum("ki,kij,kj->k", w.conj(), Dp, v)
    phase = np.where(denominator != 0, denominator / np.abs(denominator), 1.0)
    # w -> w * phase makes w* Delta' v real and positive.
    w = w * phase[:, None]
    return v, w, np.abs(denominator).astype(np.complex128)

def check_parameters(p: object) -> tuple[NDArray[np.float64], bool]:
    """The parameters as a float vector, and whether they were given as one number."""
    if isinstance(p, (bool, np.bool_)):
        raise TypeError(f"p must be real numbers, got {p!r}")
    try:
        array = np.asarray(p, dtype=np.float64)
    except (TypeError, ValueError) as err:
        raise TypeError(f"p must be real numbers, got {p!r}") from err
    if np.iscomplexobj(np.asarray(p)):
        raise TypeError(f"p must be real numbers, got {p!r}")
    if array.ndim > 1 or array.size == 0:
        raise ValueError(f"p must be a number or a non-empty 1-D array, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"p has a non-finite entry: {p!r}")
    return np.atleast_1d(array).copy(), array.ndim == 0


def call_build(build: ParameterBuild, p: NDArray[np.float64], scalar: bool, norms: bool = True
               ) -> SystemData:
    """build(p) checked: a pyvantor.lagsys; p passed as a float when it was given as one number.
    norms=False: without the spectral norms (see check_system)."""
    if not callable(build):
        raise TypeError(f"build must be callable, got {type(build).__name__}")
    sys = build(float(p[0]) if scalar else p.copy())
    if not isinstance(sys, (pyvantor.lagsys, DelaySystem)):
        raise TypeError(f"build must return a pyvantor.lagsys or a vantor.DelaySystem, got "
                        f"{type(sys).__name__}")
    return check_system(sys, "build(p)", norms)


def same_shape(a: SystemData, b: SystemData) -> None:
    if a.matrices.shape != b.matrices.shape:
        raise ValueError(
            f"build(p) must keep the number of terms and the order as p changes: "
            f"{a.matrices.shape[0]} terms of order {a.n} at p, "
            f"{b.matrices.shape[0]} of order {b.n} nearby")


def parameter_derivative(build: ParameterBuild, p: NDArray[np.float64], scalar: bool,
                         data: SystemData, z: complex) -> ComplexArray:
    """d lambda / dp_j at the simple root z of build(p), with dDelta/dp_j at lambda = z from central
    differences of build (exact for matrices and delays affine in p up to the exponential's
    curvature, which the central difference makes second order)."""
    lam = np.array([z], dtype=np.complex128)
    v, w, denominator = simple_root_vectors(data, lam)
    gradient = np.empty(p.size, dtype=np.complex128)

    def delta(q: NDArray[np.float64]) -> ComplexArray:
        other = call_build(build, q, scalar, norms=False)
        same_shape(data, other)
        matrix: ComplexArray = char_matrices(other, lam)[0]
        return matrix

    for j in range(p.size):
        dD = difference(delta, p, j, char_matrices(data, lam)[0])
        gradient[j] = -(w[0].conj() @ dD @ v[0]) / denominator[0]
    return gradient


def difference(delta: Callable[[NDArray[np.float64]], ComplexArray], p: NDArray[np.float64], j: int,
                at_p: ComplexArray) -> ComplexArray:
    """dDelta/dp_j by differences whose step shrinks tenfold (from 1e-6 max(1, |p_j|)) until two
    successive estimates agree to 1e-9 (relative): the scale on which build varies is unknown, and
    a step relative to |p_j| alone is far too long for, say, cos(p) at p = 1e6. Central differences;
    one-sided ones of second order (-3 f(p) + 4 f(p + h) - f(p + 2h)) / 2h where build refuses p - h
    (a delay that would turn negative)."""
    scale_p = max(1.0, abs(float(p[j])))
    one_sided = False
    best: ComplexArray | None = None
    best_gap = np.inf
    previous: ComplexArray | None = None
    for k in range(_STEP_REDUCTIONS):
        step = _FIRST_STEP * scale_p * 0.1 ** k
        up, down, up2 = p.copy(), p.copy(), p.copy()
        up[j] += step
        down[j] -= step
        up2[j] += 2.0 * step
        estimate: ComplexArray
        if not one_sided:
            try:
                at_down = delta(down)
            except ValueError:
                if k:
                    raise
                one_sided = True
        if one_sided:
            h = up[j] - p[j]
            estimate = (-3.0 * at_p + 4.0 * delta(up) - delta(up2)) / (2.0 * h)
        else:
            estimate = (delta(up) - at_down) / (up[j] - down[j])
        if previous is not None:
            gap = float(np.abs(estimate - previous).max())
            # Rounding in Delta(p +- step) alone makes estimates differ by about this much.
            noise = 64.0 * _EPS * float(np.abs(at_p).max()) / step
            if gap < best_gap:
                best, best_gap = estimate, gap
            if gap <= max(_STEP_AGREEMENT * float(np.abs(estimate).max()), noise):
                return estimate
        previous = estimate
    assert best is not None
    return best
