"""Ball-arithmetic enclosures of the transfer matrix of a system with internal delays over whole
intervals of frequency, and the proven isolation of the zeros of a real function of frequency.

Realization. With s = i w, the system

    s x = A x + B1 u + B2 w,   w = Theta (C2 x + D21 u + D22 w),   y = C1 x + D11 u + D12 w,

Theta = diag(exp(-s tau)), has the transfer matrix G(s) = D11 + Cs X(s), X = M(s)^-1 Bs(s), with

    M  = [[s I - A, -B2], [-Theta C2, I - Theta D22]],   Bs = [[B1], [Theta D21]],   Cs = [C1, D12].

Differentiating in s (Theta' = -tau Theta): M' = [[I, 0], [tau Theta C2, tau Theta D22]],
M'' = [[0, 0], [-tau^2 Theta C2, -tau^2 Theta D22]], Bs' = [[0], [-tau Theta D21]],
Bs'' = [[0], [tau^2 Theta D21]], so X' = M^-1 (Bs' - M' X), X'' = M^-1 (Bs'' - 2 M' X' - M'' X)
and G^(k) = Cs X^(k); along the axis d/dw = i d/ds.

Balls. Everything is computed in python-flint's complex balls (53-bit midpoints, rigorous radii)
with s = i [lo, hi]: the result encloses the exact value at every frequency of the interval, both
rounding and the interval's width included. Where the ball of M is too wide to be proven
nonsingular there is no enclosure (None).

Zeros. For a real function f of w with enclosures of f and f' over intervals: an interval on
which f excludes 0 has no zero; on one where f' excludes 0, f is monotone, so it holds exactly one
zero (simple) if f has opposite signs at its ends (point balls) and none if the signs agree.
Other intervals are halved, down to a width below which the count is given up as unproven (a
tangency, a multiple zero, or a zero at an end the balls cannot separate).
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import ArrayLike

from .._contract.base import ComplexArray, FloatArray

# Relative width below which an interval is not halved any more.
_SMALLEST_WIDTH = 1e-13
# Intervals whose solves are kept for a later request of derivatives.
_RECENT = 4096
# Points per batched solve of the floating-point responses.
_BATCH = 4096


def _flint() -> Any:
    try:
        import flint
    except ImportError as error:  # pragma: no cover - a dependency of the package
        raise ImportError("proven enclosures need python-flint: pip install python-flint") from error
    return flint


def up(x: Any) -> float:
    """A float at least the arb x (inf for a non-finite ball)."""
    if not x.is_finite():
        return math.inf
    return math.nextafter(float(x.upper()), math.inf)


def down(x: Any) -> float:
    """A float at most the arb x (-inf for a non-finite ball)."""
    if not x.is_finite():
        return -math.inf
    return math.nextafter(float(x.lower()), -math.inf)


class TransferBalls:
    """Enclosures of G(i w), G'(i w) and G''(i w) (derivatives in w) over intervals of w."""

    def __init__(self, A: ArrayLike, B1: ArrayLike, B2: ArrayLike, C1: ArrayLike, C2: ArrayLike,
                 D11: ArrayLike, D12: ArrayLike, D21: ArrayLike, D22: ArrayLike, tau: ArrayLike) -> None:
        self.flint = _flint()
        self.A, self.B1, self.B2, self.C1, self.C2 = (np.asarray(M, dtype=np.float64)
                                                      for M in (A, B1, B2, C1, C2))
        self.D11, self.D12, self.D21, self.D22 = (np.asarray(M, dtype=np.float64)
                                                  for M in (D11, D12, D21, D22))
        self.tau = np.asarray(tau, dtype=np.float64).reshape(-1)
        self.n, self.q = self.A.shape[0], self.tau.size
        self.m, self.p = self.B1.shape[1], self.C1.shape[0]
        acb_mat = self.flint.acb_mat
        n, q, m = self.n, self.q, self.m
        N = n + q

        def ball_matrix(M: FloatArray) -> Any:
            return acb_mat(M.shape[0], M.shape[1], [float(v) for v in M.ravel()])

        self.Cs = ball_matrix(np.hstack([self.C1, self.D12]))
        self.D = ball_matrix(self.D11)
        self.lower = np.hstack([self.C2, self.D22])       # the rows Theta multiplies
        self.taus = [self.flint.arb(float(h)) for h in self.tau]
        # M(s) = M0 + s E - P diag(Theta) Lower and Bs = B0 + P diag(Theta) D21, with P the
        # injection of the delayed rows.
        M0 = np.zeros((N, N))
        M0[:n, :n], M0[:n, n:], M0[n:, n:] = -self.A, -self.B2, np.eye(q)
        self.M0 = ball_matrix(M0)
        self.E = ball_matrix(np.diag(np.r_[np.ones(n), np.zeros(q)]))
        self.P = ball_matrix(np.vstack([np.zeros((n, q)), np.eye(q)]))
        self.Lower = ball_matrix(self.lower)
        self.D21m = ball_matrix(self.D21)
        self.B0 = ball_matrix(np.vstack([self.B1, np.zeros((q, m))]))
        self._recent: dict[tuple[float, float], Optional[dict[str, Any]]] = {}

    def _point(self, lo: float, hi: float) -> Any:
        arb, acb = self.flint.arb, self.flint.acb
        if lo == hi:
            return acb(0, arb(lo))
        mid = 0.5 * (lo + hi)
        radius = max(hi - mid, mid - lo) * (1.0 + 2.0 ** -50)
        return acb(0, arb(mid, radius))

    def enclose(self, lo: float, hi: float, order: int = 0) -> Optional[list[Any]]:
        """[G, G', G''][:order + 1] as acb_mat enclosures over w in [lo, hi] (derivatives in w),
        or None where M cannot be proven nonsingular on the interval. The latest intervals'
        solves are kept, so asking again for a higher order costs only the derivatives."""
        key = (lo, hi)
        state = self._recent.get(key)
        if state is None:
            state = self._solved(lo, hi)
            if len(self._recent) >= _RECENT:
                self._recent.clear()
            self._recent[key] = state
        if state is None:
            return None
        out: list[Any] = state["out"]
        if len(out) <= order:
            self._derivatives(state, order)
        return out[:order + 1]

    def _solved(self, lo: float, hi: float) -> Optional[dict[str, Any]]:
        acb_mat = self.flint.acb_mat
        s = self._point(lo, hi)
        q = self.q
        theta = [(-s * h).exp() for h in self.taus]
        Theta = acb_mat(q, q, [theta[i] if i == j else 0 for i in range(q) for j in range(q)])
        if q:
            M = self.M0 + self.E * s - self.P * (Theta * self.Lower)
            Bs = self.B0 + self.P * (Theta * self.D21m)
        else:
            M, Bs = self.M0 + self.E * s, self.B0
        try:
            X = M.solve(Bs)
        except ZeroDivisionError:
            return None
        return {"M": M, "X": X, "theta": theta, "out": [self.D + self.Cs * X]}

    def _derivatives(self, state: dict[str, Any], order: int) -> None:
        acb, acb_mat = self.flint.acb, self.flint.acb_mat
        q = self.q
        M, X, theta, out = state["M"], state["X"], state["theta"], state["out"]

        def diagonal(values: list[Any]) -> Any:
            return acb_mat(q, q, [values[i] if i == j else 0 for i in range(q) for j in range(q)])
        # Derivatives in s: M' Y = E Y + P diag(tau Theta) Lower Y, M'' Y = -P diag(tau^2 Theta)
        # Lower Y, Bs' = -P diag(tau Theta) D21, Bs'' = P diag(tau^2 Theta) D21.
        T1 = diagonal([t * h for t, h in zip(theta, self.taus)])
        if "X1" not in state:
            if q:
                state["X1"] = M.solve(-(self.P * (T1 * self.D21m))
                                      - (self.E * X + self.P * (T1 * (self.Lower * X))))
            else:
                state["X1"] = M.solve(-(self.E * X))
            out.append(self.Cs * state["X1"] * acb(0, 1))
        X1 = state["X1"]
        if order == 1 or len(out) > 2:
            return
        if q:
            T2 = diagonal([t * h * h for t, h in zip(theta, self.taus)])
            right = self.P * (T2 * self.D21m) - 2 * (self.E * X1 + self.P * (T1 * (self.Lower * X1))) \
                + self.P * (T2 * (self.Lower * X))
        else:
            right = -2 * (self.E * X1)
        X2 = M.solve(right)
        out.append(self.Cs * X2 * (-1))

    def value(self, w: float) -> ComplexArray:
        """G(i w) at one frequency, the balls' midpoints (for searches, not proofs)."""
        found = self.enclose(w, w)
        if found is None:
            return np.full((self.p, self.m), np.nan + 0j)
        return to_complex(found[0])


def lft_values(parts: tuple[FloatArray, ...], points: ArrayLike) -> ComplexArray:
    """G(s) = D11 + Cs M(s)^-1 Bs(s) at each point (floating point), shaped (len(points), p, m),
    with `parts` = (A, B1, B2, C1, C2, D11, D12, D21, D22, tau). One solve with M, so a pole of
    A that the delayed loop moves is no pole of G. numpy.linalg.LinAlgError where M is singular."""
    A, B1, B2, C1, C2, D11, D12, D21, D22, tau = parts
    values = np.asarray(points, dtype=np.complex128).reshape(-1)
    n, q, m = A.shape[0], tau.size, B1.shape[1]
    N = n + q
    if N == 0:
        return np.broadcast_to(D11.astype(np.complex128), (values.size,) + D11.shape).copy()
    Cs = np.hstack([C1, D12])
    lower = np.hstack([C2, D22])
    result = np.empty((values.size, C1.shape[0], m), dtype=np.complex128)
    for start in range(0, values.size, _BATCH):
        s = values[start:start + _BATCH]
        M = np.zeros((s.size, N, N), dtype=np.complex128)
        M[:, :n, :n] = s[:, None, None] * np.eye(n) - A
        M[:, :n, n:] = -B2
        theta = np.exp(-s[:, None] * tau[None, :])
        M[:, n:, n:] = np.eye(q)
        M[:, n:, :] -= theta[:, :, None] * lower[None]
        Bs = np.zeros((s.size, N, m), dtype=np.complex128)
        Bs[:, :n] = B1
        Bs[:, n:] = theta[:, :, None] * D21[None]
        result[start:start + _BATCH] = D11 + Cs @ np.linalg.solve(M, Bs)
    return result


def to_complex(M: Any) -> ComplexArray:
    """The midpoints of an acb_mat as a complex array."""
    return np.array([[complex(float(M[i, j].real.mid()), float(M[i, j].imag.mid())) for j in range(M.ncols())]
                     for i in range(M.nrows())], dtype=np.complex128)


def radii(M: Any) -> FloatArray:
    """Upper bounds on |entry - midpoint| of an acb_mat, entrywise."""
    out = np.empty((M.nrows(), M.ncols()))
    for i in range(M.nrows()):
        for j in range(M.ncols()):
            z = M[i, j]
            out[i, j] = math.nextafter(math.hypot(float(z.real.rad()), float(z.imag.rad())), math.inf) \
                if z.is_finite() else math.inf
    return out


class Unproven(RuntimeError):
    """A count the balls could not decide."""


def isolate_zeros(f: Callable[[float, float, int], Optional[tuple[Any, Any]]], lo: float, hi: float,
                  pieces: FloatArray, budget: int) -> tuple[list[tuple[float, float]], int]:
    """Intervals of [lo, hi] each holding exactly one zero of f, simple, and none elsewhere.

    f(a, b, order) returns arb enclosures (value, derivative) of f over [a, b] (the derivative
    only for order 1; None where it has none); `pieces` are the first cuts. Raises Unproven
    where an interval would fall below the smallest width or the evaluations exceed `budget`.
    """
    cuts = np.unique(np.concatenate([[lo], np.asarray(pieces, dtype=np.float64), [hi]]))
    cuts = cuts[(cuts >= lo) & (cuts <= hi)]
    stack = [(float(a), float(b)) for a, b in zip(cuts[:-1][::-1], cuts[1:][::-1])]
    found: list[tuple[float, float]] = []
    evaluations = 0
    sign_cache: dict[float, int] = {}

    def sign(w: float) -> int:
        if w not in sign_cache:
            value = f(w, w, 0)
            if value is None:
                raise Unproven(f"no enclosure at w = {w:.17g}")
            v = value[0]
            sign_cache[w] = 1 if v > 0 else -1 if v < 0 else 0
        return sign_cache[w]

    while stack:
        a, b = stack.pop()
        evaluations += 1
        if evaluations > budget:
            raise Unproven(f"more than {budget} intervals")
        enclosed = f(a, b, 0)
        if enclosed is not None and (enclosed[0] > 0 or enclosed[0] < 0):
            continue
        enclosed = f(a, b, 1) if enclosed is not None else None
        if enclosed is not None:
            slope = enclosed[1]
            if slope > 0 or slope < 0:
                left, right = sign(a), sign(b)
                if left and right:
                    if left != right:
                        found.append((a, b))
                    continue
        if b - a <= _SMALLEST_WIDTH * max(abs(a), abs(b), 1e-300):
            raise Unproven(f"the zeros near w = {0.5 * (a + b):.17g} could not be separated")
        middle = 0.5 * (a + b)
        stack.append((middle, b))
        stack.append((a, middle))
    found.sort()
    return found, evaluations
