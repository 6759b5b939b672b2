"""The spectral view of a time response: the modal expansion over the certified rightmost roots.

The Laplace transform of an impulse, step or free response of a retarded system is a meromorphic
F(s): C Delta(s)^-1 B + D, that over s, or C Delta(s)^-1 (x0 + sum_k A_k (1 - e^(-s h_k)) / s x0)
for the free response from a constant history x0. Its inverse is the sum of the residues of
F(s) e^(st) at the poles right of any line Re s = r free of them, plus a remainder of order
e^(rt) as t grows. Every root right of r comes from `all_roots` (proven complete); each residue is
a contour integral about the root (`_numerics.residues`), on a circle a quarter of the way to the
nearest other root right of a line further left, so that no root is missed inside it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
from numpy.typing import ArrayLike

from ._contract.adapt import check_system, is_sparse_system
from ._contract.base import ComplexArray, FloatArray
from ._contract.checks import check_real, real_matrix
from ._contract.dense import char_matrices
from ._numerics.residues import laurent_coefficients, modal_terms
from .lti import DelayLTI, as_delay_lti
from .region import all_roots

__all__ = ["ModalExpansion", "modal_expansion"]

_KINDS = ("impulse", "step", "initial")
# Beyond the order of a pole, this many more Laurent coefficients absorb the offset of the
# computed root from the exact one.
_EXTRA_TERMS = 2


@dataclass
class ModalExpansion:
    """The modal expansion of a response: ``y(t) = sum_j e^(p_j t) P_j(t) + O(e^(rt))``.

    Attributes
    ----------
    poles : ndarray of complex
        The poles of the response's Laplace transform right of `r`: the characteristic roots
        (proven complete) and, for a step, s = 0.
    multiplicity : ndarray of int
        Their orders.
    coefficients : list of ndarray
        For each pole, the Laurent coefficients a_{-1}, a_{-2}, ... of the transform about it,
        shape (terms, outputs, inputs): the modal term is ``e^(pt) sum_k a_{-(k+1)} t^k / k!``.
    r : float
        Every pole right of the line Re s = r is in the sum; the remainder is O(e^(rt)) as t
        grows (its constant is not bounded).
    abscissa : float
        The largest real part of the characteristic roots: the response's asymptotic rate.
    kind : str
        "impulse", "step" or "initial".
    """

    poles: ComplexArray
    multiplicity: np.ndarray
    coefficients: list[ComplexArray]
    r: float
    abscissa: float
    kind: str
    issiso: bool = False

    def __call__(self, t: ArrayLike) -> FloatArray:
        """The sum of the modal terms at the times t: shape (len(t),) for one input and one
        output, else (outputs, inputs, len(t))."""
        times = np.asarray(t, dtype=np.float64).reshape(-1)
        if not np.all(np.isfinite(times)):
            raise ValueError("t must be finite")
        values = np.real(modal_terms(self.poles, self.coefficients, times))        # (N, p, m)
        values = np.moveaxis(values, 0, -1)
        return values[0, 0] if self.issiso else values


def modal_expansion(sys: Any, r: float, kind: str = "step", *, X0: Any = None, B: Any = None,
                    C: Any = None, D: Any = None) -> ModalExpansion:
    """The modal expansion of the impulse, step or free response over every pole right of `r`.

    Parameters
    ----------
    sys : DelayLTI, python-control system, pyvantor.lagsys or vantor.DelaySystem (dense)
        The system; a lagsys or DelaySystem with `B` (and `C`, `D`) for an impulse or a step.
    r : float
        Every characteristic root with real part >= r enters the sum (proven complete).
    kind : {"step", "impulse", "initial"}, optional
        The response: to a unit step or impulse in each input, or the free response of a lagsys
        from x = `X0` on [-max delay, 0] (as `initial_response` with no history). Default "step".
    X0 : array_like, optional
        The initial state and constant history of the free response.
    B, C, D : array_like, optional
        The input, output and feedthrough matrices of a lagsys (C defaults to the state).

    Returns
    -------
    ModalExpansion
        Callable at times t; ``poles``, ``coefficients``, ``r`` and ``abscissa``.

    Raises
    ------
    TypeError, ValueError
        Invalid arguments (the message names the argument).

    Examples
    --------
    x' = -x(t - 1) from x = 1: its rightmost roots W_k(-1) carry the residues -1 / (W (1 + W)).

    >>> import numpy as np, pyvantor, vantor
    >>> sys = pyvantor.lagsys([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    >>> modes = vantor.modal_expansion(sys, -1.0, "initial", X0=1.0)
    >>> modes.poles.round(6), np.round(modes(20.0), 8)
    (array([-0.318132-1.337236j, -0.318132+1.337236j]), array([-0.0004607]))
    """
    if kind not in _KINDS:
        raise ValueError(f"kind must be one of {_KINDS}, got {kind!r}")
    line = check_real(r, "r")
    transfer, system, siso = _transfer(sys, kind, X0, B, C, D)
    # The roots right of a line further left: the circles about the poles right of r keep clear
    # of every other root.
    margin = 0.25 * (1.0 + abs(line))
    found = all_roots(system, line - margin)
    roots, orders = found.roots, np.asarray(found.multiplicity, dtype=np.int64)
    if kind == "step":
        at_zero = np.abs(roots) <= np.maximum(found.radius, 1e-12) if roots.size else np.zeros(0, bool)
        if np.any(at_zero):
            orders = orders.copy()
            orders[at_zero] += 1
        else:
            roots, orders = np.append(roots, 0.0), np.append(orders, 1)
    keep = roots.real >= line
    poles: list[complex] = []
    coefficients: list[ComplexArray] = []
    for j in np.flatnonzero(keep):
        others = np.delete(roots, j)
        gap = min(np.min(np.abs(others - roots[j])) if others.size else math.inf,
                  roots[j].real - (line - margin))
        radius = 0.25 * gap
        terms = int(orders[j]) + _EXTRA_TERMS
        coefficients.append(laurent_coefficients(transfer, complex(roots[j]), radius, terms))
        poles.append(complex(roots[j]))
    abscissa = float(np.max(found.roots.real)) if found.roots.size else -math.inf
    return ModalExpansion(np.array(poles, dtype=np.complex128), orders[keep], coefficients, line,
                          abscissa, kind, siso)


def _transfer(sys: Any, kind: str, X0: Any, B: Any, C: Any, D: Any
              ) -> tuple[Callable[[ComplexArray], ComplexArray], Any, bool]:
    """F(s) at N points as an array (N, outputs, inputs), the delay system and SISO-ness."""
    if isinstance(sys, DelayLTI) or hasattr(sys, "dt"):
        if kind == "initial":
            raise ValueError("kind 'initial' needs a pyvantor.lagsys or DelaySystem with X0")
        if B is not None or C is not None or D is not None:
            raise TypeError("B, C and D are given only with a pyvantor.lagsys or DelaySystem")
        lti = as_delay_lti(sys)
        G: Callable[[ComplexArray], ComplexArray] = lti.evaluate
        system, siso = lti.delay_system(), lti.ninputs == 1 and lti.noutputs == 1
    else:
        if is_sparse_system(sys):
            raise TypeError("sys is a sparse DelaySystem: modal_expansion forms Delta(s) densely")
        data = check_system(sys)
        n = data.n
        delays, matrices = data.delays, data.matrices
        Cm = np.eye(n) if C is None else real_matrix(C, "C", allow_scalar=True)
        if Cm.shape[1] != n:
            raise ValueError(f"C must have {n} columns, got shape {Cm.shape}")

        def solve(s: ComplexArray, right: ComplexArray) -> ComplexArray:
            return np.asarray(np.linalg.solve(char_matrices(data, s), right), dtype=np.complex128)

        if kind == "initial":
            if X0 is None:
                raise TypeError("X0 is needed for the free response")
            x0 = np.asarray(X0, dtype=np.float64)
            if not (x0.ndim == 0 or x0.shape == (n,)) or not np.all(np.isfinite(x0)):
                raise ValueError(f"X0 must be a number or {n} finite numbers")
            x0 = np.broadcast_to(x0, (n,))

            def free(s: ComplexArray) -> ComplexArray:
                # x0 + sum_k A_k x0 (1 - e^(-s h_k)) / s: the history's share of the transform.
                weights = -np.expm1(-np.multiply.outer(s, delays)) / s[:, None]
                right = x0 + np.einsum("nk,kij,j->ni", weights, matrices, x0)
                values = np.einsum("pi,nij->npj", Cm, solve(s, right[:, :, None]))
                return np.asarray(values, dtype=np.complex128)

            return free, sys, Cm.shape[0] == 1
        if B is None:
            raise TypeError("B (the input matrix, n x inputs) is needed with a pyvantor.lagsys")
        Bm = real_matrix(B, "B", allow_scalar=True)
        if Bm.shape[0] != n:
            raise ValueError(f"B must have {n} rows, got shape {Bm.shape}")
        Dm = np.zeros((Cm.shape[0], Bm.shape[1])) if D is None else real_matrix(D, "D", allow_scalar=True)
        if Dm.shape != (Cm.shape[0], Bm.shape[1]):
            raise ValueError(f"D must have shape {(Cm.shape[0], Bm.shape[1])}, got {Dm.shape}")

        def G(s: ComplexArray) -> ComplexArray:
            values = np.einsum("pi,nij->npj", Cm, solve(s, np.broadcast_to(Bm, (s.size, *Bm.shape)))) + Dm
            return np.asarray(values, dtype=np.complex128)

        system, siso = sys, Bm.shape[1] == 1 and Cm.shape[0] == 1
    if kind == "step":
        return (lambda s: G(s) / s[:, None, None]), system, siso
    return G, system, siso
