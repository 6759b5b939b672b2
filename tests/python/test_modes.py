"""Modal expansions against Lambert W (the roots of x' = b x(t - tau) and their residues in
closed form), systems similar to decoupled scalar ones, the simulated responses of a PI loop at
long times, dcgain, and bad input."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import lambertw

import pyvantor
import vantor

control = pytest.importorskip("control")


def scalar(b, tau):
    return pyvantor.lagsys([np.zeros((1, 1)), np.array([[b]])], [0.0, tau])


def lambert_roots(b, tau, r):
    """The roots W_k(b tau) / tau with real part >= r."""
    roots = np.array([lambertw(b * tau, k) / tau for k in range(-40, 41)])
    return roots[roots.real >= r]


@pytest.mark.parametrize("b, tau, r", [(-1.0, 1.0, -3.0), (-0.5, 1.0, -2.5), (-1.5, 2.0, -1.5),
                                       (0.3, 1.0, -2.0), (-3.0, 0.01, -300.0)])
def test_roots_and_residues_of_the_free_scalar_response_are_lambert_ws(b, tau, r):
    # From x = 1 on [-tau, 0], the residue at a root lam is b / (lam (1 + lam tau)).
    modes = vantor.modal_expansion(scalar(b, tau), r, "initial", X0=1.0)
    exact = lambert_roots(b, tau, r)
    assert modes.poles.size == exact.size
    for lam in exact:
        j = np.argmin(np.abs(modes.poles - lam))
        assert abs(modes.poles[j] - lam) <= 1e-9 * abs(lam)
        residue = b / (lam * (1.0 + lam * tau))
        assert abs(modes.coefficients[j][0, 0, 0] - residue) <= 1e-9 * abs(residue)
        assert np.all(np.abs(modes.coefficients[j][1:]) <= 1e-9 * abs(residue))
    assert modes.abscissa == pytest.approx(np.max(exact.real), rel=1e-9)


@pytest.mark.parametrize("seed", range(3))
def test_a_system_similar_to_decoupled_scalar_ones_has_the_scalar_residues_along_q(seed):
    rng = np.random.default_rng(seed)
    b = rng.uniform(-1.4, -0.3, 3)
    Q = rng.normal(size=(3, 3)) + 3.0 * np.eye(3)
    sys = pyvantor.lagsys([np.zeros((3, 3)), Q @ np.diag(b) @ np.linalg.inv(Q)], [0.0, 1.0])
    modes = vantor.modal_expansion(sys, -1.5, "initial", X0=Q @ np.ones(3))
    expected = sum(lambert_roots(bi, 1.0, -1.5).size for bi in b)
    assert modes.poles.size == expected
    for i, bi in enumerate(b):
        for lam in lambert_roots(bi, 1.0, -1.5):
            j = np.argmin(np.abs(modes.poles - lam))
            np.testing.assert_allclose(modes.coefficients[j][0, :, 0], Q[:, i] * bi / (lam * (1.0 + lam)),
                                       rtol=1e-8, atol=1e-12)


@pytest.fixture(scope="module")
def pi_loop():
    process = vantor.DelayLTI.from_control(control.tf([1], [2, 1]), input_delay=0.8)
    return vantor.feedback(process * control.tf([0.8, 0.5], [1, 0]))


@pytest.mark.parametrize("kind, simulate", [("step", vantor.step_response),
                                            ("impulse", vantor.impulse_response)])
def test_the_expansion_meets_the_simulation_at_long_times(pi_loop, kind, simulate):
    r = -2.0
    modes = vantor.modal_expansion(pi_loop, r, kind)
    t = np.linspace(6.0, 20.0, 15)
    simulated = simulate(pi_loop, t, rtol=1e-11).outputs
    # The remainder decays at least like e^(r t): from the first time on, until the simulation's
    # own error.
    gap = np.abs(simulated - modes(t))
    assert gap[0] < 1e-3
    assert np.all(gap <= gap[0] * np.exp(r * (t - t[0])) + 1e-10)
    assert modes.abscissa == pytest.approx(vantor.spectral_abscissa(pi_loop.delay_system()).abscissa,
                                           rel=1e-12)


def test_the_cancelling_pi_loops_step_residues_are_closed_forms():
    # C = 1.25 + 0.625 / s cancels the pole of e^(-0.8 s) / (2 s + 1): L = a e^(-h s) / s, and the
    # step's transform a e^(-h s) / (s (s + a e^(-h s))) has the residue -1 / (1 + h lam) at each
    # root lam = W_k(-a h) / h, 1 at 0 and none at the cancelled pole -0.5.
    a, h = 0.625, 0.8
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0, 1.0]), input_delay=h)
    closed = vantor.feedback(process * control.tf([1.25, 0.625], [1.0, 0.0]))
    modes = vantor.modal_expansion(closed, -4.0)
    expected = {**{complex(lam): -1.0 / (1.0 + h * lam) for lam in lambert_roots(-a, h, -4.0)},
                0j: 1.0, -0.5 + 0j: 0.0}
    assert modes.poles.size == len(expected)
    for lam, residue in expected.items():
        j = np.argmin(np.abs(modes.poles - lam))
        assert abs(modes.poles[j] - lam) <= 1e-9
        assert abs(modes.coefficients[j][0, 0, 0] - residue) <= 1e-9


def test_the_steps_constant_mode_is_the_dc_gain():
    plant = vantor.DelayLTI.from_control(control.tf([3.0, 1.0], [2.0, 3.0, 1.0]), input_delay=0.4)
    closed = vantor.feedback(plant, 0.5)
    modes = vantor.modal_expansion(closed, -1.0)
    zero = np.flatnonzero(modes.poles == 0.0)
    assert zero.size == 1
    assert modes.coefficients[zero[0]][0, 0, 0] == pytest.approx(vantor.dcgain(closed), rel=1e-10)


def test_a_lagsys_step_with_b_c_d_matches_its_simulation():
    A0 = np.array([[-1.0, 0.5], [0.0, -2.0]])
    A1 = np.array([[0.2, 0.0], [0.3, -0.4]])
    sys = pyvantor.lagsys([A0, A1], [0.0, 0.7])
    B, C, D = np.array([[1.0], [1.0]]), np.array([[1.0, -1.0]]), np.array([[0.5]])
    modes = vantor.modal_expansion(sys, -4.0, B=B, C=C, D=D)
    t = np.linspace(5.0, 8.0, 4)
    simulated = vantor.step_response(sys, t, B=B, C=C, D=D, rtol=1e-11).outputs
    np.testing.assert_allclose(modes(t), simulated, atol=1e-9)


@pytest.mark.parametrize("call, error, match", [
    (lambda: vantor.modal_expansion(scalar(-1.0, 1.0), -1.0, "ramp"), ValueError, "kind"),
    (lambda: vantor.modal_expansion(scalar(-1.0, 1.0), float("nan"), "initial", X0=1.0), ValueError, "r"),
    (lambda: vantor.modal_expansion(scalar(-1.0, 1.0), -1.0, "initial"), TypeError, "X0"),
    (lambda: vantor.modal_expansion(scalar(-1.0, 1.0), -1.0), TypeError, "B"),
    (lambda: vantor.modal_expansion(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0])), -1.0,
                                    "initial"), ValueError, "initial"),
    (lambda: vantor.modal_expansion(vantor.DelaySystem([-sp.identity(3)], [0.0]), -1.0, B=np.ones((3, 1))),
     TypeError, "sparse"),
])
def test_bad_input_names_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call()
