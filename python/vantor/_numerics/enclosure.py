"""Proven bounds on transfer matrices G(i w) = C Delta(i w)^-1 B + D, from floating-point
arithmetic with a priori bounds on every rounding.

Arithmetic. IEEE doubles rounded to nearest, unit roundoff u = 2^-53, gamma_k = k u / (1 - k u).
A product of matrices with inner dimension k is taken to be accurate to the classical
componentwise bound |fl(AB) - AB| <= gamma_{2k+4} |A| |B| (complex entries), and exp, cos and sin
of a real argument to 4 ulp. Non-negative sums, square roots and quotients computed here are
rounded up by a factor 1 + gamma.

Delta(i w), entrywise. The computed angle fl(w h_k) is off by at most u |w| h_k, hence so is
exp(-i w h_k); with 4 ulp of cos and sin and the K-term sum with the matrices,
|fl(Delta) - Delta| <= E = sum_k |A_k| (u |w| h_k + (2K + 16) u) + u (|w| + sum_k |A_k|) on the
diagonal. Delta'(i w) = I + sum_k h_k A_k exp(-i w h_k) likewise.

Inverse (Rump). With X ~ fl(Delta)^-1, nu >= ||I - X Delta||_F is bounded by
||fl(I - X fl(Delta))||_F + gamma (sqrt(n) + ||X||_F || gamma |fl(Delta)| + E ||_F). When nu < 1,
R = Delta^-1 has ||R|| <= ||X|| / (1 - nu) and ||R - X|| <= ||X|| nu / (1 - nu). With Y = fl(X B)
and Z = fl(C X): ||R B - Y|| <= gamma ||X||_F ||B||_F + ||R - X|| ||B||, and the same for C R.
G = C R B + D is bounded both through that and through one step of refinement,
C R B = C Y + C R W with the residual W = B - Delta Y (its rounding bounded likewise), whose
bound ||C R|| ||W|| stays small where B and C are badly scaled against Delta; G' = -C R Delta' R B
by the triangle inequality.

Largest singular value of a small matrix M. sigma_max(M)^2 = lambda_max(H), H = M^H M. With V
from an eigendecomposition of fl(H), T = V^H H V is congruent to H, so by Ostrowski's theorem
lambda_max(T) = theta lambda_max(H) with theta in [1 - eta, 1 + eta], eta >= ||V^H V - I||.
Gershgorin's discs bound lambda_max(T) above by the largest row sum, and the Rayleigh quotients
T_ii bound it below; T's rounding is bounded by row sums of gamma |V^H| |M^H| |M| |V|. A cheaper
upper bound: s from LAPACK's singular values is proven by a Cholesky factorization of
s^2 I - M^H M, shifted by its backward error (`sigma_max_above`). A vector's norm needs none of
that.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np
from numpy.typing import NDArray

from .._contract.base import ComplexArray, FloatArray
from .._contract.dense import SystemData, char_derivatives, char_matrices

UNIT_ROUNDOFF = 2.0 ** -53
# Above this bound on ||I - X Delta||, Delta(i w) counts as too ill-conditioned to bound R.
CONDITION_LIMIT = 0.5


def gamma(k: float) -> float:
    """gamma_k = k u / (1 - k u)."""
    return k * UNIT_ROUNDOFF / (1.0 - k * UNIT_ROUNDOFF)


def _rounded_up(x: FloatArray, operations: float) -> FloatArray:
    return np.asarray(x * (1.0 + gamma(operations + 2)), dtype=np.float64)


def frobenius_above(M: np.ndarray) -> FloatArray:
    """Upper bounds on the Frobenius norms of the matrices stacked along the first axis (scaled
    by the largest entry, so that small entries neither underflow nor get lost)."""
    A = np.abs(M)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        top = A.max(axis=(1, 2))
        safe = np.where(top > 0.0, top, 1.0)
        total = np.sqrt(np.sum((A / safe[:, None, None]) ** 2, axis=(1, 2)))
        out = _rounded_up(top * total, A.shape[1] * A.shape[2] + 8)
    return np.asarray(np.where(np.isnan(out), np.inf, out), dtype=np.float64)


def norm_above(M: np.ndarray) -> float:
    """An upper bound on the spectral norm of one matrix: the smallest of its Frobenius norm,
    sqrt(||M||_1 ||M||_inf), both rounded up, and `sigma_max_above`."""
    A = np.abs(np.asarray(M))
    if A.size == 0:
        return 0.0
    frobenius = float(frobenius_above(A[None])[0])
    mixed = float(_rounded_up(np.sqrt(A.sum(axis=0).max() * A.sum(axis=1).max()), A.size + 4))
    if min(A.shape) > 1 and np.all(np.isfinite(A)):
        return min(frobenius, mixed, float(sigma_max_above(np.asarray(M, dtype=np.complex128)[None],
                                                            np.zeros(1))[0]))
    return min(frobenius, mixed)


def char_errors(data: SystemData, omega: FloatArray, derivative: bool = False) -> FloatArray:
    """E >= |fl(Delta(i w)) - Delta(i w)| entrywise at every w (or for Delta' with derivative),
    shaped (len(omega), n, n), for the matrices `char_matrices` and `char_derivatives` compute."""
    K, n = data.matrices.shape[0], data.n
    absolute = np.abs(data.matrices).reshape(K, n * n)
    h = data.delays * data.delays if derivative else data.delays
    weight = data.delays if derivative else np.ones(K)
    u = UNIT_ROUNDOFF
    with np.errstate(over="ignore", invalid="ignore"):
        per_term = u * np.outer(np.abs(omega), h) + (2 * K + 16) * u * weight
        E = (per_term @ absolute).reshape(-1, n, n)
        diagonal = np.arange(n)
        own = (weight @ absolute).reshape(n, n)[diagonal, diagonal]
        rate = np.zeros(omega.size) if derivative else np.abs(omega)
        E[:, diagonal, diagonal] += u * (rate[:, None] + 1.0 + own)
    return _rounded_up(E, K + 4)


def sigma_max_bounds(M: ComplexArray, error: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Lower and upper bounds on sigma_max of every exact matrix within `error` (spectral norm)
    of the computed matrices M stacked along the first axis."""
    N, p, m = M.shape
    if min(p, m) == 1:
        norms = frobenius_above(M)
        lower = norms * (1.0 - gamma(2 * M[0].size + 16))
        upper = norms
    else:
        # The Gram matrix of the smaller side, H = W M or M W with W = M^H; the rounding of H and
        # of T = V^H H V is bounded entrywise by gamma |V^H| |W| |M| |V|, of which only the row
        # sums enter (matrix-vector products).
        W = np.conj(np.swapaxes(M, 1, 2))
        left, right, inner = (W, M, p) if m <= p else (M, W, m)
        H = left @ right
        k = H.shape[1]
        with np.errstate(all="ignore"):
            finite = np.isfinite(H).all(axis=(1, 2))
            V = np.zeros_like(H)
            if np.any(finite):
                V[finite] = np.linalg.eigh(H[finite])[1]
            Vh = np.conj(np.swapaxes(V, 1, 2))
            T = Vh @ H @ V
            ones = np.abs(V).sum(axis=2)
            spread = np.abs(left) @ (np.abs(right) @ ones[..., None])
            T_rows = gamma(2 * inner + 4 * k + 16) * _rounded_up(
                (np.abs(Vh) @ spread)[..., 0], 2 * inner + 2 * k + 8)
            V_norm = frobenius_above(V)
            eta = frobenius_above(np.abs(Vh @ V - np.eye(k))) + gamma(2 * k + 4) * V_norm * V_norm
            diagonal = np.real(np.diagonal(T, axis1=1, axis2=2))
            off = np.abs(T).sum(axis=2) - np.abs(diagonal)
            rows = _rounded_up(diagonal + np.maximum(off, 0.0) + T_rows, 2 * k + 8)
            lam_upper = _rounded_up(rows.max(axis=1) / np.maximum(1.0 - eta, 0.0), 4)
            lam_lower = np.maximum((diagonal - T_rows).max(axis=1), 0.0) / (1.0 + eta)
            upper = _rounded_up(np.sqrt(lam_upper), 4)
            lower = np.sqrt(lam_lower * (1.0 - gamma(8)))
        upper = np.where(finite & (eta < 1.0), upper, np.inf)
        lower = np.where(finite & (eta < 1.0), lower, 0.0)
    with np.errstate(invalid="ignore"):
        low = np.maximum(lower - _rounded_up(error, 2), 0.0)
        high = _rounded_up(upper + error, 2)
    return (np.asarray(np.where(np.isnan(low), 0.0, low), dtype=np.float64),
            np.asarray(np.where(np.isnan(high), np.inf, high), dtype=np.float64))


def sigma_max_above(M: ComplexArray, error: FloatArray) -> FloatArray:
    """Upper bounds on sigma_max of every exact matrix within `error` of the computed matrices M,
    cheaper than `sigma_max_bounds` for larger M: s = sigma from LAPACK's singular values, made a
    bound by a Cholesky factorization. If floating-point Cholesky completes on
    A = (s^2 - e - c) I - fl(M^H M), with e >= ||fl(M^H M) - M^H M|| and c above the backward error
    of the factorization (gamma tr(A) / (1 - gamma), doubled for the rounding of A's diagonal),
    then s^2 I - M^H M is positive semidefinite: sigma_max(M) <= s. Where it does not complete,
    `sigma_max_bounds` decides."""
    N, p, m = M.shape
    if min(p, m) == 1:
        return sigma_max_bounds(M, error)[1]
    W = np.conj(np.swapaxes(M, 1, 2))
    H, inner = (W @ M, p) if m <= p else (M @ W, m)
    k = H.shape[1]
    upper = np.full(N, np.inf)
    with np.errstate(all="ignore"):
        finite = np.isfinite(H).all(axis=(1, 2))
        estimate = np.zeros(N)
        if np.any(finite):
            estimate[finite] = np.linalg.svd(M[finite], compute_uv=False)[:, 0]
        s = _rounded_up(estimate * (1.0 + 1e-12) + 1e-300, 2)
        square = _rounded_up(s * s, 2)
        frobenius = frobenius_above(M)
        e = _rounded_up(gamma(2 * inner + 4) * frobenius * frobenius, 2)
        g = gamma(2 * k + 8)
        c = _rounded_up(2.0 * g / (1.0 - g) * (k * square + k * e), 4)
        shift = square - e - c
        A = -H
        diagonal = np.arange(k)
        A[:, diagonal, diagonal] += shift[:, None]
        A = 0.5 * (A + np.conj(np.swapaxes(A, 1, 2)))   # exactly Hermitian; within e of the above
        ok = finite & (shift > 0.0)
    try:
        np.linalg.cholesky(A[ok])
        upper[ok] = s[ok]
    except np.linalg.LinAlgError:
        for i in np.flatnonzero(ok):
            try:
                np.linalg.cholesky(A[i])
                upper[i] = s[i]
            except np.linalg.LinAlgError:
                pass
    rest = np.flatnonzero(~np.isfinite(upper) & finite)
    if rest.size:
        upper[rest] = sigma_max_bounds(M[rest], np.zeros(rest.size))[1]
    return np.asarray(_rounded_up(upper + error, 2), dtype=np.float64)


@dataclass
class TransferBounds:
    """Proven bounds at each frequency (inf or 0 where none could be proven), and estimates for
    the search's heuristics."""

    lower: FloatArray        # <= sigma_max(G)
    upper: FloatArray        # >= sigma_max(G)
    product: FloatArray      # >= ||C R|| ||R B||
    resolvent: FloatArray    # >= ||R||
    ends: FloatArray         # >= max over the signs of sigma_max(G +- half G'), G' = dG/dw
    slope: FloatArray        # ~ ||G'|| (an estimate)
    residual: FloatArray     # nu >= ||I - X Delta||: the conditioning of Delta(i w) in units of u
    rounding: FloatArray     # >= ||G - fl(G)||: how far the point's own rounding blurs sigma_max


def _is_identity(M: np.ndarray) -> bool:
    return M.ndim == 2 and M.shape[0] == M.shape[1] and bool(np.array_equal(M, np.eye(M.shape[0])))


def transfer_bounds(data: SystemData, B: FloatArray, C: FloatArray, D: FloatArray, omega: FloatArray,
                    half: FloatArray, variation: float, ends: Optional[NDArray[np.bool_]] = None,
                    floor: float = 0.0) -> TransferBounds:
    """Proven bounds on G(i w) and its derivative at every w of `omega` (a 1-D array), as the
    module's docstring derives them; `half` are the half-widths for `ends` (computed only where
    the mask `ends` is True, inf elsewhere; everywhere when None), and `variation` an upper bound
    on ||Delta'(i w)|| (1 + sum_k h_k ||A_k||, rounded up). `lower` is computed only where
    `upper` exceeds `floor` (0 elsewhere, a valid lower bound). Minor error terms are bounded by
    products of Frobenius norms (loose by a factor of the order, on terms of the order of u)."""
    n = data.n
    N = omega.size
    lam = np.asarray(1j * omega, dtype=np.complex128)
    Delta = char_matrices(data, lam)
    E = char_errors(data, omega)
    identity = np.eye(n)
    B_identity, C_identity = _is_identity(B), _is_identity(C)
    with np.errstate(all="ignore"):
        X = np.full_like(Delta, np.nan)
        finite = np.isfinite(Delta).all(axis=(1, 2))
        try:
            X[finite] = np.linalg.inv(Delta[finite])
        except np.linalg.LinAlgError:
            for i in np.flatnonzero(finite):
                try:
                    X[i] = np.linalg.inv(Delta[i])
                except np.linalg.LinAlgError:
                    pass
        g = gamma(2 * n + 8)
        X_frobenius = frobenius_above(X)
        nu = _rounded_up(frobenius_above(identity - X @ Delta) + g * math.sqrt(n)
                         + X_frobenius * frobenius_above(g * np.abs(Delta) + E), 4)
        X_norm = np.minimum(X_frobenius, _rounded_up(
            np.sqrt(np.abs(X).sum(axis=1).max(axis=1) * np.abs(X).sum(axis=2).max(axis=1)), 2 * n + 4))
        good = nu < 1.0
        denominator = np.where(good, 1.0 - nu, np.nan)
        inverse_error = _rounded_up(X_norm * nu / denominator, 4)
        B_norm, C_norm = norm_above(B), norm_above(C)
        B_frobenius, C_frobenius = frobenius_above(np.abs(B)[None])[0], frobenius_above(np.abs(C)[None])[0]
        Y = X if B_identity else X @ B
        Z = X if C_identity else C @ X
        # ||fl(X B) - X B|| <= gamma ||X||_F ||B||_F (no rounding when B = I), and so on.
        Y_error = (0.0 if B_identity else gamma(2 * n + 4) * X_frobenius * B_frobenius) \
            + _rounded_up(inverse_error * B_norm, 2)
        Z_error = (0.0 if C_identity else gamma(2 * n + 4) * C_frobenius * X_frobenius) \
            + _rounded_up(C_norm * inverse_error, 2)
        Y_frobenius = X_frobenius if B_identity else frobenius_above(Y)
        Z_frobenius = X_frobenius if C_identity else frobenius_above(Z)
        G = (Y if C_identity else C @ Y) + D
        D_frobenius = frobenius_above(np.abs(D)[None])[0]
        product_rounding = (gamma(2) * (Y_frobenius + D_frobenius) if C_identity
                            else gamma(2 * n + 8) * (C_frobenius * Y_frobenius + D_frobenius))
        G_error = _rounded_up(product_rounding + C_norm * Y_error, 4)
        resolvent = _rounded_up(X_norm / denominator, 4)
        RB_bound = np.minimum(_rounded_up(resolvent * B_norm, 2), Y_frobenius + Y_error)
        CR_bound = np.minimum(_rounded_up(C_norm * resolvent, 2), Z_frobenius + Z_error)
        if not B_identity:
            # One step of refinement: R B = Y + R W with the residual W = B - Delta Y, so
            # ||C R B - C Y|| <= ||C R|| ||W||; far smaller than ||C|| ||R - X|| ||B|| where C and
            # B are ill-conditioned against Delta (a model in badly scaled coordinates).
            W = B - Delta @ Y
            W_bound = _rounded_up(frobenius_above(W) + gamma(2 * n + 8) * (
                B_frobenius + frobenius_above(Delta) * Y_frobenius) + frobenius_above(E) * Y_frobenius, 6)
            G_error = np.minimum(G_error, _rounded_up(product_rounding + CR_bound * W_bound, 4))
        if min(G.shape[1:]) == 1:
            lower, upper = sigma_max_bounds(G, G_error)
        else:
            # Lower bounds (an eigendecomposition each) only where they may raise the best.
            upper = sigma_max_above(G, G_error)
            lower = np.zeros(N)
            wanted = np.flatnonzero(upper > floor)
            if wanted.size:
                lower[wanted] = sigma_max_bounds(G[wanted], G_error[wanted])[0]
        if B_identity and C_identity and not np.any(D):
            resolvent = np.minimum(resolvent, upper)    # G = R: the stability radius
        product = _rounded_up(CR_bound * RB_bound, 2)
        slope = np.full(N, np.inf)
        end_bound = np.full(N, np.inf)
        which = np.arange(N) if ends is None else np.flatnonzero(ends & good)
        if which.size:
            Zw, Yw = Z[which], Y[which]
            P = 1j * char_derivatives(data, lam[which])   # dDelta(i w)/dw = i Delta'(i w)
            P_error = frobenius_above(char_errors(data, omega[which], derivative=True))
            G_prime = -(Zw @ P @ Yw)
            Zf, Yf = Z_frobenius[which], Y_frobenius[which]
            prime_error = _rounded_up(
                Z_error[which] * variation * RB_bound[which]
                + Zf * (P_error * RB_bound[which] + (variation + P_error) * Y_error[which])
                + gamma(4 * n + 8) * Zf * frobenius_above(P) * Yf, 8)
            w = half[which][:, None, None]
            Gw = G[which]
            spread = np.abs(w * G_prime)
            end_error = _rounded_up(G_error[which] + half[which] * prime_error, 4) + frobenius_above(
                gamma(4) * (np.abs(Gw) + spread))
            end_bound[which] = np.maximum(sigma_max_above(Gw - w * G_prime, end_error),
                                          sigma_max_above(Gw + w * G_prime, end_error))
            slope[which] = frobenius_above(G_prime)
    bad = ~good
    upper, resolvent = np.array(upper), np.array(resolvent)
    for array in (upper, resolvent, end_bound):
        array[bad] = np.inf
    lower[bad] = 0.0
    product = np.where(good, product, np.inf)
    nu = np.where(np.isnan(nu), np.inf, nu)
    rounding = np.where(good, G_error, np.inf)
    return TransferBounds(lower, upper, np.asarray(product, dtype=np.float64), resolvent, end_bound,
                          np.asarray(np.where(np.isnan(slope), np.inf, slope), dtype=np.float64), nu,
                          np.asarray(rounding, dtype=np.float64))
