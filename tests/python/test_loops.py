"""Loops with dead time: the norms of a DelayLTI's channels against closed forms, dense scans
and the proven norm of a delay-free system; margins with proven crossing counts; Padé
approximations converging to the exact values; a Smith predictor's poles; steady-state gains."""

import numpy as np
import pytest
from scipy.linalg import matrix_balance
from scipy.special import lambertw

import vantor

control = pytest.importorskip("control")


def process(tau=0.8, a=1.0):
    """exp(-tau a s) / (2 a s + 1): the process in units of time a."""
    return vantor.DelayLTI.from_control(control.tf([1.0], [2.0 * a, 1.0]), input_delay=tau * a)


def controller(kp=1.25, ki=0.625, a=1.0):
    """kp + ki / (a s): its zero cancels the process pole for (1.25, 0.625)."""
    return control.tf([kp * a, ki], [a, 0.0])


def closed_form_loop(w, tau=0.8):
    """L(i w) of the cancelling PI loop: 0.625 exp(-0.8 i w) / (i w)."""
    s = 1j * w
    return 0.625 * np.exp(-tau * s) / s


def test_the_cancelling_pi_loop_matches_its_closed_forms():
    loop = process() * controller()
    margins = vantor.stability_margins(loop)
    # L = 0.625 e^{-0.8 s} / s: |L| = 1 at w = 0.625, arg L = -180 deg at 0.8 w = pi / 2.
    assert margins.proven and margins.confirmed and margins.closed_loop_stable
    assert margins.gain_crossovers == pytest.approx([0.625], rel=1e-13)
    assert margins.phase_margin == pytest.approx(90.0 - np.degrees(0.5), rel=1e-12)
    assert margins.delay_margin == pytest.approx((np.pi / 2 - 0.5) / 0.625, rel=1e-12)
    assert margins.phase_crossover == pytest.approx(np.pi / 1.6, rel=1e-13)
    assert margins.gain_margin == pytest.approx(np.pi, rel=1e-12)
    # Every phase crossover up to omega_top: 0.8 w = pi / 2 + 2 pi k.
    k = np.arange(margins.phase_crossovers.size)
    assert margins.phase_crossovers == pytest.approx((np.pi / 2 + 2 * np.pi * k) / 0.8, rel=1e-12)
    assert margins.phase_crossovers[-1] + 2.5 * np.pi > margins.omega_top
    # The sensitivity peak and the stability margin against a dense scan of 1 / |1 + L|.
    w = np.linspace(1.3, 1.6, 300_001)
    distance = np.abs(1 + closed_form_loop(w))
    sensitivity = vantor.hinf_norm(vantor.feedback(1, loop))
    assert sensitivity.norm <= 1 / distance.min() * (1 + 1e-12) <= sensitivity.upper * (1 + 1e-12)
    assert sensitivity.upper <= sensitivity.norm * (1 + 1e-8)
    assert sensitivity.norm == pytest.approx(1.590490, abs=5e-7)
    assert sensitivity.frequency == pytest.approx(1.4303, abs=1e-3)
    assert margins.stability_margin == pytest.approx(distance.min(), rel=1e-9)
    # Poles: (2 s + 1)(s + 0.625 e^{-0.8 s}), so -0.5 and W_k(-0.5) / 0.8.
    poles = vantor.poles(vantor.feedback(loop), r=-2.5)
    expected = [-0.5] + [complex(lambertw(-0.5, k)) / 0.8 for k in (0, -1)]
    assert poles.complete
    assert np.sort_complex(poles.roots) == pytest.approx(np.sort_complex(expected), abs=1e-10)


def balanced(sys):
    """The realization after a diagonal similarity that balances A's rows and columns."""
    sys = control.ss(sys)
    _, (scale, _) = matrix_balance(sys.A, permute=False, separate=True)
    return control.ss(sys.A * scale[None, :] / scale[:, None], sys.B / scale[:, None], sys.C * scale[None, :],
                      sys.D)


@pytest.mark.parametrize("order", [1, 2, 3, 4, 5])
def test_pade_approximations_converge_to_the_exact_values(order):
    exact_norm = vantor.hinf_norm(vantor.feedback(1, process() * controller()))
    exact = vantor.stability_margins(process() * controller())
    errors = []
    for n in (order, order + 1):
        num, den = control.pade(0.8, n)
        approximate = control.tf([1.0], [2.0, 1.0]) * control.tf(num, den) * controller()
        closed = balanced(control.feedback(1, approximate))
        sensitivity = vantor.hinf_norm(vantor.DelayLTI.from_control(closed))
        gm, pm, *_ = control.stability_margins(approximate)
        errors.append((abs(sensitivity.norm - exact_norm.norm), abs(pm - exact.phase_margin),
                       abs(gm - exact.gain_margin)))
    # Each error falls with the order until rounding (and the norms' tolerance) is reached.
    for before, after, floor in zip(errors[0], errors[1], (2e-8, 1e-9, 1e-9)):
        assert after < before or after < floor


def test_a_perfect_smith_predictor_has_the_delay_free_roots_and_the_model_pole():
    G = control.tf([1.0], [2.0, 1.0])
    delayed = vantor.DelayLTI.from_control(G, input_delay=0.8)
    K = control.tf([1.5, 3.0], [1.0, 0.0])
    closed = vantor.feedback(delayed * vantor.feedback(K, G - delayed))
    found = vantor.poles(closed, r=-6.0)
    # (2 s + 1)^3 s (1 + K G) / (2 s + 1): the model's pole twice and 2 s^2 + 2.5 s + 3.
    assert found.complete and found.count == 4
    expected = np.sort_complex(np.concatenate([[-0.5, -0.5], np.roots([2.0, 2.5, 3.0])]))
    got = np.sort_complex(np.repeat(found.roots, found.multiplicity))
    assert got == pytest.approx(expected, abs=1e-9)


def random_stable(seed, n, inputs, outputs):
    # control.rss draws from NumPy's global generator: seeded here, and restored after.
    rng = np.random.default_rng(seed)
    saved = np.random.get_state()
    np.random.seed(seed)
    try:
        sys = control.rss(n, outputs, inputs, strictly_proper=bool(rng.random() < 0.5))
    finally:
        np.random.set_state(saved)
    return sys, rng


@pytest.mark.parametrize("seed", range(8))
def test_delay_free_norms_match_the_lagsys_norm(seed):
    sys, _ = random_stable(seed, 3 + seed % 3, 1 + seed % 2, 1 + (seed // 2) % 2)
    lagsys = vantor.DelayLTI.from_control(sys).delay_system()
    ours = vantor.hinf_norm(vantor.DelayLTI.from_control(sys), rtol=1e-6)
    reference = vantor.hinf_norm(lagsys, sys.B, sys.C, sys.D, rtol=1e-9)
    assert ours.norm <= reference.upper * (1 + 1e-12) and reference.norm <= ours.upper * (1 + 1e-12)
    assert ours.upper <= ours.norm * (1 + 1e-6) * (1 + 1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_norms_with_delays_per_channel_bracket_a_dense_scan(seed):
    sys, rng = random_stable(100 + seed, 3, 2, 2)
    delayed = vantor.DelayLTI.from_control(sys, input_delay=rng.uniform(0.1, 2.0, 2),
                                           output_delay=rng.uniform(0.0, 1.0, 2))
    ours = vantor.hinf_norm(delayed, rtol=1e-4)
    w = np.concatenate([np.linspace(0.0, 30.0, 30_001), np.logspace(-4, 3, 2000)])
    scanned = max(np.linalg.svd(delayed.evaluate(1j * w), compute_uv=False)[:, 0])
    assert ours.norm * (1 - 1e-12) <= ours.upper and scanned <= ours.upper * (1 + 1e-12)
    assert ours.norm >= scanned * (1 - 1e-4)
    # A delay at a single-input single-output channel leaves its modulus unchanged.
    single = vantor.hinf_norm(delayed[0, 1], rtol=1e-6)
    plain = vantor.hinf_norm(vantor.DelayLTI.from_control(sys)[0, 1], rtol=1e-6)
    assert single.norm == pytest.approx(plain.norm, rel=2e-6)


def test_a_channel_without_a_path_has_norm_zero_and_idle_delays_do_not_matter():
    # Output 0 sees no state: its channels are zero however the other channels' delays run.
    A = np.array([[-1.0, 0.5], [0.0, -2.0]])
    B = np.array([[1.0, 0.0], [0.5, 1.0]])
    C = np.array([[0.0, 0.0], [1.0, -1.0]])
    sys = vantor.DelayLTI.from_control(control.ss(A, B, C, np.zeros((2, 2))), input_delay=[0.3, 0.7],
                                       output_delay=[0.2, 0.9])
    assert vantor.hinf_norm(sys[0, 1]).norm == 0.0 and vantor.hinf_norm(sys[0, 1]).upper == 0.0
    # Channel (1, 0): its delays only shift the phase, so the norm is the delay-free one.
    plain = vantor.hinf_norm(vantor.DelayLTI.from_control(control.ss(A, B, C, 0))[1, 0], rtol=1e-8)
    delayed = vantor.hinf_norm(sys[1, 0], rtol=1e-6)
    assert delayed.norm == pytest.approx(plain.norm, rel=2e-6)


@pytest.mark.parametrize("a", [1e-3, 1.0, 50.0])
def test_rescaled_time_keeps_the_norm_and_scales_its_frequency(a):
    found = vantor.hinf_norm(vantor.feedback(1, process(a=a) * controller(a=a)))
    assert found.norm == pytest.approx(1.590490233, rel=1e-8)
    assert found.frequency * a == pytest.approx(1.43029, rel=1e-4)


def test_steady_state_gains():
    G = vantor.DelayLTI.from_control(control.tf([3.0], [2.0, 1.0]), input_delay=0.5)
    assert vantor.dcgain(G) == 3.0
    loop = process() * controller()
    assert vantor.dcgain(loop) == np.inf
    assert vantor.dcgain(vantor.feedback(loop)) == pytest.approx(1.0, rel=1e-14)
    assert vantor.dcgain(vantor.feedback(1, loop)) == pytest.approx(0.0, abs=1e-14)
    both = vantor.append(G, control.tf([1.0], [1.0, 0.0]))
    assert vantor.dcgain(both) == pytest.approx(np.array([[3.0, 0.0], [0.0, np.inf]]), rel=1e-14, abs=1e-14)


def test_a_tangent_crossing_is_not_called_proven():
    # |L(i w)|^2 = 1 / (1 + w^2) touches 1 at w = 0: the count there cannot be separated.
    margins = vantor.stability_margins(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0]),
                                                                    input_delay=1.0))
    assert not margins.proven
    assert margins.closed_loop_stable


@pytest.mark.parametrize("call, error, match", [
    (lambda: vantor.hinf_norm(process(), [[1.0]]), TypeError, "its own inputs"),
    (lambda: vantor.hinf_norm(process() * controller()), ValueError, "not stable"),
    (lambda: process()[0], TypeError, "outputs, inputs"),
    (lambda: process()[1, 0], IndexError, "out of bounds"),
])
def test_bad_channels_and_unstable_norms_raise(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("kp, ki, tau", [(1.25, 0.625, 0.8), (0.5, 0.2, 2.0), (2.0, 1.5, 0.1)])
def test_the_added_delay_of_delay_margin_is_the_loops_delay_margin(kp, ki, tau):
    loop = process(tau=tau) * controller(kp, ki)
    pencil = vantor.delay_margin(vantor.feedback(loop).delay_system())
    assert pencil.additional_delay == pytest.approx((pencil.factor - 1.0) * tau, rel=1e-14)
    assert pencil.additional_delay == pytest.approx(vantor.stability_margins(loop).delay_margin, rel=1e-9)


def test_added_delay_is_undefined_for_scaled_delays_that_differ():
    two = vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0]), input_delay=0.3) * \
        vantor.DelayLTI.from_control(control.tf([4.0], [1.0, 2.0]), input_delay=0.7)
    found = vantor.delay_margin(vantor.feedback(two).delay_system())
    assert np.isnan(found.additional_delay) and np.isfinite(found.factor)


def fast_process():
    """exp(-0.8 s) / (0.2 s + 1): under ki (0.2 s + 1) / s the loop is (0.2 s + 1)(s + ki e^{-0.8 s})."""
    return vantor.DelayLTI.from_control(control.tf([1.0], [0.2, 1.0]), input_delay=0.8)


def cancelling(ki):
    return control.tf([0.2 * ki, ki], [1.0, 0.0])


def test_design_searches_take_delay_lti_loops():
    # s + ki e^{-0.8 s} has its least abscissa -1 / 0.8 at the double root, ki = 1 / (0.8 e).
    found = vantor.minimize_abscissa(lambda ki: vantor.feedback(fast_process() * cancelling(ki)), 0.3,
                                     bounds=[(0.01, 2.0)], starts=1)
    assert found.stable and found.certified
    assert found.x == pytest.approx(1.0 / (0.8 * np.e), rel=1e-6)
    assert found.fun == pytest.approx(-1.25, rel=1e-9)


def test_minimize_hinf_takes_a_delay_lti_performance_channel():
    weight = control.tf([1.0], [1.0, 0.2])

    def performance(ki):
        # [W S; T] from the reference: tracking at low frequency against robustness.
        loop = fast_process() * cancelling(ki)
        both = vantor.append(weight * vantor.feedback(1, loop), vantor.feedback(loop))
        return both * vantor.DelayLTI.static([[1.0], [1.0]])

    found = vantor.minimize_hinf(performance, 0.3, bounds=[(0.01, 2.0)], starts=1, rtol=1e-6, xtol=1e-6)
    assert found.stable and found.certified

    def closed_form(ki, w=np.linspace(1e-5, 40.0, 200_001)):
        s = 1j * w
        d = s + ki * np.exp(-0.8 * s)
        return np.sqrt(np.abs(s / d / (s + 0.2)) ** 2 + np.abs(ki * np.exp(-0.8 * s) / d) ** 2).max()

    assert found.fun == pytest.approx(closed_form(found.x), rel=1e-6)
    assert found.fun <= min(closed_form(k) for k in np.linspace(0.5, 0.9, 41)) * (1 + 1e-6)


@pytest.mark.parametrize("seed", range(10))
def test_delay_free_margins_are_python_controls(seed):
    rng = np.random.default_rng(seed)
    order = int(rng.integers(1, 4))
    poles = -rng.uniform(0.2, 5.0, order)
    plant = control.tf([float(rng.uniform(1.0, 20.0))], np.poly(poles))
    loop = plant * control.tf([float(rng.uniform(0.2, 3.0)), float(rng.uniform(0.1, 2.0))], [1.0, 0.0])
    ours = vantor.stability_margins(vantor.DelayLTI.from_control(loop))
    gm, pm, sm, w180, wc, wstab = control.stability_margins(loop)
    for mine, theirs in ((ours.gain_margin, gm), (ours.phase_margin, pm), (ours.stability_margin, sm),
                         (ours.gain_crossover, wc)):
        assert mine == pytest.approx(theirs, rel=1e-9) or (np.isinf(mine) and np.isinf(theirs))
    if np.isfinite(gm):
        assert ours.phase_crossover == pytest.approx(w180, rel=1e-9)
    assert ours.closed_loop_stable == bool(np.all(control.poles(control.feedback(loop)).real < 0))


@pytest.mark.parametrize("kp, ki, tau", [(1.25, 0.625, 0.8), (3.0, 0.4, 1.7), (0.3, 0.9, 0.05)])
def test_the_proof_finds_the_crossings_the_grid_finds(kp, ki, tau):
    loop = process(tau=tau) * controller(kp, ki)
    proven, searched = vantor.stability_margins(loop), vantor.stability_margins(loop, prove=False)
    assert proven.proven and not searched.proven
    for name in ("gain_crossovers", "phase_crossovers"):
        np.testing.assert_allclose(getattr(proven, name), getattr(searched, name), rtol=1e-10)


def similar(sys, T):
    """The same system in the state coordinates x = T x'."""
    Ti = np.linalg.inv(T)
    return vantor.DelayLTI(Ti @ sys.A @ T, Ti @ sys.B1, Ti @ sys.B2, sys.C1 @ T, sys.C2 @ T, sys.D11, sys.D12,
                           sys.D21, sys.D22, sys.tau)


@pytest.mark.parametrize("seed", range(4))
def test_margins_norms_and_poles_are_invariant_under_similarity(seed):
    rng = np.random.default_rng(seed)
    loop = process(tau=float(rng.uniform(0.2, 2.0))) * controller(float(rng.uniform(0.2, 2.0)),
                                                                  float(rng.uniform(0.1, 1.0)))
    T = rng.normal(size=(loop.nstates, loop.nstates)) + 2.0 * np.eye(loop.nstates)
    other = similar(loop, T)
    a, b = vantor.stability_margins(loop), vantor.stability_margins(other)
    for name in ("gain_margin", "phase_margin", "delay_margin", "stability_margin"):
        assert getattr(b, name) == pytest.approx(getattr(a, name), rel=1e-9)
    assert a.proven and b.proven
    first, second = (vantor.hinf_norm(vantor.feedback(1, x), rtol=1e-8) for x in (loop, other))
    assert first.norm <= second.upper * (1 + 1e-12) and second.norm <= first.upper * (1 + 1e-12)
    found = [np.sort_complex(vantor.poles(vantor.feedback(x), k=4).roots) for x in (loop, other)]
    np.testing.assert_allclose(found[0], found[1], rtol=1e-9)


def test_delay_free_poles_are_python_controls():
    plant = control.tf([2.0, 1.0], [1.0, 3.0, 5.0, 1.0])
    closed = control.feedback(plant * control.tf([1.5, 0.7], [1.0, 0.0]))
    ours = vantor.poles(vantor.DelayLTI.from_control(closed), r=-50.0)
    assert ours.complete
    np.testing.assert_allclose(np.sort_complex(np.repeat(ours.roots, ours.multiplicity)),
                               np.sort_complex(control.poles(closed)), rtol=1e-10)


def test_stabilize_takes_a_delay_lti_plant():
    # x' = x - K x(t - 0.3) (0.2 of dead time at the input, 0.1 in the sensor): the least
    # abscissa is the double root 1 - 1 / 0.3, at K = exp(0.3 - 1) / 0.3.
    plant = vantor.DelayLTI.from_control(control.tf([1.0], [1.0, -1.0]), input_delay=0.2)
    found = vantor.stabilize(plant, delay=0.1, K0=[[2.0]], starts=1)
    assert found.stable and isinstance(found.system, vantor.DelayLTI)
    assert found.fun == pytest.approx(1.0 - 1.0 / 0.3, rel=1e-8)
    assert found.K[0, 0] == pytest.approx(np.exp(-0.7) / 0.3, rel=1e-6)
    assert vantor.poles(found.system, k=1).roots[0].real == pytest.approx(found.fun, rel=1e-8)


@pytest.mark.parametrize("seed", range(3))
def test_observer_based_control_separates_its_poles(seed):
    # u = -K xhat, xhat' = A xhat + B u + L (y - C xhat): the loop's poles are those of A - B K
    # and of A - L C (the separation principle), a check of the interconnection with a
    # controller that has states of its own.
    rng = np.random.default_rng(seed)
    n = 3
    A = rng.normal(size=(n, n))
    B, C = rng.normal(size=(n, 1)), rng.normal(size=(1, n))
    K = control.place(A, B, [-1.0, -2.0, -3.0])
    L = control.place(A.T, C.T, [-4.0, -5.0, -6.0]).T
    controller = control.ss(A - B @ K - L @ C, L, K, 0.0)
    closed = vantor.feedback(vantor.DelayLTI.from_control(control.ss(A, B, C, 0.0)), controller)
    found = vantor.poles(closed, r=-10.0)
    assert found.complete
    np.testing.assert_allclose(np.sort(np.repeat(found.roots, found.multiplicity).real),
                               [-6.0, -5.0, -4.0, -3.0, -2.0, -1.0], atol=1e-8)
