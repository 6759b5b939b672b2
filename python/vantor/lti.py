"""Linear time-invariant systems with delays, in the partitioned form used for internal delays.

A `DelayLTI` is

    x' = A x + B1 u + B2 w,    y = C1 x + D11 u + D12 w,    z = C2 x + D21 u + D22 w,
    w_j(t) = z_j(t - tau_j),

with u the inputs, y the outputs and (z, w) the delayed channels. Every interconnection
(series, parallel, feedback, and the arithmetic of python-control systems) stays in this form:
the systems are stacked and their external signals tied by v = F y + G r, out = H y, which is
solved for y exactly (a linear equation in the feedthrough).

The characteristic roots of a system (its poles) are those of its state with the inputs at zero:
with D22 = 0, x' = A x + sum_j B2[:, j] C2[j, :] x(t - tau_j), a retarded system. A D22 whose
pattern has no cycle (delays in series) is eliminated exactly: w_j expands along the paths of
D22 into terms C2 x(t - sum of the delays on the path). A cycle makes the loop of neutral type,
which is refused.
"""

from __future__ import annotations

import numbers
from typing import Any, Optional, Union, overload

import numpy as np
from numpy.typing import ArrayLike

import pyvantor

from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_real, is_state_space, real_matrix
from ._engines.krylov import RightmostRoots
from ._numerics.balls import lft_values
from .large import rightmost_roots
from .region import RootsInBox, all_roots

_FIELDS = ("A", "B1", "B2", "C1", "C2", "D11", "D12", "D21", "D22")


class DelayLTI:
    """A continuous-time LTI system with internal delays.

    ``x' = A x + B1 u + B2 w``, ``y = C1 x + D11 u + D12 w``, ``z = C2 x + D21 u + D22 w`` and
    ``w_j(t) = z_j(t - tau_j)``.

    Build one from a python-control system (`from_control`), from `delay`, or from its matrices;
    combine them with ``*`` (series: ``G2 * G1`` feeds G1 into G2), ``+``, ``-``, `feedback`,
    `series`, `parallel` and `append`, with numbers and python-control systems too.

    Parameters
    ----------
    A, B1, B2, C1, C2, D11, D12, D21, D22 : array_like
        The matrices (real, finite), shaped (n, n), (n, m), (n, q), (p, n), (q, n), (p, m),
        (p, q), (q, m) and (q, q) for n states, m inputs, p outputs and q delayed channels.
    tau : array_like (q,)
        The channels' delays (finite, >= 0).

    Raises
    ------
    TypeError
        A matrix that is not real.
    ValueError
        Shapes that do not fit, non-finite entries, negative or non-finite delays.
    """

    A: FloatArray
    B1: FloatArray
    B2: FloatArray
    C1: FloatArray
    C2: FloatArray
    D11: FloatArray
    D12: FloatArray
    D21: FloatArray
    D22: FloatArray
    tau: FloatArray

    def __init__(self, A: ArrayLike, B1: ArrayLike, B2: ArrayLike, C1: ArrayLike, C2: ArrayLike,
                 D11: ArrayLike, D12: ArrayLike, D21: ArrayLike, D22: ArrayLike, tau: ArrayLike) -> None:
        values = dict(zip(_FIELDS, (A, B1, B2, C1, C2, D11, D12, D21, D22)))
        for name, value in values.items():
            matrix = np.asarray(value, dtype=np.float64) if np.size(value) == 0 else \
                real_matrix(value, name, allow_scalar=True)
            setattr(self, name, np.array(matrix, dtype=np.float64, ndmin=2))
        delays = np.asarray(tau, dtype=np.float64).reshape(-1) if np.size(tau) else np.zeros(0)
        if not np.all(np.isfinite(delays)) or np.any(delays < 0.0):
            raise ValueError(f"tau must hold finite delays >= 0, got {delays.tolist()}")
        self.tau = delays
        n, m, p, q = self.A.shape[0], self.B1.shape[1], self.C1.shape[0], delays.size
        expected = {"A": (n, n), "B1": (n, m), "B2": (n, q), "C1": (p, n), "C2": (q, n),
                    "D11": (p, m), "D12": (p, q), "D21": (q, m), "D22": (q, q)}
        for name, shape in expected.items():
            matrix = getattr(self, name)
            if matrix.size == 0:
                setattr(self, name, np.zeros(shape))
            elif matrix.shape != shape:
                raise ValueError(f"{name} must have shape {shape} ({n} states, {m} inputs, {p} outputs, "
                                 f"{q} delays), got {matrix.shape}")

    # -- sizes and views ------------------------------------------------------------------------

    @property
    def nstates(self) -> int:
        return int(self.A.shape[0])

    @property
    def ninputs(self) -> int:
        return int(self.B1.shape[1])

    @property
    def noutputs(self) -> int:
        return int(self.C1.shape[0])

    def __repr__(self) -> str:
        with np.printoptions(precision=6, suppress=False):
            parts = [f"DelayLTI: {self.nstates} states, {self.ninputs} inputs, {self.noutputs} outputs, "
                     f"delays {self.tau.tolist()}"]
            for name in _FIELDS:
                matrix = getattr(self, name)
                if matrix.size:
                    text = np.array2string(matrix, prefix=" " * (len(name) + 3))
                    parts.append(f"{name} = {text}")
        return "\n".join(parts)

    __str__ = __repr__

    # -- constructors ---------------------------------------------------------------------------

    @classmethod
    def from_control(cls, sys: Any, input_delay: Union[ArrayLike, float] = 0.0,
                     output_delay: Union[ArrayLike, float] = 0.0) -> "DelayLTI":
        """A python-control ``StateSpace`` or ``TransferFunction`` (continuous-time), with delays
        at its inputs and outputs (a number for all channels, or one per channel).

        Raises
        ------
        TypeError
            `sys` is not a python-control LTI system.
        ValueError
            A discrete-time system; an improper transfer function; delays of the wrong length,
            negative or not finite.
        """
        if not is_state_space(sys):
            if not all(hasattr(sys, a) for a in ("num", "den", "dt")):
                raise TypeError(f"sys must be a python-control StateSpace or TransferFunction, got "
                                f"{type(sys).__name__}")
            import control  # type: ignore[import-untyped]
            try:
                sys = control.ss(sys)
            except ValueError as error:
                raise ValueError(f"sys has no state-space realization (an improper transfer function?): "
                                 f"{error}") from None
        if getattr(sys, "dt", 0) not in (0, None):
            raise ValueError(f"sys must be continuous-time, got dt = {sys.dt!r}")
        A, B, C, D = (np.asarray(M, dtype=np.float64) for M in (sys.A, sys.B, sys.C, sys.D))
        n = A.shape[0]
        m, p = D.shape[1], D.shape[0]
        plant = cls(A.reshape(n, n), B.reshape(n, m), np.zeros((n, 0)), C.reshape(p, n), np.zeros((0, n)),
                    D, np.zeros((p, 0)), np.zeros((0, m)), np.zeros((0, 0)), [])
        inputs = _channel_delays(input_delay, m, "input_delay")
        outputs = _channel_delays(output_delay, p, "output_delay")
        if np.any(inputs):
            plant = plant * _diagonal_delays(inputs)
        if np.any(outputs):
            plant = _diagonal_delays(outputs) * plant
        return plant

    @classmethod
    def static(cls, gain: ArrayLike) -> "DelayLTI":
        """The static gain y = gain u (a number or a matrix)."""
        D = real_matrix(gain, "gain", allow_scalar=True)
        p, m = D.shape
        return cls(np.zeros((0, 0)), np.zeros((0, m)), np.zeros((0, 0)), np.zeros((p, 0)), np.zeros((0, 0)),
                   D, np.zeros((p, 0)), np.zeros((0, m)), np.zeros((0, 0)), [])

    def to_control(self) -> Any:
        """The python-control ``StateSpace`` of a system without delays (exactly its matrices).

        Raises
        ------
        ValueError
            The system has delayed channels.
        """
        if self.tau.size:
            raise ValueError("a system with delays has no StateSpace; use frequency_response for its "
                             "exact frequency response")
        import control
        return control.ss(self.A, self.B1, self.C1, self.D11)

    # -- interconnections -----------------------------------------------------------------------

    def __mul__(self, other: Any) -> "DelayLTI":
        return series(as_delay_lti(other), self)

    def __rmul__(self, other: Any) -> "DelayLTI":
        return series(self, as_delay_lti(other))

    def __add__(self, other: Any) -> "DelayLTI":
        return parallel(self, as_delay_lti(other))

    __radd__ = __add__

    def __sub__(self, other: Any) -> "DelayLTI":
        return parallel(self, -as_delay_lti(other))

    def __rsub__(self, other: Any) -> "DelayLTI":
        return parallel(as_delay_lti(other), -self)

    def __neg__(self) -> "DelayLTI":
        return DelayLTI(self.A, self.B1, self.B2, -self.C1, self.C2, -self.D11, -self.D12, self.D21,
                        self.D22, self.tau)

    def feedback(self, other: Any = 1.0, sign: int = -1) -> "DelayLTI":
        """See `feedback`."""
        return feedback(self, other, sign)

    # -- the characteristic system --------------------------------------------------------------

    def delay_system(self, keep_zero_terms: bool = False) -> pyvantor.lagsys:
        """The retarded system of the state with the inputs at zero, whose characteristic roots
        are this system's poles: ``x' = A x + sum_j B2[:, j] w_j`` with every w_j expanded along
        the paths of D22 (delays in series add up). Terms whose matrix is zero (a delayed output
        that does not feed the state) are left out unless `keep_zero_terms`, which gives every
        path its term: a structure that does not change when a gain passes through zero (for
        design searches).

        Raises
        ------
        ValueError
            D22 closes a loop through delays (the system is of neutral type); the system has no
            states.
        """
        n = self.nstates
        if n == 0:
            raise ValueError("the system has no states, so no poles")
        terms: dict[float, FloatArray] = {0.0: self.A.copy()}
        for j in range(self.tau.size):
            for lag, row, _ in _expanded(self, j, ()):
                if keep_zero_terms or (np.any(self.B2[:, j]) and np.any(row)):
                    term = np.outer(self.B2[:, j], row)
                    terms[lag] = terms[lag] + term if lag in terms else term
        delays = sorted(terms)
        if delays[0] != 0.0:
            delays.insert(0, 0.0)
        return pyvantor.lagsys([terms.get(h, np.zeros((n, n))) for h in delays], [float(h) for h in delays])

    def delay_terms(self) -> tuple[dict[float, FloatArray], dict[float, FloatArray], dict[float, FloatArray],
                                   dict[float, FloatArray]]:
        """The system with every delayed channel expanded, as four maps from a delay to a matrix:
        ``x' = sum A_h x(t - h) + sum B_g u(t - g)`` and ``y = sum C_c x(t - c) + sum D_d u(t - d)``
        (the state, input, output and feedthrough terms; delays in series add up).

        Raises
        ------
        ValueError
            D22 closes a loop through delays (neutral type).
        """
        n, m, p = self.nstates, self.ninputs, self.noutputs
        state: dict[float, FloatArray] = {0.0: self.A.copy()}
        inputs: dict[float, FloatArray] = {0.0: self.B1.copy()}
        outputs: dict[float, FloatArray] = {0.0: self.C1.copy()}
        through: dict[float, FloatArray] = {0.0: self.D11.copy()}

        def add(terms: dict[float, FloatArray], lag: float, matrix: FloatArray) -> None:
            terms[lag] = terms[lag] + matrix if lag in terms else matrix

        for j in range(self.tau.size):
            for lag, row, input_row in _expanded(self, j, ()):
                add(state, lag, np.outer(self.B2[:, j], row).reshape(n, n))
                add(inputs, lag, np.outer(self.B2[:, j], input_row).reshape(n, m))
                add(outputs, lag, np.outer(self.D12[:, j], row).reshape(p, n))
                add(through, lag, np.outer(self.D12[:, j], input_row).reshape(p, m))
        return state, inputs, outputs, through

    def frequency_response(self, omega: ArrayLike) -> Any:
        """The exact frequency response G(i omega) as python-control's ``FrequencyResponseData``
        (so ``control.bode_plot``, ``nyquist_plot`` and ``stability_margins`` take it).

        Raises
        ------
        ValueError
            `omega` empty or not finite.
        """
        import control
        w = np.asarray(omega, dtype=np.float64).reshape(-1)
        if w.size == 0 or not np.all(np.isfinite(w)):
            raise ValueError("omega must hold finite frequencies")
        response = np.moveaxis(self.evaluate(1j * w), 0, -1)
        return control.frd(response, w)

    def evaluate(self, s: ArrayLike) -> ComplexArray:
        """The transfer matrix at the points `s`: an array of shape (len(s), p, m),
        ``G(s) = D11 + C1 R B1 + (C1 R B2 + D12) W (C2 R B1 + D21)``, with ``R = (sI - A)^-1``,
        ``Theta = diag(exp(-s tau))`` and ``W = (I - Theta (C2 R B2 + D22))^-1 Theta``.

        Raises
        ------
        numpy.linalg.LinAlgError
            A point where sI - A or the delayed loop is singular.
        """
        return lft_values(tuple(getattr(self, name) for name in (*_FIELDS, "tau")), s)

    def __getitem__(self, key: Any) -> "DelayLTI":
        """The channels from the inputs `key[1]` to the outputs `key[0]` (integers or slices)."""
        if not isinstance(key, tuple) or len(key) != 2:
            raise TypeError("index a DelayLTI by [outputs, inputs]")
        rows, cols = (np.atleast_1d(np.arange(size)[index]) for size, index in
                      zip((self.noutputs, self.ninputs), key))
        return DelayLTI(self.A, self.B1[:, cols], self.B2, self.C1[rows], self.C2,
                        self.D11[np.ix_(rows, cols)], self.D12[rows], self.D21[:, cols], self.D22, self.tau)


@overload
def poles(sys: DelayLTI, r: None = None, k: int = 6) -> RightmostRoots: ...


@overload
def poles(sys: DelayLTI, r: float, k: int = 6) -> RootsInBox: ...


def poles(sys: DelayLTI, r: Optional[float] = None, k: int = 6) -> Union[RightmostRoots, RootsInBox]:
    """The poles of a DelayLTI: the characteristic roots of its state with its internal delays.

    Parameters
    ----------
    sys : DelayLTI
        The system (a closed loop, for the closed-loop poles).
    r : float, optional
        Every pole with real part >= r, proven complete (`vantor.all_roots`). Default: the `k`
        rightmost poles instead.
    k : int, optional
        How many rightmost poles, counted with multiplicity, when `r` is None (certified by the
        argument principle, `vantor.rightmost_roots`). Default 6.

    Returns
    -------
    RightmostRoots or RootsInBox
        The poles (``.roots``), their multiplicities, enclosing discs (``.radius``) and the
        certificate.

    Raises
    ------
    TypeError
        `sys` is not a DelayLTI.
    ValueError
        A system of neutral type (a delayed algebraic loop) or without states.

    Examples
    --------
    The PI loop around exp(-0.8 s) / (2 s + 1): its two rightmost closed-loop poles.

    >>> import control
    >>> import vantor
    >>> process = vantor.DelayLTI.from_control(control.tf([1], [2, 1]), input_delay=0.8)
    >>> loop = process * control.tf([0.8, 0.5], [1, 0])
    >>> found = vantor.poles(vantor.feedback(loop), k=2)
    >>> found.certified, found.roots.round(6)
    (True, array([-0.510946-0.368375j, -0.510946+0.368375j]))
    """
    if not isinstance(sys, DelayLTI):
        raise TypeError(f"sys must be a vantor.DelayLTI, got {type(sys).__name__}")
    system = sys.delay_system()
    if r is None:
        return rightmost_roots(system, k)
    return all_roots(system, check_real(r, "r"))


def dcgain(sys: Any) -> Union[float, FloatArray]:
    """The steady-state gain G(0): a float for one input and one output, else an array
    (outputs, inputs), python-control's convention; inf where G has a pole at s = 0.

    G(0) = D11 + C1 R B1 + (C1 R B2 + D12)(I - C2 R B2 - D22)^-1 (C2 R B1 + D21) with R = -A^-1:
    at s = 0 every delay is the identity. With a pole at 0 (an integrator), an entry is inf where
    it grows as s -> 0 (compared at two small s), else its limit, extrapolated from s = e and e / 2
    (e = 1e-9 times the system's scale; Richardson's step leaves an error of order e^2).

    Examples
    --------
    >>> import control
    >>> import vantor
    >>> vantor.dcgain(vantor.DelayLTI.from_control(control.tf([3], [2, 1]), input_delay=0.8))
    3.0
    """
    system = as_delay_lti(sys)
    try:
        gain = np.real(system.evaluate(0.0)[0])
    except np.linalg.LinAlgError:
        scale = 1.0 + (float(np.abs(system.A).max()) if system.nstates else 0.0)
        near, nearer = (system.evaluate(e * 1e-9 * scale)[0] for e in (1.0, 0.5))
        growing = np.abs(nearer) > 1.5 * np.abs(near)
        gain = np.where(growing, np.inf, np.real(2.0 * nearer - near))
    if gain.shape == (1, 1):
        return float(gain[0, 0])
    return np.asarray(gain, dtype=np.float64)


def as_delay_lti(value: Any) -> DelayLTI:
    """A DelayLTI, python-control system or number (a static gain) as a DelayLTI."""
    if isinstance(value, DelayLTI):
        return value
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return DelayLTI.static(float(value))
    if isinstance(value, np.ndarray):
        return DelayLTI.static(value)
    if is_state_space(value) or all(hasattr(value, a) for a in ("num", "den", "dt")):
        return DelayLTI.from_control(value)
    raise TypeError(f"cannot combine a DelayLTI with {type(value).__name__}")


def delay(tau: float) -> DelayLTI:
    """The pure delay exp(-tau s): y(t) = u(t - tau).

    Raises
    ------
    TypeError, ValueError
        `tau` not a real number, negative or not finite.
    """
    h = check_real(tau, "tau")
    if h < 0.0:
        raise ValueError(f"tau must be >= 0, got {h!r}")
    return _diagonal_delays(np.array([h]))


def _diagonal_delays(delays: FloatArray) -> DelayLTI:
    q = delays.size
    zero = np.zeros((0, q))
    return DelayLTI(np.zeros((0, 0)), zero, zero, zero.T, zero.T, np.zeros((q, q)), np.eye(q), np.eye(q),
                    np.zeros((q, q)), delays)


def _channel_delays(value: Union[ArrayLike, float], count: int, name: str) -> FloatArray:
    if np.ndim(value) == 0:
        h = check_real(np.asarray(value).item(), name)
        delays = np.full(count, h)
    else:
        delays = np.asarray(value, dtype=np.float64).reshape(-1)
        if delays.size != count:
            raise ValueError(f"{name} must have {count} entries (one per channel), got {delays.size}")
    if not np.all(np.isfinite(delays)) or np.any(delays < 0.0):
        raise ValueError(f"{name} must be finite and >= 0, got {delays.tolist()}")
    return delays


def append(*systems: Any) -> DelayLTI:
    """The systems side by side (block-diagonal), inputs and outputs stacked in order."""
    parts = [as_delay_lti(s) for s in systems]
    if not parts:
        raise ValueError("append needs at least one system")

    def diag(name: str) -> FloatArray:
        blocks = [getattr(s, name) for s in parts]
        rows = sum(b.shape[0] for b in blocks)
        cols = sum(b.shape[1] for b in blocks)
        out = np.zeros((rows, cols))
        i = j = 0
        for b in blocks:
            out[i:i + b.shape[0], j:j + b.shape[1]] = b
            i, j = i + b.shape[0], j + b.shape[1]
        return out

    return DelayLTI(diag("A"), diag("B1"), diag("B2"), diag("C1"), diag("C2"), diag("D11"), diag("D12"),
                    diag("D21"), diag("D22"), np.concatenate([s.tau for s in parts]))


def _interconnect(P: DelayLTI, F: FloatArray, G: FloatArray, H: FloatArray) -> DelayLTI:
    """P with its inputs tied to v = F y + G r and the output H y (r the new inputs): y solved
    from (I - D11 F) y = C1 x + D11 G r + D12 w."""
    E = np.eye(P.noutputs) - P.D11 @ F
    if P.noutputs and abs(np.linalg.det(E)) <= 1e-12 * max(1.0, float(np.abs(E).max())) ** P.noutputs:
        raise ValueError("the interconnection is not well posed: I - D11 F is singular (an algebraic "
                         "loop without dynamics or delay)")
    M = np.linalg.solve(E, np.eye(P.noutputs)) if P.noutputs else np.zeros((0, 0))
    FM = F @ M
    gain = G + FM @ P.D11 @ G
    return DelayLTI(P.A + P.B1 @ FM @ P.C1, P.B1 @ gain, P.B2 + P.B1 @ FM @ P.D12,
                    H @ M @ P.C1, P.C2 + P.D21 @ FM @ P.C1,
                    H @ M @ P.D11 @ G, H @ M @ P.D12,
                    P.D21 @ gain, P.D22 + P.D21 @ FM @ P.D12, P.tau)


def series(sys1: Any, sys2: Any) -> DelayLTI:
    """sys1 followed by sys2 (python-control's order): ``sys2 * sys1``.

    Raises
    ------
    ValueError
        sys1's outputs do not match sys2's inputs.
    """
    first, second = as_delay_lti(sys1), as_delay_lti(sys2)
    if first.noutputs != second.ninputs:
        if first.noutputs == 1 and first.ninputs == 1 and first.nstates == 0 and not first.tau.size:
            first = DelayLTI.static(float(first.D11[0, 0]) * np.eye(second.ninputs))
        elif second.ninputs == 1 and second.noutputs == 1 and second.nstates == 0 and not second.tau.size:
            second = DelayLTI.static(float(second.D11[0, 0]) * np.eye(first.noutputs))
        else:
            raise ValueError(f"sys1 has {first.noutputs} outputs but sys2 has {second.ninputs} inputs")
    m, p1, m2, p2 = first.ninputs, first.noutputs, second.ninputs, second.noutputs
    F = np.block([[np.zeros((m, p1)), np.zeros((m, p2))], [np.eye(m2, p1), np.zeros((m2, p2))]])
    G = np.vstack([np.eye(m), np.zeros((m2, m))])
    H = np.hstack([np.zeros((p2, p1)), np.eye(p2)])
    return _interconnect(append(first, second), F, G, H)


def parallel(sys1: Any, sys2: Any) -> DelayLTI:
    """sys1 + sys2: the same inputs, the outputs added.

    Raises
    ------
    ValueError
        The systems' input or output counts differ.
    """
    first, second = as_delay_lti(sys1), as_delay_lti(sys2)
    first, second = _scalar_to_match(first, second), _scalar_to_match(second, first)
    if (first.ninputs, first.noutputs) != (second.ninputs, second.noutputs):
        raise ValueError(f"parallel systems need the same inputs and outputs, got {first.ninputs} x "
                         f"{first.noutputs} and {second.ninputs} x {second.noutputs}")
    m, p = first.ninputs, first.noutputs
    F = np.zeros((2 * m, 2 * p))
    G = np.vstack([np.eye(m), np.eye(m)])
    H = np.hstack([np.eye(p), np.eye(p)])
    return _interconnect(append(first, second), F, G, H)


def _scalar_to_match(value: DelayLTI, other: DelayLTI) -> DelayLTI:
    """A static 1 x 1 gain widened to k I for a square partner (python-control's rule)."""
    if (value.nstates == 0 and not value.tau.size and value.D11.shape == (1, 1)
            and other.ninputs == other.noutputs and other.ninputs != 1):
        return DelayLTI.static(float(value.D11[0, 0]) * np.eye(other.ninputs))
    return value


def feedback(sys1: Any, sys2: Any = 1.0, sign: int = -1) -> DelayLTI:
    """The loop of sys1 with sys2 in its feedback path: u1 = r + sign * y2, u2 = y1, output y1
    (python-control's convention; negative feedback by default).

    Raises
    ------
    ValueError
        Sizes that do not fit, `sign` not +1 or -1, a loop that is not well posed.
    """
    if sign not in (1, -1):
        raise ValueError(f"sign must be +1 or -1, got {sign!r}")
    forward, back = as_delay_lti(sys1), as_delay_lti(sys2)
    if back.nstates == 0 and not back.tau.size and back.D11.shape == (1, 1) and forward.ninputs != 1:
        back = DelayLTI.static(float(back.D11[0, 0]) * np.eye(forward.ninputs))
    if back.ninputs != forward.noutputs or back.noutputs != forward.ninputs:
        raise ValueError(f"sys2 must map sys1's {forward.noutputs} outputs to its {forward.ninputs} "
                         f"inputs, got {back.ninputs} inputs and {back.noutputs} outputs")
    m, p = forward.ninputs, forward.noutputs
    F = np.block([[np.zeros((m, p)), sign * np.eye(m)], [np.eye(p), np.zeros((p, m))]])
    G = np.vstack([np.eye(m), np.zeros((p, m))])
    H = np.hstack([np.eye(p), np.zeros((p, m))])
    return _interconnect(append(forward, back), F, G, H)


def _expanded(sys: DelayLTI, j: int, path: tuple[int, ...]
              ) -> list[tuple[float, FloatArray, FloatArray]]:
    """w_j(t) as terms (delay, row, input row) with w_j(t) = sum row x(t - delay) + input row
    u(t - delay): z_j = C2_j x + D21_j u + sum_l D22_jl w_l, delayed by tau_j, expanded along
    D22 until no delayed channel is left."""
    if j in path:
        cycle = [*path[path.index(j):], j]
        raise ValueError(
            "the delayed channels " + " -> ".join(str(c) for c in cycle) + " close an algebraic loop "
            f"through the delay{'s' if len(set(cycle)) > 1 else ''} "
            + ", ".join(f"{sys.tau[c]:g}" for c in sorted(set(cycle)))
            + " (D22 feeds a delayed signal back into itself without dynamics): the system is of "
            "neutral type, which is not supported")
    h = float(sys.tau[j])
    terms = [(h, sys.C2[j].copy(), sys.D21[j].copy())]
    for k in np.flatnonzero(sys.D22[j]):
        for lag, row, input_row in _expanded(sys, int(k), (*path, j)):
            weight = float(sys.D22[j, k])
            terms.append((h + lag, weight * row, weight * input_row))
    return terms
