"""Every implementation of the system contract (the dense one and each determinant path of the sparse
or large one) against Delta formed densely and solved by NumPy; the shared count, Newton's method
and resolver on sparse systems against Lambert W."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import lambertw

import pyvantor
import vantor
from vantor._contract.sparse import LargeSystem
from vantor._numerics.newton import refine
from vantor._engines.resolve import Resolver
from vantor._contract.adapt import check_system
from vantor._contract.base import OVERFLOW, REGULAR, SINGULAR
from vantor._numerics.winding import count_right_of


def delta(matrices, delays, z):
    return z * np.eye(matrices[0].shape[0]) - sum(A * np.exp(-z * h) for A, h in zip(matrices, delays))


def delta_prime(matrices, delays, z):
    return np.eye(matrices[0].shape[0]) + sum(h * A * np.exp(-z * h) for A, h in zip(matrices, delays))


def tridiagonal(n, low, diagonal, high):
    return sp.diags([np.full(n - 1, low), np.full(n, diagonal), np.full(n - 1, high)], [-1, 0, 1])


def build(kind, rng):
    """(dense matrices, delays, the system under test); the system takes the path `kind` names."""
    if kind == "dense":
        matrices = [rng.standard_normal((5, 5)) for _ in range(3)]
        delays = [0.0, 0.7, 1.9]
        return matrices, delays, check_system(pyvantor.lagsys(matrices, delays))
    if kind == "large dense":
        matrices = [rng.standard_normal((7, 7)), rng.standard_normal((7, 7))]
        return matrices, [0.0, 1.3], LargeSystem(matrices, np.array([0.0, 1.3]), False)
    if kind == "low rank":
        n = 72
        A0 = rng.standard_normal((n, n)) / math.sqrt(n) - 2.0 * np.eye(n)
        A1 = np.outer(rng.standard_normal(n), rng.standard_normal(n)) / n
        system = LargeSystem([A0, A1], np.array([0.0, 0.8]), False)
        assert system.low_rank_form() is not None
        return [A0, A1], [0.0, 0.8], system
    if kind == "banded":
        A0 = tridiagonal(40, 1.0, -3.0, 0.6) + sp.diags(rng.uniform(-1, 1, 40))
        A1 = sp.diags(rng.uniform(-1, 1, 40))
        system = LargeSystem([A0.tocsc(), A1.tocsc()], np.array([0.0, 1.1]), True)
        assert system.band is not None and system.spectral_form() is None
        return [A0.toarray(), A1.toarray()], [0.0, 1.1], system
    if kind == "general sparse":
        n = 160
        A0 = sp.random(n, n, density=0.03, random_state=rng) + sp.diags(np.full(n, -4.0))
        A0 = A0 + sp.diags(np.ones(n - 1), 1) + sp.csr_matrix(([1.0], ([n - 1], [0])), shape=(n, n))
        A1 = sp.random(n, n, density=0.01, random_state=rng)
        system = LargeSystem([A0.tocsc(), A1.tocsc()], np.array([0.0, 0.6]), True)
        assert system.band is None and system._blocks is None and system.spectral_form() is None
        return [A0.toarray(), A1.toarray()], [0.0, 0.6], system
    if kind == "reducible":
        n = 30
        A0 = sp.triu(sp.random(n, n, density=0.2, random_state=rng)) + sp.diags(rng.uniform(-2, 0, n))
        A0 = A0.tolil()
        A0[5, 4] = A0[4, 5] = 0.7     # one 2 x 2 block among 1 x 1 ones
        perm = rng.permutation(n)
        A0 = A0.tocsr()[perm][:, perm]
        A1 = sp.diags(rng.uniform(-1, 1, n)).tocsr()[perm][:, perm]
        system = LargeSystem([A0.tocsc(), A1.tocsc()], np.array([0.0, 1.4]), True)
        assert system._blocks is not None
        return [A0.toarray(), A1.toarray()], [0.0, 1.4], system
    assert kind == "modal"
    n = 50
    A0 = tridiagonal(n, 1.0, -3.0, 1.0)
    system = LargeSystem([A0.tocsc(), -0.7 * sp.identity(n, format="csc")], np.array([0.0, 2.0]), True)
    assert system.spectral_form() is not None
    return [A0.toarray(), -0.7 * np.eye(n)], [0.0, 2.0], system


KINDS = ["dense", "large dense", "low rank", "banded", "general sparse", "reducible", "modal"]
# Finite differences of log det (sparse paths) are accurate to about 1e-6 away from a zero.
TRACE_RTOL = {"banded": 1e-5, "general sparse": 1e-5, "reducible": 1e-5, "modal": 1e-5}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(2))
def test_each_implementation_gives_the_phase_trace_and_solves_of_delta(kind, seed):
    rng = np.random.default_rng(40 + seed)
    matrices, delays, system = build(kind, rng)
    lam = rng.uniform(-1.0, 2.0, 6) + 1j * rng.uniform(-8.0, 8.0, 6)
    phase, trace, status = system.log_derivatives(lam)
    assert np.all(status == REGULAR)
    V = rng.standard_normal((system.n, 2)) + 1j * rng.standard_normal((system.n, 2))
    X = system.solve_at(lam, V)
    assert X.shape == (lam.size, system.n, 2)
    signs = [np.linalg.slogdet(delta(matrices, delays, z))[0] for z in lam]
    for i, z in enumerate(lam):
        D, D_prime = delta(matrices, delays, z), delta_prime(matrices, delays, z)
        # The phase up to a constant of the system (a sparse LU's fixed column order).
        turn = np.exp(1j * (phase[i] - phase[0])) / (signs[i] / signs[0])
        assert abs(np.angle(turn)) <= 1e-8
        exact = np.trace(np.linalg.solve(D, D_prime))
        assert abs(trace[i] - exact) <= TRACE_RTOL.get(kind, 1e-9) * abs(exact)
        np.testing.assert_allclose(X[i], np.linalg.solve(D, V), rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("kind", ["dense", "banded", "general sparse"])
def test_a_point_where_delta_is_singular_or_not_finite_is_reported(kind):
    matrices, delays, system = build(kind, np.random.default_rng(3))
    mu = complex(np.linalg.eigvals(matrices[0] + 0.0)[0])
    undelayed = LargeSystem([matrices[0]], np.array([0.0]), False) if kind == "dense" else \
        LargeSystem([sp.csc_matrix(matrices[0])], np.array([0.0]), True)
    exact_zero = np.array([0.0 + 0.0j])
    singular = LargeSystem([np.zeros((3, 3))], np.array([0.0]), False) if kind == "dense" else \
        LargeSystem([sp.csc_matrix((3, 3))], np.array([0.0]), True)
    _, trace, status = singular.log_derivatives(exact_zero)
    assert status[0] == SINGULAR and not np.isfinite(trace[0])
    assert np.all(np.isnan(singular.solve_at(exact_zero, np.eye(3, dtype=complex))))
    # Close to an eigenvalue of the undelayed matrix the logarithmic derivative is about 1 / distance.
    _, trace, status = undelayed.log_derivatives(np.array([mu + 1e-9]))
    assert status[0] == REGULAR and abs(trace[0] * 1e-9 - 1.0) <= 1e-3
    if kind == "dense":
        _, _, status = system.log_derivatives(np.array([-1e6 + 0j]))
        assert status[0] == OVERFLOW


def lambert_modes(mu, b, h, branches=12):
    return np.concatenate([mu + lambertw(b * h * np.exp(-mu * h), k) / h
                           for k in range(-branches, branches + 1)])


def modal_sparse(rng, n):
    """A tridiagonal Toeplitz matrix (similar to a symmetric one, well conditioned), its known
    eigenvalues, and a scalar delayed term: every root is a Lambert W value of one mode."""
    low, high = rng.uniform(0.5, 1.0), rng.uniform(0.5, 1.0)
    d = rng.uniform(-3.0, -1.0)
    L = tridiagonal(n, low, d, high)
    mu = d + 2.0 * math.sqrt(low * high) * np.cos(np.arange(1, n + 1) * np.pi / (n + 1))
    b, h = rng.uniform(-2.0, -0.5), rng.uniform(0.5, 2.0)
    return [L.tocsc(), b * sp.identity(n, format="csc")], np.array([0.0, h]), lambert_modes(mu, b, h)


@pytest.mark.parametrize("seed", range(6))
def test_newton_on_det_converges_quadratically_on_a_sparse_system(seed):
    rng = np.random.default_rng(70 + seed)
    matrices, delays, exact = modal_sparse(rng, 24)
    system = LargeSystem(matrices, delays, True)
    exact = exact[np.abs(exact) < 30]
    # Starts closer to their root than to any other.
    spacing = np.array([np.partition(np.abs(exact - z), 1)[1] for z in exact])
    start = exact + 0.05 * spacing * np.exp(2j * np.pi * rng.uniform(size=exact.size))
    found = refine(system, start)
    assert np.all(found.converged & found.simple)
    np.testing.assert_allclose(found.roots, exact, rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("seed", range(4))
def test_the_shared_count_is_the_same_for_a_sparse_system_and_its_dense_form(seed):
    rng = np.random.default_rng(90 + seed)
    matrices, delays, exact = modal_sparse(rng, 30)
    r = float(rng.uniform(-2.5, -0.5))
    expected = int(np.count_nonzero(exact.real > r))
    sparse = vantor.DelaySystem(matrices, delays)
    dense = pyvantor.lagsys([A.toarray() for A in matrices], delays.tolist())
    assert vantor.count_roots(sparse, r) == vantor.count_roots(dense, r) == expected
    # The same, with the system taking the general sparse path (no modal form).
    system = LargeSystem([matrices[0] + sp.diags(np.full(29, 1e-3), 1), matrices[1]], delays, True)
    assert system.spectral_form() is None
    assert count_right_of(system, r)[0] == expected


@pytest.mark.parametrize("seed", range(4))
def test_the_shared_resolver_proves_the_roots_of_a_sparse_system_in_a_box(seed):
    rng = np.random.default_rng(110 + seed)
    matrices, delays, exact = modal_sparse(rng, 16)
    # No modal form: every count and solve takes a sparse factorization.
    matrices[0] = (matrices[0] + sp.diags(np.full(15, 1e-12), 1)).tocsc()
    system = LargeSystem(matrices, delays, True)
    assert system.spectral_form() is None
    y0 = float(rng.uniform(0.0, 10.0))
    box = (-3.0, 1.0, y0, y0 + 6.0)
    inside = exact[(exact.real > box[0]) & (exact.real < box[1]) & (exact.imag > box[2])
                   & (exact.imag < box[3])]
    # No seeds: the contour-integral eigensolver on the cells finds them all.
    z, m = Resolver(system).resolve(box, inside.size)
    assert int(m.sum()) == inside.size and np.all(m == 1)
    np.testing.assert_allclose(np.sort_complex(z), np.sort_complex(inside), rtol=1e-9, atol=1e-9)


def triangular_modes(rng, n, h):
    """Scalar modes a_j + b_j exp(-lambda h) coupled upper-triangularly and permuted: a sparse
    reducible system whose determinant is the product of the modes' (Lambert W roots)."""
    a, b = rng.uniform(-1.0, 0.0, n), rng.uniform(-3.0, -1.0, n)
    A0 = sp.diags(a) + sp.triu(sp.random(n, n, density=3.0 / n, random_state=rng), 1)
    perm = rng.permutation(n)
    A0 = sp.csc_matrix(A0.tocsr()[perm][:, perm])
    A1 = sp.csc_matrix(sp.diags(b).tocsr()[perm][:, perm])
    exact = np.concatenate([a + lambertw(b * h * np.exp(-a * h), k) / h for k in range(-40, 41)])
    return [A0, A1], np.array([0.0, h]), exact


def rotation_modes(rng, blocks, h):
    """2 x 2 blocks [[alpha, omega], [-omega, alpha]] beside beta I at delay h, coupled
    upper-triangularly and permuted: each block's roots are mu + W_k(beta h exp(-mu h)) / h with
    mu = alpha +- i omega, spread up the axis by omega."""
    alpha, omega = rng.uniform(-1.0, 0.0, blocks), rng.uniform(0.0, 60.0, blocks)
    beta = rng.uniform(-3.0, -1.0, blocks)
    n = 2 * blocks
    rotation = sp.block_diag([np.array([[a, w], [-w, a]]) for a, w in zip(alpha, omega)])
    A0 = rotation + sp.triu(sp.random(n, n, density=3.0 / n, random_state=rng), 2)
    perm = rng.permutation(n)
    A0 = sp.csc_matrix(A0.tocsr()[perm][:, perm])
    A1 = sp.csc_matrix(sp.diags(np.repeat(beta, 2)).tocsr()[perm][:, perm])
    mu = np.concatenate([alpha + 1j * omega, alpha - 1j * omega])
    b = np.concatenate([beta, beta])
    exact = np.concatenate([mu + lambertw(b * h * np.exp(-mu * h), k) / h for k in range(-40, 41)])
    return [A0, A1], np.array([0.0, h]), exact


@pytest.mark.parametrize("blocks, seed", [(40, 0), (40, 1), (60, 0)])
def test_roots_in_a_box_far_up_the_axis_of_a_sparse_system(blocks, seed):
    # Hundreds of roots lie right of the box's left side; only those inside are computed: seeded
    # by Arnoldi (up to 24 roots) or by the resolver's eigensolver alone (more).
    rng = np.random.default_rng(130 + seed)
    matrices, delays, exact = rotation_modes(rng, blocks, 1.0)
    box = (-2.0, 1.0, 28.0, 34.0)
    res = vantor.roots_in_box(vantor.DelaySystem(matrices, delays), box)
    inside = exact[(exact.real >= box[0]) & (exact.real <= box[1]) & (exact.imag >= box[2])
                   & (exact.imag <= box[3])]
    assert np.count_nonzero(exact.real > box[0]) > 300 and inside.size >= 10
    assert res.complete and res.count == inside.size == int(res.multiplicity.sum())
    np.testing.assert_allclose(np.sort_complex(res.roots), np.sort_complex(inside), rtol=1e-9)


def test_all_roots_of_a_sparse_system_counts_first_and_refuses_more_than_max_count():
    matrices, delays, exact = triangular_modes(np.random.default_rng(150), 20, 1.0)
    sys = vantor.DelaySystem(matrices, delays)
    right = exact[exact.real >= -1.5]
    with pytest.raises(ValueError, match=rf"{right.size} roots lie right of r = -1.5, more than "
                                         rf"max_count = {right.size - 1}"):
        vantor.all_roots(sys, -1.5, max_count=right.size - 1)
    with pytest.raises(TypeError, match="max_count must be an integer"):
        vantor.all_roots(sys, -1.5, max_count=2.5)
    res = vantor.all_roots(sys, -1.5, max_count=right.size)
    assert res.complete and res.count == right.size
    np.testing.assert_allclose(np.sort_complex(res.roots), np.sort_complex(right), rtol=1e-9)


def test_a_box_centred_on_a_root_of_a_sparse_system():
    # A mode with a + b = 0 has the root 0, at the centre of a box symmetric about it.
    matrices, delays, exact = triangular_modes(np.random.default_rng(170), 12, 1.0)
    A0, A1 = matrices
    A0 = A0.tolil()
    i = int(np.flatnonzero(A0.diagonal() != 0)[0])
    A0[i, i] = -A1[i, i]
    a, b = A0.diagonal(), A1.diagonal()
    exact = np.concatenate([a + lambertw(b * np.exp(-a), k) for k in range(-6, 7)])
    res = vantor.roots_in_box(vantor.DelaySystem([A0.tocsc(), A1], delays), (-1.0, 1.0, -1.0, 1.0))
    inside = exact[(np.abs(exact.real) <= 1.0) & (np.abs(exact.imag) <= 1.0)]
    assert res.complete and res.count == inside.size and np.min(np.abs(res.roots)) <= 1e-14
    np.testing.assert_allclose(np.sort_complex(res.roots), np.sort_complex(inside), rtol=1e-9, atol=1e-12)


def test_a_root_whose_estimate_stalled_beside_a_neighbour_is_located_not_returned_rough():
    # The roots of a hundred modes crowd this box (the chains of one delay meet there). Newton's
    # method from one estimate stalled 1e-3 from its root; its circle counts one root, and the
    # root is located in that circle: returning the estimate itself was a wrong root, 7e-3 off.
    matrices, delays, exact = rotation_modes(np.random.default_rng(130), 100, 1.0)
    box = (-4.0, -3.5, 32.5, 33.5)
    res = vantor.roots_in_box(vantor.DelaySystem(matrices, delays), box)
    inside = exact[(exact.real >= box[0]) & (exact.real <= box[1]) & (exact.imag >= box[2])
                   & (exact.imag <= box[3])]
    assert res.complete and res.count == inside.size == 39
    np.testing.assert_allclose(np.sort_complex(res.roots), np.sort_complex(inside), rtol=1e-12)
