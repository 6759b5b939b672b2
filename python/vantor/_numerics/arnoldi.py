"""Shift-invert Arnoldi on a spectral discretization of a delay system, with a structured solve,
and Newton's method on Delta(lambda) v = 0 with sparse factorizations.


Discretization. A root lambda with Delta(lambda) v = 0 is an eigenvalue of the generator of the
solution semigroup on functions phi on [-tau, 0]: lambda phi = phi' with phi'(0) = sum_k A_k phi(-h_k).
Collocation at the Chebyshev points theta_j = tau (cos(j pi / N) - 1) / 2, j = 0..N (theta_0 = 0), with
x_j = phi(theta_j), the differentiation matrix D and the interpolation rows l_k (l_k . x = the
interpolant at -h_k), gives the eigenproblem M x = lambda x of order n (N + 1):

    row 0:       sum_k A_k sum_j l_kj x_j = lambda x_0,
    rows 1..N:   sum_j D_ij x_j           = lambda x_i.

Structured solve. (M - sigma I) x = y: rows 1..N give x_{1:} = z - r x_0 with R = (D_11 - sigma I)^-1
(N x N), z = R y_{1:}, r = R D_10 (blockwise on the n-vectors). Row 0 then reads

    (sum_k c_k A_k - sigma I) x_0 = y_0 - sum_k A_k (l_k,1: . z),   c_k = l_k0 - l_k,1: . r,

one solve with an n x n matrix (c_k ~ exp(-sigma h_k): it is -Delta(sigma) of the discretization),
factored once per shift (a sparse LU for sparse A_k). A solve costs O(nnz + n N^2) and the Krylov
vectors O(n N) each. Arnoldi on this inverse gives the eigenvalues of M nearest sigma.

Centring. With phi(theta) = exp(zeta theta) psi(theta) the same collocation applies to psi, with
A_k exp(-zeta h_k), an extra -zeta I and eigenvalues lambda - zeta; an eigenfunction becomes
exp((lambda - zeta) theta) v, so N resolves |lambda - zeta| tau instead of |lambda| tau. Each shift
is its own centre: roots far up the axis, or of a delay much longer than the rates' time scale,
need no larger degree than roots near the origin.

Refinement. Newton's method on Delta(lambda) v = 0, c* v = 1 (c the starting vector): with
u = Delta(lambda)^-1 Delta'(lambda) v, lambda <- lambda - 1 / (c* u), v <- u / (c* u); one sparse LU per
step, quadratic convergence at a simple root.
"""
from __future__ import annotations

import functools
import math
import warnings
from typing import Any, Optional, Union

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg
from numpy.lib.stride_tricks import as_strided
from numpy.typing import NDArray

from .. import _kernels
from .._contract.base import ComplexArray, FloatArray
from .._contract.sparse import LargeSystem

BoolArray = NDArray[np.bool_]
Matrix = Union[NDArray[np.float64], "scipy.sparse.csc_matrix"]

_NEWTON_STEPS = 30
# Dense systems up to this order run compact Arnoldi in the compiled kernel.
_COMPILED_ARNOLDI_MAX = 64
# A refined root is accepted with ||Delta(lambda) v|| at most this times ||v|| times the size of
# Delta's terms.
ACCEPT_RESIDUAL = 1e-10


def chebyshev(N: int, tau: float) -> tuple[FloatArray, FloatArray]:
    """The points theta_j = tau (cos(j pi / N) - 1) / 2 on [-tau, 0] and the differentiation matrix."""
    j = np.arange(N + 1)
    x = np.cos(np.pi * j / N)
    c = np.where((j == 0) | (j == N), 2.0, 1.0) * (-1.0) ** j
    X = x[:, None] - x[None, :]
    D = np.outer(c, 1.0 / c) / (X + np.eye(N + 1))
    D -= np.diag(D.sum(axis=1))
    return tau * (x - 1.0) / 2.0, D * (2.0 / tau)


def interpolation_row(theta: FloatArray, point: float) -> FloatArray:
    """Barycentric weights: row . values = the interpolant through (theta_j, values_j) at point."""
    N = theta.size - 1
    j = np.arange(N + 1)
    w = np.where((j == 0) | (j == N), 0.5, 1.0) * (-1.0) ** j
    diff = point - theta
    exact = np.flatnonzero(np.abs(diff) <= 1e-15 * max(1.0, float(np.abs(theta).max())))
    row = np.zeros(N + 1)
    if exact.size:
        row[exact[0]] = 1.0
        return row
    terms = w / diff
    return np.asarray(terms / terms.sum(), dtype=np.float64)


def collocation_eigenvalues(matrices: FloatArray, delays: FloatArray, N: int, centre: float = 0.0
                            ) -> ComplexArray:
    """The eigenvalues of the collocation matrix M of degree N (order n (N + 1)) of a small dense
    system (matrices shaped (m, n, n)), centred about the real point `centre`, by LAPACK's dense
    eigensolver: approximations (to about 1e-3) of the roots with |lambda - centre| tau up to about
    1.5 N (an eigenfunction exp((lambda - centre) theta) is resolved by a Chebyshev interpolant of
    that degree), of no use beyond. Nothing when the matrix is not finite or the QR iteration fails:
    seeds are optional."""
    n = matrices.shape[1]
    tau = float(delays.max())
    if tau <= 0.0 or not math.isfinite(4.0 / tau):
        # No delay, or one too small to discretize: the roots of the delay-free system.
        return np.asarray(np.linalg.eigvals(matrices.sum(axis=0)), dtype=np.complex128)
    theta, D = chebyshev(N, tau)
    weights = np.exp(-centre * delays)
    rows = np.array([interpolation_row(theta, -h) for h in delays]) * weights[:, None]
    M = np.zeros(((N + 1) * n, (N + 1) * n))
    M[:n] = np.einsum("kj,kic->ijc", rows, matrices).reshape(n, (N + 1) * n)
    M[:n, :n] -= centre * np.eye(n)
    M[n:] = np.kron(D[1:], np.eye(n))
    if not np.all(np.isfinite(M)):
        return np.empty(0, dtype=np.complex128)
    try:
        values = scipy.linalg.eigvals(M, overwrite_a=True, check_finite=False)
    except np.linalg.LinAlgError:
        return np.empty(0, dtype=np.complex128)
    return np.asarray(values + centre, dtype=np.complex128)


class ShiftInvert:
    """(M - sigma I)^-1 of the collocation matrix M of degree N, as a LinearOperator, collocated
    about a centre zeta: phi(theta) = exp(zeta theta) psi(theta) turns lambda phi = phi' into
    (lambda - zeta) psi = psi' with (lambda - zeta) psi(0) = sum_k exp(-zeta h_k) A_k psi(-h_k) - zeta psi(0),
    the same structure with A_k exp(-zeta h_k), an extra -zeta I and eigenvalues shifted by zeta.
    An eigenfunction psi = exp((lambda - zeta) theta) v is smooth for lambda near zeta, so N needs
    to resolve |lambda - zeta| tau, not |lambda| tau: roots far up the axis or of a long delay
    are within reach of a small N. zeta = 0 is the plain collocation."""

    def __init__(self, system: LargeSystem, N: int, sigma: complex, centre: complex = 0.0) -> None:
        self.system, self.N, self.sigma, self.centre = system, N, sigma, complex(centre)
        theta, D = chebyshev(N, system.tau if system.tau > 0 else 1.0)
        self.D = D
        weights = np.exp(-self.centre * system.delays)
        if not np.all(np.isfinite(weights)):
            raise ValueError(f"the collocation centre {centre!r} is too far left for the delays")
        self.rows = np.array([interpolation_row(theta, -h) for h in system.delays]) * weights[:, None]
        R = np.linalg.inv(D[1:, 1:] - (sigma - self.centre) * np.eye(N))
        self.R = R
        r = R @ D[1:, 0]
        self.c = self.rows[:, 0] - self.rows[:, 1:] @ r
        self.r = r
        n = system.n
        self.size = n * (N + 1)
        self.operator = scipy.sparse.linalg.LinearOperator(
            (self.size, self.size), matvec=self._solve, dtype=np.complex128)
        self.forward = scipy.sparse.linalg.LinearOperator(
            (self.size, self.size), matvec=self._apply, dtype=np.complex128)

    @functools.cached_property
    def solve0(self) -> Any:
        """A solver of (sum_k c_k A_k - sigma I) x = b: the n x n matrix of the structured solve."""
        return self.system.factor(self.c, -self.sigma)

    def _solve(self, y: ComplexArray) -> ComplexArray:
        n, N = self.system.n, self.N
        Y = np.asarray(y, dtype=np.complex128).reshape(N + 1, n)
        z = self.R @ Y[1:]
        rhs = Y[0].copy()
        for row, A in zip(self.rows, self.system.matrices):
            rhs -= A @ (row[1:] @ z)
        x0 = self.solve0(rhs)
        X = np.empty_like(Y)
        X[0] = x0
        X[1:] = z - np.outer(self.r, x0)
        return X.reshape(-1)

    def _apply(self, x: ComplexArray) -> ComplexArray:
        """The collocation matrix about the centre plus zeta I (eigenvalues the roots)."""
        n, N = self.system.n, self.N
        X = np.asarray(x, dtype=np.complex128).reshape(N + 1, n)
        Y = np.empty_like(X)
        Y[0] = sum(A @ (row @ X) for row, A in zip(self.rows, self.system.matrices))
        Y[1:] = self.D[1:] @ X + self.centre * X[1:]
        return Y.reshape(-1)

    def eigenpairs(self, count: int, seed: int = 0) -> tuple[ComplexArray, ComplexArray]:
        """Ritz values of M nearest sigma (about `count` of them, nearest first) and the first
        blocks x_0 of their Ritz vectors, by Arnoldi on (M - sigma I)^-1 in compact form.

        Every block of every Krylov vector lies in the span of the n-vectors U = [u_0, x_0 of each
        step] (x_{1:} = z - r x_0 and z = R y_{1:} combine earlier blocks), so a Krylov vector is
        U S with a small coefficient matrix S ((steps + 1) x (N + 1)); with U orthonormal, inner
        products of Krylov vectors are those of their coefficients. A step costs one solve, the
        products with the A_k and O(n steps) for U, not O(n N steps).
        """
        n, N, rows, R, r = self.system.n, self.N, self.rows, self.R, self.r
        steps = int(min(self.size - 1, max(3 * count + 30, 60), 240))
        rng = np.random.default_rng(seed)
        u0 = rng.normal(size=n) + 0j
        if not self.system.sparse and n <= _COMPILED_ARNOLDI_MAX:
            # Small dense systems: the same steps in the compiled kernel, where Python's overhead
            # per step would cost more than the arithmetic.
            H: Union[FloatArray, ComplexArray]
            first: Union[FloatArray, ComplexArray]
            basis: Union[FloatArray, ComplexArray]
            if self.sigma.imag == 0.0 and not (np.any(rows.imag) or np.any(R.imag) or np.any(r.imag)):
                # A real shift about a real centre: the operator is real, and so is the run.
                H, first, basis, singular = _kernels.compact_arnoldi_real(
                    self.system.stacked(), np.ascontiguousarray(rows.real), np.ascontiguousarray(R.real),
                    np.ascontiguousarray(r.real), float(self.sigma.real), np.ascontiguousarray(u0.real), steps)
            else:
                H, first, basis, singular = _kernels.compact_arnoldi(
                    self.system.stacked(), np.ascontiguousarray(rows, dtype=np.complex128),
                    np.ascontiguousarray(R, dtype=np.complex128), np.ascontiguousarray(r, dtype=np.complex128),
                    complex(self.sigma), np.ascontiguousarray(u0.real), steps)
            if singular:
                raise np.linalg.LinAlgError("singular matrix")
            return self._ritz_pairs(H, first.shape[0], first, basis, count)
        U = np.zeros((n, steps + 1), dtype=np.complex128)
        U[:, 0] = u0 / np.linalg.norm(u0)
        C = np.zeros((steps + 1, steps + 1, N + 1), dtype=np.complex128)
        C[0, 0, :] = 1.0 / math.sqrt(N + 1)
        H = np.zeros((steps + 1, steps), dtype=np.complex128)
        p = 1
        done = steps
        for j in range(steps):
            S = C[j, :p]
            Z = S[:, 1:] @ R.T
            rhs = U[:, :p] @ S[:, 0]
            for row, A in zip(rows, self.system.matrices):
                rhs = rhs - A @ (U[:, :p] @ (Z @ row[1:]))
            x0 = self.solve0(rhs)
            h0 = np.zeros(p + 1, dtype=np.complex128)
            size = float(np.linalg.norm(x0))
            for _ in range(2):
                # U^H x0 as conj(x0^H U): no conjugate copy of the n x p basis at every step.
                g = np.conj(x0.conj() @ U[:, :p])
                x0 = x0 - U[:, :p] @ g
                h0[:p] += g
            beta = float(np.linalg.norm(x0))
            if beta > 1e-13 * size and p <= steps:
                U[:, p] = x0 / beta
                h0[p] = beta
                p += 1
            X = np.zeros((p, N + 1), dtype=np.complex128)
            X[:, 0] = h0[:p]
            X[:Z.shape[0], 1:] = Z
            X[:, 1:] -= np.outer(h0[:p], r)
            # The first p rows of each earlier step's coefficients as one strided matrix (each
            # step's p x (N + 1) block is contiguous in C): the products run in BLAS, no copy.
            earlier = as_strided(C, shape=(j + 1, p * (N + 1)), strides=(C.strides[0], C.strides[2]))
            for _ in range(2):
                # conj(C) . X as conj(C . conj(X)): no conjugate copy of the coefficients.
                g = np.conj(earlier @ X.conj().ravel())
                X = X - (g @ earlier).reshape(p, N + 1)
                H[:j + 1, j] += g
            norm = float(np.linalg.norm(X))
            H[j + 1, j] = norm
            if norm <= 1e-14 * max(1.0, float(np.abs(H[:j + 1, j]).max())):
                done = j + 1  # an invariant subspace: its Ritz values are exact
                break
            C[j + 1, :p] = X / norm
        return self._ritz_pairs(H, done, C[:done, :p, 0], U[:, :p], count)

    def _ritz_pairs(self, H: Union[FloatArray, ComplexArray], done: int, first: Union[FloatArray, ComplexArray],
                    U: Union[FloatArray, ComplexArray], count: int) -> tuple[ComplexArray, ComplexArray]:
        """The `count` Ritz values of largest modulus of H[:done, :done] as eigenvalues of M, and the
        first blocks U first^T y of their Ritz vectors; none when the Hessenberg matrix overflowed (a
        collocation beyond the double range: a delay of order 1e300 times the time scale)."""
        if not np.all(np.isfinite(H[:done, :done])):
            empty = np.zeros(0, dtype=np.complex128)
            return empty, np.zeros((0, U.shape[0]), dtype=np.complex128)
        theta, vectors = np.linalg.eig(H[:done, :done])
        order = np.argsort(-np.abs(theta))[:max(1, count)]
        theta = np.asarray(theta[order], dtype=np.complex128)
        vectors = np.asarray(vectors[:, order], dtype=np.complex128)
        keep = np.abs(theta) > 0
        theta, vectors = theta[keep], vectors[:, keep]
        blocks = first.T @ vectors
        return self.sigma + 1.0 / theta, (U @ blocks).T


def newton(system: LargeSystem, lam: complex, v: ComplexArray, max_steps: int = _NEWTON_STEPS
           ) -> Optional[tuple[complex, float, ComplexArray]]:
    """A root refined from (lam, v), its relative residual and unit null vector; None when Newton
    fails."""
    norm = float(np.linalg.norm(v))
    if not (norm > 0.0 and math.isfinite(norm) and math.isfinite(abs(lam))):
        return None
    c = v / norm
    v = c.copy()
    last = math.inf
    # Far left of a long delay's roots exp(-lam h) overflows: such iterates fail the checks below.
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"), warnings.catch_warnings():
        # An iterate exactly on the root makes Delta singular: a dense LU says so by a warning and
        # non-finite solves, which end the iteration there (as a sparse one's error does).
        warnings.simplefilter("ignore", scipy.linalg.LinAlgWarning)
        for step_number in range(max_steps):
            try:
                u = system.factor_delta(lam)(system.delta_prime(lam) @ v)
            except (RuntimeError, ValueError, np.linalg.LinAlgError):
                break  # singular to working precision: lam is a root
            denominator = complex(np.vdot(c, u))
            if denominator == 0 or not np.all(np.isfinite(u)):
                break
            step = 1.0 / denominator
            v = u / denominator
            size = abs(step)
            if step_number > 2 and size > last:
                break  # no longer converging: keep the last iterate
            lam = lam - step
            last = size
            if size <= 1e-15 * max(system.root_scale, abs(lam)):
                break
        residual = float(np.linalg.norm(system.delta(lam) @ v)) / (
            float(np.linalg.norm(v)) * system.term_size(lam))
    if not math.isfinite(residual):
        return None
    return lam, residual, v / np.linalg.norm(v)

