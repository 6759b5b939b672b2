"""Gain, phase, delay and stability margins of a loop with dead time.

For an open loop L (a SISO `DelayLTI`) under negative unity feedback, the margins are read from
L(i w) at its crossings: |L| = 1 (gain crossovers: phase margin 180 deg + arg L, delay margin
(phase margin in radians) / w, in seconds) and arg L = -180 deg (phase crossovers: gain margin
1 / |L|), and from the minimum of |1 + L| (the stability margin).

The crossings are searched in [w_low, w_top]: beyond w_top a proven bound on |L(i w)| from the
norms of the realization (`_engines.transfer.tail_bound`) stays below 1e-2, so there is no gain
crossover there and every phase crossover has a gain margin above 100. w_low is 0 when L has no
pole at s = 0, else far below its slowest pole. Inside, the crossings are isolated with ball
enclosures of L and L' over intervals (`_numerics.balls.isolate_zeros`): every interval is proven
to hold either no zero of |L|^2 - 1 (of Im L where Re L may be negative) or exactly one, simple,
and each is then located by Brent's method. Where the balls cannot separate two crossings (a
tangency of the Nyquist curve with the unit circle or the real axis), the count is not proven and
the crossings come from a grid that resolves the delays' phase (pi / 32 of their sum), refined
where the phase or modulus changes fast. The delay margin is confirmed by certified root counts
of the closed loop just before it (stable) and just after it (not stable).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
from scipy.optimize import brentq, minimize_scalar

from ._contract.base import FloatArray
from ._contract.checks import check_real
from ._contract.display import result_repr
from ._engines.transfer import beyond, tail_bound
from ._numerics.balls import TransferBalls, Unproven, isolate_zeros
from .lti import DelayLTI, as_delay_lti, delay, feedback
from .stability import is_stable

# Points per decade of the logarithmic grid, and the step of the linear one in units of pi over
# the sum of the delays.
_PER_DECADE = 400
_DELAY_STEP = 1.0 / 32.0
_MAX_POINTS = 400_000
# Realizations up to this order have their crossings proven by default.
_PROVEN_ORDER = 16
_PARTS = ("A", "B1", "B2", "C1", "C2", "D11", "D12", "D21", "D22", "tau")


@dataclass(frozen=True)
class StabilityMargins:
    """The margins of a loop L under negative unity feedback.

    Attributes
    ----------
    gain_margin : float
        ``1 / abs(L)`` at the phase crossover whose gain margin is closest to 1 (in log); inf without
        phase crossovers (python-control's choice).
    phase_margin : float
        180 + arg L(i w) in degrees at the gain crossover of smallest absolute phase margin; inf without.
    delay_margin : float
        The smallest additional loop delay, in seconds, that brings a closed-loop root to the
        imaginary axis: (phase margin in radians) / w over the gain crossovers (plus 2 pi / w where
        the phase margin is negative); inf without gain crossovers.
    stability_margin : float
        ``min over w of abs(1 + L(i w))``: the distance of the Nyquist curve to -1.
    phase_crossover, gain_crossover, stability_margin_frequency : float
        The frequencies (rad / s) of those three values (nan where there is none).
    gain_margins, phase_margins, delay_margins : ndarray
        Every crossing's margin (as python-control's ``returnall``).
    phase_crossovers, gain_crossovers : ndarray
        Every crossing found, increasing.
    closed_loop_stable : bool
        The certified verdict on the loop closed as it is.
    confirmed : bool
        The loop closed with the delay margin times (1 - 1e-6) added is certified stable, and
        with (1 + 1e-6) times it certified unstable.
    proven : bool
        Every crossing in [omega_low, omega_top] is found, each isolated by ball arithmetic, and
        there is no gain crossover above omega_top.
    omega_low, omega_top : float
        The crossings were searched in [omega_low, omega_top].
    """

    gain_margin: float
    phase_margin: float
    delay_margin: float
    stability_margin: float
    phase_crossover: float
    gain_crossover: float
    stability_margin_frequency: float
    gain_margins: FloatArray = field(repr=False)
    phase_margins: FloatArray = field(repr=False)
    delay_margins: FloatArray = field(repr=False)
    phase_crossovers: FloatArray = field(repr=False)
    gain_crossovers: FloatArray = field(repr=False)
    closed_loop_stable: bool = False
    confirmed: bool = False
    proven: bool = False
    omega_low: float = 0.0
    omega_top: float = math.inf

    def __repr__(self) -> str:
        return result_repr(self)


def stability_margins(L: Any, omega_max: Optional[float] = None, *,
                      prove: Optional[bool] = None) -> StabilityMargins:
    """Gain, phase, delay and stability margins of the open loop L (negative unity feedback).

    Parameters
    ----------
    L : DelayLTI, python-control system
        The SISO open loop, delays included (``process * controller``).
    omega_max : float, optional
        The highest frequency searched. Default: where a bound on ``abs(L(i w))`` falls below 1e-2
        (and below 1 for the gain crossovers).
    prove : bool, optional
        Isolate every crossing with ball arithmetic (`proven` says whether that succeeded). Each
        interval costs a ball solve of the order of the realization: about a second in all for
        order 10, minutes for order 50. False keeps the floating-point grid search alone.
        Default: prove for realizations of order (states plus delayed channels) up to 16, as
        the package proves its root counts up to that order.

    Returns
    -------
    StabilityMargins

    Raises
    ------
    TypeError
        L is not an LTI system.
    ValueError
        L is not SISO; `omega_max` not positive; ``abs(L(i w))`` may stay near 1 at every frequency (a
        biproper loop whose feedthrough has modulus near 1): give `omega_max`.

    Examples
    --------
    PI control of the process exp(-0.8 s) / (2 s + 1):

    >>> import control
    >>> import vantor
    >>> process = vantor.DelayLTI.from_control(control.tf([1], [2, 1]), input_delay=0.8)
    >>> margins = vantor.stability_margins(process * control.tf([0.8, 0.5], [1, 0]))
    >>> round(margins.phase_margin, 4), round(margins.delay_margin, 4), round(margins.gain_margin, 4)
    (62.7907, 2.3971, 4.634)
    >>> margins.closed_loop_stable, margins.confirmed
    (True, True)
    """
    loop = as_delay_lti(L)
    if (loop.ninputs, loop.noutputs) != (1, 1):
        raise ValueError(f"L must have one input and one output, got {loop.ninputs} and {loop.noutputs}")
    if prove is None:
        prove = loop.nstates + loop.tau.size <= _PROVEN_ORDER
    balls = TransferBalls(*(getattr(loop, name) for name in _PARTS))
    bound = tail_bound(balls)[0]
    top = beyond(bound, 1e-2) if omega_max is None else _positive(omega_max, "omega_max")
    if not math.isfinite(top):
        raise ValueError("|L(i w)| is not bounded below 1 at high frequencies (a feedthrough of modulus "
                         "near 1 or more): give omega_max")
    grid = _grid(loop, top)
    values = loop.evaluate(1j * grid)[:, 0, 0]
    grid, values = _refined(loop, grid, values)

    def modulus(w: float) -> float:
        return float(np.abs(loop.evaluate(1j * w)[0, 0, 0])) - 1.0

    def imaginary(w: float) -> float:
        return float(loop.evaluate(1j * w)[0, 0, 0].imag)

    # From 0 where L has an enclosure up to the grid's first point (no pole at or near s = 0).
    low = 0.0 if prove and balls.enclose(0.0, float(grid[0])) is not None else float(grid[0])
    try:
        if not prove:
            raise Unproven("not asked for")
        gain_crossovers, phase = _proven_crossings(balls, low, top, grid, modulus, imaginary)
        proven = omega_max is None or bound(top) < 1.0
    except Unproven:
        gain_crossovers = _roots(modulus, grid, np.abs(values) - 1.0)
        phase = _roots(imaginary, grid, values.imag)
        phase = np.array([w for w in phase if loop.evaluate(1j * w)[0, 0, 0].real < 0.0])
        proven = False
    at_gain = loop.evaluate(1j * gain_crossovers)[:, 0, 0] if gain_crossovers.size else np.zeros(0, complex)
    at_phase = loop.evaluate(1j * phase)[:, 0, 0] if phase.size else np.zeros(0, complex)
    with np.errstate(divide="ignore"):
        gain_margins = 1.0 / np.abs(at_phase)
    phase_margins = np.remainder(np.angle(at_gain, deg=True), 360.0) - 180.0
    radians = np.deg2rad(phase_margins)
    delay_margins = np.where(radians < 0.0, radians + 2.0 * np.pi, radians) / gain_crossovers \
        if gain_crossovers.size else np.zeros(0)
    distance = np.abs(1.0 + values)
    best = int(np.argmin(distance))
    lo, hi = grid[max(best - 1, 0)], grid[min(best + 1, grid.size - 1)]
    stability_frequency, stability = float(grid[best]), float(distance[best])
    if hi > lo:
        found = minimize_scalar(lambda w: float(np.abs(1.0 + loop.evaluate(1j * w)[0, 0, 0])),
                                bounds=(lo, hi), method="bounded", options={"xatol": 1e-12 * hi})
        if found.fun < stability:
            stability_frequency, stability = float(found.x), float(found.fun)
    if gain_margins.size and not np.all(np.isinf(gain_margins)):
        g = int(np.argmin(np.abs(np.log(gain_margins))))
        gain_margin, phase_crossover = float(gain_margins[g]), float(phase[g])
    else:
        gain_margin, phase_crossover = math.inf, math.nan
    if phase_margins.size:
        p = int(np.argmin(np.abs(phase_margins)))
        phase_margin, gain_crossover = float(phase_margins[p]), float(gain_crossovers[p])
        delay_margin = float(delay_margins.min())
    else:
        phase_margin, gain_crossover, delay_margin = math.inf, math.nan, math.inf
    stable = _stable(loop, 0.0)
    confirmed = stable and (math.isinf(delay_margin) or (_stable(loop, delay_margin * (1.0 - 1e-6))
                                                         and not _stable(loop, delay_margin * (1.0 + 1e-6))))
    return StabilityMargins(gain_margin, phase_margin, delay_margin, stability, phase_crossover,
                            gain_crossover, stability_frequency, gain_margins, phase_margins, delay_margins,
                            phase, gain_crossovers, stable, confirmed, proven,
                            low if proven else float(grid[0]), top)


def _proven_crossings(balls: TransferBalls, low: float, top: float, grid: FloatArray, modulus: Any,
                      imaginary: Any) -> tuple[FloatArray, FloatArray]:
    """The gain and phase crossovers in [low, top], each isolated with ball enclosures (Unproven
    where that fails), then located by Brent's method."""
    pieces = _pieces(grid, low, top)
    budget = 40 * pieces.size + 20_000

    def gain(a: float, b: float, order: int) -> Optional[tuple[Any, Any]]:
        found = balls.enclose(a, b, order)
        if found is None:
            return None
        L = found[0][0, 0]
        value = abs(L) ** 2 - 1
        return value, (2 * (L.conjugate() * found[1][0, 0]).real if order else None)

    def phase(a: float, b: float, order: int) -> Optional[tuple[Any, Any]]:
        found = balls.enclose(a, b, order)
        if found is None:
            return None
        L = found[0][0, 0]
        if a < b and L.real > 0:    # no phase crossover where Re L > 0 throughout
            return balls.flint.arb(1), (balls.flint.arb(1) if order else None)
        return L.imag, (found[1][0, 0].imag if order else None)

    gains, _ = isolate_zeros(gain, low, top, pieces, budget)
    phases, _ = isolate_zeros(phase, low, top, pieces, budget)
    gain_crossovers = [brentq(modulus, a, b, xtol=1e-15 * b, rtol=1e-15) for a, b in gains]
    phase_crossovers = []
    for a, b in phases:
        found = balls.enclose(a, b)
        assert found is not None
        if found[0][0, 0].real < 0:
            phase_crossovers.append(brentq(imaginary, a, b, xtol=1e-15 * b, rtol=1e-15))
        elif not found[0][0, 0].real > 0:
            raise Unproven("L is too close to 0 at a zero of its imaginary part")
    return np.array(gain_crossovers, dtype=np.float64), np.array(phase_crossovers, dtype=np.float64)


def _pieces(grid: FloatArray, low: float, top: float) -> FloatArray:
    """First cuts for the isolation: every eighth point of the search grid."""
    inside = grid[(grid > low) & (grid < top)]
    return np.asarray(inside[::8], dtype=np.float64)


def _stable(loop: DelayLTI, extra: float) -> bool:
    closed = feedback(loop * delay(extra) if extra > 0.0 else loop)
    if closed.nstates == 0:
        return True
    return bool(is_stable(closed.delay_system()))


def _positive(value: Any, name: str) -> float:
    result = check_real(value, name)
    if result <= 0.0:
        raise ValueError(f"{name} must be positive, got {result!r}")
    return result


def _grid(loop: DelayLTI, top: float) -> FloatArray:
    """Logarithmic from top * 1e-8 (or below the slowest pole) to top, merged with a linear grid
    that resolves the delays' phase."""
    poles = np.abs(np.linalg.eigvals(loop.A)) if loop.nstates else np.zeros(0)
    # Eigenvalues at rounding level of ||A|| are poles at 0 (an integrator in other coordinates).
    poles = poles[poles > 1e-12 * float(poles.max(initial=0.0))]
    low = min(top * 1e-8, 1e-2 * float(poles.min())) if poles.size else top * 1e-8
    decades = math.log10(top / low)
    grid = np.logspace(math.log10(low), math.log10(top), int(min(_MAX_POINTS / 2, _PER_DECADE * decades)) + 2)
    total = float(loop.tau.sum())
    if total > 0.0:
        step = _DELAY_STEP * math.pi / total
        count = int(min(_MAX_POINTS / 2, math.ceil(top / step)))
        grid = np.union1d(grid, np.linspace(low, top, count + 2))
    return grid


def _refined(loop: DelayLTI, grid: FloatArray, values: Any, rounds: int = 4) -> tuple[FloatArray, Any]:
    """Eight points added within every interval where the phase of L turns by more than pi / 8
    or its modulus changes by more than a quarter, for up to `rounds` rounds."""
    for _ in range(rounds):
        with np.errstate(divide="ignore", invalid="ignore"):
            turn = np.abs(np.angle(values[1:] / values[:-1]))
            ratio = np.abs(values[1:]) / np.abs(values[:-1])
        fast = np.flatnonzero((turn > np.pi / 8) | (ratio > 1.25) | (ratio < 0.8))
        if fast.size == 0 or grid.size > _MAX_POINTS:
            break
        width = (grid[fast + 1] - grid[fast])[:, None]
        extra = (grid[fast, None] + width * np.arange(1, 9)[None, :] / 9.0).ravel()
        grid = np.union1d(grid, extra)
        values = loop.evaluate(1j * grid)[:, 0, 0]
    return grid, values


def _roots(f: Any, grid: FloatArray, samples: FloatArray) -> FloatArray:
    """The sign changes of the samples, refined by Brent's method on f."""
    signs = np.sign(samples)
    found = []
    for i in np.flatnonzero(signs[:-1] * signs[1:] < 0.0):
        found.append(brentq(f, grid[i], grid[i + 1], xtol=1e-14 * grid[i + 1], rtol=1e-15))
    for i in np.flatnonzero(signs == 0.0):
        found.append(float(grid[i]))
    return np.unique(np.array(found, dtype=np.float64))
