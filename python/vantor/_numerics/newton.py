"""Newton's method on det Delta(lambda), many points at once.

The step is lambda -= 1 / trace(Delta(lambda)^{-1} Delta'(lambda)) = det Delta / (det Delta)'. At a
simple zero it converges quadratically; at a zero of multiplicity m linearly, each step (m - 1) / m
of the one before, until the iterate reaches the rounding level of det Delta, about eps^(1/m)
relative. The iteration stops when a step is no smaller than the one before; the rate of the
last steps tells the two cases apart.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from .._contract.base import SINGULAR, CharacteristicSystem, ComplexArray, FloatArray

_EPS = float(np.finfo(np.float64).eps)
# A step at most this fraction of the one before is quadratic convergence, not linear.
QUADRATIC_RATIO = 0.2
# A step at least this fraction of the one before no longer converges.
_STALLED = 0.95
MAX_STEPS = 80

BoolArray = NDArray[np.bool_]


class Refined(NamedTuple):
    """Outcome of `refine` for each start."""

    roots: ComplexArray
    # The iteration converged (to rounding level, or linearly towards a multiple zero).
    converged: BoolArray
    # It converged quadratically: a simple zero, accurate to a few units of rounding.
    simple: BoolArray
    # An estimate of the distance to the zero.
    error: FloatArray
    # The rate of the last steps that shrank (about (m - 1) / m at a zero of multiplicity m).
    rate: FloatArray


# Distances near a root are compared relative to its own modulus, down to this floor (in the
# system's unit, whose fastest rates are of order 1): one system may hold modes at 1e-9, 1 and 1e9
# of its rates at once, and each is resolved on its own scale.
SCALE_FLOOR = 2.0 ** -30


def scale(z: ComplexArray) -> FloatArray:
    """max(|z|, SCALE_FLOOR): the scale of a root's own neighbourhood."""
    return np.asarray(np.maximum(SCALE_FLOOR, np.abs(z)), dtype=np.float64)


def size(z: complex) -> float:
    """`scale` of one point."""
    return max(SCALE_FLOOR, abs(z))


def newton_steps(data: CharacteristicSystem, z: ComplexArray) -> ComplexArray:
    """det Delta / (det Delta)' at each point; 0 where Delta is singular to working precision, inf
    where it or its derivative overflows."""
    if z.size == 0:
        return np.empty(0, dtype=np.complex128)
    _, trace, status = data.log_derivatives(z)
    with np.errstate(all="ignore"):
        finite = np.isfinite(trace)
        step = np.where(finite & (trace != 0), 1.0 / trace, np.where(finite, 0.0, np.inf))
    step[status == SINGULAR] = 0.0
    return np.asarray(step, dtype=np.complex128)


def refine(data: CharacteristicSystem, z: ComplexArray, max_steps: int = MAX_STEPS) -> Refined:
    """Newton's method on det Delta from every point of z until its steps stop shrinking."""
    z = np.array(z, dtype=np.complex128)
    count = z.size
    last = np.full(count, np.inf)
    rate = np.full(count, np.nan)
    simple = np.zeros(count, dtype=bool)
    failed = np.zeros(count, dtype=bool)
    active = np.ones(count, dtype=bool)
    for k in range(max_steps):
        idx = np.flatnonzero(active)
        if idx.size == 0:
            break
        step = newton_steps(data, z[idx])
        size = np.abs(step)
        bad = ~np.isfinite(size)
        failed[idx[bad]] = True
        # The first step has no rate: a start already at the rounding level proves nothing.
        ratio = size / last[idx] if k else np.full(idx.size, np.nan)
        shrinking = ~bad & ((size < _STALLED * last[idx]) | (k == 0))
        move = idx[shrinking]
        z[move] -= step[shrinking]
        rate[move] = ratio[shrinking]
        simple[move] = ratio[shrinking] < QUADRATIC_RATIO  # False for NaN
        last[move] = size[shrinking]
        tiny = size <= 2.0 * _EPS * scale(z[idx])
        done = ~shrinking | tiny
        active[idx[done]] = False
    finite = np.isfinite(z)
    # Converged: the last step is small on the system's own scale (its unit): the iterates towards
    # a multiple zero stall at a rounding level that is absolute there, also near 0.
    converged = ~failed & finite & ~active & (last <= 1e-4 * np.maximum(1.0, np.abs(z)))
    # A zero reached linearly at rate q lies about q / (1 - q) times the last step further on.
    q = np.clip(np.where(np.isnan(rate), 0.0, rate), 0.0, 0.9)
    error = np.where(simple, np.maximum(last, 4.0 * _EPS * scale(z)), last * (1.0 + q / (1.0 - q)))
    return Refined(z, converged, simple & converged, np.asarray(error, dtype=np.float64),
                   np.asarray(rate, dtype=np.float64))


# Newton steps on det Delta that polish a simple root; it moves at most this far (relative).
_POLISH_STEPS = 8
_POLISH_MOVE = 1e-6


def polish(data: CharacteristicSystem, z: ComplexArray) -> ComplexArray:
    """Newton's method on det Delta, lambda -= 1 / trace(Delta^-1 Delta'), until the steps stop
    shrinking or reach rounding level; a root that would move further than _POLISH_MOVE keeps its
    value (it was not the root this iteration converged to)."""
    if z.size == 0:
        return z
    start = z.copy()
    current = z.copy()
    last = np.full(z.shape, np.inf)
    active = np.ones(z.shape, dtype=bool)
    for _ in range(_POLISH_STEPS):
        idx = np.flatnonzero(active)
        if idx.size == 0:
            break
        step = newton_steps(data, current[idx])
        size = np.abs(step)
        shrinking = np.isfinite(size) & (size < last[idx])
        current[idx[shrinking]] -= step[shrinking]
        last[idx] = np.where(shrinking, size, last[idx])
        done = ~shrinking | (size <= 2.0 * _EPS * scale(current[idx]))
        active[idx[done]] = False
    moved = np.abs(current - start) > _POLISH_MOVE * scale(start)
    current[moved] = start[moved]
    return current


def conjugate_symmetric(z: ComplexArray, m: NDArray[np.int64]) -> ComplexArray:
    """Exact symmetry of a real system's roots: a simple root within rounding of the real axis is
    real, and the upper member of a conjugate pair is the conjugate of the lower one."""
    z = z.copy()
    size = scale(z)
    # A multiple root's centroid is real to rounding when its candidates are conjugate pairs.
    real = np.abs(z.imag) <= np.where(m == 1, 8.0 * _EPS, 1e-12) * size
    z[real] = z[real].real
    lower = np.flatnonzero(z.imag < 0)
    for i in np.flatnonzero(z.imag > 0):
        if lower.size == 0:
            break
        dist = np.abs(z[lower] - np.conj(z[i]))
        j = lower[int(np.argmin(dist))]
        if dist.min() <= 1e-8 * size[i] and m[j] == m[i]:
            z[i] = np.conj(z[j])
    return z
