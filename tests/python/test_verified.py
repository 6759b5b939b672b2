"""Proven counts: rigorous bounds on the samples of det Delta, checked against Lambert W, closed forms
and 50-digit evaluations, on systems whose scales and boundaries defeat fixed tolerances."""

import mpmath
import numpy as np
import pytest
import vantor
from reference import lambert_roots
from scipy.stats import ortho_group
from vantor import _kernels
from vantor._contract.adapt import as_system
from vantor._contract.base import ProvenSamples
from vantor._contract.dense import SystemData


def diagonal(a, b, h):
    """x_i' = a_i x_i + b_i x_i(t - h): det Delta factors into the scalar equations."""
    return vantor.DelaySystem([np.diag(a), np.diag(b)], [0.0, h])


def lambert_count(a, b, h, r):
    """Roots right of r of the decoupled system, by Lambert W per block."""
    return sum(int(np.sum(lambert_roots(ai, bi, h, r).real > r)) if bi else int(ai > r)
               for ai, bi in zip(a, b))


def mp_det(A, h, z):
    mpmath.mp.dps = 50
    n = A[0].shape[0]
    z = mpmath.mpc(z)
    M = mpmath.matrix(n, n)
    for i in range(n):
        M[i, i] = z
    for Ak, hk in zip(A, h):
        w = mpmath.exp(-z * hk)
        for i in range(n):
            for j in range(n):
                M[i, j] -= w * mpmath.mpf(float(Ak[i, j]))
    return mpmath.det(M)


@pytest.mark.parametrize("seed", range(40))
def test_kernel_bounds_hold_against_50_digits(seed):
    rng = np.random.default_rng(seed)
    n, m = rng.integers(1, 4), rng.integers(1, 4)
    A = [rng.normal(size=(n, n)) * 10.0 ** rng.uniform(-3, 3) for _ in range(m)]
    h = np.concatenate(([0.0], rng.uniform(0.1, 3.0, m - 1)))
    z = rng.normal(size=6) * 3 + 1j * rng.normal(size=6) * 10
    found = _kernels.verified_log_derivatives(np.array(A), h, z.astype(complex))
    phase, _, status, beta, mu, error, tau, log_det, norm = found[:9]
    for zi, p, s, b, u, e, t, ld, nb in zip(z, phase, status, beta, mu, error, tau, log_det, norm):
        assert s == 0
        D = zi * np.eye(n) - sum(Ak * np.exp(-zi * hk) for Ak, hk in zip(A, h))
        Dp = np.eye(n) + sum(hk * Ak * np.exp(-zi * hk) for Ak, hk in zip(A, h))
        # The balancing similarity is unknown here; spectral radii are invariant under it.
        assert b >= 1.0 / np.abs(np.linalg.eigvals(D)).min() * (1 - 1e-9)
        assert u >= np.abs(np.linalg.eigvals(np.linalg.solve(D, Dp))).max() * (1 - 1e-9)
        det = mp_det(A, h, zi)
        gap = abs((p - float(mpmath.arg(det)) + np.pi) % (2 * np.pi) - np.pi)
        assert gap <= e
        assert ld <= float(mpmath.log(abs(det)))
        assert t >= abs(np.trace(np.linalg.solve(D, Dp))) * (1 - 1e-9)
        assert nb >= np.abs(np.linalg.eigvals(D)).max() * (1 - 1e-9)


@pytest.mark.parametrize("seed", range(12))
def test_stiff_systems_keep_their_slow_mode(seed):
    # Roots -slow and -fast, slow / fast down to 1e-14; behind an orthogonal similarity down to
    # 1e-9 (further, the slow root drowns in the rounding of the given matrix's entries).
    rng = np.random.default_rng(seed)
    slow, fast = 10.0 ** rng.uniform(-7, -5), 10.0 ** rng.uniform(3, 7)
    Q = np.eye(2)
    if seed % 2:
        slow, fast = 10.0 ** rng.uniform(-6, -3), 10.0 ** rng.uniform(0, 3)
        Q = ortho_group.rvs(2, random_state=rng)
    system = vantor.DelaySystem([Q @ np.diag([-slow, -fast]) @ Q.T], [0.0])
    assert vantor.is_stable(system)
    assert vantor.count_roots(system, 0.0) == 0
    assert vantor.count_roots(system, -2.0 * slow) == 1
    assert vantor.count_roots(system, -0.5 * slow) == 0


# The slow modes: x' = a x + b x(t - 1) with a, b of order 1e-7, beside x' = -x.
SLOW = [
    ([-1e-6, -1.05e-6, -1.0], [1e-7, 1e-7, 0.0]),
    ([2e-8 * (1 + 1e-7) - 1e-7, -3e-8 * (1 + 1e-7) - 1e-7, -1.0], [1e-7, 1e-7, 0.0]),
]


@pytest.mark.parametrize("a, b", SLOW)
@pytest.mark.parametrize("offset", [-1e-3, 1e-3, 0.3])
def test_mixed_scale_counts_match_lambert_w(a, b, offset):
    system = diagonal(a, b, 1.0)
    slow = np.concatenate([lambert_roots(ai, bi, 1.0, -1e-3) for ai, bi in zip(a[:2], b[:2])])
    slow = np.sort(slow[np.abs(slow) < 1e-5].real)
    # Lines just beside each slow root (relative 1e-3 of its modulus) and between them.
    for root in slow:
        r = root + offset * abs(root)
        assert vantor.count_roots(system, r) == lambert_count(a, b, 1.0, r)


def test_an_unstable_slow_root_beside_a_stable_one_is_seen():
    a, b = SLOW[1]
    system = diagonal(a, b, 1.0)
    assert not vantor.is_stable(system)
    assert vantor.count_roots(system, 0.0) == 1


@pytest.mark.parametrize("h", [0.5, 1.0, 2.0, 3.0, 4.0])
def test_a_double_root_on_the_line_counts_twice(h):
    # x' = x / h - x(t - h) / h: det Delta = lambda^2 h / 2 + O(lambda^3).
    system = diagonal([1.0 / h], [-1.0 / h], h)
    assert vantor.count_roots(system, 0.0) == 2
    cert = vantor.certify(system, 0.0)
    assert cert.complete and cert.count == 2
    found = vantor.distinct_roots(system, -0.1)
    assert list(found.multiplicity) == [2] and abs(found.roots[0]) < 1e-7


def test_strongly_non_normal_systems_are_still_counted():
    # det Delta = (lambda + 1)(lambda + 2), yet ||Delta^-1|| ~ exp(-50 Re lambda) on the contour.
    system = vantor.DelaySystem([np.diag([-1.0, -2.0]), np.array([[0.0, 1.0], [0.0, 0.0]])], [0.0, 50.0])
    assert vantor.count_roots(system, -2.5) == 2
    assert vantor.count_roots(system, -1.5) == 1


def tampered(data, **changes):
    """The system with its proven samples altered: a proof that no longer holds."""

    class Tampered(SystemData):
        def proven_log_derivatives(self, lam):
            found = SystemData.proven_log_derivatives(self, lam)
            return ProvenSamples(*(changes[name](value) if name in changes else value
                                   for name, value in zip(ProvenSamples._fields, found)))

    return Tampered(data.matrices, data.delays, data.norms, data.unit)


def test_a_count_whose_phases_cannot_be_proven_is_not_claimed(recwarn):
    # Every sample's argument claimed only to within 2 rad: nothing is proven. Each line tried is
    # moved, the last one followed in floating point, and the count says it is unproven; as an
    # error, the warning refuses the count.
    import warnings

    from vantor._numerics.winding import count_right_of
    data = as_system(diagonal([0.0], [-1.0], 1.0))
    assert count_right_of(data, -1.0)[0] == 2
    assert not [w for w in recwarn if issubclass(w.category, vantor.UnprovenWarning)]
    broken = tampered(data, error=lambda e: np.full_like(e, 2.0))
    with pytest.warns(vantor.UnprovenWarning, match="not proven"):
        count_right_of(broken, -1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantor.UnprovenWarning)
        with pytest.raises(vantor.UnprovenWarning):
            count_right_of(broken, -1.0)


def test_phases_off_by_less_than_their_bound_give_the_same_count():
    # Every sample's argument moved by up to 0.3 rad and claimed to within 0.35: the count only
    # needs each error below 3 pi / 8, so it must not change.
    from vantor._numerics.winding import zeros_in_rects
    data = as_system(diagonal([-0.5], [-4.0], 3.0))
    box = np.array([[-1.0, 6.0, -20.0, 20.0]]) / data.unit
    rng = np.random.default_rng(0)
    shaken = tampered(data, phase=lambda p: p + rng.uniform(-0.3, 0.3, p.size),
                      error=lambda e: np.maximum(e, 0.35))
    counts, hit = zeros_in_rects(shaken, box, prove=True)
    assert not hit[0]
    roots = lambert_roots(-0.5, -4.0, 3.0, -1.0)
    assert counts[0] == zeros_in_rects(data, box, prove=True)[0][0] == np.sum(np.abs(roots.imag) < 20.0) > 10


@pytest.mark.parametrize("a, b", SLOW)
def test_mixed_scale_roots_are_found_each_on_its_own_scale(a, b):
    # Two simple slow roots 5e-8 apart beside a mode at -1: never merged into a double root.
    system = diagonal(a, b, 1.0)
    expected = np.sort_complex(np.concatenate(
        [lambert_roots(ai, bi, 1.0, -1.5) for ai, bi in zip(a[:2], b[:2])] + [np.array([a[2]])]))
    found = vantor.all_roots(system, -1.5)
    assert list(found.multiplicity) == [1] * expected.size
    np.testing.assert_allclose(np.sort_complex(found.roots), expected, rtol=1e-9, atol=1e-15)
    top = vantor.spectral_abscissa(system)
    assert top.multiplicity == 1
    assert top.abscissa == pytest.approx(expected.real.max(), rel=1e-9)


def test_a_count_beyond_its_proof_budget_warns_and_stays_right(monkeypatch):
    from vantor._numerics import winding
    system = diagonal([-0.5], [-4.0], 3.0)
    exact = lambert_count([-0.5], [-4.0], 3.0, -1.0)
    monkeypatch.setattr(winding, "_PROOF_SAMPLES", 0)
    monkeypatch.setattr(winding.Samples, "covered", lambda self, za, *rest: np.zeros(za.size, dtype=bool))
    with pytest.warns(vantor.UnprovenWarning, match="not proven"):
        assert vantor.count_roots(system, -1.0) == exact


def _in_discs(found, truth):
    """How many true roots lie in each returned disc (radius times 1 + 1e-9 for the comparison)."""
    d = np.abs(truth[:, None] - found.roots[None, :])
    return (d <= found.radius[None, :] * (1 + 1e-9)).sum(axis=0)


@pytest.mark.parametrize("seed", range(16))
def test_root_discs_hold_exactly_their_multiplicity(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 4))
    a = rng.uniform(-2, 1, n) * 10.0 ** rng.uniform(-3, 0, n)
    b = rng.uniform(-1.5, 1.5, n) * 10.0 ** rng.uniform(-3, 0, n)
    h = float(rng.uniform(0.3, 3.0))
    r = -1.5
    found = vantor.all_roots(diagonal(a, b, h), r)
    truth = np.concatenate([lambert_roots(ai, bi, h, r - 0.5) for ai, bi in zip(a, b)])
    assert np.all(np.isfinite(found.radius))
    assert np.all(found.radius <= 1e-3 * np.maximum(1.0, np.abs(found.roots)))
    assert np.array_equal(_in_discs(found, truth), found.multiplicity)
    # Disjoint discs.
    gaps = np.abs(found.roots[:, None] - found.roots[None, :]) + np.diag(np.full(found.roots.size, np.inf))
    assert np.all(gaps >= found.radius[:, None] + found.radius[None, :])


def test_two_slow_roots_are_two_small_discs():
    found = vantor.all_roots(diagonal([-1e-6, -1.05e-6, -1.0], [1e-7, 1e-7, 0.0], 1.0), -2.0)
    truth = np.concatenate([lambert_roots(a, 1e-7, 1.0, -1.0) for a in (-1e-6, -1.05e-6)] + [[-1.0]])
    slow = np.abs(found.roots) < 1e-5
    assert found.multiplicity[slow].tolist() == [1, 1]
    assert np.all(found.radius[slow] <= 1e-9)
    assert np.array_equal(_in_discs(found, truth), found.multiplicity)


def test_a_double_root_has_one_disc_holding_two():
    found = vantor.all_roots(vantor.DelaySystem([np.ones((1, 1)), -np.ones((1, 1))], [0.0, 1.0]), -3.0)
    at_zero = np.argmin(np.abs(found.roots))
    assert found.multiplicity[at_zero] == 2 and abs(found.roots[at_zero]) < found.radius[at_zero] <= 1e-3


def test_a_disc_whose_count_disagrees_is_not_claimed(monkeypatch):
    from vantor._engines import resolve
    counted = resolve.zeros_in_circles

    def one_too_many(*args, **kwargs):
        counts, hit = counted(*args, **kwargs)
        return counts + 1, hit

    monkeypatch.setattr(resolve, "zeros_in_circles", one_too_many)
    z = np.array([-0.3181315052 - 1.3372357014j, -0.3181315052 + 1.3372357014j])
    radius = resolve.enclosures(as_system(vantor.DelaySystem([np.zeros((1, 1)), -np.ones((1, 1))],
                                                            [0.0, 1.0])), z, np.array([1, 1]))
    assert np.all(np.isnan(radius))


def _listed(name, system, r):
    """Roots, multiplicities and radii as each analysis returns them."""
    if name == "spectral_abscissa":
        res = vantor.spectral_abscissa(system)
        return np.array([res.root]), np.array([res.multiplicity]), np.array([res.radius])
    res = {"distinct_roots": lambda: vantor.distinct_roots(system, r),
           "certify": lambda: vantor.certify(system, r),
           "rightmost_roots": lambda: vantor.rightmost_roots(system, r=r)}[name]()
    return res.roots, res.multiplicity, res.radius


@pytest.mark.parametrize("name", ["spectral_abscissa", "distinct_roots", "certify", "rightmost_roots"])
@pytest.mark.parametrize("a, b", [([-1e-6, -1.05e-6, -1.0], [1e-7, 1e-7, 0.0]),
                                  ([-3e-9, 0.5, -1e3], [1e-9, -2.5, 0.0])])
def test_every_analysis_returns_proven_discs(name, a, b):
    r = -2.0
    roots, multiplicity, radius = _listed(name, diagonal(a, b, 1.0), r)
    truth = np.concatenate([lambert_roots(ai, bi, 1.0, r - 1.0) if bi else [ai] for ai, bi in zip(a, b)])
    inside = (np.abs(truth[:, None] - roots[None, :]) <= radius[None, :] * (1 + 1e-9)).sum(axis=0)
    assert np.all(np.isfinite(radius)) and np.array_equal(inside, multiplicity)
    assert np.all(radius <= 1e-3 * np.maximum(1.0, np.abs(roots)))


def test_discs_survive_pickling_and_replace_and_are_nan_for_sparse():
    import pickle

    import scipy.sparse as sp
    res = vantor.spectral_abscissa(diagonal([0.0], [-1.0], 1.0))
    assert 0 < res.radius < 1e-6
    assert pickle.loads(pickle.dumps(res)).radius == res.radius
    assert res._replace(r=0.0).radius == res.radius and tuple(res._replace(r=0.0))[3] == 0.0
    n = 40
    L = sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(n, n), format="csc") * (n + 1) ** 2 / np.pi ** 2
    listed = vantor.distinct_roots(vantor.DelaySystem([L, -0.5 * sp.identity(n, format="csc")], [0.0, 1.0]), -3.0)
    assert listed.roots.size and np.all(np.isnan(listed.radius))
