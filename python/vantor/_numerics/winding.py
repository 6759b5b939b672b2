"""Argument-principle counts of the zeros of det Delta(lambda) inside closed contours.

The argument of det Delta is followed along the contour in steps that are refined until no step, and
neither half of it (checked at its midpoint), turns the argument by more than an eighth of a turn,
and the logarithmic derivative of det Delta allows no more over the step's length either;
the total turn divided by 2 pi is the number of zeros inside. A zero on or very near the contour
shows as a step that never settles: the refinement stops below a relative width of 1e-12 and
reports it, and the caller moves the contour.

On a system that can prove its samples (`verifiable`), every step is proven as well. Each sample
z_j comes with a diagonal similarity B = D_j^-1 Delta D_j that balances Delta(z_j) (the same
determinant), bounds beta_j >= ||B(z_j)^-1||, mu_j >= ||B(z_j)^-1 B'(z_j)|| and a bound e_j on the
error of its computed argument. In a disc |z - z_j| < rho_j (`Samples._radius`),
B(z_j)^-1 B(z) = I + E with ||E|| < sin(pi / 2n): every eigenvalue of I + E lies within that distance
of 1, so det Delta has no zero there and its argument stays within pi / 2 of its value at z_j. A step whose
end discs cover it (and the band between a circle and its chord) therefore turns the argument by
less than pi in truth; with |computed turn| <= pi / 4 and e_j < 3 pi / 8, the true turn is the
computed one plus e_b - e_a exactly, and those errors cancel around a closed contour. The count is
then an integer proven up to the rounding of the sum of the computed turns (far below pi). A
step that cannot be proven is split like any other, and a contour that never is counts as hit.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray
from scipy.optimize import brentq

from .._contract.base import (
    OVERFLOW,
    SINGULAR,
    CharacteristicSystem,
    ComplexArray,
    FloatArray,
    ProvenSamples,
    UnprovenWarning,
)
from .executor import map_shared

MAX_TURN = 2.0 * math.pi / 8.0
_MIN_WIDTH = 1e-12
# Proven steps may be refined further: a zero within 1e-12 of the contour is then told apart from
# one on it.
_MIN_PROVEN_WIDTH = 1e-15
# A step with a sample that proves nothing (det Delta in its rounding noise there) is split down to
# this width before the contour counts as hit; so is a contour with more such samples than this.
_UNPROVEN_WIDTH = 1e-9
_UNPROVEN_SAMPLES = 1000
# Samples a contour may add for the proof of its steps alone (besides 4 per starting step, and
# at most _PROOF_CAP) before it is followed in floating point, with an UnprovenWarning.
_PROOF_SAMPLES = 20_000
_PROOF_CAP = 60_000
# Proven steps are shorter where Delta is ill-conditioned (a norm bounds what only an eigenvalue
# decides): a contour's own sample budget grows by this factor.
_PROVEN_BUDGET = 16
# A proven sample's argument may be off by at most this (below 3 pi / 8, with room for rounding).
_PHASE_ERROR_LIMIT = 1.0
# Relative slack on the cover test's own floating-point arithmetic.
_COVER_SLACK = 1e-9

IntArray = NDArray[np.intp]
BoolArray = NDArray[np.bool_]
Points = Callable[[IntArray, FloatArray], ComplexArray]
System = CharacteristicSystem


class ContourHitsZero(Exception):
    """det Delta vanishes on or within rounding of the contour."""


class TooManySamples(RuntimeError):
    """The contour needs more samples than the system allows a count: far too many roots inside it."""


def det_phase(data: System, lam: ComplexArray) -> tuple[FloatArray, FloatArray, BoolArray]:
    """At every point of lam: the argument of det Delta (from the system's factorization, so no
    overflow; up to a constant of the system), the modulus of its logarithmic derivative
    (det Delta)'/det Delta = trace(Delta^-1 Delta'), and whether det Delta is zero there to working
    precision; OverflowError where Delta is not finite."""
    phase, trace, status = data.log_derivatives(np.asarray(lam, dtype=np.complex128).reshape(-1))
    if np.any(status == OVERFLOW):
        raise OverflowError(
            "det Delta(lambda) overflows on the contour (exp(-lambda h) beyond the double range)")
    zero = status == SINGULAR
    rate = np.abs(trace)
    return phase, np.where(np.isfinite(rate) & ~zero, rate, np.inf), zero


class Samples:
    """Samples of det Delta along contours: their argument, the modulus of the logarithmic
    derivative (inf at a zero), whether det Delta vanishes there, and on a verifiable system the
    radius of a disc around each that is proven to hold no zero and on which the argument of
    det Delta stays within pi / 2 of its value at the sample (0 where nothing is proven, or where
    the argument is not proven to within _PHASE_ERROR_LIMIT; nan on other systems)."""

    def __init__(self, data: System, prove: bool = True) -> None:
        self.data = data
        self.proof = prove and data.verifiable
        if self.proof:
            self.spread = math.sin(math.pi / (2.0 * data.n)) * (1.0 - _COVER_SLACK)
            # Discs are capped at this radius, so that they lie right of Re(z_j) - cap, where the
            # bounds on B' and B'' are taken: within it, exp(-z h_k) grows by at most a factor e.
            self.cap = 1.0 / data.tau if data.tau > 0.0 else math.inf

    def at(self, lam: ComplexArray) -> tuple[FloatArray, FloatArray, BoolArray, FloatArray]:
        """(phase, rate, zero, radius) at the points lam."""
        lam = np.asarray(lam, dtype=np.complex128).reshape(-1)
        if not self.proof:
            phase, rate, zero = det_phase(self.data, lam)
            return phase, rate, zero, np.full(lam.size, np.nan)
        found = self.data.proven_log_derivatives(lam)
        if np.any(found.status == OVERFLOW):
            raise OverflowError(
                "det Delta(lambda) overflows on the contour (exp(-lambda h) beyond the double range)")
        zero = found.status == SINGULAR
        rate = np.abs(found.trace)
        rate = np.where(np.isfinite(rate) & ~zero, rate, np.inf)
        # Without delays, B' and B'' do not depend on where they are taken.
        reach = self.cap if math.isfinite(self.cap) else 0.0
        radius = np.where(found.error <= _PHASE_ERROR_LIMIT, self._radius(found, lam.real - reach), 0.0)
        return found.phase, rate, zero, np.asarray(radius, dtype=np.float64)

    def _radius(self, found: ProvenSamples, re_min: FloatArray) -> FloatArray:
        """The radius of the proven disc around each sample z_j: the larger of two, each at most
        `cap` (t = |z - z_j|, B balanced at z_j, L >= ||B'|| and L2 >= ||B''|| right of re_min,
        N >= ||B(z_j)||):

        - by norms: ||B(z_j)^-1 (B(z) - B(z_j))|| <= mu t + beta L2 t^2 / 2 < sin(pi / 2n) (Taylor's
          theorem), so every eigenvalue of B(z_j)^-1 B(z) lies within that of 1;
        - by the determinant: det B(z) / det B(z_j) = 1 + trace(B^-1 H) + (higher terms in
          H = B(z) - B(z_j)), |trace(B^-1 H)| <= tau t + sqrt(n) beta L2 t^2 / 2, and the higher
          terms at most sum_{i >= 2} C(n, i) N^(n - i) (L t)^i / |det B(z_j)| (Ipsen and Rehman's
          bound by the singular values of B(z_j)), which for L t <= N / n is at most
          e C(n, 2) N^(n - 2) (L t)^2 / |det B(z_j)|. Each of the three at most 0.33 keeps the ratio
          within 0.99 of 1: no zero, and an argument within pi / 2. This disc stays wide beside a
          cluster of roots, where B is nearly singular in one direction and the norms see only
          that.
        """
        n = self.data.n
        curvature = self.data.curvature_bound(re_min, found.norms)
        variation = self.data.variation_bound(re_min, found.norms)
        s, share = self.spread, 0.33
        with np.errstate(invalid="ignore", over="ignore", divide="ignore", under="ignore"):
            mu, beta = found.mu, found.beta
            by_norms = 2.0 * s / (mu + np.sqrt(mu * mu + 2.0 * s * beta * curvature))
            by_trace = share / found.tau
            by_curvature = np.sqrt(2.0 * share / (math.sqrt(n) * beta * curvature))
            by_det = np.minimum(by_trace, by_curvature)
            if n > 1:
                log_higher = (math.log(math.e * n * (n - 1) / 2.0) + (n - 2) * np.log(found.norm)
                              - found.log_det)
                by_higher = np.exp(0.5 * (math.log(share) - log_higher)) / variation
                by_det = np.minimum(by_det, np.minimum(by_higher, found.norm / (n * variation)))
        radius = np.maximum(np.where(np.isfinite(by_norms), by_norms, 0.0),
                            np.where(np.isfinite(by_det), by_det, 0.0))
        return np.asarray(np.minimum(radius, self.cap) * (1.0 - _COVER_SLACK), dtype=np.float64)

    def covered(self, za: ComplexArray, zb: ComplexArray, ra: FloatArray, rb: FloatArray,
                bend: FloatArray) -> BoolArray:
        """Whether the proven discs of radii ra, rb around za and zb cover the segment between
        them and a band of half-width bend (the sagitta of a circle's arc over it) on either
        side."""
        if not self.proof:
            return np.ones(za.size, dtype=bool)
        band = bend + 4.0 * np.finfo(float).eps * np.maximum(np.abs(za), np.abs(zb))
        length = np.abs(zb - za) * (1.0 + _COVER_SLACK)
        return np.asarray((ra + rb >= length + 2.0 * band) & (np.minimum(ra, rb) >= band), dtype=bool)


def _wrap(angle: FloatArray) -> FloatArray:
    return (angle + np.pi) % (2.0 * np.pi) - np.pi


def total_turns(data: System, points: Points, speed: FloatArray, steps: IntArray,
                budget: Optional[int] = None, closed: bool = True,
                curvature: Optional[FloatArray] = None, strict: bool = False, prove: bool = False
                ) -> tuple[FloatArray, BoolArray]:
    """The change of arg det Delta along each of several closed contours at once.

    points(c, t) gives the points at parameters t in [0, 1] of contours c, |dlambda/dt| = speed[c];
    contour c starts with steps[c] equal steps and bends with curvature[c] (1 / radius of a circle,
    0 for straight edges). A step is accepted when the argument turns by at most MAX_TURN over it
    and over each half, and the logarithmic derivative at its ends times its length is at most
    MAX_TURN too (a zero close to the contour makes it large, so that a full turn between two
    samples is not mistaken for none); on a verifiable system, also when both halves are proven
    (`Samples.covered`). Returns the total turn of each contour and whether a zero of det Delta
    lies on or within rounding of it (its turn is then meaningless). TooManySamples beyond the
    system's max_samples in all; a contour that needs more than `budget` samples of its own is
    reported like one through a zero (det Delta in rounding noise along it). A contour along
    which samples prove nothing (det Delta in its rounding noise) counts as hit when `strict` (the
    caller moves it), and is otherwise followed in floating point, with an UnprovenWarning.
    Steps are proven only when `prove` is asked for (and the system can prove its samples).
    """
    # A contour that starts with more steps than a proof may add is followed in floating point.
    too_long = prove and data.verifiable and int(steps.sum()) > _PROOF_CAP
    samples = Samples(data, prove and not too_long)
    min_width = _MIN_PROVEN_WIDTH if samples.proof else _MIN_WIDTH
    if budget is not None and samples.proof:
        budget *= _PROVEN_BUDGET
    contours = steps.size
    bends = np.zeros(contours) if curvature is None else np.asarray(curvature, dtype=np.float64)
    ids = np.repeat(np.arange(contours), steps)
    t0 = np.concatenate([np.arange(k) / k for k in steps])
    t1 = np.concatenate([np.arange(1, k + 1) / k for k in steps])
    # Each step ends where the next begins; the last one ends at the contour's start (closed)
    # or at its own end point (an open piece of a contour, t = 1).
    following = np.arange(1, ids.size + 1)
    if closed:
        following[np.cumsum(steps) - 1] = np.cumsum(steps) - steps
        z = points(ids, t0)
    else:
        following[np.cumsum(steps) - 1] = ids.size + np.arange(contours)
        z = points(np.concatenate((ids, np.arange(contours))), np.concatenate((t0, np.ones(contours))))
    phase, rate, zero, proof = samples.at(z)
    a, b, c = t0, t1, ids
    pa, pb, ra, rb = phase, phase[following], rate, rate[following]
    za, zb, qa, qb = z, z[following], proof, proof[following]
    hit = np.zeros(contours, dtype=bool)
    np.logical_or.at(hit, ids, zero[:ids.size])
    if not closed:
        hit |= zero[ids.size:]
    pa, ra, za, qa = phase[:ids.size], rate[:ids.size], z[:ids.size], proof[:ids.size]
    limit = int(data.max_samples)
    turn = np.zeros(contours)
    doubtful = np.zeros(contours, dtype=np.int64)
    extra = np.zeros(contours, dtype=np.int64)
    given_up = np.zeros(contours, dtype=bool)
    proof_budget = np.minimum(_PROOF_SAMPLES + 4 * steps.astype(np.int64), _PROOF_CAP)
    used = ids.size
    own = steps.astype(np.int64)
    while a.size:
        live = ~hit[c]
        a, b, pa, pb, ra, rb, c = a[live], b[live], pa[live], pb[live], ra[live], rb[live], c[live]
        za, zb, qa, qb = za[live], zb[live], qa[live], qb[live]
        if a.size == 0:
            break
        mid = 0.5 * (a + b)
        used += mid.size
        if used > limit:
            raise TooManySamples(
                f"the argument-principle contour needs more than {limit} samples (roots crowd it)")
        zm = points(c, mid)
        pm, rm, zero, qm = samples.at(zm)
        np.logical_or.at(hit, c, zero)
        if budget is not None:
            own += np.bincount(c, minlength=contours)
            hit |= own > budget
        d = _wrap(pb - pa)
        d1 = _wrap(pm - pa)
        d2 = _wrap(pb - pm)
        length = speed[c] * (b - a)
        ok = ((np.abs(d) <= MAX_TURN) & (np.abs(d1) <= MAX_TURN) & (np.abs(d2) <= MAX_TURN)
              & (np.maximum(ra, rb) * length <= MAX_TURN))
        check = ok & ~given_up[c]
        if samples.proof and np.any(check):
            half = 0.5 * length[check]
            bend = half * half * bends[c[check]] / 2.0
            proven = (samples.covered(za[check], zm[check], qa[check], qm[check], bend)
                      & samples.covered(zm[check], zb[check], qm[check], qb[check], bend))
            ok[check] = proven
            # Steps split for their proof alone: past the budget, the contour is followed in
            # floating point and its count is said to be unproven.
            extra += np.bincount(c[check][~proven], minlength=contours)
            given_up |= extra > proof_budget
        np.add.at(turn, c[ok], d1[ok] + d2[ok])
        bad = ~ok
        width = b[bad] - a[bad]
        lost = width < min_width
        if samples.proof:
            unproven = (qa[bad] == 0.0) | (qm[bad] == 0.0) | (qb[bad] == 0.0)
            doubtful += np.bincount(c[qm == 0.0], minlength=contours)
            stuck = np.zeros(contours, dtype=bool)
            np.logical_or.at(stuck, c[bad], unproven & (width < _UNPROVEN_WIDTH))
            stuck |= doubtful > _UNPROVEN_SAMPLES
            if strict:
                hit |= stuck
            else:
                given_up |= stuck
        np.logical_or.at(hit, c[bad], lost)
        a, b = np.concatenate((a[bad], mid[bad])), np.concatenate((mid[bad], b[bad]))
        pa, pb = np.concatenate((pa[bad], pm[bad])), np.concatenate((pm[bad], pb[bad]))
        ra, rb = np.concatenate((ra[bad], rm[bad])), np.concatenate((rm[bad], rb[bad]))
        za, zb = np.concatenate((za[bad], zm[bad])), np.concatenate((zm[bad], zb[bad]))
        qa, qb = np.concatenate((qa[bad], qm[bad])), np.concatenate((qm[bad], qb[bad]))
        c = np.concatenate((c[bad], c[bad]))
    if too_long:
        given_up[:] = True
    if np.any(given_up & ~hit):
        warnings.warn(UnprovenWarning(
            "an argument-principle count is not proven: along one of its contours det Delta is in "
            "its rounding noise, or the proof needed more than "
            f"{int(proof_budget.max())} extra samples (roots crowd the contour, or the "
            "characteristic matrix is ill-conditioned there); the count was taken in floating "
            "point"), stacklevel=2)
    return turn, hit


def _winding(turn: float) -> int:
    count = round(turn / (2.0 * math.pi))
    if abs(turn / (2.0 * math.pi) - count) > 0.25:
        raise RuntimeError(f"the argument principle gave a non-integer count {turn / (2 * math.pi):.3f}")
    return int(count)


def zeros_in_box(data: System, x0: float, x1: float, y: float) -> int:
    """Zeros of det Delta in the box [x0, x1] x [-y, y], counted with multiplicity; ContourHitsZero
    when one lies on or within rounding of its boundary."""
    counts, hit = zeros_in_rects(data, np.array([[x0, x1, -y, y]]), prove=True)
    if hit[0]:
        raise ContourHitsZero
    return int(counts[0])


def rect_contours(rects: FloatArray) -> tuple[Points, FloatArray]:
    """The boundaries of rectangles rects[i] = (x0, x1, y0, y1), counter-clockwise from the lower
    left corner, as points(c, t), t in [0, 1], and their perimeters."""
    x0, x1, y0, y1 = (rects[:, i] for i in range(4))
    # Corners counter-clockwise from the lower left, and the fraction of the perimeter at each.
    corners = np.stack([x0 + 1j * y0, x1 + 1j * y0, x1 + 1j * y1, x0 + 1j * y1, x0 + 1j * y0], axis=1)
    lengths = np.abs(np.diff(corners, axis=1))
    perimeter = lengths.sum(axis=1)
    at = np.concatenate((np.zeros((rects.shape[0], 1)), np.cumsum(lengths, axis=1)), axis=1)
    at /= perimeter[:, None]

    def points(c: IntArray, t: FloatArray) -> ComplexArray:
        marks = at[c]
        edge = np.minimum((t[:, None] >= marks[:, 1:4]).sum(axis=1), 3)
        rows = np.arange(c.size)
        start, end = marks[rows, edge], marks[rows, edge + 1]
        local = np.where(end > start, (t - start) / np.where(end > start, end - start, 1.0), 0.0)
        a, b = corners[c, edge], corners[c, edge + 1]
        return np.asarray(a + (b - a) * local, dtype=np.complex128)

    return points, np.asarray(perimeter, dtype=np.float64)


def initial_steps(data: System, perimeter: FloatArray) -> FloatArray:
    """Initial steps turn exp(-lambda h) by at most half a radian along the vertical edges; a
    system that computes its own phase (a large one) pays for every node and starts coarser."""
    if not np.all(np.isfinite(perimeter)):
        raise ValueError("a contour's length overflows the double range: the system's rates and r "
                         "are too far apart in scale to count its roots")
    return np.asarray(np.minimum(np.maximum(data.first_steps, np.ceil(perimeter * 2.0 * (data.tau + 1.0))),
                                 data.max_samples / 4), dtype=np.float64)


def zeros_in_rects(data: System, rects: FloatArray, budget: Optional[int] = None, strict: bool = False,
                   prove: bool = False) -> tuple[NDArray[np.int64], BoolArray]:
    """Zeros of det Delta in each rectangle rects[i] = (x0, x1, y0, y1), with multiplicity, and
    whether a zero lies on or within rounding of its boundary (its count is then -1)."""
    points, perimeter = rect_contours(rects)
    turn, hit = total_turns(data, points, perimeter, initial_steps(data, perimeter).astype(np.intp), budget,
                            strict=strict, prove=prove)
    counts = np.array([-1 if h else _winding(float(x)) for x, h in zip(turn, hit)], dtype=np.int64)
    return counts, hit


def turn_along(data: System, rect: FloatArray, t0: float, t1: float, strict: bool = False,
               prove: bool = False) -> tuple[float, bool]:
    """The change of arg det Delta along the part t0 <= t <= t1 of a rectangle's boundary (as in
    `rect_contours`), refined on its own: the pieces of one contour are independent tasks."""
    points, perimeter = rect_contours(rect[None, :])

    def piece(c: IntArray, t: FloatArray) -> ComplexArray:
        return points(c, t0 + (t1 - t0) * t)

    length = perimeter * (t1 - t0)
    steps = np.maximum(8.0, np.ceil(initial_steps(data, perimeter) * (t1 - t0)))
    turn, hit = total_turns(data, piece, length, steps.astype(np.intp), closed=False, strict=strict,
                            prove=prove)
    return float(turn[0]), bool(hit[0])


def winding(turn: float) -> int:
    return _winding(turn)


def zeros_in_circles(data: System, centres: ComplexArray, radii: FloatArray,
                     budget: Optional[int] = None, prove: bool = False) -> tuple[NDArray[np.int64], BoolArray]:
    """Zeros of det Delta in each disc |lambda - centres[i]| < radii[i], with multiplicity, and
    whether a zero lies on or within rounding of that circle (its count is then -1). With `prove`,
    every step is proven, and a circle whose samples prove nothing counts as hit."""
    def points(c: IntArray, t: FloatArray) -> ComplexArray:
        return np.asarray(centres[c] + radii[c] * np.exp(2j * np.pi * t), dtype=np.complex128)

    turn, hit = total_turns(data, points, 2.0 * np.pi * radii, np.full(centres.size, 16), budget,
                            curvature=1.0 / radii, strict=prove, prove=prove)
    counts = np.array([-1 if h else _winding(float(x)) for x, h in zip(turn, hit)], dtype=np.int64)
    return counts, hit


# A root on or within rounding of the counted line moves the line left by these amounts, relative
# to max(root_scale, |r|), tried in turn: such a root counts as right of the line.
EDGE_SHIFTS = (0.0, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4)
# Pieces of each contour refined as independent tasks on an executor.
_PIECES = 16


def _turn_task(data: System, job: tuple[FloatArray, float, float, bool, bool]) -> tuple[float, bool]:
    rect, t0, t1, strict, prove = job
    return turn_along(data, rect, t0, t1, strict, prove)


def rect_counts(data: System, rects: FloatArray, executor: Optional[Any] = None, strict: bool = False,
                prove: bool = False) -> tuple[NDArray[np.int64], BoolArray]:
    """zeros_in_rects; with an executor, each boundary in pieces refined independently on the
    workers (the system sent to each Dask worker once), the pieces' turns summed."""
    if executor is None:
        return zeros_in_rects(data, rects, strict=strict, prove=prove)
    jobs = [(rect, i / _PIECES, (i + 1) / _PIECES, strict, prove) for rect in rects for i in range(_PIECES)]
    results = map_shared(_turn_task, data, jobs, executor)
    counts = np.empty(rects.shape[0], dtype=np.int64)
    hits = np.zeros(rects.shape[0], dtype=bool)
    for j in range(rects.shape[0]):
        part = results[j * _PIECES:(j + 1) * _PIECES]
        hits[j] = any(hit for _, hit in part)
        counts[j] = -1 if hits[j] else winding(sum(turn for turn, _ in part))
    return counts, hits


def count_right_of(data: System, r: float, executor: Optional[Any] = None) -> tuple[int, float]:
    """The roots with Re(lambda) > r, with multiplicity, by the argument principle on the system's
    enclosing box, and the left edge the count was taken on: r, or r moved left past a root on or
    within rounding of the line (`EDGE_SHIFTS`), which then counts as right of it. In the unit of
    `data`; TooManySamples when the contour needs more samples than the system allows."""
    scale = max(data.root_scale, abs(r))
    for shift in EDGE_SHIFTS:
        left = r - shift * scale
        box = data.enclosing_box(left)
        if box is None:
            return 0, left
        x0, x1, y = box
        # A line along which det Delta is in its rounding noise is moved, as one through a root;
        # the last one tried is followed in floating point instead (with an UnprovenWarning).
        counts, hit = rect_counts(data, np.array([[x0, x1, -y, y]]), executor,
                                  strict=shift != EDGE_SHIFTS[-1], prove=True)
        if not hit[0]:
            return int(counts[0]), left
    raise RuntimeError(f"det Delta vanishes, or its argument cannot be proven, on every contour tried "
                       f"near Re(lambda) = {r * data.unit!r}")


def count_or_suggest_r(data: CharacteristicSystem, r: float, executor: Optional[Any] = None,
                       parameter: Optional[str] = "r") -> tuple[int, float]:
    """The count and the left edge it was taken on (r, or r moved left past a root on the line),
    in the unit of `data`; ValueError, with an estimate, when far too many roots lie right of r to
    count: it suggests an affordable value of the caller's `parameter` (r), or, for callers that
    take none (None), says why so many roots lie there."""
    estimate = estimated_count(data, r)
    try:
        # A contour around 1e15 roots cannot be followed (8 steps per root at least): refused at
        # once rather than after sampling. (The estimate can be far above the count of a large
        # system, so the samples allowed do not decide this.)
        if math.isfinite(estimate) and estimate >= 1e15:
            raise TooManySamples
        return count_right_of(data, r, executor)
    except TooManySamples:
        suggestion = bound_for_count(data, 1000) * data.unit
        if parameter is None or not math.isfinite(suggestion):
            raise ValueError(
                f"about {estimate:.3g} roots lie right of Re(lambda) = {r * data.unit!r}, too many "
                f"to count: the longest delay ({data.tau / data.unit:.6g}) is about "
                f"{data.tau * data.modulus_bound(r) / math.pi:.3g} periods of the system's fastest "
                f"rate, and each period holds up to {data.n} of them; no affordable count decides "
                f"this") from None
        raise ValueError(
            f"about {estimate:.3g} roots lie right of {parameter} = {r * data.unit!r}, too "
            f"many to count; raise {parameter} to about {suggestion:.6g} "
            f"(about 1000 roots)") from None


def estimated_count(data: CharacteristicSystem, r: float) -> float:
    """About how many roots lie right of r: the box of half-height B(r) holds about n B(r) tau / pi
    of them (each chain of roots of a delayed term has one per 2 pi / tau of height), plus n. An
    estimate to decide what is affordable, never a count."""
    return data.n * (data.modulus_bound(r) * data.tau / math.pi + 1.0)


def bound_for_count(data: CharacteristicSystem, count: float) -> float:
    """The r at which `estimated_count` is about `count` (r itself where no delay matters)."""
    target = math.pi * (count / data.n - 1.0) / max(data.tau, 1e-300)
    if data.tau == 0.0 or target <= 0.0:
        return math.inf

    def excess(x: float) -> float:
        return math.log(max(data.modulus_bound(x), 1e-300)) - math.log(target)

    high = 1.0
    while excess(high) > 0.0:
        high = 2.0 * high + 1.0
        if high > 1e300:
            return math.inf
    low = -1.0
    while excess(low) < 0.0:
        low = 2.0 * low - 1.0
        if low < -1e300:
            return -math.inf
    return float(brentq(excess, low, high, xtol=1e-9, rtol=1e-12))
