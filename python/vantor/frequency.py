"""Frequency-domain analyses of delay systems with inputs and outputs: the exact frequency response
and the H-infinity norm and the stability radius between proven bounds (the rounding of every
evaluation of G(i omega) bounded a priori).

The system ``x'(t) = sum_k A_k x(t - h_k) + B u(t)``, ``y(t) = C x(t) + D u(t)`` has the transfer
matrix ``G(s) = C (s I - sum_k A_k exp(-s h_k))^-1 B + D``, evaluated here without any rational
approximation of the delays.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, NamedTuple, Optional

import numpy as np
from numpy.typing import ArrayLike

import pyvantor

from ._contract.adapt import check_system, io_matrices
from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_budget, check_real, check_weights, real_vector
from ._contract.dense import SystemData, char_matrices, normalized
from ._contract.display import ExtraFields, result_repr
from ._engines.hinf import proven_peak, responses
from ._engines.pseudospectra import level, rightmost_point
from ._engines.transfer import channel_peak
from ._numerics.balls import TransferBalls, lft_values
from .lti import DelayLTI
from .stability import rightmost_distinct, spectral_abscissa

__all__ = ["HinfNorm", "PseudospectralAbscissa", "StabilityRadius", "frequency_response", "hinf_norm",
           "pseudospectral_abscissa", "stability_radius"]


class HinfNorm(NamedTuple):
    """The H-infinity norm of a stable system: ``sup_omega sigma_max(G(i omega))``."""

    norm: float
    """A proven lower bound on the norm: the largest singular value found, at `frequency`, less its
    rounding; within rtol of the norm."""
    frequency: float
    """Where it is reached (rad per unit of time); inf when the norm is the limit ||D|| of
    G(i omega) as omega grows, approached but not attained."""
    upper: float
    """A proven upper bound: no frequency has sigma_max(G(i omega)) above it. At most
    ``(1 + rtol) * norm`` unless the rounding of G near the peak is larger (a RuntimeWarning says
    so)."""
    attained: bool
    """Whether the norm is reached at a finite frequency."""
    evaluations: int
    """Evaluations of G(i omega) the proof took."""

    def __repr__(self) -> str:
        return result_repr(self)


class StabilityRadius(NamedTuple):
    """The complex stability radius: the smallest eps such that some A_k + w_k Delta_k with
    ||Delta_k||_2 <= eps has a root on the imaginary axis."""

    radius: float
    """A proven upper bound on the radius, within rtol of it (unless the rounding near the peak is
    larger, as `HinfNorm.upper` says); `perturbation` is a floating-point perturbation of this size
    that puts a root at about i `frequency`."""
    lower: float
    """A proven lower bound: every perturbation with ||Delta_k|| < lower leaves the system stable."""
    frequency: float
    """The frequency omega of the root i omega that `perturbation` puts on the axis."""
    perturbation: list[ComplexArray]
    """Delta_k, one per term, each of norm `radius` (complex, rank one)."""
    evaluations: int
    """Evaluations of the resolvent the proof took."""

    def __repr__(self) -> str:
        return result_repr(self)


class _PseudospectralFields(NamedTuple):
    abscissa: float
    """The real part of `point`."""
    point: complex
    """A rightmost point of the pseudospectrum (on its boundary; of a conjugate pair, the member
    with non-negative imaginary part)."""
    eps: float
    """The perturbation size."""


class PseudospectralAbscissa(ExtraFields, _PseudospectralFields):
    """The largest real part over the epsilon-pseudospectrum.

    Unpacks as ``(abscissa, point, eps)``; beside those fields, ``upper``: a proven upper bound on
    the pseudospectral abscissa (``abscissa`` is a lower bound: the real part of a point of the
    set), and ``certified``: whether ``upper`` was proven (else it is inf).
    """

    _extra_fields = ("upper", "certified")
    upper: float = math.inf
    certified: bool = False

    def __new__(cls, abscissa: float, point: complex, eps: float, upper: float = math.inf,
                certified: bool = False) -> PseudospectralAbscissa:
        self = super().__new__(cls, abscissa, point, eps)
        self.upper, self.certified = upper, certified
        return self


# Widths tried for the proven bracket [abscissa, upper] of pseudospectral_abscissa, relative to
# the system's scale, and the ascents each may add from points of components missed so far.
_BRACKET_WIDTHS = (1e-6, 1e-4, 1e-2)
_EXTRA_ASCENTS = 8
_UNIT_ROUNDOFF = 2.0 ** -53


def frequency_response(sys: Any, B: Any, C: Optional[ArrayLike] = None, D: Optional[ArrayLike] = None,
                       *, omega: ArrayLike) -> ComplexArray:
    r"""The exact frequency response :math:`G(i\omega)` of a delay system with inputs and outputs.

    .. math:: G(i\omega) = C \Bigl(i\omega I - \sum_k A_k e^{-i\omega h_k}\Bigr)^{-1} B + D

    at each frequency, from one LU factorization of the characteristic matrix per frequency: the
    delays enter exactly (no Pade approximation).

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem (dense)
        The system ``x' = sum_k A_k x(t - h_k) + B u``.
    B : array_like, shape (n, inputs), or control.StateSpace
        The input matrix; or a python-control ``StateSpace`` whose B, C and D are taken (its A is
        not used: the plant of `feedback_system`, whose loop `sys` is), with `C` and `D` omitted.
    C : array_like, shape (outputs, n)
        The output matrix.
    D : array_like, shape (outputs, inputs), optional
        The feedthrough. Default zero.
    omega : array_like of float
        The frequencies (rad per unit of time of the delays), any real values.

    Returns
    -------
    numpy.ndarray of complex, shape (outputs, inputs, len(omega))
        ``G(i omega)``, ordered as python-control orders a frequency response. NaN at a frequency
        where ``i omega`` is a characteristic root (G has a pole there).

    Raises
    ------
    TypeError, ValueError
        An invalid system, non-conforming or non-finite B, C, D, or non-finite frequencies.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.array([[-2.0]]), np.array([[1.0]])], [0.0, 1.0])
    >>> G = vantor.frequency_response(sys, [[1.0]], [[1.0]], omega=[0.0])
    >>> G.shape, round(float(G[0, 0, 0].real), 12)
    ((1, 1, 1), 1.0)
    """
    data = check_system(sys)
    Bm, Cm, Dm = io_matrices(data, B, C, D)
    w = real_vector(omega, "omega", "real frequencies")
    return np.ascontiguousarray(np.moveaxis(responses(data, Bm, Cm, Dm, w), 0, -1))


def hinf_norm(sys: Any, B: Any = None, C: Optional[ArrayLike] = None, D: Optional[ArrayLike] = None, *,
              rtol: float = 1e-8, max_evaluations: int = 2_000_000) -> HinfNorm:
    r"""The H-infinity norm of a stable delay system, to a relative tolerance.

    :math:`\|G\|_\infty = \sup_\omega \sigma_{\max}(G(i\omega))`. The lower bound is the largest
    :math:`\sigma_{\max}(G(i\omega))` evaluated, at a peak refined to a zero of
    :math:`d\sigma_{\max}/d\omega` (or :math:`\|D\|`, the limit at infinite frequency); an upper
    bound at most :math:`1 + \mathrm{rtol}` times it is found by branch and bound on
    :math:`[0, \Omega]`: on an interval around a frequency :math:`c`, :math:`\sigma_{\max}(G)`
    exceeds its value at :math:`c` by at most a bound from
    :math:`\|R(c)\| = \|(icI - \sum_k A_k e^{-ich_k})^{-1}\|`, :math:`\|CR(c)\|`,
    :math:`\|R(c)B\|` and the derivatives of the characteristic matrix (first order, or second
    order from :math:`G'(c)` near a peak); beyond :math:`\Omega` the bound
    :math:`\|D\| + \|C\|\,\|B\| / (\omega - \sum_k \|A_k\|)` is below it. Every frequency is
    covered by an interval whose bound is at most :math:`1 + \mathrm{rtol}` times the lower
    bound. Every quantity is a proven bound: the rounding of the characteristic matrix, of its
    inverse (Rump's residual bound) and of every product is bounded a priori, and the largest
    singular values are enclosed (see "What certified means" in the guide). Where that rounding
    near the peak is larger than rtol (a system very close to instability, or in very
    ill-conditioned coordinates), the bracket returned is proven but wider, and a RuntimeWarning
    says so.

    A `vantor.DelayLTI` (delays at its inputs, outputs and inside) is taken with its own channels:
    ``hinf_norm(sys)``, or one channel ``hinf_norm(sys[i, j])``; the sensitivity of a loop L is
    ``hinf_norm(vantor.feedback(1, L))``. Its bracket comes from ball enclosures (python-flint) of
    G and its derivatives over whole intervals of frequency, second order in the interval's width
    for one input and one output, first order for several, and a proven bound at high frequency;
    a system without delays goes to the bounds above. Where the delayed feedthrough
    ``D12 (I - Theta D22)^-1 Theta D21`` keeps G from decaying, the high-frequency bound uses its
    entries' moduli, which may leave the bracket wider than rtol (a RuntimeWarning says so).

    Parameters
    ----------
    sys : pyvantor.lagsys, vantor.DelaySystem (dense) or vantor.DelayLTI
        The system ``x' = sum_k A_k x(t - h_k) + B u``; it must be stable.
    B : array_like, shape (n, inputs), or control.StateSpace
        The input matrix; or a python-control ``StateSpace`` whose B, C and D are taken (its A is
        not used: the plant of `feedback_system`, whose loop `sys` is), with `C` and `D` omitted.
        Omitted for a DelayLTI.
    C : array_like, shape (outputs, n)
        The output matrix.
    D : array_like, shape (outputs, inputs), optional
        The feedthrough. Default zero.
    rtol : float, optional
        The relative gap between the bounds, in (0, 0.1]. Default 1e-8.
    max_evaluations : int, optional
        Evaluations of G allowed to the proof (a DelayLTI: a twentieth of it in intervals, at
        least 1000). Default 2,000,000.

    Returns
    -------
    HinfNorm
        ``norm``, ``frequency``, ``upper``, ``attained``, ``evaluations``.

    Raises
    ------
    TypeError, ValueError
        Invalid arguments, or an unstable system (the message names its rightmost root).
    RuntimeError
        The proof needed more than `max_evaluations` evaluations (a norm approached only as the
        frequency grows, ``||D||`` with a tight rtol), or the characteristic matrix on the axis is
        too close to singular for its rounding to be bounded in double precision.

    Notes
    -----
    A constant delay at the input or the output multiplies G by ``exp(-i omega h)``, which leaves
    every singular value unchanged: give the system without it.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.array([[-2.0]]), np.array([[1.0]])], [0.0, 1.0])  # x' = -2x + x(t-1) + u
    >>> res = vantor.hinf_norm(sys, [[1.0]], [[1.0]])
    >>> round(res.norm, 9), res.frequency
    (1.0, 0.0)
    """
    if isinstance(sys, DelayLTI):
        if B is not None or C is not None or D is not None:
            raise TypeError("a DelayLTI carries its own inputs and outputs: give sys alone, or a channel "
                            "sys[outputs, inputs]")
        return _delay_lti_norm(sys, check_budget(rtol, max_evaluations), max_evaluations)
    if B is None:
        raise TypeError("hinf_norm needs the input matrix B of a pyvantor.lagsys or DelaySystem")
    data = check_system(sys)
    Bm, Cm, Dm = io_matrices(data, B, C, D)
    tolerance = check_budget(rtol, max_evaluations)
    rightmost = spectral_abscissa(sys)
    peak = proven_peak(data, Bm, Cm, Dm, tolerance, max_evaluations, rightmost.root, rightmost.abscissa,
                       "so G has no finite H-infinity norm")
    return HinfNorm(peak.value, peak.frequency, peak.upper, math.isfinite(peak.frequency), peak.evaluations)


def _without_idle_delays(sys: DelayLTI) -> DelayLTI:
    """The same transfer function without the delay channels that feed nothing (their w enters
    no output, state or delay) or carry nothing (their z is zero): a channel selected from a
    system with delays at other outputs or inputs keeps them, and they would only loosen the
    bounds at high frequency."""
    keep = np.ones(sys.tau.size, dtype=bool)
    while True:
        used = keep & (np.any(sys.D12 != 0, axis=0) | np.any(sys.B2 != 0, axis=0)
                       | np.any(sys.D22[keep] != 0, axis=0))
        fed = used & (np.any(sys.C2 != 0, axis=1) | np.any(sys.D21 != 0, axis=1)
                      | np.any(sys.D22[:, used] != 0, axis=1))
        if np.array_equal(fed, keep):
            break
        keep = fed
    if keep.all():
        return sys
    return DelayLTI(sys.A, sys.B1, sys.B2[:, keep], sys.C1, sys.C2[keep], sys.D11, sys.D12[:, keep],
                    sys.D21[keep], sys.D22[np.ix_(keep, keep)], sys.tau[keep])


def _delay_lti_norm(sys: DelayLTI, tolerance: float, max_evaluations: int) -> HinfNorm:
    """The norm of a system with internal delays, bracketed with ball enclosures of G over
    intervals of frequency (see `_engines.transfer`); at most max_evaluations // 20 intervals, each
    costing far more than a point of `hinf_norm` of a pyvantor.lagsys."""
    if sys.ninputs == 0 or sys.noutputs == 0:
        return HinfNorm(0.0, 0.0, 0.0, True, 0)
    sys = _without_idle_delays(sys)
    if not (np.any(sys.D11) or np.any(sys.C1) or np.any(sys.D12)) or \
            not (np.any(sys.D11) or np.any(sys.B1) or np.any(sys.D21)):
        return HinfNorm(0.0, 0.0, 0.0, True, 0)      # no path from the inputs to the outputs
    if sys.nstates and not sys.tau.size:
        return hinf_norm(pyvantor.lagsys([sys.A], [0.0]), sys.B1, sys.C1, sys.D11, rtol=tolerance,
                         max_evaluations=max_evaluations)
    if sys.nstates:
        rightmost = spectral_abscissa(sys.delay_system())
        if rightmost.abscissa >= 0.0:
            raise ValueError(f"sys is not stable: its rightmost pole {rightmost.root:.6g} has a real part "
                             ">= 0, so it has no finite H-infinity norm")
    parts = tuple(getattr(sys, name)
                  for name in ("A", "B1", "B2", "C1", "C2", "D11", "D12", "D21", "D22", "tau"))
    balls = TransferBalls(*parts)

    def values(omega: FloatArray) -> ComplexArray:
        # One batched solve; point by point only when some frequency is singular (NaN there).
        try:
            return lft_values(parts, 1j * omega)
        except np.linalg.LinAlgError:
            pass
        out = np.empty((omega.size, sys.noutputs, sys.ninputs), dtype=np.complex128)
        for i, w in enumerate(omega):
            try:
                out[i] = lft_values(parts, 1j * w)[0]
            except np.linalg.LinAlgError:
                out[i] = np.nan
        return out

    peak = channel_peak(balls, values, tolerance, max(1000, max_evaluations // 20))
    if peak.upper > (1.0 + tolerance) * peak.value * (1.0 + 1e-14):
        warnings.warn(
            f"the proven bounds {peak.value!r} <= ||G||_inf <= {peak.upper!r} are "
            f"{peak.upper / peak.value - 1:.2g} apart relative, wider than rtol = {tolerance:.2g}: at high "
            "frequency G is only bounded by its delayed feedthrough's entrywise moduli",
            RuntimeWarning, stacklevel=3)
    return HinfNorm(peak.value, peak.frequency, peak.upper, math.isfinite(peak.frequency), peak.evaluations)


def stability_radius(sys: Any, *, weights: Optional[ArrayLike] = None, rtol: float = 1e-8,
                     max_evaluations: int = 2_000_000) -> StabilityRadius:
    r"""The complex stability radius of a stable delay system, to a relative tolerance.

    The smallest :math:`\varepsilon` for which perturbations :math:`A_k \to A_k + w_k \Delta_k`
    with complex :math:`\|\Delta_k\|_2 \le \varepsilon` move a root onto the imaginary axis. At
    :math:`\lambda = i\omega` the perturbed characteristic matrix is
    :math:`\Delta(i\omega) - \sum_k w_k \Delta_k e^{-i\omega h_k}`, and
    :math:`|e^{-i\omega h_k}| = 1`, so

    .. math:: \varepsilon^* = \frac{1}{\sum_k w_k \cdot \sup_\omega \|\Delta(i\omega)^{-1}\|_2},

    the inverse of an H-infinity norm (:math:`B = C = I`), bounded as `hinf_norm` bounds it. At the
    frequency of the supremum, with :math:`\Delta(i\omega) v = s u` (:math:`s` the smallest
    singular value, :math:`u, v` unit), :math:`\Delta_k = \varepsilon\, u v^H e^{i\omega h_k}` puts
    a root at :math:`i\omega`: the radius is reached.

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem (dense)
        A stable system.
    weights : array_like of float, optional
        w_k >= 0, one per term (not all zero). Default: every w_k = 1.
    rtol : float, optional
        The relative gap between ``lower`` and ``radius``, in (0, 0.1]. Default 1e-8.
    max_evaluations : int, optional
        Evaluations of the resolvent allowed to the proof. Default 2,000,000.

    Returns
    -------
    StabilityRadius
        ``radius``, ``lower``, ``frequency``, ``perturbation``, ``evaluations``.

    Raises
    ------
    TypeError, ValueError
        Invalid arguments, or an unstable system (the message names its rightmost root).
    RuntimeError
        The proof needed more than `max_evaluations` evaluations, or the characteristic matrix on
        the axis is too close to singular for its rounding to be bounded in double precision.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.array([[-2.0]]), np.array([[1.0]])], [0.0, 1.0])
    >>> res = vantor.stability_radius(sys)   # min |i w + 2 - exp(-i w)| = 1 at w = 0, over w_0 + w_1 = 2
    >>> round(res.radius, 9), res.frequency
    (0.5, 0.0)
    """
    data = check_system(sys)
    w = check_weights(weights, data.matrices.shape[0])
    tolerance = check_budget(rtol, max_evaluations)
    identity = np.eye(data.n)
    rightmost = spectral_abscissa(sys)
    peak = proven_peak(data, identity, identity, np.zeros((data.n, data.n)), tolerance,
                       max_evaluations, rightmost.root, rightmost.abscissa, "so its stability radius is 0")
    total = float(w.sum())
    omega = peak.frequency
    Delta = char_matrices(data, np.array([1j * omega], dtype=np.complex128))[0]
    U, _, Vh = np.linalg.svd(Delta)
    # The peak's proven bounds, inverted with the rounding directed outward: 1 / (total * value)
    # is at least the radius, 1 / (total * upper) at most.
    radius, lower = 1.0 / (total * peak.value), 1.0 / (total * peak.upper)
    for _ in range(4):   # two roundings of at most an ulp each, with room
        radius, lower = math.nextafter(radius, math.inf), math.nextafter(lower, 0.0)
    u, v = U[:, -1], Vh[-1].conj()
    shared = radius * np.outer(u, v.conj())
    perturbation = [np.asarray(shared * np.exp(1j * omega * h), dtype=np.complex128) for h in data.delays]
    return StabilityRadius(radius, lower, omega, perturbation, peak.evaluations)


def pseudospectral_abscissa(sys: Any, eps: float, *, weights: Optional[ArrayLike] = None,
                            starts: int = 6, certify: bool = True) -> PseudospectralAbscissa:
    r"""The largest real part over the epsilon-pseudospectrum of a delay system.

    The :math:`\varepsilon`-pseudospectrum is the set of roots of all perturbed systems
    :math:`A_k \to A_k + w_k \Delta_k` with complex :math:`\|\Delta_k\|_2 \le \varepsilon`:

    .. math:: \Lambda_\varepsilon = \Bigl\{\lambda : \sigma_{\min}(\Delta(\lambda)) \le
              \varepsilon \sum_k w_k |e^{-\lambda h_k}|\Bigr\}.

    From each of the `starts` rightmost roots (certified by `rightmost_roots`), an ascent
    alternates a horizontal search for the boundary (a sign change of
    :math:`\sigma_{\min}(\Delta(\lambda)) - \varepsilon \sum_k w_k |e^{-\lambda h_k}|`, solved by
    Brent's method) with a vertical search for the height where the set reaches furthest right,
    until the boundary's tangent is vertical; the rightmost point reached is returned.

    The ascent is local: each start gives a locally rightmost point of its component, and the
    result is a point of the pseudospectrum, so its real part is a lower bound. With `certify`, an
    upper bound is then proven a little to the right (1e-6, 1e-4 or 1e-2 of the system's scale):
    on the line :math:`\operatorname{Re}\lambda = x` the system shifted by x has a stability
    radius, under the weights :math:`w_k e^{-x h_k}`, above eps by more than the rounding of the
    shift, so by Rouche's theorem no admissible perturbation has a root right of x (the radius's
    proven bracket is that of `stability_radius`). Where that radius falls below eps, its frequency
    marks a point of a component no ascent reached: an ascent starts there, and the proof is tried
    again. For the stability question, `stability_radius` gives the eps at which the abscissa
    reaches 0.

    Parameters
    ----------
    sys : pyvantor.lagsys or vantor.DelaySystem (dense)
        The system.
    eps : float
        The perturbation size, > 0.
    weights : array_like of float, optional
        w_k >= 0, one per term (not all zero). Default: every w_k = 1.
    starts : int, optional
        How many rightmost roots start an ascent (>= 1; a conjugate pair counts twice and starts
        one ascent). Default 6.
    certify : bool, optional
        Prove an upper bound (default True); False skips the proof, which costs a few times
        the ascents.

    Returns
    -------
    PseudospectralAbscissa
        ``abscissa`` (a proven lower bound: the real part of ``point``, a point of the set),
        ``point``, ``eps``, ``upper`` (a proven upper bound; inf when none was proven) and
        ``certified`` (whether ``upper`` is finite).

    Raises
    ------
    TypeError, ValueError
        Invalid arguments.

    Examples
    --------
    >>> import numpy as np, pyvantor, vantor
    >>> A = np.diag([-1.0, -3.0])          # normal and delay-free: the abscissa moves by eps
    >>> res = vantor.pseudospectral_abscissa(pyvantor.lagsys([A], [0.0]), 0.25)
    >>> round(res.abscissa, 10)
    -0.75
    """
    data = check_system(sys)
    size = check_real(eps, "eps")
    if not size > 0.0:
        raise ValueError(f"eps must be > 0, got {size!r}")
    w = check_weights(weights, data.matrices.shape[0])
    if isinstance(starts, (bool, np.bool_)) or not isinstance(starts, (int, np.integer)):
        raise TypeError(f"starts must be an integer, got {starts!r}")
    if starts < 1:
        raise ValueError(f"starts must be >= 1, got {starts}")
    if not isinstance(certify, (bool, np.bool_)):
        raise TypeError(f"certify must be True or False, got {certify!r}")
    unit = normalized(data).unit
    candidates = rightmost_distinct(normalized(data), int(starts)) * unit
    # The `starts` rightmost roots, a conjugate pair counted twice, each pair started from once.
    taken = np.cumsum(np.where(candidates.imag > 0.0, 2, 1))
    roots = candidates[:max(1, int(np.searchsorted(taken, int(starts))) + 1)]
    scale = max(1.0, float(np.max(np.abs(roots))), float(np.sum(data.norms)))
    best: Optional[complex] = None
    for root in roots:
        point = rightmost_point(data, w, size, complex(root), scale)
        if best is None or point.real > best.real:
            best = point
    assert best is not None
    upper, certified = math.inf, False
    for width in _BRACKET_WIDTHS if certify else ():
        for _ in range(_EXTRA_ASCENTS):
            line = best.real + width * scale
            # sigma_min / (eps w) - 1 beside the point: about how far above eps the radius of the
            # shifted system lies, which sets the tolerance its bracket needs.
            margin = level(data, w, size, complex(line, best.imag)) / (
                size * float(np.sum(w * np.exp(-line * data.delays))))
            proven, inside = _nothing_right_of(data, w, size, line, 0.25 * margin)
            if proven:
                upper, certified = line, True
                break
            if inside is None:
                break
            # A point of the set on the line that no ascent reached: a component missed so far.
            point = rightmost_point(data, w, size, inside, scale)
            best = point if point.real > inside.real else inside
        if certified:
            break
    if best.imag < 0.0:
        best = best.conjugate()
    return PseudospectralAbscissa(best.real, best, size, upper, certified)


def _nothing_right_of(data: SystemData, weights: FloatArray, eps: float, line: float, rtol: float
                      ) -> tuple[bool, Optional[complex]]:
    """Whether no point of the eps-pseudospectrum has real part >= line, proven; else a point of
    the line inside the set where one was found (None otherwise).

    The shifted system s -> Delta(line + s) has the matrices A_k exp(-line h_k) (less line I in
    the undelayed term) and the weights w_k exp(-line h_k). If it is stable and its stability
    radius exceeds eps by more than the rounding of the shift, then on the line Re(lambda) = line
    every admissible perturbation is smaller than sigma_min(Delta), and, by Rouche's theorem on the
    half-plane right of it, no perturbed system has a root there (the unperturbed one has none)."""
    factors = np.exp(-line * data.delays)
    if not (np.all(np.isfinite(factors)) and math.isfinite(line)):
        return False, None
    matrices = data.matrices * factors[:, None, None]
    shifted_weights = weights * factors
    delays = data.delays.copy()
    undelayed = np.flatnonzero(delays == 0.0)
    if undelayed.size:
        matrices[undelayed[0]] -= line * np.eye(data.n)
    else:
        matrices = np.concatenate([matrices, -line * np.eye(data.n)[None]])
        delays = np.append(delays, 0.0)
        shifted_weights = np.append(shifted_weights, 0.0)
    total = float(shifted_weights.sum())
    if not (np.all(np.isfinite(matrices)) and total > 0.0):
        return False, None
    # ||computed - exact shifted matrices||, summed over the terms: the exponentials and products
    # to a few ulp each, the shift of the diagonal to one.
    frobenius = np.sqrt(np.einsum("kij,kij->k", data.matrices, data.matrices))
    rounding = 8.0 * _UNIT_ROUNDOFF * (float(np.sum(frobenius * factors)) + abs(line)) * (1.0 + 1e-10)
    shifted = pyvantor.lagsys(list(matrices), delays.tolist())
    threshold = eps * (1.0 + 1e-12) + rounding / total
    # A coarse bracket first; a finer one where it leaves eps inside.
    for tolerance in (min(0.1, max(rtol, 1e-9)), 1e-9):
        try:
            radius = stability_radius(shifted, weights=shifted_weights, rtol=tolerance)
        except (ValueError, RuntimeError):
            return False, None
        if radius.lower > threshold:
            return True, None
        if radius.radius < eps:
            return False, complex(line, radius.frequency)
    return False, None
