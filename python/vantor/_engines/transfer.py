"""The H-infinity norm of a channel of a system with internal delays, between proven bounds, and
a bound on its transfer matrix at high frequency.

Tail. For |s| = w > ||A||, ||(sI - A)^-1|| <= r = 1 / (w - ||A||). With P11 = D11 + C1 R B1,
P12 = D12 + C1 R B2, P21 = D21 + C2 R B1, P22 = D22 + C2 R B2, G = P11 + P12 W P21 with
W = (I - Theta P22)^-1 Theta. The pattern of D22 has no cycle (else the system is of neutral type),
so W_inf = (I - Theta D22)^-1 Theta = sum_k (Theta D22)^k Theta is a finite sum, entrywise at most
S = sum_k |D22|^k; with nu = ||S||, ||W|| <= nu_r = nu / (1 - nu ||C2|| ||B2|| r) and
||W - W_inf|| <= nu_r ||C2|| ||B2|| r nu. So G = G_inf + E with
||G_inf|| = ||D11 + D12 W_inf D21|| <= h = || |D11| + |D12| S |D21| || at every w, and
||E|| <= e11 + e12 nu_r p21 + ||D12|| ||W - W_inf|| p21 + ||D12|| nu e21, where e11 = ||C1|| ||B1|| r,
e12 = ||C1|| ||B2|| r, e21 = ||C2|| ||B1|| r, p21 = ||D21|| + e21: a bound h + e(w) whose second
part falls to 0 as w grows. The norms are proven upper bounds; the few floating-point operations
on them (under 60, of non-negative numbers) are covered by a relative margin of 1e-12.

Peak. On [0, W] the frequencies are covered by intervals, each bounded with ball enclosures
(`balls.TransferBalls`). For one output and one input, with f = |G|^2 and c the interval's centre,
f <= f(c) + |f'(c)| d + max(f'', 0) d^2 / 2 over the interval (half-width d, f'' enclosed over
the whole interval), a bound that is second order at a peak; the same with f = ||G||^2 for one
input or one output (G a vector); with several of both, the first-order
sigma_max(G(c)) + d ||G'|| over the interval. Intervals whose bound exceeds (1 + rtol) times the
largest value found are halved. The largest value found (a proven lower bound, from a point
ball) and the largest bound of the intervals kept, or the tail's, bracket the norm.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
from scipy.optimize import minimize_scalar

from .._contract.base import FloatArray
from .._numerics.balls import TransferBalls, down, radii, to_complex, up
from .._numerics.enclosure import frobenius_above, norm_above, sigma_max_bounds

_MARGIN = 1.0 + 1e-12
_SCAN_POINTS = 2000


@dataclass
class ChannelPeak:
    value: float        # proven lower bound on the norm
    frequency: float    # where it was found (inf: the limit at high frequency)
    upper: float        # proven upper bound
    evaluations: int


def tail_bound(balls: TransferBalls) -> tuple[Callable[[float], float], float]:
    """(bound(w) >= ||G(i w')|| for every w' >= w, the part h of the bound that does not decay)."""
    a = norm_above(balls.A) if balls.n else 0.0
    norms = {name: norm_above(getattr(balls, name)) if getattr(balls, name).size else 0.0
             for name in ("B1", "B2", "C1", "C2", "D12", "D21")}
    q = balls.q
    S = np.eye(q)
    power = np.eye(q)
    for _ in range(q):
        power = power @ np.abs(balls.D22)
        S = S + power
    # Products and sums of non-negative numbers: relative rounding below 4 q^2 u.
    nu = norm_above(S) * (1.0 + 8.0 * (q + 1) ** 2 * 2.0 ** -53) if q else 0.0
    H = np.abs(balls.D11) + (np.abs(balls.D12) @ S @ np.abs(balls.D21) if q else 0.0)
    h = norm_above(H) * (1.0 + 8.0 * (q + 1) ** 2 * 2.0 ** -53) if H.size else 0.0

    def bound(w: float) -> float:
        if balls.n and w <= a:
            return math.inf
        r = 1.0 / (w - a) * (1.0 + 2.0 ** -51) if balls.n else 0.0
        e11 = norms["C1"] * norms["B1"] * r
        if not q:
            return (h + e11) * _MARGIN
        loop = nu * norms["C2"] * norms["B2"] * r
        if loop >= 1.0:
            return math.inf
        nu_r = nu / (1.0 - loop)
        e12, e21 = norms["C1"] * norms["B2"] * r, norms["C2"] * norms["B1"] * r
        p21 = norms["D21"] + e21
        error = e11 + e12 * nu_r * p21 + norms["D12"] * nu_r * loop * p21 + norms["D12"] * nu * e21
        return (h + error) * _MARGIN

    return bound, h * _MARGIN


def beyond(bound: Callable[[float], float], level: float, start: float = 1.0) -> float:
    """The first w = start * 2^k at which bound(w) <= level (inf if none below 2^1000)."""
    w = max(start, 1e-300)
    for _ in range(2000):
        if bound(w) <= level:
            return w
        w *= 2.0
        if not math.isfinite(w):
            break
    return math.inf


def _sigma_max(G: np.ndarray) -> float:
    if not G.size:
        return 0.0
    if not np.all(np.isfinite(G)):
        return math.nan
    return float(np.linalg.svd(G, compute_uv=False)[0])


def _scan(balls: TransferBalls, bound: Callable[[float], float], level: float) -> FloatArray:
    """Frequencies to try first: logarithmic up to where the tail bound falls below `level`, and
    linear at a step that resolves the delays' phase."""
    top = beyond(bound, level)
    if not math.isfinite(top):
        top = beyond(bound, 0.0) if math.isfinite(beyond(bound, 0.0)) else 1e6
    poles = np.abs(np.linalg.eigvals(balls.A)) if balls.n else np.zeros(0)
    # Eigenvalues at rounding level of ||A|| are poles at 0 (an integrator in other coordinates).
    poles = poles[poles > 1e-12 * float(poles.max(initial=0.0))]
    low = min(top * 1e-8, 1e-2 * float(poles.min())) if poles.size else top * 1e-8
    count = int(min(_SCAN_POINTS, 100 * math.log10(top / low))) + 2
    grid = np.logspace(math.log10(low), math.log10(top), count)
    total = float(balls.tau.sum())
    if total > 0.0:
        count = int(min(10 * _SCAN_POINTS, math.ceil(top * total * 16.0 / math.pi)))
        grid = np.union1d(grid, np.linspace(low, top, count + 2))
    return np.asarray(np.concatenate([[0.0], grid]), dtype=np.float64)


def channel_peak(balls: TransferBalls, values: Callable[[FloatArray], np.ndarray], rtol: float,
                 budget: int) -> ChannelPeak:
    """The bracket of sup_w sigma_max(G(i w)) of a stable system; `values` evaluates G (floating
    point, shaped (len(w), p, m)) for the search. RuntimeError past `budget` intervals or where
    the tail cannot be closed."""
    siso = min(balls.p, balls.m) == 1     # G a vector: sigma_max = its Euclidean norm
    bound, limit = tail_bound(balls)
    at_zero = _sigma_max(values(np.zeros(1))[0])
    scan = _scan(balls, bound, max(at_zero if math.isfinite(at_zero) else 0.0, 1.01 * limit, 1e-300))
    sampled = values(scan)
    sigmas = np.array([_sigma_max(G) for G in sampled])
    sigmas[~np.isfinite(sigmas)] = 0.0
    best_index = int(np.argmax(sigmas))
    guess = float(scan[best_index])
    lo, hi = scan[max(best_index - 1, 0)], scan[min(best_index + 1, scan.size - 1)]
    if hi > lo:
        found = minimize_scalar(lambda w: -_sigma_max(values(np.array([w]))[0]), bounds=(lo, hi),
                                method="bounded", options={"xatol": 1e-13 * hi})
        if -found.fun > sigmas[best_index]:
            guess = float(found.x)
    best, best_frequency = 0.0, math.nan
    evaluations = 0

    def proven_at(w: float) -> float:
        nonlocal evaluations
        evaluations += 1
        found = balls.enclose(w, w)
        if found is None:
            return 0.0
        return _lower(found[0])

    # A proven lower bound: at the best guess and at 0, else (where the enclosures fail there,
    # near a pole on the axis) at the next largest samples.
    for w in (guess, 0.0, *scan[np.argsort(sigmas)[::-1][:16]].tolist()):
        value = proven_at(float(w))
        if value > best:
            best, best_frequency = value, float(w)
        if best > 0.0 and evaluations >= 2:
            break
    # The limit at high frequency of G is D11 when no delayed path feeds through.
    if not (np.any(balls.D12) and np.any(balls.D21)) and balls.D11.size:
        d = float(sigma_max_bounds(balls.D11.astype(np.complex128)[None], np.zeros(1))[0][0])
        if d > best:
            best, best_frequency = d, math.inf
    start = max(1.0, 2.0 * float(np.max(scan)))
    top = beyond(bound, best * (1.0 + rtol), start)
    if not math.isfinite(top):
        # The part of the tail's bound that does not decay is above the target: the bracket
        # closes only to it.
        top = beyond(lambda w: bound(w) - limit, rtol * best, start)
        if not math.isfinite(top):
            raise RuntimeError("no bound on G at high frequency: the delayed loop's gain does not fall "
                               "below 1")
    upper = bound(top)
    cuts = np.unique(np.concatenate([[0.0], scan[(scan > 0.0) & (scan < top)], [top]]))
    if cuts.size > 257:
        cuts = np.unique(np.concatenate([cuts[::max(1, cuts.size // 256)], [top]]))
    pending = list(zip(cuts[:-1].tolist(), cuts[1:].tolist()))
    while pending:
        a, b = pending.pop()
        evaluations += 1
        if evaluations > budget:
            raise RuntimeError(f"the bounds did not close within {budget} evaluations: give a larger rtol "
                               "or max_evaluations")
        centre = 0.5 * (a + b)
        interval_bound, centre_value = _interval_bound(balls, a, b, siso)
        if centre_value > best:
            best, best_frequency = centre_value, centre
        if interval_bound <= best * (1.0 + rtol):
            upper = max(upper, interval_bound)
            continue
        if b - a <= 1e-14 * max(b, 1e-300):
            raise RuntimeError(f"the rounding of G near w = {centre:.6g} is too large for a bound within "
                               "rtol in double precision: give a larger rtol")
        pending.extend([(centre, b), (a, centre)])
    # Intervals dropped early were bounded against a smaller best: the bracket still holds.
    return ChannelPeak(best, best_frequency, max(upper, best), evaluations)


def _lower(G: Any) -> float:
    if G.nrows() == 1 and G.ncols() == 1:
        return max(down(abs(G[0, 0])), 0.0)
    mid = to_complex(G)
    error = frobenius_above(radii(G)[None])
    return float(sigma_max_bounds(mid[None], error)[0][0])


def _upper(G: Any) -> float:
    if G.nrows() == 1 and G.ncols() == 1:
        return up(abs(G[0, 0]))
    mid = to_complex(G)
    error = frobenius_above(radii(G)[None])
    return float(sigma_max_bounds(mid[None], error)[1][0])


def _interval_bound(balls: TransferBalls, a: float, b: float, siso: bool) -> tuple[float, float]:
    """(an upper bound on sigma_max(G) over [a, b], a proven lower bound at its centre)."""
    centre = 0.5 * (a + b)
    half = max(b - centre, centre - a) * (1.0 + 2.0 ** -50)
    at = balls.enclose(centre, centre, 1)
    if at is None:
        return math.inf, 0.0
    lower = _lower(at[0])
    over = balls.enclose(a, b, 2 if siso else 1)
    if over is None:
        return math.inf, lower
    direct = _upper(over[0])
    if siso:
        entries = [(i, j) for i in range(balls.p) for j in range(balls.m)]
        f = sum((abs(at[0][i, j]) ** 2 for i, j in entries), balls.flint.arb(0))
        f1 = sum((2 * (at[0][i, j].conjugate() * at[1][i, j]).real for i, j in entries), balls.flint.arb(0))
        f2 = sum((2 * abs(over[1][i, j]) ** 2 + 2 * (over[0][i, j].conjugate() * over[2][i, j]).real
                  for i, j in entries), balls.flint.arb(0))
        square = up(f) + up(abs(f1)) * half + 0.5 * max(up(f2), 0.0) * half * half
        taylor = math.sqrt(square * (1.0 + 2.0 ** -50)) * (1.0 + 2.0 ** -50)
        return min(direct, taylor), lower
    slope = float(frobenius_above((np.abs(to_complex(over[1])) + radii(over[1]))[None])[0])
    return min(direct, _upper(at[0]) + slope * half * (1.0 + 2.0 ** -50)), lower
