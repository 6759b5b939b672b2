"""The sparse and large implementation of the system contract: Delta(z), its factorizations and
the phase of det Delta, with the structure each pattern allows.

Phase of det Delta. With Pr Delta Pc = L U (SuperLU, unit lower L), det Delta = sign(Pr) sign(Pc)
prod_i U_ii; the argument is the sum of the arguments of U_ii plus pi times the permutations'
parity (from their cycle counts).


Low-rank delayed terms. A dense system whose delayed matrices have small rank, A_k = U_k V_k^T,
counts through the complex Schur form Z T Z^H of the undelayed sum S: with U, V the Z^H U_k, Z^H V_k
side by side and E(z) = diag(exp(-z h_k)) over their columns,

    det Delta(z) = det(z I - T) det(I - E(z) V^H (z I - T)^-1 U)

(Sylvester's determinant identity), O(n^2 r) per point after one O(n^3) reduction instead of an
O(n^3) factorization at each. Singular values of A_k below n eps ||A_k|| are dropped: the
determinant is that of a system within the backward error of a factorization.

Reducible patterns. When the directed graph of the union pattern (i -> j where some A_k(i, j) != 0)
has several strongly connected components, a symmetric permutation (which leaves det Delta
unchanged) makes Delta block triangular with the components as diagonal blocks, so det Delta is the
product of the blocks' determinants: a 1 x 1 block contributes z - sum_k A_k(i, i) exp(-z h_k),
evaluated for all such blocks and points at once, and the larger blocks are factored on their own.
"""

from __future__ import annotations

import copy
import math
import warnings
from dataclasses import dataclass, field
from typing import Any, ClassVar, Optional, Sequence, Union

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg
from numpy.typing import NDArray
from scipy.optimize import brentq
from scipy.sparse.csgraph import connected_components, reverse_cuthill_mckee

from .. import _kernels
from .base import OVERFLOW, REGULAR, SINGULAR, ComplexArray, FloatArray, ProvenSamples, StatusArray
from .checks import is_sparse_matrix
from .dense import SystemData

BoolArray = NDArray[np.bool_]
Matrix = Union[NDArray[np.float64], "scipy.sparse.csc_matrix"]

# Largest order for which a count uses the eigenvalues of a symmetric undelayed part (with
# scalar delayed terms) instead of a factorization at every point.
_SPECTRAL_MAX = 3000
# Largest kl + ku for LAPACK's banded LU; wider patterns take SuperLU.
_BAND_MAX = 64
# Diagonal blocks of a reducible pattern up to this order are factored as dense matrices.
_DENSE_BLOCK_MAX = 200
# Dense systems from this order count through the Schur form of the undelayed sum when the
# delayed matrices together have rank at most n / _LOW_RANK_RATIO.
_LOW_RANK_MIN = 64
_LOW_RANK_RATIO = 8
# Dense systems up to this order get exact numerical-range and norm bounds (eigvalsh, SVD).
_EXACT_BOUNDS = 3000



@dataclass
class LargeSystem:
    """The matrices (dense arrays or CSC matrices of order n), delays and norm bounds of a
    system, with the characteristic matrix, its factorizations and its determinant's phase: the
    sparse or large `CharacteristicSystem`."""

    matrices: list[Any]
    delays: FloatArray
    sparse: bool
    # Each sample of a count costs a factorization: the budget of one count, and the fewest
    # steps a contour starts with.
    max_samples: ClassVar[int] = 500_000
    first_steps: ClassVar[float] = 32.0
    norm_bounds: FloatArray = field(init=False)
    # The box bounds (numerical range of the balanced undelayed sum, norms of the delayed
    # matrices), computed on first use by `vantor.large`.
    bounds: Optional[tuple[float, float, FloatArray]] = field(default=None, init=False)
    # The unit of time the system is held in (`vantor.large.in_unit`).
    unit: float = field(default=1.0, init=False)

    def __post_init__(self) -> None:
        self.norm_bounds = np.array([norm_bound(A) for A in self.matrices])
        self.band: Optional[tuple[int, int]] = None
        self._blocks: Optional[_Blocks] = None
        self._spectral: Optional[ModalForm] = None
        self._low_rank: Optional[LowRankForm] = None
        self._low_rank_checked = False
        self._spectral_checked = False
        self._stacked: Optional[FloatArray] = None
        if self.sparse:
            self._pattern()

    def rescaled(self, factor: float, delays: FloatArray) -> LargeSystem:
        """The system with every A_k times `factor` (a power of two: exact) and the given delays,
        keeping the analysis of the sparse pattern (its column order or band) and scaling the
        norm bounds instead of recomputing them."""
        if self._blocks is not None:
            # The diagonal blocks hold matrices of their own: analysed anew.
            return LargeSystem([A * factor for A in self.matrices], delays, self.sparse)
        other = copy.copy(self)
        other.matrices = [A * factor for A in self.matrices]
        other.delays = delays
        other.norm_bounds = self.norm_bounds * factor
        other.bounds = None
        other._spectral, other._spectral_checked = None, False
        other._low_rank, other._low_rank_checked = None, False
        other._stacked = None
        if self.sparse:
            other._values = self._values * factor
        return other

    def spectral_form(self) -> Optional[ModalForm]:
        """The system in one orthonormal eigenbasis Q of all its terms, when the undelayed matrices
        sum to a symmetric S and every delayed matrix is c_k I or symmetric and commuting with S and
        the others (symmetric to 1e-8 relative: the antisymmetric rest joins E_k below): then
        det Delta(lambda) = prod_j z_j(lambda) with z_j = lambda - sum_k mu_jk exp(-lambda h_k) over
        the eigenvalues mu_jk of the terms, and a count costs O(n m) per point
        after one symmetric eigenvalue decomposition. With scalar delayed terms the mu_j of S are
        within eps ||S|| of exact (as backward stable as a factorization at each point); otherwise
        Q^T A_k Q keeps off-diagonal parts E_k (rounding), and a point where
        min_j |z_j| <= sum_k ||E_k||_F |exp(-lambda h_k)| (there det(D + t E) may vanish for some t
        in [0, 1]) is reported as singular, so that the count is that of det Delta itself. None
        otherwise, or above _SPECTRAL_MAX."""
        if self._spectral_checked:
            return self._spectral
        self._spectral_checked = True
        if not 0 < self.n <= _SPECTRAL_MAX:
            return None
        n = self.n
        undelayed = np.zeros((n, n))
        delays, scalars, general = [0.0], [], []
        for A, delay in zip(self.matrices, self.delays):
            if delay == 0.0:
                undelayed += A.toarray() if is_sparse_matrix(A) else A
                continue
            diagonal = A.diagonal() if is_sparse_matrix(A) else np.diag(A)
            off = (A - scipy.sparse.diags(diagonal)).count_nonzero() if is_sparse_matrix(A) else \
                np.count_nonzero(A - np.diag(diagonal))
            delays.append(float(delay))
            if off == 0 and np.all(diagonal == diagonal[0]):
                scalars.append((len(delays) - 1, float(diagonal[0])))
            else:
                dense = A.toarray() if is_sparse_matrix(A) else np.asarray(A, dtype=np.float64)
                general.append((len(delays) - 1, dense))
        # Symmetric parts; an antisymmetric remainder K (rounding of Q diag Q^T) has a zero
        # diagonal in any orthonormal basis and joins the slack with ||K||_F.
        given = [undelayed] + [M for _, M in general]
        matrices = [(M + M.T) / 2.0 for M in given]
        norms = [float(np.linalg.norm(M)) for M in given]
        skew = [float(np.linalg.norm(M - M.T)) / 2.0 for M in given]
        if any(k > 1e-8 * norm for k, norm in zip(skew, norms)):
            return None
        values = np.zeros((n, len(delays)))
        slack = np.zeros(len(delays))
        for column, c in scalars:
            values[:, column] = c
        if not general and skew[0] == 0.0:
            values[:, 0] = np.linalg.eigvalsh(undelayed)
            self._spectral = ModalForm(values, np.array(delays), slack)
            return self._spectral
        # Commuting, on a random vector first (O(n^2)); then the eigenbasis of a generic combination.
        x = np.random.default_rng(0).standard_normal(n)
        for i in range(len(matrices)):
            for j in range(i):
                defect = matrices[i] @ (matrices[j] @ x) - matrices[j] @ (matrices[i] @ x)
                if np.linalg.norm(defect) > 1e-10 * norms[i] * norms[j] * np.linalg.norm(x):
                    return None
        weights = 1.0 + np.sqrt(2.0) * np.arange(len(matrices)) / 7.0
        S = sum(w / norm * M for w, norm, M in zip(weights, norms, matrices) if norm > 0.0)
        _, Q = np.linalg.eigh(S)
        for column, M, norm, k in zip([0] + [c for c, _ in general], matrices, norms, skew):
            D = Q.T @ M @ Q
            values[:, column] = np.diag(D)
            np.fill_diagonal(D, 0.0)
            slack[column] = float(np.linalg.norm(D)) + k
            if slack[column] > 1e-8 * max(norm, 1e-300):
                return None  # a poor common eigenbasis (nearly equal eigenvalues of S)
        self._spectral = ModalForm(values, np.array(delays), slack)
        return self._spectral

    def low_rank_form(self) -> Optional[LowRankForm]:
        """The Schur form of a dense system's undelayed sum with its delayed matrices as U V^T of
        total rank at most n / _LOW_RANK_RATIO (see the module's docstring); None otherwise."""
        if self._low_rank_checked:
            return self._low_rank
        self._low_rank_checked = True
        n = self.n
        if self.sparse or n < _LOW_RANK_MIN:
            return None
        limit = n // _LOW_RANK_RATIO
        undelayed = np.zeros((n, n))
        left, right, column_delays = [], [], []
        rng = np.random.default_rng(0)
        for A, delay in zip(self.matrices, self.delays):
            if delay == 0.0:
                undelayed += A
                continue
            # A sketch of the range first: full rank shows in O(n^2 limit), before any SVD.
            sketch = np.linalg.svd(A @ rng.standard_normal((n, limit + 1)), compute_uv=False)
            if sketch.size and sketch[-1] > n * np.finfo(float).eps * sketch[0]:
                return None
            U, sigma, Vt = np.linalg.svd(A)
            rank = int(np.count_nonzero(sigma > n * np.finfo(float).eps * sigma[0])) if sigma[0] > 0 else 0
            left.append(U[:, :rank] * sigma[:rank])
            right.append(Vt[:rank].T)
            column_delays += [float(delay)] * rank
            if len(column_delays) > limit:
                return None
        T, Z = scipy.linalg.schur(undelayed, output="complex")
        Zh = Z.conj().T
        empty = np.zeros((n, 0), dtype=np.complex128)
        self._low_rank = LowRankForm(
            np.ascontiguousarray(T), np.ascontiguousarray(Zh @ np.hstack(left)) if left else empty,
            np.ascontiguousarray(Zh @ np.hstack(right)) if right else empty,
            np.array(column_delays, dtype=np.float64))
        return self._low_rank

    def _pattern(self) -> None:
        """The union of the matrices' patterns and the identity's, with a column order (COLAMD,
        computed once) under which the characteristic matrix is factored without reordering: the
        values of each A_k on that pattern, so that Delta(z) is one vector operation away."""
        n = self.n
        pieces = [scipy.sparse.identity(n, format="csc")] + [abs(A) for A in self.matrices]
        union = pieces[0]
        for piece in pieces[1:]:
            union = union + piece
        union = scipy.sparse.csc_matrix(union)
        union.sort_indices()
        cols = np.repeat(np.arange(n), np.diff(union.indptr))
        keys = cols.astype(np.int64) * n + union.indices
        components, labels = connected_components(union, directed=True, connection="strong")
        if components > 1:
            self._blocks = _Blocks.of(self.matrices, self.delays, np.asarray(labels, dtype=np.intp))

        def on_pattern(A: Any) -> FloatArray:
            coo = scipy.sparse.coo_matrix(A)
            values = np.zeros(keys.size)
            np.add.at(values, np.searchsorted(keys, coo.col.astype(np.int64) * n + coo.row), coo.data)
            return values

        self._union = (union.indices.copy(), union.indptr.copy())
        self._identity_values = on_pattern(scipy.sparse.identity(n))
        self._values = np.stack([on_pattern(A) for A in self.matrices])
        # Banded after a reverse Cuthill-McKee ordering (a symmetric permutation: the same
        # determinant): LAPACK's banded LU, far cheaper than a general sparse one.
        symmetric = scipy.sparse.csr_matrix(union + union.T)
        perm = np.asarray(reverse_cuthill_mckee(symmetric, symmetric_mode=True), dtype=np.intp)
        inverse = np.empty(n, dtype=np.intp)
        inverse[perm] = np.arange(n)
        rows, columns = inverse[union.indices], inverse[cols]
        kl = int(np.max(rows - columns, initial=0))
        ku = int(np.max(columns - rows, initial=0))
        if kl + ku <= _BAND_MAX:
            self.band = (kl, ku)
            self._band_perm = perm
            self._band_at = (kl + ku + rows - columns) * n + columns
            return
        # A representative matrix for the ordering: Delta at a point off the real axis.
        sample = scipy.sparse.csc_matrix((self._identity_values * (1.0 + 1.0j) - self._values.sum(axis=0),
                                          union.indices, union.indptr), shape=(n, n))
        # SuperLU factors sample[:, argsort(perm_c)] (column i moves to position perm_c[i]).
        order = np.argsort(scipy.sparse.linalg.splu(sample).perm_c)
        position = scipy.sparse.csc_matrix((np.arange(keys.size, dtype=np.float64), union.indices,
                                            union.indptr), shape=(n, n))[:, order]
        position.sort_indices()
        self._take = position.data.astype(np.intp)
        self._indices, self._indptr = position.indices.copy(), position.indptr.copy()
        self._order = order

    def ordered(self, weights: Any, shift: complex) -> Any:
        """(shift I + sum_k weights_k A_k) with its columns in the stored order, as CSC."""
        values = complex(shift) * self._identity_values + np.asarray(weights) @ self._values
        return scipy.sparse.csc_matrix((values[self._take], self._indices, self._indptr),
                                       shape=(self.n, self.n))

    def sparse_lu(self, weights: Any, shift: complex) -> Any:
        return scipy.sparse.linalg.splu(self.ordered(weights, shift), permc_spec="NATURAL")

    def band_lu(self, weights: Any, shift: complex) -> tuple[ComplexArray, NDArray[np.intc], int]:
        """LAPACK's banded LU of (shift I + sum_k weights_k A_k) in the band ordering."""
        assert self.band is not None
        kl, ku = self.band
        values = complex(shift) * self._identity_values
        for w, row in zip(weights, self._values):
            values += w * row
        ab = np.zeros((2 * kl + ku + 1, self.n), dtype=np.complex128)
        ab.ravel()[self._band_at] = values
        lu, ipiv, info = scipy.linalg.lapack.zgbtrf(ab, kl, ku, overwrite_ab=1)
        return lu, ipiv, int(info)

    @property
    def n(self) -> int:
        return int(self.matrices[0].shape[0])

    def stacked(self) -> FloatArray:
        """A dense system's matrices as one contiguous (m, n, n) array (made once)."""
        if self._stacked is None:
            self._stacked = np.ascontiguousarray(np.stack(self.matrices), dtype=np.float64)
        return self._stacked

    @property
    def tau(self) -> float:
        return float(self.delays.max())

    @property
    def root_scale(self) -> float:
        """Below this modulus, distances between roots are compared absolutely: 1 in the
        system's unit of time, less for a delay longer than it (its roots lie 2 pi / tau apart)."""
        return min(1.0, 1.0 / self.tau) if self.tau > 0.0 else 1.0

    def modulus_bound(self, r: float) -> float:
        """sum_k ||A_k|| exp(-r h_k) >= |lambda| for every root right of r (norm bounds)."""
        with np.errstate(over="ignore"):
            return float(np.sum(self.norm_bounds * np.exp(-r * self.delays)))

    def enclosing_box(self, r: float) -> Optional[tuple[float, float, float]]:
        """The box of `box_right_of`, from the numerical range of the balanced
        undelayed sum: far tighter than the modulus bound for a stiff discretization."""
        box = box_right_of(self, r)
        return None if box is None else (box.x0, box.x1, box.y)

    def combination(self, weights: Any, shift: complex) -> Any:
        """shift I + sum_k weights_k A_k."""
        if self.sparse:
            # On the stored union pattern: one vector operation, no sparse additions.
            values = complex(shift) * self._identity_values + np.asarray(weights) @ self._values
            return scipy.sparse.csc_matrix((values, *self._union), shape=(self.n, self.n))
        dense = np.zeros((self.n, self.n), dtype=np.complex128)
        for w, A in zip(weights, self.matrices):
            dense += w * A
        dense[np.diag_indices(self.n)] += shift
        return dense

    def delta(self, lam: complex) -> Any:
        return self.combination(-np.exp(-lam * self.delays), lam)

    def delta_prime(self, lam: complex) -> Any:
        return self.combination(self.delays * np.exp(-lam * self.delays), 1.0)

    def term_size(self, lam: complex) -> float:
        return abs(lam) + float(np.sum(self.norm_bounds * np.abs(np.exp(-lam * self.delays))))

    def factor(self, weights: Any, shift: complex) -> Any:
        """A solver of (shift I + sum_k weights_k A_k) x = b: sparse LU (on the stored column
        order) or dense LU."""
        if self.sparse and self.band is not None:
            kl, ku = self.band
            band, ipiv, info = self.band_lu(weights, shift)
            if info > 0:
                raise np.linalg.LinAlgError("singular matrix")
            perm = self._band_perm

            def solve_band(b: ComplexArray) -> ComplexArray:
                y, _ = scipy.linalg.lapack.zgbtrs(band, kl, ku, np.asarray(b, dtype=np.complex128)[perm], ipiv)
                x = np.empty(y.shape, dtype=np.complex128)
                x[perm] = y
                return x

            return solve_band
        if self.sparse:
            lu = self.sparse_lu(weights, shift)
            inverse = np.empty(self.n, dtype=np.intp)
            inverse[self._order] = np.arange(self.n)

            def solve(b: ComplexArray) -> ComplexArray:
                # (M P) y = b with P the column order, so x = P y.
                y = np.asarray(lu.solve(np.asarray(b, dtype=np.complex128)), dtype=np.complex128)
                x = np.empty_like(y)
                x[self._order] = y
                return x

            return solve
        lu = scipy.linalg.lu_factor(self.combination(weights, shift), check_finite=False)
        return lambda b: scipy.linalg.lu_solve(lu, b, check_finite=False)

    def factor_delta(self, lam: complex) -> Any:
        return self.factor(-np.exp(-lam * self.delays), lam)

    @property
    def verifiable(self) -> bool:
        """Large systems' samples (sparse, modal, block or low-rank determinants) are not proven."""
        return False

    def proven_log_derivatives(self, lam: ComplexArray) -> ProvenSamples:
        raise NotImplementedError("the samples of a large system are floating-point, not proven")

    def variation_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray:
        raise NotImplementedError("the samples of a large system are floating-point, not proven")

    def curvature_bound(self, re_min: FloatArray, norms: FloatArray) -> FloatArray:
        raise NotImplementedError("the samples of a large system are floating-point, not proven")

    def log_derivatives(self, lam: ComplexArray) -> tuple[FloatArray, ComplexArray, StatusArray]:
        """arg det Delta, (det Delta)'/det Delta (infinite where Delta is exactly singular) and the
        status REGULAR / SINGULAR / OVERFLOW at each point of the 1-D array lam: from the modal
        form, the diagonal blocks, the low-rank form, or a factorization at each point."""
        lam = np.asarray(lam, dtype=np.complex128).reshape(-1)
        form = self.spectral_form()
        if form is not None:
            return spectral_phase(form, lam)
        if self._blocks is not None:
            return self._blocks.log_derivatives(lam)
        if not self.sparse:
            data = SystemData(self.stacked(), self.delays, self.norm_bounds)
            low_rank = self.low_rank_form()
            if low_rank is None:
                return data.log_derivatives(lam)
            phase, trace, status = _kernels.low_rank_log_derivatives(
                low_rank.T, low_rank.U, low_rank.V, low_rank.delays, lam)
            status = np.asarray(status, dtype=np.uint8)
            pole = np.flatnonzero(status == _POLE)
            if pole.size:   # lambda on an eigenvalue of S: a factorization there
                phase[pole], trace[pole], status[pole] = data.log_derivatives(lam[pole])
            return np.asarray(phase, dtype=np.float64), np.asarray(trace, dtype=np.complex128), status
        phases = np.empty(lam.size)
        slopes = np.empty(lam.size, dtype=np.complex128)
        status = np.full(lam.size, REGULAR, dtype=np.uint8)
        for i, z in enumerate(lam):
            phases[i], slopes[i], zero = phase_slope(self, complex(z))
            if zero:
                status[i] = SINGULAR
        return phases, slopes, status

    def solve_at(self, nodes: ComplexArray, V: ComplexArray) -> ComplexArray:
        """Delta(z)^-1 V at every node z, one factorization each (sparse, banded or dense LU); NaN
        where Delta(z) is singular."""
        nodes = np.asarray(nodes, dtype=np.complex128).reshape(-1)
        out = np.full((nodes.size,) + V.shape, np.nan + 0j)
        for i, z in enumerate(nodes):
            try:
                with np.errstate(all="ignore"), warnings.catch_warnings():
                    warnings.simplefilter("ignore", scipy.linalg.LinAlgWarning)
                    X = np.asarray(self.factor_delta(complex(z))(V), dtype=np.complex128)
            except (RuntimeError, np.linalg.LinAlgError, ValueError):
                continue   # exactly singular (or not finite): the caller moves its contour
            if np.all(np.isfinite(X)):
                out[i] = X.reshape(V.shape)
        return out


@dataclass
class _Blocks:
    """The diagonal blocks of a reducible pattern: the 1 x 1 blocks (their indices and each
    matrix's diagonal there) and the larger blocks as systems of their own."""

    singles: NDArray[np.intp]
    diagonals: FloatArray   # (m, singles.size)
    delays: FloatArray
    systems: list[LargeSystem]

    @classmethod
    def of(cls, matrices: Sequence[Any], delays: FloatArray, labels: NDArray[np.intp]) -> _Blocks:
        sizes = np.bincount(labels)
        singles = np.flatnonzero(sizes[labels] == 1)
        diagonals = np.array([np.asarray(A.diagonal(), dtype=np.float64)[singles] for A in matrices])
        order = np.argsort(labels, kind="stable")
        starts = np.concatenate(([0], np.cumsum(sizes)))
        systems = []
        for label in np.flatnonzero(sizes > 1):
            index = order[starts[label]:starts[label + 1]]
            parts = [scipy.sparse.csc_matrix(A)[index][:, index] for A in matrices]
            if index.size <= _DENSE_BLOCK_MAX:
                systems.append(LargeSystem([part.toarray() for part in parts], delays, False))
            else:
                systems.append(LargeSystem([part.tocsc() for part in parts], delays, True))
        return cls(singles, diagonals, delays, systems)

    def log_derivatives(self, lam: ComplexArray) -> tuple[FloatArray, ComplexArray, StatusArray]:
        """The sums of the blocks' phases and logarithmic derivatives; singular (overflowing)
        where one is."""
        phases = np.zeros(lam.size)
        slopes = np.zeros(lam.size, dtype=np.complex128)
        zero = np.zeros(lam.size, dtype=bool)
        overflow = np.zeros(lam.size, dtype=bool)
        if self.singles.size:
            chunk = max(1, 2 ** 20 // self.singles.size)
            for start in range(0, lam.size, chunk):
                part = slice(start, start + chunk)
                points = lam[part]
                with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
                    terms = np.exp(-np.outer(points, self.delays))
                    d = points[:, None] - terms @ self.diagonals
                    d_prime = 1.0 + (terms * self.delays) @ self.diagonals
                    singular = np.any(d == 0.0, axis=1) | ~np.all(np.isfinite(d), axis=1)
                    phases[part] = np.where(singular, 0.0, np.angle(d).sum(axis=1))
                    slopes[part] = np.where(singular, np.inf, (d_prime / d).sum(axis=1))
                zero[part] = singular
        for system in self.systems:
            phase, slope, status = system.log_derivatives(lam)
            phases += phase
            slopes += slope
            zero |= status == SINGULAR
            overflow |= status == OVERFLOW
        slopes[zero] = np.inf
        phases[zero] = 0.0
        status = np.where(overflow, OVERFLOW, np.where(zero, SINGULAR, REGULAR)).astype(np.uint8)
        return phases, slopes, status


# The kernel's status of a point on an eigenvalue of the undelayed sum (see LowRankForm).
_POLE = 3


@dataclass(frozen=True)
class LowRankForm:
    """Delta(z) = Z (z I - T - U diag(exp(-z delays)) V^H) Z^H: T upper triangular (n x n), U and V
    (n x r) with one delay per column, all contiguous."""

    T: ComplexArray
    U: ComplexArray
    V: ComplexArray
    delays: FloatArray


@dataclass(frozen=True)
class ModalForm:
    """Every term of a system in one orthonormal eigenbasis Q: values[j, k] = (Q^T A_k Q)_jj for
    the delays h_k (the undelayed terms summed in column 0) and slack_k >= ||Q^T A_k Q - its
    diagonal||_F."""

    values: FloatArray
    delays: FloatArray
    slack: FloatArray


def spectral_phase(form: ModalForm, lam: ComplexArray) -> tuple[FloatArray, ComplexArray, StatusArray]:
    """log_derivatives from `LargeSystem.spectral_form`: arg det Delta = sum_j arg z_j and
    (det Delta)'/det Delta = sum_j z_j' / z_j, in chunks of about a million terms; singular where
    some z_j vanishes or is within the off-diagonal slack of zero."""
    mu, h = form.values.T, form.delays
    lam = np.asarray(lam, dtype=np.complex128)
    phases = np.zeros(lam.size)
    rates = np.full(lam.size, complex(math.inf))
    zero = np.zeros(lam.size, dtype=bool)
    chunk = max(1, 2 ** 20 // max(1, mu.shape[1]))
    for start in range(0, lam.size, chunk):
        part = slice(start, start + chunk)
        points = lam[part]
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            terms = np.exp(-np.outer(points, h))
            z = points[:, None] - terms @ mu
            dz = 1.0 + (terms * h) @ mu
            margin = np.abs(terms) @ form.slack
            singular = ~np.all(np.isfinite(z), axis=1) | (np.min(np.abs(z), axis=1) <= margin)
            phase = np.angle(z).sum(axis=1)
            rate = (dz / z).sum(axis=1)
        zero[part] = singular
        phases[part] = np.where(singular, 0.0, phase)
        rates[part] = np.where(singular, math.inf, rate)
    return phases, rates, np.where(zero, SINGULAR, REGULAR).astype(np.uint8)


def norm_bound(A: Any) -> float:
    """An upper bound on ||A||_2: sqrt(||A||_1 ||A||_inf) (exact 2-norm for small dense A)."""
    if is_sparse_matrix(A):
        absolute: Any = abs(A)
        one = float(absolute.sum(axis=0).max()) if A.nnz else 0.0
        inf = float(absolute.sum(axis=1).max()) if A.nnz else 0.0
        return math.sqrt(one) * math.sqrt(inf)  # no under- or overflow of the product
    if A.shape[0] <= 200:
        return float(np.linalg.norm(A, 2))
    return math.sqrt(float(np.abs(A).sum(axis=0).max())) * math.sqrt(float(np.abs(A).sum(axis=1).max()))


def _parity(perm: NDArray[np.intp]) -> int:
    """(n - number of cycles) mod 2 of a permutation of 0..n-1."""
    return _kernels.permutation_parity(np.ascontiguousarray(perm, dtype=np.int64))


def log_det(system: LargeSystem, z: complex) -> Optional[complex]:
    """log det Delta(z) (its imaginary part up to a constant multiple of 2 pi), None where Delta
    is exactly singular."""
    if system.band is not None:
        band, ipiv, info = system.band_lu(-np.exp(-z * system.delays), z)
        if info > 0:
            return None
        kl, ku = system.band
        diagonal = band[kl + ku]
        swaps = int(np.count_nonzero(ipiv != np.arange(system.n)))
    else:
        # The fixed column order changes the sign of det Delta by a constant: no turn.
        try:
            lu = system.sparse_lu(-np.exp(-z * system.delays), z)
        except RuntimeError:
            return None  # exactly singular
        diagonal = lu.U.diagonal()
        swaps = _parity(lu.perm_r) + _parity(lu.perm_c)
    if np.any(diagonal == 0):
        return None
    return complex(float(np.log(np.abs(diagonal)).sum()),
                   float(np.angle(diagonal).sum() + math.pi * swaps))


# Where step |(det Delta)'/det Delta| exceeds this, a zero of det Delta lies within about a
# thousand forward-difference steps and the difference is redone over a step far shorter.
_NEAR_ZERO = 1e-3
# That step, relative to the distance d to the zero (1 / |(det Delta)'/det Delta| for a simple one):
# a central difference of log(lambda - zero) is then accurate to about 1e-8; but at least
# (noise d^2)^(1/3), which balances the rounding noise of log det over the step against the
# difference's error (d^2 / 3 relative): within 1e-12 of a zero still to about 1 %.
_NEAR_STEP = 1e-4
_LOG_DET_NOISE = 1e-15


def _log_slope(ahead: complex, behind: complex, width: float) -> complex:
    """(ahead - behind) / width for two values of log det, their arguments' difference wrapped."""
    turn = (ahead.imag - behind.imag + math.pi) % (2.0 * math.pi) - math.pi
    return complex(ahead.real - behind.real, turn) / width


def phase_slope(system: LargeSystem, z: complex) -> tuple[float, complex, bool]:
    """arg det Delta(z), (det Delta)'/det Delta and whether Delta(z) is exactly singular. The
    derivative is a forward difference of log det over 1e-7 of |z| (no trace of Delta^-1 Delta' is
    formed); near a zero of det Delta, where that difference would span the zero, a central one
    over 1e-4 of the distance to it, so that Newton's method on det Delta converges to rounding."""
    value = log_det(system, z)
    if value is None:
        return 0.0, complex(math.inf), True
    step = 1e-7 * max(1.0, abs(z))
    ahead = log_det(system, z + step)
    if ahead is None:
        return value.imag, complex(math.inf), False
    slope = _log_slope(ahead, value, step)
    if step * abs(slope) > _NEAR_ZERO:
        # The forward difference spanned the zero and overstates the distance to it: each central
        # difference estimates it better, and the next step is sized to that estimate.
        near = math.inf
        floor = 8.0 * float(np.finfo(float).eps) * max(1.0, abs(z))
        for _ in range(12):
            distance = 1.0 / abs(slope)
            if distance < 8.0 * floor:
                # Within rounding of the zero (no difference resolves it): singular to working
                # precision, as an exact factorization would find det Delta at its noise level.
                return value.imag, complex(math.inf), True
            width = max(_NEAR_STEP * distance, (_LOG_DET_NOISE * distance ** 2) ** (1.0 / 3.0), floor)
            if width > 0.5 * near:
                break
            near = width
            plus, minus = log_det(system, z + near), log_det(system, z - near)
            if plus is None or minus is None:
                return value.imag, complex(math.inf), False
            slope = _log_slope(plus, minus, 2.0 * near)
    return value.imag, slope, False


def in_unit(system: LargeSystem) -> tuple[LargeSystem, float]:
    """The system in a unit of time in which its rightmost roots are of order 1 (a power of two,
    so the rescaling is exact), and that unit: rates (r, roots) are divided by it on the way in and
    multiplied on the way out. The scale is that of the box bounds, the larger of the numerical
    abscissa of the undelayed sum and the delayed norms (a stiff discretization's far-left modes
    do not set it), or the norms when both vanish: entries of 1e-300 or 1e300 cost nothing
    special."""
    g, s, norms = _bounds(system)
    base = max(abs(g), float(norms.sum()))
    if not (math.isfinite(base) and base > 1e-12 * float(system.norm_bounds.sum())):
        base = float(system.norm_bounds.sum())
    if not (math.isfinite(base) and base > 0.0):
        return system, 1.0
    unit = math.ldexp(1.0, round(math.log2(base)))
    if unit == 1.0:
        return system, 1.0
    with np.errstate(over="ignore"):
        delays = system.delays * unit
    if not np.all(np.isfinite(delays)):
        raise ValueError(f"the system's delays times its rates (about {base:.3g}) overflow the "
                         f"double range: no root can be computed")
    scaled = system.rescaled(1.0 / unit, delays)
    scaled.bounds = (g / unit, s / unit, norms / unit)
    scaled.unit = unit
    return scaled, unit


@dataclass(frozen=True)
class Box:
    """Every root right of a line lies in [x0, x1] x [-y, y]."""

    x0: float
    x1: float
    y: float


def balancing(A0: Any) -> FloatArray:
    """log d of the diagonal similarity D A_0 D^-1 closest to symmetric in its off-diagonal
    moduli: d_i / d_j = sqrt(|a_ji| / |a_ij|) for every pair with both entries nonzero, in the
    least-squares sense (a graph Laplacian; exact for tridiagonal matrices). The similarity keeps
    the roots and shrinks the skew part that bounds their imaginary parts. The Laplacian is sparse
    for a sparse A_0 and dense for a dense one (small systems: no sparse-matrix overhead)."""
    n = A0.shape[0]
    sparse = is_sparse_matrix(A0)
    if sparse:
        coo = scipy.sparse.coo_matrix(A0)
        upper = coo.row < coo.col
        lower = scipy.sparse.csr_matrix((np.abs(coo.data), (coo.row, coo.col)), shape=(n, n))
        rows, cols = coo.row[upper].astype(np.intp), coo.col[upper].astype(np.intp)
        if rows.size == 0:
            return np.zeros(n)  # nothing above the diagonal (indexing by no pairs is not an array)
        forward = np.abs(coo.data[upper])
        backward = np.asarray(lower[cols, rows]).ravel()
    else:
        moduli = np.abs(np.asarray(A0, dtype=np.float64))
        rows, cols = np.nonzero(np.triu(moduli, 1))
        forward, backward = moduli[rows, cols], moduli[cols, rows]
    both = (forward > 0) & (backward > 0)
    if not np.any(both):
        return np.zeros(n)  # no pair to balance
    i, j = rows[both], cols[both]
    target = 0.5 * np.log(backward[both] / forward[both])
    rhs = np.bincount(i, target, n) - np.bincount(j, target, n)
    degree = (np.bincount(i, minlength=n) + np.bincount(j, minlength=n)).astype(np.float64)
    if sparse:
        adjacency = scipy.sparse.csr_matrix((np.ones(i.size), (i, j)), shape=(n, n))
        laplacian = (scipy.sparse.diags(degree + 1e-9) - adjacency - adjacency.T).tocsc()
        x = np.asarray(scipy.sparse.linalg.spsolve(laplacian, rhs), dtype=np.float64)
    else:
        dense = np.diag(degree + 1e-9)
        dense[i, j] = dense[j, i] = -1.0
        x = np.asarray(np.linalg.solve(dense, rhs), dtype=np.float64)
    x -= x.mean()
    return x if np.all(np.isfinite(x)) and np.abs(x).max() < 300.0 else np.zeros(n)


def _bounds(system: LargeSystem) -> tuple[float, float, FloatArray]:
    """(g, s, norms) for the balanced system D A_k D^-1 (same roots): Re w <= g and |Im w| <= s
    for every w in the numerical range of the undelayed sum A_0 (g bounds the largest eigenvalue
    of its symmetric part by Gershgorin's discs, s the 2-norm of its skew part by its 1-norm), and
    bounds on the 2-norms of the delayed matrices."""
    if system.bounds is not None:
        return system.bounds
    undelayed = [A for A, h in zip(system.matrices, system.delays) if h == 0.0]
    if not system.sparse and system.n <= _EXACT_BOUNDS:
        # Dense and not too large: the numerical range's extent and the norms exactly.
        norms = np.array([float(np.linalg.norm(A, 2)) if h > 0.0 else 0.0
                          for A, h in zip(system.matrices, system.delays)])
        if not undelayed:
            result = (0.0, 0.0, norms)
        else:
            A0d = np.sum(undelayed, axis=0)
            g = float(np.linalg.eigvalsh(0.5 * (A0d + A0d.T))[-1])
            skew = float(np.abs(np.linalg.eigvalsh(0.5j * (A0d - A0d.T))).max())
            result = (g * (1 + 1e-12) + 1e-300, skew * (1 + 1e-12), norms * (1 + 1e-12))
        system.bounds = result
        return result
    sparse = [scipy.sparse.csr_matrix(A) for A in system.matrices]
    A0: Any = sum(scipy.sparse.csr_matrix(A) for A in undelayed) if undelayed else None
    logd = balancing(A0) if A0 is not None else np.zeros(system.n)
    d = scipy.sparse.diags(np.exp(logd))
    d_inv = scipy.sparse.diags(np.exp(-logd))
    norms = np.array([norm_bound(d @ A @ d_inv) if h > 0.0 else 0.0
                      for A, h in zip(sparse, system.delays)])
    if A0 is None:
        result = (0.0, 0.0, norms)
    else:
        B = (d @ A0 @ d_inv).tocsr()
        S = ((B + B.T) * 0.5).tocsr()
        K = ((B - B.T) * 0.5).tocsc()
        diagonal = S.diagonal()
        radius = np.asarray(abs(S).sum(axis=1)).ravel() - np.abs(diagonal)
        skew = float(np.asarray(abs(K).sum(axis=0)).max()) if K.nnz else 0.0
        result = (float(np.max(diagonal + radius)), skew, norms)
    system.bounds = result
    return result


def _gershgorin_bounds(system: LargeSystem) -> tuple[float, float]:
    g, s, _ = _bounds(system)
    return g, s


def _delayed_bound(system: LargeSystem, r: float) -> float:
    _, _, norms = _bounds(system)
    delayed = system.delays > 0.0
    with np.errstate(over="ignore"):
        return float(np.sum(norms[delayed] * np.exp(-r * system.delays[delayed])))


def box_right_of(system: LargeSystem, r: float) -> Optional[Box]:
    """A box that holds every root with Re(lambda) >= r, None when no root can lie there.

    For a root, v* Delta(lambda) v = 0 with |v| = 1 gives lambda = v* A_0 v + sum_{h_k > 0}
    exp(-lambda h_k) v* A_k v, so Re(lambda) <= g + d(r) and |Im(lambda)| <= s + d(r), with (g, s)
    from `_gershgorin_bounds` and d(r) = sum_{h_k > 0} ||A_k|| exp(-r h_k)."""
    g, s = _gershgorin_bounds(system)
    d = _delayed_bound(system, r)
    if not math.isfinite(d):
        raise ValueError(f"r = {r!r} is so low that the bound on the roots overflows; raise r")
    right, height = g + d, s + d
    if right < r:
        return None
    pad = 0.05 * max(1.0, abs(r), abs(right), height)
    return Box(r, right + pad, height + pad)


def abscissa_bound(system: LargeSystem) -> float:
    """The x with x = g + d(x): no root has a larger real part (g + d(x) falls as x grows)."""
    g, _ = _gershgorin_bounds(system)

    def excess(x: float) -> float:
        return g + _delayed_bound(system, x) - x

    high = max(1.0, abs(g)) + g + 1.0
    while excess(high) > 0.0:
        high = high + 2.0 * max(1.0, abs(high))
    low = g - 1.0
    while excess(low) < 0.0:
        low = low - 2.0 * max(1.0, abs(low))
    return float(brentq(excess, low, high, xtol=1e-12, rtol=1e-12))


def balanced(system: LargeSystem) -> tuple[LargeSystem, Optional[FloatArray]]:
    """The system under the diagonal similarity D A_k D^-1 of `balancing` (same roots; null
    vectors D v), and D's diagonal; the system itself when D = I. Non-normal operators (upwind
    advection) have pseudo-eigenvalues with tiny residuals far from every root; balanced, Arnoldi
    and Newton see a nearly normal operator."""
    undelayed = [A for A, h in zip(system.matrices, system.delays) if h == 0.0]
    if not undelayed:
        return system, None
    A0: Any = (sum(scipy.sparse.csr_matrix(A) for A in undelayed) if system.sparse
               else np.sum(undelayed, axis=0))
    logd = balancing(A0)
    if not np.any(np.abs(logd) > 1e-3):
        return system, None
    d = np.exp(logd)
    if system.sparse:
        D, D_inv = scipy.sparse.diags(d), scipy.sparse.diags(1.0 / d)
        matrices = [scipy.sparse.csc_matrix(D @ A @ D_inv) for A in system.matrices]
    else:
        matrices = [d[:, None] * A / d[None, :] for A in system.matrices]
    return LargeSystem(matrices, system.delays.copy(), system.sparse), d

