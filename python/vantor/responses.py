"""Time responses of systems with delays: step, impulse, initial and forced responses, to a stated
accuracy.

The state is integrated by a compiled Dormand-Prince 5(4) method with dense output (or, for stiff
systems, an L-stable SDIRK method of order 4) that steps onto every breaking point the delays
propagate (see `_engines.simulation`); the results are
python-control's ``TimeResponseData`` when python-control is installed (else a `TimeResponse` with
the same fields), with two more attributes: ``error``, the estimated largest error of the outputs
(from a second run at tolerances a hundred times smaller), and ``steps``.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

import numpy as np
import scipy.sparse
from numpy.typing import ArrayLike

from ._contract.adapt import check_system, is_sparse_system
from ._contract.base import FloatArray
from ._contract.checks import check_real, real_matrix
from ._engines.simulation import Model, Simulated, cubic_at, is_stiff, simulate
from .lti import DelayLTI, as_delay_lti
from .stability import spectral_abscissa

__all__ = ["TimeResponse", "forced_response", "impulse_response", "initial_response", "step_response"]

# Samples of a callable history on [-max delay, 0]: at first, and at most (doubled until cubic
# interpolation between them is within the tolerances, or the samples hold this many numbers).
_HISTORY_SAMPLES = 129
_HISTORY_MOST = 2**17 + 1
_HISTORY_NUMBERS = 10_000_000
# Default time grids: this many points, up to the settling of the slowest mode.
_DEFAULT_POINTS = 1000


@dataclass
class TimeResponse:
    """A time response without python-control: the fields of its ``TimeResponseData``."""

    time: FloatArray
    outputs: FloatArray
    states: FloatArray
    inputs: FloatArray
    error: float = math.nan
    steps: int = 0
    issiso: bool = False
    extra: dict[str, Any] = field(default_factory=dict)


History = Union[None, float, ArrayLike, Callable[[float], ArrayLike]]


def _model(sys: Any, B: Any, C: Any, D: Any, X0: Any, history: History,
           tolerances: tuple[float, float] = (1e-8, 1e-10)) -> tuple[Model, int, int]:
    if isinstance(sys, DelayLTI) or hasattr(sys, "dt"):
        if B is not None or C is not None or D is not None:
            raise TypeError("B, C and D are given only with a pyvantor.lagsys or DelaySystem")
        lti = as_delay_lti(sys)
        if lti.nstates == 0:
            raise ValueError("sys has no states")
        dense_state, inputs, outputs, through = lti.delay_terms()
        state: dict[float, Any] = dict(dense_state)
        n, m, p = lti.nstates, lti.ninputs, lti.noutputs
    else:
        if is_sparse_system(sys):
            n = sys.n
            pairs = list(zip(sys.delays.tolist(), sys.matrices))
        else:
            data = check_system(sys)
            n = data.n
            pairs = list(zip(data.delays.tolist(), data.matrices))
        if B is None:
            raise TypeError("B (the input matrix, n x inputs) is needed with a pyvantor.lagsys")
        Bm = _dense(real_matrix(B, "B", allow_scalar=True, allow_sparse=True))
        # No C: the outputs are the states (a sparse identity, never n x n numbers).
        Cm: Any = scipy.sparse.identity(n, format="csr") if C is None else \
            _dense(real_matrix(C, "C", allow_scalar=True, allow_sparse=True))
        if Bm.shape[0] != n or Cm.shape[1] != n:
            raise ValueError(f"B must have {n} rows and C {n} columns, got {Bm.shape} and {Cm.shape}")
        m, p = Bm.shape[1], Cm.shape[0]
        Dm = np.zeros((p, m)) if D is None else real_matrix(D, "D", allow_scalar=True)
        if Dm.shape != (p, m):
            raise ValueError(f"D must have shape ({p}, {m}), got {Dm.shape}")
        state = {}
        for h, Ak in pairs:
            state[h] = state[h] + Ak if h in state else Ak.copy()
        inputs, outputs, through = {0.0: Bm}, {0.0: Cm}, {0.0: Dm}
    x0 = np.zeros(n) if X0 is None else np.broadcast_to(np.asarray(X0, dtype=np.float64), (n,)).copy() \
        if np.ndim(X0) == 0 or np.size(X0) == n else None
    if x0 is None or not np.all(np.isfinite(x0)):
        raise ValueError(f"X0 must be a number or {n} finite numbers")
    reach = max([h for h in state if h > 0.0], default=0.0)
    times, values = _history(history, x0, reach, n, tolerances)
    return Model(state, inputs, outputs, through, times, values, x0, smooth_history=callable(history)), m, p


def _dense(matrix: Any) -> FloatArray:
    """B, C or D as a dense array (they have as many entries as the inputs or outputs times n)."""
    return np.asarray(matrix.toarray() if hasattr(matrix, "toarray") else matrix, dtype=np.float64)


def _history(history: History, x0: FloatArray, reach: float, n: int,
             tolerances: tuple[float, float]) -> tuple[FloatArray, FloatArray]:
    """The history as samples (times up to 0, values (H, n)); none: phi = x0. A callable is
    sampled until the cubics through the four nearest samples, which interpolate it, are within
    the tolerances at the midpoints (UserWarning where that takes more than 2^17 + 1 samples or
    ten million numbers: a history with a jump is better given as samples)."""
    if history is None:
        return np.zeros(0), np.zeros((0, n))
    if callable(history):
        def at(points: FloatArray) -> FloatArray:
            return np.array([np.broadcast_to(np.asarray(history(float(t)), dtype=np.float64), (n,))
                             for t in points]).reshape(points.size, n)

        if reach <= 0.0:
            times = np.zeros(1)
            values = at(times)
        else:
            times = np.linspace(-reach, 0.0, _HISTORY_SAMPLES)
            values = at(times)
            rtol, atol = tolerances
            while np.all(np.isfinite(values)):
                middle = 0.5 * (times[:-1] + times[1:])
                between = at(middle)
                gap = np.abs(between - cubic_at(times, values, middle))
                if np.all(gap <= atol + rtol * np.abs(between)):
                    break
                if 2 * times.size - 1 > _HISTORY_MOST or (2 * times.size - 1) * n > _HISTORY_NUMBERS:
                    warnings.warn(f"history: {times.size} samples still interpolate it only to within "
                                  f"{float(np.max(gap)):.1e}; the response's error does not include this",
                                  UserWarning, stacklevel=4)
                    break
                times = np.insert(times, np.arange(1, times.size), middle)
                values = np.insert(values, np.arange(1, values.shape[0]), between, axis=0)
    else:
        array = np.asarray(history, dtype=np.float64)
        if array.ndim == 0 or array.shape == (n,):
            times, values = np.zeros(1), np.broadcast_to(array, (n,))[None, :].copy()
        elif array.ndim == 2 and array.shape[1] == n and array.shape[0] >= 2:
            times, values = np.linspace(-reach, 0.0, array.shape[0]), array
        else:
            raise ValueError(f"history must be a number, {n} numbers, samples of shape (H >= 2, {n}) on "
                             f"[-{reach:g}, 0] or a callable, got shape {array.shape}")
    if not np.all(np.isfinite(values)):
        raise ValueError("history must be finite")
    return np.asarray(times, dtype=np.float64), np.ascontiguousarray(values, dtype=np.float64)


def _times(sys: Any, model: Model, T: Optional[ArrayLike]) -> FloatArray:
    if T is None:
        reach = max([*model.state, *model.inputs, *model.outputs], default=0.0)
        try:
            abscissa = spectral_abscissa(as_delay_lti(sys) if hasattr(sys, "dt") else sys).abscissa
        except (ValueError, RuntimeError):
            abscissa = math.nan
        settle = 7.0 / -abscissa if math.isfinite(abscissa) and abscissa < 0.0 else 10.0 * max(reach, 1.0)
        return np.linspace(0.0, max(settle, 5.0 * reach), _DEFAULT_POINTS)
    times = np.asarray(T, dtype=np.float64).reshape(-1)
    if times.size == 0 or not np.all(np.isfinite(times)) or times[0] < 0.0 or np.any(np.diff(times) <= 0.0):
        raise ValueError("T must hold finite, increasing times >= 0")
    return times


def _tolerances(rtol: Any, atol: Any) -> tuple[float, float]:
    r = check_real(rtol, "rtol")
    if not r >= 1e-12:
        raise ValueError(f"rtol must be at least 1e-12 (what double precision reaches), got {r!r}")
    a = r * 1e-2 if atol is None else check_real(atol, "atol")
    if not a > 0.0:
        raise ValueError(f"atol must be positive, got {a!r}")
    return r, a


def _result(T: FloatArray, runs: list[Simulated], siso: bool, multi: bool, kind: str,
            chosen: Optional[list[int]] = None) -> Any:
    """The runs as python-control's TimeResponseData (labelled as its own responses, so that
    ``control.time_response_plot`` draws it), or a TimeResponse without python-control."""
    outputs = np.stack([r.outputs for r in runs], axis=1) if multi else runs[0].outputs
    states = np.stack([r.states for r in runs], axis=1) if multi else runs[0].states
    inputs = np.stack([r.inputs for r in runs], axis=1) if multi else runs[0].inputs
    error = max(r.error for r in runs)
    steps = sum(r.steps for r in runs)
    try:
        import control  # type: ignore[import-untyped]
    except ImportError:
        return TimeResponse(T, outputs, states, inputs, error, steps, siso)
    p, n, m = runs[0].outputs.shape[0], runs[0].states.shape[0], runs[0].inputs.shape[0]
    traces: dict[str, Any] = {"trace_types": [kind]}
    if multi and chosen is not None:
        traces = {"trace_labels": [f"From u[{j}]" for j in chosen], "trace_types": [kind] * len(chosen)}
    result = control.TimeResponseData(
        T, outputs, states, inputs, issiso=siso, multi_trace=multi,
        output_labels=[f"y[{i}]" for i in range(p)], state_labels=[f"x[{i}]" for i in range(n)],
        input_labels=[f"u[{j}]" for j in range(m)], title=f"{kind.capitalize()} response",
        plot_inputs=kind in ("forced", "initial"), **traces)
    result.error, result.steps = error, steps
    return result


def forced_response(sys: Any, T: ArrayLike, U: ArrayLike = 0.0, X0: Any = None, *, B: Any = None,
                    C: Any = None, D: Any = None, history: History = None, rtol: float = 1e-8,
                    atol: Optional[float] = None, estimate_error: bool = True,
                    return_states: Optional[bool] = None, method: str = "auto") -> Any:
    """The response to the input u given by samples U at the times T (linear between them, zero
    before the first, held after the last), from the state X0 and the history.

    Parameters
    ----------
    sys : DelayLTI, python-control system, pyvantor.lagsys or vantor.DelaySystem
        The system; a lagsys or DelaySystem with `B` (and `C`, `D`: default the state and zero).
        A sparse DelaySystem is stepped with its sparse matrices (never made dense).
    T : array_like
        Increasing times >= 0.
    U : array_like, optional
        The input: a number, or shape (inputs, len(T)) (a vector for one input). Default 0.
    X0 : array_like, optional
        x(0). Default zero.
    B, C, D : array_like, optional
        The input, output and feedthrough matrices of a lagsys.
    history : number, array_like, callable or None, optional
        x(t) for t < 0: a constant, samples (H, n) equally spaced on [-max delay, 0] (linear
        between them), or a callable phi(t), sampled until cubic interpolation is within the
        tolerances. Default: X0 (continuous at 0).
    rtol, atol : float, optional
        The local error tolerances of every state component (rtol at least 1e-12). Default
        1e-8 and rtol / 100.
    estimate_error : bool, optional
        Estimate the outputs' error by a second run at tolerances 100 times smaller (``.error``).
        Default True.
    return_states : bool, optional
        Keep the states (n x len(T) numbers; else ``states`` has no rows and only C x is formed,
        in the compiled stepping). Default: True, except for a sparse `vantor.DelaySystem`.
    method : {"auto", "explicit", "implicit"}, optional
        "explicit": the Dormand-Prince pair 5(4); "implicit": an L-stable SDIRK method of order
        4, implicit in the undelayed terms (one LU of I - h A_0 / 4 per step size, sparse for a
        sparse system), for stiff systems. Default "auto": implicit when the undelayed matrix's
        spectral radius times the smallest delay (or the time span) exceeds 1000.

    Returns
    -------
    control.TimeResponseData or TimeResponse
        ``time``, ``outputs`` (outputs, len(T)), ``states``, ``inputs``, and ``error`` (the
        estimated largest error of the outputs), ``steps``.

    Raises
    ------
    TypeError, ValueError
        Invalid arguments (the message names the argument); a system of neutral type.

    Examples
    --------
    >>> import control, numpy as np, vantor
    >>> G = vantor.DelayLTI.from_control(control.tf([1], [1, 1]), input_delay=1.0)
    >>> res = vantor.forced_response(G, np.linspace(0, 3, 4), np.ones(4))
    >>> np.round(res.outputs, 6)
    array([0.      , 0.      , 0.632121, 0.864665])
    """
    r, a = _tolerances(rtol, atol)
    model, m, p = _model(sys, B, C, D, X0, history, (r, a))
    times = _times(sys, model, T)
    values = np.asarray(U, dtype=np.float64)
    if values.ndim == 0:
        values = np.full((m, times.size), float(values))
    if values.size != m * times.size:
        raise ValueError(f"U must be a number or have shape ({m}, {times.size})")
    values = values.reshape(m, times.size)
    if not np.all(np.isfinite(values)):
        raise ValueError("U must be finite")
    run = simulate(model, times, times, np.ascontiguousarray(values.T), rtol=r, atol=a,
                   estimate_error=estimate_error, keep_states=_keep_states(sys, return_states),
                   stiff=_stiff(method, model, times))
    return _result(times, [run], m == 1 and p == 1, False, "forced")


def step_response(sys: Any, T: Optional[ArrayLike] = None, X0: Any = None, *, input: Optional[int] = None,
                  B: Any = None, C: Any = None, D: Any = None, rtol: float = 1e-8,
                  atol: Optional[float] = None, estimate_error: bool = True,
                  return_states: Optional[bool] = None, method: str = "auto") -> Any:
    """The response to a unit step at t = 0 in each input (or in `input`), as python-control's
    ``step_response``: outputs shaped (outputs, inputs, len(T)) for several inputs.

    Parameters and results as for `forced_response`; T defaults to 1000 points up to the settling
    of the slowest mode (7 over minus the certified spectral abscissa) and five delays.

    Examples
    --------
    >>> import control, numpy as np, vantor
    >>> G = vantor.DelayLTI.from_control(control.tf([2], [1, 1]), input_delay=0.5)
    >>> res = vantor.step_response(G, [0.0, 0.5, 1.5])
    >>> np.round(res.outputs, 6)
    array([0.      , 0.      , 1.264241])
    """
    model, m, p = _model(sys, B, C, D, X0, None)
    return _unit_responses(sys, model, m, p, T, input, "step", rtol, atol, estimate_error, return_states,
                           method)


def impulse_response(sys: Any, T: Optional[ArrayLike] = None, *, input: Optional[int] = None, B: Any = None,
                     C: Any = None, D: Any = None, rtol: float = 1e-8, atol: Optional[float] = None,
                     estimate_error: bool = True, return_states: Optional[bool] = None,
                     method: str = "auto") -> Any:
    """The response to a unit impulse at t = 0 in each input (or in `input`): x jumps by B_g at
    each input delay g. A feedthrough D carries the impulse itself to the output, which is not
    a function and is left out (as python-control does).

    Parameters and results as for `step_response`.

    Examples
    --------
    >>> import control, numpy as np, vantor
    >>> G = vantor.DelayLTI.from_control(control.tf([1], [1, 1]), input_delay=0.5)
    >>> np.round(vantor.impulse_response(G, [0.0, 0.5, 1.5]).outputs, 6)
    array([0.      , 1.      , 0.367879])
    """
    model, m, p = _model(sys, B, C, D, None, None)
    model.through = {}
    return _unit_responses(sys, model, m, p, T, input, "impulse", rtol, atol, estimate_error, return_states,
                           method)


def initial_response(sys: Any, T: Optional[ArrayLike] = None, X0: Any = None, *, history: History = None,
                     B: Any = None, C: Any = None, D: Any = None, rtol: float = 1e-8,
                     atol: Optional[float] = None, estimate_error: bool = True,
                     return_states: Optional[bool] = None, method: str = "auto") -> Any:
    """The free response from x(0) = X0 and the history x(t), t < 0 (default: X0 throughout).

    Parameters and results as for `forced_response` (B is needed with a lagsys only for its
    shape: pass ``np.zeros((n, 1))``, or C alone is enough when B is omitted).

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])  # x' = -x(t - 1)
    >>> np.round(vantor.initial_response(sys, [0.0, 0.5, 2.0], X0=1.0).outputs, 6)
    array([ 1. ,  0.5, -0.5])
    """
    if B is None and not (isinstance(sys, DelayLTI) or hasattr(sys, "dt")):
        B = np.zeros((sys.n if is_sparse_system(sys) else check_system(sys).n, 1))
    r, a = _tolerances(rtol, atol)
    model, m, p = _model(sys, B, C, D, X0, history, (r, a))
    times = _times(sys, model, T)
    run = simulate(model, times, np.zeros(0), np.zeros((0, m)), rtol=r, atol=a, estimate_error=estimate_error,
                   keep_states=_keep_states(sys, return_states), stiff=_stiff(method, model, times))
    return _result(times, [run], m == 1 and p == 1, False, "initial")


def _unit_responses(sys: Any, model: Model, m: int, p: int, T: Optional[ArrayLike], input: Optional[int],
                    kind: str, rtol: float, atol: Optional[float], estimate_error: bool,
                    return_states: Optional[bool], method: str) -> Any:
    """A unit step or impulse at t = 0 in each chosen input, one run each."""
    times = _times(sys, model, T)
    r, a = _tolerances(rtol, atol)
    chosen = _inputs(input, m)
    keep = _keep_states(sys, return_states)
    stiff = _stiff(method, model, times)
    runs = []
    for j in chosen:
        unit = np.zeros((1, m))
        unit[0, j] = 1.0
        if kind == "step":
            samples, values, impulses, weights = np.zeros(1), unit, None, None
        else:
            samples, values, impulses, weights = np.zeros(0), np.zeros((0, m)), np.zeros(1), unit
        runs.append(simulate(model, times, samples, values, impulses, weights, rtol=r, atol=a,
                             estimate_error=estimate_error, keep_states=keep, stiff=stiff))
    return _result(times, runs, m == 1 and p == 1, len(chosen) > 1, kind, chosen)


_METHODS = ("auto", "explicit", "implicit")


def _stiff(method: str, model: Model, times: FloatArray) -> bool:
    """The implicit method: asked for, or chosen for a stiff system."""
    if method not in _METHODS:
        raise ValueError(f"method must be one of {_METHODS}, got {method!r}")
    if method == "auto":
        return is_stiff(model, float(times[-1]))
    return method == "implicit"


def _keep_states(sys: Any, return_states: Optional[bool]) -> bool:
    """Keep the state trajectory: by default, unless sys is a sparse DelaySystem."""
    if return_states is None:
        return not is_sparse_system(sys)
    if not isinstance(return_states, (bool, np.bool_)):
        raise TypeError(f"return_states must be True, False or None, got {return_states!r}")
    return bool(return_states)


def _inputs(input: Optional[int], m: int) -> list[int]:
    if input is None:
        return list(range(m))
    if isinstance(input, bool) or not isinstance(input, (int, np.integer)) or not 0 <= int(input) < m:
        raise ValueError(f"input must be an index in [0, {m}), got {input!r}")
    return [int(input)]
