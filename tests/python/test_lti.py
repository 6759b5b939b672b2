"""Delay LTI systems: a PI loop around a dead-time process against its characteristic
quasi-polynomial (and a winding count of it written here), delays in series eliminated, neutral
loops refused, frequency responses against closed forms, time rescaling, python-control round
trips and bad input."""

import numpy as np
import pytest

import vantor

control = pytest.importorskip("control")


def pi_loop(kp=0.8, ki=0.5, tau=0.8, a=1.0):
    """e^{-tau a s} / (2 a s + 1) under PI control kp + ki / (a s): the process in time units a."""
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0 * a, 1.0]), input_delay=tau * a)
    return process * control.tf([kp * a, ki], [a, 0.0])


def quasi_polynomial(s, kp=0.8, ki=0.5, tau=0.8):
    """1 + L(s) with the denominators cleared: s (2 s + 1) + (kp s + ki) e^{-tau s}."""
    return s * (2.0 * s + 1.0) + (kp * s + ki) * np.exp(-tau * s)


def winding_count(f, x0, x1, y, samples=200_000):
    """Zeros of f inside [x0, x1] x [-y, y]: the change of arg f along the boundary, densely sampled."""
    t = np.linspace(0.0, 1.0, samples // 4, endpoint=False)
    path = np.concatenate([x0 + (x1 - x0) * t - 1j * y, x1 + 1j * (-y + 2 * y * t),
                           x1 - (x1 - x0) * t + 1j * y, x0 + 1j * (y - 2 * y * t), [x0 - 1j * y]])
    phase = np.unwrap(np.angle(f(path)))
    return int(round((phase[-1] - phase[0]) / (2 * np.pi)))


@pytest.mark.parametrize("kp, ki", [(0.8, 0.5), (2.5, 1.0), (0.2, 0.05), (4.0, 3.0)])
def test_pi_loop_poles_are_the_roots_of_its_quasi_polynomial(kp, ki):
    loop = vantor.feedback(pi_loop(kp, ki))
    found = vantor.poles(loop, r=-3.0)
    assert found.complete
    z = np.repeat(found.roots, found.multiplicity)
    scale = np.abs(z) ** 2 + 1.0
    assert np.all(np.abs(quasi_polynomial(z, kp, ki)) <= 1e-10 * scale)
    # Every zero right of -3: the count of the quasi-polynomial's own winding number.
    count = winding_count(lambda s: quasi_polynomial(s, kp, ki), -3.0, 10.0, 200.0)
    assert z.size == count
    assert vantor.is_stable(loop) == bool(np.all(z.real < 0.0))


def test_the_default_poles_are_the_certified_rightmost_ones():
    loop = vantor.feedback(pi_loop())
    rightmost = vantor.poles(loop, k=3)
    everything = vantor.poles(loop, r=-5.0)
    assert rightmost.certified and rightmost.count >= 3
    top = everything.roots[np.argsort(-everything.roots.real)][:rightmost.roots.size]
    assert np.allclose(np.sort_complex(rightmost.roots), np.sort_complex(top), atol=1e-10)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 250.0])
def test_rescaled_time_divides_the_poles(scale):
    base = vantor.poles(vantor.feedback(pi_loop()), r=-3.0)
    scaled = vantor.poles(vantor.feedback(pi_loop(a=scale)), r=-3.0 / scale)
    assert np.allclose(np.sort_complex(scaled.roots * scale), np.sort_complex(base.roots), atol=1e-9)


def test_delays_in_series_add_up():
    process = control.tf([1.0], [2.0, 1.0])
    controller = control.tf([0.8, 0.5], [1.0, 0.0])
    one = vantor.feedback(vantor.DelayLTI.from_control(process, input_delay=0.8) * controller)
    split = vantor.feedback(vantor.delay(0.5) * process * vantor.delay(0.3) * controller)
    both_ends = vantor.feedback(vantor.DelayLTI.from_control(process, input_delay=0.3, output_delay=0.5)
                                * controller)
    reference = np.sort_complex(vantor.poles(one, r=-3.0).roots)
    for loop in (split, both_ends):
        # The controller's feedthrough ties the two delayed channels (D22 != 0): eliminated, the
        # loop holds the sum 0.8 (beside 0.3 and 0.5 on parts of the state: the same roots).
        assert np.any(loop.D22) and 0.8 in loop.delay_system().hA().tolist()
        assert np.allclose(np.sort_complex(vantor.poles(loop, r=-3.0).roots), reference, atol=1e-10)


def test_a_delayed_algebraic_loop_is_refused_as_neutral():
    # (s + 2) / (s + 1) has a feedthrough: under unity feedback through a delay of 1 the input
    # depends on its own value one delay earlier.
    plant = vantor.DelayLTI.from_control(control.tf([1.0, 2.0], [1.0, 1.0]), input_delay=1.0)
    with pytest.raises(ValueError, match="neutral type"):
        vantor.poles(vantor.feedback(plant))
    with pytest.raises(ValueError, match="neutral type"):
        vantor.is_stable(vantor.feedback(plant))


def test_frequency_responses_match_closed_forms():
    w = np.logspace(-2, 2, 41)
    s = 1j * w
    L = np.exp(-0.8 * s) / (2 * s + 1) * (0.8 + 0.5 / s)
    loop = pi_loop()
    assert np.allclose(loop.evaluate(s)[:, 0, 0], L, rtol=1e-13, atol=0)
    sensitivity = vantor.feedback(1.0, loop)
    complementary = vantor.feedback(loop)
    assert np.allclose(sensitivity.evaluate(s)[:, 0, 0], 1 / (1 + L), rtol=1e-12, atol=0)
    assert np.allclose(complementary.evaluate(s)[:, 0, 0], L / (1 + L), rtol=1e-12, atol=0)
    frd = loop.frequency_response(w)
    assert isinstance(frd, control.FrequencyResponseData)
    assert np.allclose(np.asarray(frd.frdata)[0, 0], L, rtol=1e-13, atol=0)


def test_mimo_output_delays_delay_each_channel():
    plant = control.ss([[-1.0, 0.2], [0.0, -2.0]], np.eye(2), [[1.0, 0.0], [0.5, 1.0]], np.zeros((2, 2)))
    delayed = vantor.DelayLTI.from_control(plant, output_delay=[0.1, 0.7])
    s = np.array([0.3j, 2.0j, 1.0 + 1.0j])
    G = np.array([np.asarray(plant(x)) for x in s])
    expected = np.exp(-np.outer(s, [0.1, 0.7]))[:, :, None] * G
    assert np.allclose(delayed.evaluate(s), expected, rtol=1e-13, atol=1e-15)


def test_delay_free_systems_round_trip_and_combine_as_python_control():
    G1 = control.ss([[-1.0, 1.0], [0.0, -3.0]], [[0.0], [1.0]], [[1.0, 0.0]], [[0.5]])
    G2 = control.tf([2.0, 1.0], [1.0, 4.0, 5.0])
    back = vantor.DelayLTI.from_control(G1).to_control()
    for name in "ABCD":
        assert np.array_equal(getattr(back, name), getattr(G1, name))
    s = np.array([0.5j, 3.0j, -0.2 + 1.0j])
    cases = [(vantor.DelayLTI.from_control(G1) * G2, G1 * G2),
             (G2 + vantor.DelayLTI.from_control(G1), G2 + G1),
             (vantor.DelayLTI.from_control(G1) - 2.0, G1 - 2.0),
             (vantor.feedback(G1, G2, sign=1), control.feedback(G1, G2, sign=1))]
    for ours, theirs in cases:
        expected = np.array([complex(np.asarray(theirs(x)).item()) for x in s])
        assert np.allclose(ours.evaluate(s)[:, 0, 0], expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("call, error", [
    (lambda: vantor.delay(-1.0), ValueError),
    (lambda: vantor.delay(float("nan")), ValueError),
    (lambda: vantor.delay("1"), TypeError),
    (lambda: vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0]), input_delay=[0.1, 0.2]), ValueError),
    (lambda: vantor.DelayLTI.from_control("plant"), TypeError),
    (lambda: vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0], dt=0.1)), ValueError),
    (lambda: vantor.DelayLTI.from_control(control.tf([1.0, 0.0, 0.0], [1.0, 1.0])), ValueError),
    (lambda: vantor.series(control.ss(-1.0, [[1.0, 1.0]], 1.0, [[0.0, 0.0]]), vantor.delay(1.0) * np.eye(2)),
     ValueError),
    (lambda: vantor.feedback(vantor.delay(1.0), 1.0, sign=2), ValueError),
    (lambda: vantor.feedback(vantor.DelayLTI.static(1.0), 1.0, sign=1), ValueError),
    (lambda: vantor.poles(control.tf([1.0], [1.0, 1.0])), TypeError),
    (lambda: vantor.delay(1.0) * object(), TypeError),
    (lambda: vantor.delay(1.0).to_control(), ValueError),
])
def test_bad_input_raises_clear_errors(call, error):
    with pytest.raises(error):
        call()


def test_pi_loop_margins_match_their_closed_forms():
    margins = vantor.stability_margins(pi_loop())
    # |L(i w)| = 1: 0.64 w^2 + 0.25 = w^2 (4 w^2 + 1), a quadratic in w^2.
    crossover = np.sqrt((-0.36 + np.sqrt(0.36 ** 2 + 4.0)) / 8.0)
    s = 1j * crossover
    L = np.exp(-0.8 * s) / (2 * s + 1) * (0.8 + 0.5 / s)
    phase_margin = np.degrees(np.angle(L)) + 180.0
    assert margins.gain_crossovers.tolist() == pytest.approx([crossover], rel=1e-12)
    assert margins.phase_margin == pytest.approx(phase_margin, rel=1e-11)
    assert margins.delay_margin == pytest.approx(np.radians(phase_margin) / crossover, rel=1e-11)
    # The loop with that much more delay has its root on the axis at the crossover.
    extra = np.exp(-margins.delay_margin * s)
    assert abs(quasi_polynomial(s, tau=0.8) + (0.8 * s + 0.5) * np.exp(-0.8 * s) * (extra - 1)) < 1e-12
    assert margins.closed_loop_stable and margins.confirmed
    beyond = vantor.feedback(pi_loop() * vantor.delay(margins.delay_margin * (1 + 1e-6)))
    assert not vantor.is_stable(beyond)
    # The gain margin: the loop gain times it puts a root on the axis at the phase crossover.
    w = margins.phase_crossover
    L180 = np.exp(-0.8j * w) / (2j * w + 1) * (0.8 + 0.5 / (1j * w))
    assert abs(L180.imag) < 1e-12 and L180.real < 0 and margins.gain_margin == pytest.approx(-1 / L180.real)


def random_loop(seed):
    """A first- or second-order process with dead time under PI or PID (filtered) control."""
    rng = np.random.default_rng(seed)
    tau = float(rng.uniform(0.05, 3.0))
    if rng.random() < 0.5:
        process = control.tf([float(rng.uniform(0.5, 3.0))], [float(rng.uniform(0.3, 5.0)), 1.0])
    else:
        zeta, wn = float(rng.uniform(0.1, 1.2)), float(rng.uniform(0.3, 4.0))
        process = control.tf([wn ** 2], [1.0, 2 * zeta * wn, wn ** 2])
    kp, ki = float(rng.uniform(0.05, 1.5)), float(rng.uniform(0.02, 1.0))
    controller = control.tf([kp, ki], [1.0, 0.0])
    if rng.random() < 0.4:
        kd, filt = float(rng.uniform(0.01, 0.5)), float(rng.uniform(0.01, 0.2))
        controller = controller + control.tf([kd, 0.0], [filt, 1.0])
    return vantor.DelayLTI.from_control(process, input_delay=tau) * controller


@pytest.mark.parametrize("seed", range(12))
def test_margins_agree_with_python_control_on_a_fine_grid(seed):
    loop = random_loop(seed)
    ours = vantor.stability_margins(loop, omega_max=60.0)
    # python-control interpolates the sampled response (its cost grows with the grid's size).
    w = np.linspace(1e-3, 60.0, 20_001)
    GM, PM, SM, w180, wc, wstab = control.stability_margins(loop.frequency_response(w), returnall=True)
    assert ours.gain_crossovers == pytest.approx(np.sort(wc), rel=1e-6)
    assert ours.phase_crossovers == pytest.approx(np.sort(w180), rel=1e-6)
    assert ours.phase_margins == pytest.approx(PM[np.argsort(wc)], abs=1e-4)
    assert ours.stability_margin <= float(np.min(SM)) + 1e-9
    assert ours.closed_loop_stable == vantor.is_stable(vantor.feedback(loop))


@pytest.mark.parametrize("a", [1e-3, 40.0])
def test_rescaled_time_scales_delay_margin_and_frequencies(a):
    base, scaled = vantor.stability_margins(pi_loop()), vantor.stability_margins(pi_loop(a=a))
    assert scaled.phase_margin == pytest.approx(base.phase_margin, rel=1e-10)
    assert scaled.gain_margin == pytest.approx(base.gain_margin, rel=1e-10)
    assert scaled.delay_margin == pytest.approx(a * base.delay_margin, rel=1e-10)
    assert scaled.gain_crossover == pytest.approx(base.gain_crossover / a, rel=1e-10)


@pytest.mark.parametrize("call, error", [
    (lambda: vantor.stability_margins(vantor.DelayLTI.static(np.eye(2))), ValueError),
    (lambda: vantor.stability_margins(pi_loop(), omega_max=-1.0), ValueError),
    (lambda: vantor.stability_margins(pi_loop(), omega_max="big"), TypeError),
    (lambda: vantor.stability_margins(vantor.DelayLTI.static(2.0) * vantor.delay(1.0)), ValueError),
])
def test_margins_refuse_bad_loops(call, error):
    with pytest.raises(error):
        call()
