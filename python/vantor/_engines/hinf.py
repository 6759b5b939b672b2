"""The peak of sigma_max(G(i omega)) over omega >= 0, proven by branch and bound on Lipschitz bounds
and proven bounds on the rounding.

G(i omega) = C R(omega) B + D with R(omega) = Delta(i omega)^-1, Delta(i omega) = i omega I -
sum_k A_k exp(-i omega h_k). For real matrices G(-i omega) is the conjugate of G(i omega), so
omega >= 0 suffices.

Bound on an interval. dDelta/domega = i (I + sum_k h_k A_k exp(-i omega h_k)), so
||Delta(omega) - Delta(c)|| <= L |omega - c| with L = 1 + sum_k h_k ||A_k||. With E = Delta(omega) -
Delta(c), R(omega) = R(c) (I + E R(c))^-1, hence for ||R(c)|| L w < 1 and |omega - c| <= w

    ||G(omega) - G(c)|| = ||C R(omega) E R(c) B|| <= ||C R(c)|| ||R(c) B|| L w / (1 - ||R(c)|| L w),

and by Weyl's inequality sigma_max(G(omega)) is at most sigma_max(G(c)) plus that. Near a peak,
where that first-order bound needs very short intervals, a second-order one: with
G'(c) = -C R(c) Delta'(c) R(c) B, ||Delta''|| <= M = sum_k h_k^2 ||A_k|| and t = omega - c,

    G(omega) = G(c) + t G'(c) - C R(c) E2 R(c) B + C R(c) E R(c) E R(omega) B,   ||E2|| <= M t^2 / 2,

so sigma_max(G(omega)) <= max(||G(c) - w G'(c)||, ||G(c) + w G'(c)||) (a norm of an affine function
of t is convex: largest at an end) + ||C R(c)|| ||R(c) B|| w^2 (M / 2 + ||R(c)|| L^2 / (1 - ||R(c)|| L w)).

Tail. sigma_min(Delta(i omega)) >= omega - S with S = sum_k ||A_k||, so for omega > S
sigma_max(G) <= ||D|| + ||C|| ||B|| / (omega - S): below gamma > ||D|| beyond
Omega = S + ||C|| ||B|| / (gamma - ||D||).

Search. Intervals of [0, Omega] whose bound exceeds gamma = (1 + rtol) * best (best the largest
proven lower bound on sigma_max seen, or on ||D||, the limit at infinity) are split, the others
dropped, until none is left: then no omega has sigma_max(G) > gamma. Every quantity in the bounds
is a proven bound at the centre (`_numerics.enclosure`: the rounding of Delta, of its inverse and
of the products bounded a priori), and the norms of the A_k, B, C, D are bounded above by
Frobenius and mixed norms. Where the rounding at a centre alone keeps its bound above gamma (the
width adds less than rtol / 2), the interval is closed at its bound, which then raises the proven
upper bound: the bracket is proven, only wider than rtol, and the caller says so.

Peak. The best centre is within rtol of the peak in value but only about sqrt(rtol) in frequency
(sigma_max is flat there). Where the top singular value is simple, d sigma_max / d omega =
Re(u^H G'(omega) v) (u, v its singular vectors), so the frequency is refined to a zero of that
derivative by Brent's method on a bracket around the centre (in floating point: a search), and
the proven lower bound there replaces the best one if it is larger.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, fields

import numpy as np
from scipy.optimize import brentq

from .._contract.base import ComplexArray, FloatArray
from .._contract.dense import SystemData, char_derivatives, char_matrices
from .._numerics.enclosure import (
    CONDITION_LIMIT,
    UNIT_ROUNDOFF,
    TransferBounds,
    norm_above,
    sigma_max_bounds,
    transfer_bounds,
)

# Entries of the batched characteristic matrices per chunk.
_CHUNK_ENTRIES = 1 << 21
# Each surviving interval is split into at most this many pieces per round.
_MAX_SPLIT = 64


class BudgetExceeded(RuntimeError):
    """The search needed more evaluations than allowed."""


class Unprovable(RuntimeError):
    """The rounding of G(i omega) cannot be bounded in double precision somewhere."""


def _up(x: float) -> float:
    """x computed from a few non-negative terms, rounded up."""
    return x * (1.0 + 1e-15) if math.isfinite(x) else math.inf


@dataclass
class Peak:
    """The largest sigma_max found and the bound proven: no frequency exceeds `upper`."""

    value: float
    frequency: float          # inf when the peak is the limit at infinity, ||D||
    upper: float
    evaluations: int


def _axis(omega: FloatArray) -> ComplexArray:
    return np.asarray(1j * omega, dtype=np.complex128)


def responses(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, omega: FloatArray
              ) -> ComplexArray:
    """G(i omega) for each omega, shaped (len(omega), outputs, inputs); NaN where Delta(i omega)
    is singular (a root on the imaginary axis)."""
    out = np.empty((omega.size, C.shape[0], B.shape[1]), dtype=np.complex128)
    chunk = max(1, _CHUNK_ENTRIES // (data.n * data.n))
    for start in range(0, omega.size, chunk):
        part = slice(start, start + chunk)
        Delta = char_matrices(data, _axis(omega[part]))
        try:
            X = np.linalg.solve(Delta, np.broadcast_to(B, (Delta.shape[0],) + B.shape))
            out[part] = C @ X + D
        except np.linalg.LinAlgError:
            for i, M in enumerate(Delta):
                try:
                    out[start + i] = C @ np.linalg.solve(M, B) + D
                except np.linalg.LinAlgError:
                    out[start + i] = np.nan
    return out


def _transfer_slopes(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, Delta: ComplexArray,
                     omega: FloatArray) -> tuple[ComplexArray, ComplexArray, ComplexArray, ComplexArray]:
    """G, C R, R B and G' = dG/domega = -C R (dDelta/domega) R B at each omega, from the regular
    characteristic matrices Delta(i omega) stacked along the first axis."""
    RB = np.linalg.solve(Delta, np.broadcast_to(B, (Delta.shape[0],) + B.shape))
    CR = np.conj(np.linalg.solve(np.conj(np.swapaxes(Delta, 1, 2)),
                                 np.broadcast_to(C.T, (Delta.shape[0],) + C.T.shape)))
    CR = np.swapaxes(CR, 1, 2)
    G = C @ RB + D
    G_prime = -(CR @ (1j * char_derivatives(data, _axis(omega))) @ RB)
    return (np.asarray(G, dtype=np.complex128), np.asarray(CR, dtype=np.complex128),
            np.asarray(RB, dtype=np.complex128), np.asarray(G_prime, dtype=np.complex128))


def _bounds(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, omega: FloatArray,
            half: FloatArray, variation: float, ends: bool = True, floor: float = 0.0) -> TransferBounds:
    """`transfer_bounds` over the frequencies in chunks of bounded memory (`ends` False: without
    the second-order bounds; lower bounds only above `floor`)."""
    chunk = max(1, _CHUNK_ENTRIES // (data.n * data.n))
    parts = [transfer_bounds(data, B, C, D, omega[start:start + chunk], half[start:start + chunk], variation,
                             None if ends else np.zeros(min(chunk, omega.size - start), dtype=bool), floor)
             for start in range(0, omega.size, chunk)]
    if len(parts) == 1:
        return parts[0]
    return TransferBounds(*(np.concatenate([getattr(p, f.name) for p in parts]) for f in fields(TransferBounds)))


def _check_conditioning(data: SystemData, found: TransferBounds, omega: FloatArray) -> None:
    """Unprovable where Delta(i omega) is too ill-conditioned for bounds in double precision."""
    worst = int(np.argmax(found.residual))
    if found.residual[worst] >= CONDITION_LIMIT:
        raise Unprovable(
            f"Delta(i omega) at omega = {omega[worst]:.6g} is too close to singular for a proven bound "
            f"in double precision (the rounding of its inverse is not bounded below 1/2): the system "
            f"is about as close to instability as its rounding")


def hinf_peak(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, rtol: float,
              seeds: FloatArray, max_evaluations: int) -> Peak:
    """The largest sigma_max(G(i omega)) over omega >= 0, to the relative tolerance rtol, proven
    as the module's docstring says; `seeds` are frequencies worth evaluating first (the imaginary
    parts of the rightmost roots). BudgetExceeded after max_evaluations, Unprovable where the
    rounding cannot be bounded."""
    norms = [norm_above(A) for A in data.matrices]
    S = _up(math.fsum(norms))
    L = _up(1.0 + math.fsum(h * a for h, a in zip(data.delays.tolist(), norms)))
    M2 = _up(math.fsum(h * h * a for h, a in zip(data.delays.tolist(), norms)))
    scale = _up(norm_above(C) * norm_above(B))
    d_upper = norm_above(D)
    if D.size == 1:
        d_lower = abs(float(D.flat[0]))   # exact
    else:
        d_lower = float(sigma_max_bounds(np.asarray(D, dtype=np.complex128)[None], np.zeros(1))[0][0]) \
            if D.size else 0.0
    # A first look: a grid to well past the rates and the seeds.
    reach = 4.0 * (S + 1.0) + (float(np.max(np.abs(seeds))) if seeds.size else 0.0)
    if data.tau > 0.0:
        reach = max(reach, 20.0 * math.pi / data.tau)
    first = np.unique(np.concatenate([np.linspace(0.0, reach, 401), np.abs(seeds)])).astype(np.float64)
    found = _bounds(data, B, C, D, first, np.zeros(first.size, dtype=np.float64), L)
    evaluations = first.size
    if not np.all(np.isfinite(found.residual)):
        raise ZeroDivisionError("Delta(i omega) is singular on the imaginary axis")
    _check_conditioning(data, found, first)
    best_at = int(np.argmax(found.lower))
    best, best_frequency = float(found.lower[best_at]), float(first[best_at])
    if d_lower >= best:
        best, best_frequency = d_lower, math.inf
    gamma = (1.0 + rtol) * best
    if scale == 0.0:
        return Peak(best, best_frequency, max(gamma, d_upper), evaluations)
    if gamma <= d_upper:   # the response is about ||D|| or vanishes
        gamma = d_upper + rtol * max(best, 1e-300)
    omega_max = _up(S + _up(scale / (gamma - d_upper)))
    # Bounds of intervals whose excess over gamma is the rounding at their centres, not the width.
    ceiling = gamma
    # Intervals [c - w, c + w] covering [0, omega_max].
    count = max(1, min(4000, int(math.ceil(omega_max / max(reach, 1e-300) * 400))))
    width = omega_max / count
    centres: FloatArray = np.asarray((np.arange(count) + 0.5) * width, dtype=np.float64)
    half: FloatArray = np.asarray(np.full(count, 0.5 * width) * (1.0 + 1e-15), dtype=np.float64)
    while centres.size:
        evaluations += centres.size
        if evaluations > max_evaluations:
            raise BudgetExceeded(
                f"the bound needed more than {max_evaluations} evaluations of G(i omega)")
        found = _bounds(data, B, C, D, centres, half, L, ends=False, floor=best)
        if not np.all(np.isfinite(found.residual)):
            raise ZeroDivisionError("Delta(i omega) is singular on the imaginary axis")
        _check_conditioning(data, found, centres)
        top = int(np.argmax(found.lower))
        if found.lower[top] > best:
            best, best_frequency = float(found.lower[top]), float(centres[top])
            gamma = max(gamma, (1.0 + rtol) * best)
        blurred = (found.upper > gamma) & (found.rounding > 0.125 * found.upper)
        if np.any(blurred):
            worst = float(centres[blurred][np.argmax(found.upper[blurred])])
            raise Unprovable(
                f"the proven rounding of G(i omega) near omega = {worst:.6g} exceeds a quarter of its "
                f"value: the model's matrices are too ill-conditioned there (badly scaled "
                f"coordinates, or a system close to instability) for a proven norm in double "
                f"precision; a balanced realization of the same system may succeed")
        resolvent, product = found.resolvent, found.product
        lw = resolvent * L * half
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            first_order = np.where(lw < 1.0, found.upper + product * L * half / (1.0 - lw), np.inf)
        # The second-order bound (from G') only where the first-order one leaves the interval open.
        second_order = np.full(centres.size, np.inf)
        need = np.flatnonzero(first_order * (1.0 + 1e-14) > gamma)
        if need.size:
            near = _bounds(data, B, C, D, centres[need], half[need], L, floor=math.inf)
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                curvature = product[need] * (0.5 * M2 + resolvent[need] * L * L / (1.0 - lw[need]))
                second_order[need] = np.where(lw[need] < 1.0, near.ends + curvature * half[need] ** 2, np.inf)
            found.slope[need] = near.slope
        bound = np.minimum(first_order, second_order) * (1.0 + 1e-14)
        open_ = bound > gamma
        # Where the width adds less to the bound than rtol / 2 or the centre's own rounding
        # (twice the bound on the error of G there, plus the enclosure of sigma_max), or the
        # interval is a few floats wide, splitting cannot help: the rounding keeps the bound above
        # gamma. Such an interval is closed at its bound, which raises the proven upper bound.
        slack = np.maximum(0.5 * rtol * best, 2.0 * found.rounding + 1e-11 * found.upper)
        limited = open_ & ((bound - found.upper <= slack) | (half <= 16.0 * UNIT_ROUNDOFF * centres))
        if np.any(limited):
            ceiling = max(ceiling, float(bound[limited].max()))
            if not math.isfinite(ceiling):
                raise Unprovable("the rounding of G(i omega) could not be bounded near omega = "
                                 f"{float(centres[limited][np.argmax(bound[limited])]):.6g}")
            open_ &= ~limited
        if not np.any(open_):
            break
        # Split each open interval into pieces short enough for its centre's bounds to close,
        # were the centre's values the same (at least two, at most _MAX_SPLIT).
        c, w = centres[open_], half[open_]
        gap = np.maximum(gamma - found.upper[open_], 0.0)
        slope = found.slope[open_]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            linear = gap / (L * (product[open_] + gap * resolvent[open_]))
            quadratic_term = product[open_] * (0.5 * M2 + 2.0 * resolvent[open_] * L * L)
            quadratic = 2.0 * gap / (slope + np.sqrt(slope ** 2 + 4.0 * quadratic_term * gap))
            needed = np.fmax(linear, quadratic)
            pieces = np.where(needed > 0.0, np.ceil(w / needed), _MAX_SPLIT)
        pieces = np.nan_to_num(pieces, nan=_MAX_SPLIT, posinf=_MAX_SPLIT)
        pieces = np.clip(pieces, 2, _MAX_SPLIT).astype(np.intp)
        new_half = w / pieces
        index = np.repeat(np.arange(c.size), pieces)
        offsets = np.arange(index.size) - np.repeat(np.cumsum(pieces) - pieces, pieces)
        centres = np.asarray(c[index] - w[index] + (2.0 * offsets + 1.0) * new_half[index], dtype=np.float64)
        # Each piece's half-width rounded up, so that the pieces overlap and cover their interval.
        half = np.asarray(new_half[index] * (1.0 + 1e-15), dtype=np.float64)
    upper = max(gamma, ceiling)
    candidate, _, used = refine_peak(data, B, C, D, best_frequency, 1e-6 * max(best_frequency, width))
    evaluations += used
    if candidate != best_frequency and math.isfinite(candidate):
        refined = float(_bounds(data, B, C, D, np.array([candidate], dtype=np.float64), np.zeros(1), L).lower[0])
        evaluations += 1
        # The refined frequency is kept (it rose in floating point); the proven value is the
        # better of the two proven lower bounds, which differ by rounding at most.
        best, best_frequency = max(best, refined), candidate
    return Peak(best, best_frequency, max(upper, best), evaluations)


def peak_slope(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, omega: float
               ) -> tuple[float, float, float]:
    """sigma_max(G(i omega)), its derivative in omega (NaN where the top singular value is
    multiple) and the gap to the second singular value."""
    at = np.array([omega], dtype=np.float64)
    G, _, _, G_prime = _transfer_slopes(data, B, C, D, char_matrices(data, _axis(at)), at)
    U, s, Vh = np.linalg.svd(G[0])
    gap = float(s[0] - s[1]) if s.size > 1 else math.inf
    if not gap > 1e-8 * float(s[0]):
        return float(s[0]), math.nan, gap
    return float(s[0]), float((U[:, 0].conj() @ G_prime[0] @ Vh[0].conj()).real), gap


def refine_peak(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, omega: float,
                step: float) -> tuple[float, float, int]:
    """The local maximum of sigma_max(G(i omega)) next to omega (omega >= 0; returned unchanged
    when infinite, zero or where the derivative is undefined), its value and the evaluations."""
    if not (math.isfinite(omega) and omega > 0.0 and step > 0.0):
        value = peak_slope(data, B, C, D, omega)[0] if math.isfinite(omega) else -math.inf
        return omega, value, int(math.isfinite(omega))
    used = 0

    def slope(w: float) -> float:
        nonlocal used
        used += 1
        return peak_slope(data, B, C, D, w)[1]

    value, at, _ = peak_slope(data, B, C, D, omega)
    used += 1
    if not math.isfinite(at) or at == 0.0:
        return omega, value, used
    # Step outward in the ascent direction until the derivative changes sign (or 0 is reached).
    direction = 1.0 if at > 0.0 else -1.0
    near, far = omega, omega
    width = step
    for _ in range(40):
        far = max(0.0, near + direction * width)
        s_far = slope(far)
        if not math.isfinite(s_far):
            return omega, value, used
        if s_far * at <= 0.0 or far == 0.0:
            break
        near, width = far, 2.0 * width
    else:
        return omega, value, used
    if far == 0.0 and slope(0.0) * at > 0.0:
        candidate = 0.0
    else:
        lo, hi = min(near, far), max(near, far)
        try:
            candidate = float(brentq(slope, lo, hi, xtol=4e-16 * max(1.0, hi), maxiter=100))
        except (ValueError, RuntimeError):
            return omega, value, used
    refined = peak_slope(data, B, C, D, candidate)[0]
    used += 1
    # The zero of the slope is the peak; a value lower by rounding alone does not reject it.
    return (candidate, refined, used) if refined >= value * (1.0 - 1e-12) else (omega, value, used)


def proven_peak(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, tolerance: float,
                max_evaluations: int, rightmost: complex, abscissa: float, consequence: str) -> Peak:
    """The proven peak of sigma_max(G(i omega)) of a system whose certified spectral abscissa is
    `abscissa` (at the root `rightmost`); ValueError naming the rightmost root of an unstable one
    (with `consequence`), RuntimeError beyond the budget."""
    if abscissa >= 0.0:
        raise ValueError(f"sys is not stable: its rightmost root {rightmost:.6g} has a real part "
                         f">= 0, {consequence}")
    # The rightmost root's frequency is where a peak often is: evaluated first.
    seeds = np.array([abs(rightmost.imag)])
    try:
        peak = hinf_peak(data, B, C, D, tolerance, seeds, int(max_evaluations))
    except BudgetExceeded as err:
        raise RuntimeError(f"{err}: give a larger rtol or max_evaluations") from None
    except Unprovable as err:
        raise RuntimeError(str(err)) from None
    except ZeroDivisionError:
        raise ValueError("sys has a characteristic root on the imaginary axis") from None
    if peak.upper > (1.0 + tolerance) * peak.value * (1.0 + 1e-14):
        warnings.warn(
            f"the proven bounds {peak.value!r} <= sup sigma_max(G) <= {peak.upper!r} are {peak.upper / peak.value - 1:.2g} "
            f"apart relative, wider than rtol = {tolerance:.2g}: the rounding of G(i omega) near "
            f"omega = {peak.frequency:.6g} is larger than rtol allows in double precision",
            RuntimeWarning, stacklevel=3)
    return peak
