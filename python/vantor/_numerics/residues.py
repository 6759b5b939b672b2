"""Laurent coefficients of a meromorphic matrix function about a pole, by the trapezoidal rule.

Let F be analytic in 0 < |s - c| < d but for the poles inside the circle |s - c| = rho < d. Its
coefficients about c, F(s) = sum_k a_k (s - c)^k on the annulus rho <= |s - c| < d, are

    a_{-k} = (1 / 2 pi i) oint F(s) (s - c)^(k - 1) ds
           ~ (1 / N) sum_j F(c + rho w_j) (rho w_j)^k,    w_j = exp(2 pi i j / N),

and the sum errs only by the aliased coefficients a_{-k +- N, ...} (rho^N a_{N - k} from the
analytic part, of order (rho / d)^N, and a_{-k - N} rho^(-N) from the poles inside, of order
(delta / rho)^N when they lie within delta of c). When the poles inside are within delta of c,
a_{-k} ~ delta^(k - m) for k > m, the order: the first m + 2 coefficients carry everything.

The residue of F(s) e^(st) summed over the poles inside is e^(ct) sum_k a_{-(k+1)} t^k / k!: the
modal term of an inverse Laplace transform, exact at every t (truncated after K terms, it errs by
about |a| (delta t)^K / K!).
"""

from __future__ import annotations

from typing import Callable

import numpy as np

from .._contract.base import ComplexArray, FloatArray

# Points on each circle: with rho at most a quarter of the distance to the next singularity, the
# aliasing is of order 4^-64.
POINTS = 64


def laurent_coefficients(F: Callable[[ComplexArray], ComplexArray], center: complex, radius: float,
                         count: int, points: int = POINTS) -> ComplexArray:
    """a_{-1}, ..., a_{-count} of F about `center` (F maps N points to an array (N, ...)): an
    array (count, ...)."""
    w = np.exp(2j * np.pi * np.arange(points) / points)
    values = F(center + radius * w)
    powers = (radius * w)[None, :] ** np.arange(1, count + 1)[:, None]          # (count, N)
    return np.asarray(np.tensordot(powers, values, axes=(1, 0)) / points, dtype=np.complex128)


def modal_terms(centers: ComplexArray, coefficients: list[ComplexArray], t: FloatArray) -> ComplexArray:
    """sum over the centers c of e^(ct) sum_k a_{-(k+1)} t^k / k!: an array (len(t), ...)."""
    t = np.asarray(t, dtype=np.float64)
    total: ComplexArray = np.zeros((t.size, *coefficients[0].shape[1:]), dtype=np.complex128) \
        if coefficients else np.zeros((t.size,), dtype=np.complex128)
    for c, a in zip(centers, coefficients):
        polynomial = np.zeros((t.size, *a.shape[1:]), dtype=np.complex128)
        factor = np.ones(t.size)
        for k in range(a.shape[0]):
            polynomial += np.multiply.outer(factor, a[k])
            factor = factor * t / (k + 1)
        exponential = np.exp(c * t).reshape((t.size,) + (1,) * (a.ndim - 1))
        total = total + exponential * polynomial
    return total
