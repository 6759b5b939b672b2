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
Sparse state matrices are multiplied in compressed rows, never made dense, and the kernel keeps
only the steps within the largest delay (in a ring), so that beyond the output its memory is n
times the steps in one delay; without the states, it writes only C x.

Stiff systems (a spectral radius of A_0 far beyond one over the smallest delay) take, instead,
an L-stable SDIRK method of order 4 (gamma = 1/4, stiffly accurate, with an embedded method of
order 3) that is implicit in A_0 only: the delayed terms and the input are known from the past,
so each stage solves with I - h A_0 / 4, factored once per step size; a cubic Hermite
interpolant of x and x' at each step's ends gives the delayed values.

The local tolerances bound each step's error; the global error is estimated, when asked, by a
second run at tolerances a hundred times smaller (the difference of the two runs' outputs; ten
times where double precision does not reach a hundred, NaN where it reaches neither).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import scipy.sparse
from numpy.typing import NDArray

from .. import _kernels
from .._contract.base import FloatArray

# The second run of the error estimate is this much tighter, down to the smallest relative
# tolerance double precision reaches.
_TIGHTER = 100.0
SMALLEST_RTOL = 1e-13
# A run stops with RuntimeError past a budget of steps, some seconds of work: an explicit method on
# a stiff system, whose fastest mode sets the step, would otherwise run for hours.
_WORK_BUDGET = 1e9          # multiply-adds of the matrices
_STIFF = 1000.0
_STEP_RANGE = (100_000, 10_000_000)


def is_stiff(model: Model, span: float) -> bool:
    """Whether the undelayed matrix has modes so fast that the explicit method's stability, not
    its accuracy, would set the step: its spectral radius times the shorter of the smallest delay
    and the time span above _STIFF (the explicit method then takes some 300 steps per delay)."""
    undelayed = model.state.get(0.0)
    if undelayed is None:
        return False
    delays = [h for h in model.state if h > 0.0]
    scale = min(min(delays, default=math.inf), span)
    if scipy.sparse.issparse(undelayed) or undelayed.shape[0] > 200:
        # The largest absolute column sum bounds the spectral radius.
        radius = float(abs(undelayed).sum(axis=0).max())
    else:
        radius = float(np.max(np.abs(np.linalg.eigvals(undelayed))))
    return radius * scale > _STIFF


def step_budget(model: Model) -> int:
    """The most steps a run may take: the work budget over the entries of the matrices."""
    entries = model.initial.size + sum(int(getattr(M, "nnz", np.size(M))) for M in model.state.values())
    return int(min(max(_WORK_BUDGET / entries, _STEP_RANGE[0]), _STEP_RANGE[1]))


@dataclass
class Model:
    """The maps from a delay to its matrix, and the history (times <= 0, values (H, n)). State
    matrices may be SciPy sparse: the kernel multiplies them in compressed rows."""

    state: dict[float, Any]
    inputs: dict[float, FloatArray]
    outputs: dict[float, FloatArray]
    through: dict[float, FloatArray]
    history_times: FloatArray
    history_values: FloatArray
    initial: FloatArray
    smooth_history: bool = False      # samples of a smooth phi: cubic through the four nearest


@dataclass
class Simulated:
    states: FloatArray        # (n, N), or (0, N) when not kept
    outputs: FloatArray       # (p, N)
    inputs: FloatArray        # (m, N)
    steps: int
    rejected: int
    error: float              # estimated max |y - y_exact| (nan when not estimated)


def _stack(terms: dict[float, FloatArray], rows: int, cols: int) -> tuple[FloatArray, FloatArray]:
    lags = sorted(terms)
    if not lags:
        return np.zeros((0, rows, cols)), np.zeros(0)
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


def cubic_at(times: FloatArray, values: FloatArray, t: FloatArray) -> FloatArray:
    """The cubic through the four samples nearest each t (Lagrange's form; constant outside), as
    the kernel interpolates a smooth history."""
    t = np.clip(t, times[0], times[-1])
    j = np.searchsorted(times, t, side="right")
    first = np.clip(j - 2, 0, times.size - 4)
    out = np.zeros((t.size, values.shape[1]))
    for a in range(4):
        weight = np.ones(t.size)
        for b in range(4):
            if b != a:
                weight *= (t - times[first + b]) / (times[first + a] - times[first + b])
        out += weight[:, None] * values[first + a]
    return out


def _history_at(model: Model, t: FloatArray) -> FloatArray:
    if model.history_times.size == 0:
        return np.broadcast_to(model.initial, (t.size, model.initial.size)).copy()
    if model.smooth_history and model.history_times.size >= 4:
        return cubic_at(model.history_times, model.history_values, t)
    out = np.empty((t.size, model.initial.size))
    for i in range(model.initial.size):
        out[:, i] = np.interp(t, model.history_times, model.history_values[:, i])
    return out


def _sparse_terms(terms: dict[float, Any], n: int
                  ) -> tuple[NDArray[np.int64], NDArray[np.int64], FloatArray, FloatArray]:
    """The sparse matrices in compressed rows: (row starts (K, n + 1) into the shared columns and
    values, columns, values, delays)."""
    starts, columns, values, delays = [], [], [], []
    offset = 0
    for h, M in sorted(terms.items()):
        csr = scipy.sparse.csr_array(M)
        csr.sum_duplicates()
        starts.append(csr.indptr.astype(np.int64) + offset)
        columns.append(csr.indices.astype(np.int64))
        values.append(csr.data.astype(np.float64))
        delays.append(h)
        offset += csr.nnz
    if not delays:
        return (np.zeros((0, n + 1), dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0),
                np.zeros(0))
    return (np.ascontiguousarray(np.stack(starts)), np.concatenate(columns), np.concatenate(values),
            np.array(delays, dtype=np.float64))


def _run(model: Model, T: FloatArray, input_times: FloatArray, input_values: FloatArray,
         impulse_times: FloatArray, impulse_values: FloatArray, rtol: float, atol: float,
         keep_states: bool = True, stiff: bool = False) -> tuple[FloatArray, FloatArray, int, int]:
    n = model.initial.size
    m = input_values.shape[1]
    sparse = {h: M for h, M in model.state.items() if scipy.sparse.issparse(M)}
    A, h = _stack({h: M for h, M in model.state.items() if h not in sparse}, n, n)
    starts, columns, values, sparse_delays = _sparse_terms(sparse, n)
    B, g = _stack(model.inputs, n, m)
    if not keep_states and not set(model.outputs) - {0.0}:
        # Only the outputs at the times T: the kernel writes C x, never the n states.
        C = model.outputs.get(0.0, np.zeros((0, n)))
        # A dense C is applied in the kernel; a sparse one (the identity) to the states after.
        projection = (np.zeros((0, n)) if scipy.sparse.issparse(C)
                      else np.ascontiguousarray(C, dtype=np.float64))
        written, steps, rejected, _, _, _ = _kernels.simulate(
            A, h, B, g, model.history_times, np.ascontiguousarray(model.history_values), model.initial,
            input_times, np.ascontiguousarray(input_values), impulse_times,
            np.ascontiguousarray(impulse_values), np.ascontiguousarray(T), rtol, atol, 0.0, starts, columns,
            values, sparse_delays, projection, step_budget(model), model.smooth_history,
            stiff)
        if scipy.sparse.issparse(C):
            y = np.asarray(C @ written.T)
        else:
            y = written.T.copy() if C.shape[0] > 0 else np.zeros((0, T.size))
        for d, D in model.through.items():
            y += (input_at(input_times, input_values, T - d) @ D.T).T
        return np.zeros((0, T.size)), y, int(steps), int(rejected)
    shifts = np.array(sorted(model.outputs), dtype=np.float64) if model.outputs else np.zeros(1)
    wanted = np.unique(np.concatenate([T - c for c in shifts]))
    kept = wanted[wanted >= 0.0]
    if kept.size == 0 or kept[0] > 0.0:
        kept = np.concatenate([[0.0], kept])
    states, steps, rejected, _, _, _ = _kernels.simulate(
        A, h, B, g, model.history_times, np.ascontiguousarray(model.history_values), model.initial,
        input_times, np.ascontiguousarray(input_values), impulse_times, np.ascontiguousarray(impulse_values),
        np.ascontiguousarray(kept), rtol, atol, 0.0, starts, columns, values, sparse_delays, np.zeros((0, n)),
        step_budget(model), model.smooth_history, stiff)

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
        y += np.asarray(C @ x_at(T - c).T).T
    for d, D in model.through.items():
        y += input_at(input_times, input_values, T - d) @ D.T
    x = x_at(T).T if keep_states else np.zeros((0, T.size))
    return x, y.T, int(steps), int(rejected)


def simulate(model: Model, T: FloatArray, input_times: FloatArray, input_values: FloatArray,
             impulse_times: Optional[FloatArray] = None, impulse_values: Optional[FloatArray] = None,
             rtol: float = 1e-8, atol: float = 1e-10, estimate_error: bool = True,
             keep_states: bool = True, stiff: bool = False) -> Simulated:
    """The response at the times T (increasing, >= 0) to u (samples) and impulses; without
    keep_states, only the outputs (which must then have no delay)."""
    m = input_values.shape[1]
    if impulse_times is None or impulse_values is None:
        impulse_times, impulse_values = np.zeros(0), np.zeros((0, m))
    try:
        x, y, steps, rejected = _run(model, T, input_times, input_values, impulse_times, impulse_values,
                                     rtol, atol, keep_states, stiff)
    except RuntimeError as err:
        if "steps reached" in str(err) and not stiff:
            raise RuntimeError(f'{err}; method="implicit" integrates stiff systems') from err
        raise
    error = float("nan")
    if estimate_error:
        # Tighter by 100 where double precision allows, else by 10; NaN when neither runs.
        for tighter in (min(_TIGHTER, rtol / SMALLEST_RTOL), 10.0):
            try:
                _, fine, _, _ = _run(model, T, input_times, input_values, impulse_times, impulse_values,
                                     rtol / tighter, atol / tighter, keep_states, stiff)
            except RuntimeError:
                continue
            error = float(np.max(np.abs(fine - y))) if y.size else 0.0
            break
    u = input_at(input_times, input_values, T).T
    return Simulated(x, y, u, steps, rejected, error)
