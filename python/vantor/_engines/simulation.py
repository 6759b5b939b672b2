"""Time responses of linear systems with constant delays, by the compiled integrator.

The model is

    x'(t) = sum_h A_h x(t - h) + sum_g B_g u(t - g),    y(t) = sum_c C_c x(t - c) + sum_d D_d u(t - d),

with x = phi on [-max h, 0) and x(0) = x0. The kernel (`_kernels.simulate`) integrates the state
by the Dormand-Prince pair 5(4) with local error control (rtol, atol on every component): its steps
stay within the smallest positive delay, so every delayed value comes from the quartic continuous
extension of steps already accepted, and they land exactly on the breaking points, where the
jumps of u and of phi at 0 and the impulses, propagated by the delays, leave x or its derivatives
discontinuous. u is linear between its samples (zero before the first, held after the last); an
impulse v in u at time s makes x jump by B_g v at s + g. The outputs are then read from x at
t - c (phi where t - c < 0) and from u: no interpolation of the state between stored samples.

The local tolerances bound each step's error; the global error is estimated, when asked, by a
second run at tolerances a hundred times smaller (the difference of the two runs' outputs; ten
times where double precision does not reach a hundred, NaN where it reaches neither).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from .. import _kernels
from .._contract.base import FloatArray

# The second run of the error estimate is this much tighter, down to the smallest relative
# tolerance double precision reaches.
_TIGHTER = 100.0
SMALLEST_RTOL = 1e-13


@dataclass
class Model:
    """The maps from a delay to its matrix, and the history (times <= 0, values (H, n))."""

    state: dict[float, FloatArray]
    inputs: dict[float, FloatArray]
    outputs: dict[float, FloatArray]
    through: dict[float, FloatArray]
    history_times: FloatArray
    history_values: FloatArray
    initial: FloatArray


@dataclass
class Simulated:
    states: FloatArray        # (n, N)
    outputs: FloatArray       # (p, N)
    inputs: FloatArray        # (m, N)
    steps: int
    rejected: int
    error: float              # estimated max |y - y_exact| (nan when not estimated)


def _stack(terms: dict[float, FloatArray], rows: int, cols: int) -> tuple[FloatArray, FloatArray]:
    lags = sorted(terms)
    if not lags:
        return np.zeros((1, rows, cols)), np.zeros(1)
    return (np.ascontiguousarray(np.stack([terms[h] for h in lags]), dtype=np.float64),
            np.array(lags, dtype=np.float64))


def input_at(times: FloatArray, values: FloatArray, t: FloatArray) -> FloatArray:
    """u at the times t (right limits), linear between samples, 0 before the first, held after."""
    m = values.shape[1]
    out = np.zeros((t.size, m))
    if times.size == 0:
        return out
    for j in range(m):
        out[:, j] = np.interp(t, times, values[:, j])
    out[t < times[0]] = 0.0
    return out


def _history_at(model: Model, t: FloatArray) -> FloatArray:
    if model.history_times.size == 0:
        return np.broadcast_to(model.initial, (t.size, model.initial.size)).copy()
    out = np.empty((t.size, model.initial.size))
    for i in range(model.initial.size):
        out[:, i] = np.interp(t, model.history_times, model.history_values[:, i])
    return out


def _run(model: Model, T: FloatArray, input_times: FloatArray, input_values: FloatArray,
         impulse_times: FloatArray, impulse_values: FloatArray, rtol: float, atol: float
         ) -> tuple[FloatArray, FloatArray, int, int]:
    n = model.initial.size
    m = input_values.shape[1]
    A, h = _stack(model.state, n, n)
    B, g = _stack(model.inputs, n, m)
    shifts = np.array(sorted(model.outputs), dtype=np.float64) if model.outputs else np.zeros(1)
    wanted = np.unique(np.concatenate([T - c for c in shifts]))
    kept = wanted[wanted >= 0.0]
    if kept.size == 0 or kept[0] > 0.0:
        kept = np.concatenate([[0.0], kept])
    states, steps, rejected, _, _, _ = _kernels.simulate(
        A, h, B, g, model.history_times, np.ascontiguousarray(model.history_values), model.initial,
        input_times, np.ascontiguousarray(input_values), impulse_times, np.ascontiguousarray(impulse_values),
        np.ascontiguousarray(kept), rtol, atol, 0.0)

    def x_at(t: FloatArray) -> FloatArray:
        out = np.empty((t.size, n))
        inside = t >= 0.0
        out[inside] = states[np.searchsorted(kept, t[inside])]
        if np.any(~inside):
            out[~inside] = _history_at(model, t[~inside])
        return out

    p = next(iter(model.outputs.values())).shape[0] if model.outputs else 0
    y = np.zeros((T.size, p))
    for c, C in model.outputs.items():
        y += x_at(T - c) @ C.T
    for d, D in model.through.items():
        y += input_at(input_times, input_values, T - d) @ D.T
    return x_at(T).T, y.T, int(steps), int(rejected)


def simulate(model: Model, T: FloatArray, input_times: FloatArray, input_values: FloatArray,
             impulse_times: Optional[FloatArray] = None, impulse_values: Optional[FloatArray] = None,
             rtol: float = 1e-8, atol: float = 1e-10, estimate_error: bool = True) -> Simulated:
    """The response at the times T (increasing, >= 0) to u (samples) and impulses."""
    m = input_values.shape[1]
    if impulse_times is None or impulse_values is None:
        impulse_times, impulse_values = np.zeros(0), np.zeros((0, m))
    x, y, steps, rejected = _run(model, T, input_times, input_values, impulse_times, impulse_values,
                                 rtol, atol)
    error = float("nan")
    if estimate_error:
        # Tighter by 100 where double precision allows, else by 10; NaN when neither runs.
        for tighter in (min(_TIGHTER, rtol / SMALLEST_RTOL), 10.0):
            try:
                _, fine, _, _ = _run(model, T, input_times, input_values, impulse_times, impulse_values,
                                     rtol / tighter, atol / tighter)
            except RuntimeError:
                continue
            error = float(np.max(np.abs(fine - y))) if y.size else 0.0
            break
    u = input_at(input_times, input_values, T).T
    return Simulated(x, y, u, steps, rejected, error)
