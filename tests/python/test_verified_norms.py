"""Proven H-infinity norms and stability radii: the brackets hold against 50-digit references on
systems near the stability boundary and in ill-conditioned coordinates, where the rounding of
G(i omega) is larger than any fixed margin; and they stop holding when the rounding bounds are
removed on purpose."""

import warnings

import mpmath
import numpy as np
import pytest
import vantor
from vantor._numerics import enclosure

import pyvantor

mpmath.mp.dps = 50


def scalar(a, b, h):
    """x' = -a x - b x(t - h) + u, y = x: G(s) = 1 / (s + a + b exp(-s h))."""
    return pyvantor.lagsys([np.array([[-a]]), np.array([[-b]])], [0.0, h])


def scalar_peak(a, b, h, omega):
    """max |G(i w)| in 50 digits: the minimum of |i w + a + b exp(-i w h)|^2 near omega."""
    a, b, h = mpmath.mpf(a), mpmath.mpf(b), mpmath.mpf(h)

    def size(w):
        return abs(1j * w + a + b * mpmath.exp(-1j * w * h)) ** 2

    if omega == 0.0:
        return 1 / abs(a + b)
    w = mpmath.findroot(lambda w: mpmath.diff(size, w), mpmath.mpf(omega))
    return 1 / mpmath.sqrt(size(w))


def boundary_family(count, seed):
    """Scalar systems a relative distance 10^-9 ... 10^-4 inside their delay margin."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        a, b = rng.uniform(-0.5, 0.5), rng.uniform(1.0, 3.0)
        if b <= abs(a):
            continue
        omega = np.sqrt(b * b - a * a)          # |i w + a| = b on the crossing
        h_star = (np.pi - np.arctan2(omega, a)) / omega   # arg(i w + a) = pi - w h
        out.append((a, b, h_star * (1.0 - 10.0 ** rng.uniform(-9, -4)), omega))
    return out


@pytest.mark.parametrize("a, b, h, omega", boundary_family(8, 1213) + [
    (-0.12681755921692228, 1.7780510130314782, 0.8454426946072031, 1.7735)])
def test_norm_near_the_boundary_is_bracketed(a, b, h, omega):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # a bracket wider than rtol is said
        found = vantor.hinf_norm(scalar(a, b, h), [[1.0]], [[1.0]], rtol=1e-11)
    true = scalar_peak(a, b, h, found.frequency)
    assert mpmath.mpf(found.norm) <= true <= mpmath.mpf(found.upper)


def test_a_bracket_wider_than_rtol_is_said():
    a, b, h = -0.12681755921692228, 1.7780510130314782, 0.8454426946072031
    with pytest.warns(RuntimeWarning, match="wider than rtol"):
        found = vantor.hinf_norm(scalar(a, b, h), [[1.0]], [[1.0]], rtol=1e-11)
    assert found.upper / found.norm - 1.0 > 1e-11


def rotation(t):
    return np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])


def resonance(stretch):
    """A lightly damped oscillator in coordinates T of condition 1 / stretch, with its input and
    output: G(s) = 1 / (d(s)^2 + 1), d(s) = s + z - 0.1 z exp(-s / 2), in any coordinates."""
    z = 1e-5
    A0 = np.array([[-z, 1.0], [-1.0, -z]])
    A1 = 0.1 * z * np.eye(2)
    T = rotation(0.3) @ np.diag([1.0, stretch]) @ rotation(0.7).T
    Ti = np.linalg.inv(T)
    sys = pyvantor.lagsys([T @ A0 @ Ti, T @ A1 @ Ti], [0.0, 0.5])
    return sys, T @ np.array([[0.0], [1.0]]), np.array([[1.0, 0.0]]) @ Ti


def resonance_peak(omega):
    z = mpmath.mpf(1e-5)

    def size(w):
        d = 1j * w + z - z / 10 * mpmath.exp(-1j * w / 2)
        return abs(d * d + 1) ** 2

    w = mpmath.findroot(lambda w: mpmath.diff(size, w), mpmath.mpf(omega), tol=1e-40)
    return 1 / mpmath.sqrt(size(w))


@pytest.mark.parametrize("stretch", [1.0, 0.1, 1e-2])
def test_resonance_in_ill_conditioned_coordinates_is_bracketed(stretch):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        found = vantor.hinf_norm(*resonance(stretch), rtol=1e-10)
    true = resonance_peak(found.frequency)
    assert mpmath.mpf(found.norm) <= true <= mpmath.mpf(found.upper)


def test_coordinates_too_ill_conditioned_for_a_proof_are_refused():
    # Condition 1e4: the proven rounding of G near the peak exceeds the value (double precision
    # gives about 2e-6 there in practice, but no bound can show it).
    with pytest.raises(RuntimeError, match="too ill-conditioned"):
        vantor.hinf_norm(*resonance(1e-4), rtol=1e-10)


@pytest.mark.parametrize("a, b, h, omega", boundary_family(4, 7))
def test_stability_radius_is_bracketed(a, b, h, omega):
    # With unit weights on both terms, the radius is min_w |i w + a + b e^{-i w h}| / 2.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        found = vantor.stability_radius(scalar(a, b, h), rtol=1e-11)
    true = 1 / (2 * scalar_peak(a, b, h, found.frequency))
    assert mpmath.mpf(found.lower) <= true <= mpmath.mpf(found.radius)


def test_removing_the_rounding_bounds_breaks_the_bracket(monkeypatch):
    # The bounds on the rounding carry the proof: without them the bracket of a system
    # 2.6e-9 inside its delay margin misses the true norm.
    a, b, h = -0.12681755921692228, 1.7780510130314782, 0.8454426946072031
    monkeypatch.setattr(enclosure, "gamma", lambda k: 0.0)
    monkeypatch.setattr(enclosure, "char_errors",
                        lambda data, omega, derivative=False: np.zeros((omega.size, 1, 1)))
    found = vantor.hinf_norm(scalar(a, b, h), [[1.0]], [[1.0]], rtol=1e-11)
    true = scalar_peak(a, b, h, found.frequency)
    assert not mpmath.mpf(found.norm) <= true <= mpmath.mpf(found.upper)


@pytest.mark.parametrize("shape", [(1, 1), (1, 4), (4, 1), (2, 2), (3, 5), (6, 6)])
def test_singular_value_bounds_hold_against_50_digits(shape):
    rng = np.random.default_rng(sum(shape))
    M = (rng.normal(size=(3,) + shape) + 1j * rng.normal(size=(3,) + shape)) * 10.0 ** rng.uniform(-5, 5, (3, 1, 1))
    error = np.array([0.0, 1e-10, 1e-3]) * np.abs(M).max(axis=(1, 2))
    lower, upper = enclosure.sigma_max_bounds(M, error)
    for Mi, lo, up, e in zip(M, lower, upper, error):
        sigma = max(mpmath.svd_c(mpmath.matrix(Mi.tolist()), compute_uv=False))
        assert mpmath.mpf(lo) + e <= sigma * (1 + mpmath.mpf(1e-30)) and sigma <= mpmath.mpf(up) - e
        assert up - lo <= 2 * e + 1e-13 * float(sigma)


def test_a_near_singular_axis_is_refused_not_bracketed():
    # 1e-15 inside the margin: Delta(i w) is singular to within its rounding.
    a, b = 0.0, 1.0
    h = (np.pi / 2) * (1.0 - 1e-15)
    with pytest.raises((RuntimeError, ValueError), match="singular|not stable|imaginary axis"):
        vantor.hinf_norm(scalar(a, b, h), [[1.0]], [[1.0]])
