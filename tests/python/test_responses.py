"""Time responses against the method of steps in closed form, systems similar to decoupled
scalar ones, python-control on delay-free systems, an independent fixed-step integration of a
PI loop with dead time, the steady state against dcgain, and bad input."""

import numpy as np
import pytest
import scipy.sparse as sp
from numpy.polynomial import polynomial as P
from scipy.special import lambertw

import pyvantor
import vantor

control = pytest.importorskip("control")


def method_of_steps(a, b, t, intervals=4):
    """x' = a x + b x(t - 1), x = 1 on [-1, 0]. On [k, k + 1], with s = t - k,
    x = e^{as} (C_k + b int_0^s P_{k-1}) - b c_{k-1} / a, where x_{k-1} = e^{as} P_{k-1} + c_{k-1}
    and C_k = x_{k-1}(1) + b c_{k-1} / a."""
    poly, const = np.zeros(1), 1.0                   # the history: P = 0, c = 1
    pieces, start = [], 1.0
    for _ in range(intervals):
        integral = P.polyint(poly)
        new_const = -b * const / a
        new_poly = P.polyadd([start - new_const], b * integral)
        pieces.append((new_poly, new_const))
        start = np.exp(a) * P.polyval(1.0, new_poly) + new_const
        poly, const = new_poly, new_const
    k = np.minimum(np.floor(t).astype(int), intervals - 1)
    s = t - k
    return np.array([np.exp(a * si) * P.polyval(si, pieces[ki][0]) + pieces[ki][1] for si, ki in zip(s, k)])


def scalar(a, b):
    return pyvantor.lagsys([np.array([[a]]), np.array([[b]])], [0.0, 1.0])


@pytest.mark.parametrize("a, b", [(-1.0, 0.5), (-2.0, -1.5), (0.5, -1.0), (-0.3, 2.0), (-4.0, 3.9)])
def test_the_method_of_steps_in_closed_form(a, b):
    t = np.linspace(0.0, 4.0, 401)
    res = vantor.initial_response(scalar(a, b), t, X0=1.0, rtol=1e-11)
    exact = method_of_steps(a, b, t)
    np.testing.assert_allclose(res.outputs, exact, rtol=1e-9, atol=1e-12 * np.abs(exact).max())
    assert res.error < 1e-8 * np.abs(exact).max()


@pytest.mark.parametrize("seed", range(4))
def test_a_system_similar_to_decoupled_scalar_ones(seed):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(-2.0, -0.2, 3), rng.uniform(-1.0, 1.0, 3)
    Q = rng.normal(size=(3, 3)) + 3.0 * np.eye(3)
    Qi = np.linalg.inv(Q)
    sys = pyvantor.lagsys([Q @ np.diag(a) @ Qi, Q @ np.diag(b) @ Qi], [0.0, 1.0])
    t = np.linspace(0.0, 3.0, 61)
    # x = Q z with z_i = x_i of a scalar equation from z_i = 1 on [-1, 0]: x = Q 1 throughout.
    res = vantor.initial_response(sys, t, X0=Q @ np.ones(3), rtol=1e-11)
    modes = np.array([method_of_steps(ai, bi, t) for ai, bi in zip(a, b)])
    np.testing.assert_allclose(res.outputs, Q @ modes, rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("a, c", [(-1.0, -0.4), (-0.5, 0.2)])
def test_a_large_sparse_ring_follows_its_fourier_modes(a, c):
    # x' = a x + c L x(t - 1) on a ring of n nodes (L the cycle Laplacian, never dense): the
    # cosine modes v_j with L v_j = mu_j v_j evolve as scalar equations with b = c mu_j.
    n = 10_000
    L = sp.diags([-np.ones(n - 1), 2.0 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1], format="lil")
    L[0, n - 1] = L[n - 1, 0] = -1.0
    sys = vantor.DelaySystem([a * sp.identity(n), c * L.tocsr()], [0.0, 1.0])
    k = np.arange(n)
    modes = [1, 7]
    V = np.array([np.cos(2 * np.pi * j * k / n) for j in modes])
    mu = [2.0 - 2.0 * np.cos(2 * np.pi * j / n) for j in modes]
    t = np.linspace(0.0, 3.0, 31)
    res = vantor.initial_response(sys, t, X0=V.sum(axis=0), C=V / (n / 2), rtol=1e-10)
    assert res.states.shape == (0, t.size)
    exact = np.array([method_of_steps(a, c * m, t) for m in mu])
    np.testing.assert_allclose(res.outputs, exact, rtol=1e-8, atol=1e-10)
    kept = vantor.initial_response(sys, t[:3], X0=V.sum(axis=0), C=V / (n / 2), return_states=True,
                                   estimate_error=False)
    assert kept.states.shape == (n, 3)
    np.testing.assert_allclose(V @ kept.states / (n / 2), kept.outputs, atol=1e-12)


@pytest.mark.parametrize("b, tau", [(-0.2, 1.0), (-1.0, 1.0), (-1.0, 0.05), (-3.0, 2.0)])
def test_a_characteristic_history_continues_exactly(b, tau):
    # x' = b x(t - tau) from phi(theta) = Re e^(lam theta), lam = W_0(b tau) / tau a root: the
    # solution is Re e^(lam t) for all t. The callable is sampled finely enough for the tolerance.
    lam = complex(lambertw(b * tau, 0)) / tau
    t = np.linspace(0.0, 5.0 * tau, 51)
    sys = pyvantor.lagsys([np.zeros((1, 1)), np.array([[b]])], [0.0, tau])
    res = vantor.initial_response(sys, t, X0=1.0, history=lambda theta: np.exp(lam * theta).real, rtol=1e-10)
    exact = np.exp(lam * t).real
    np.testing.assert_allclose(res.outputs, exact, rtol=0.0, atol=2e-9 * np.abs(exact).max())
    assert np.max(np.abs(res.outputs - exact)) <= 3.0 * res.error


def test_a_history_with_a_jump_warns_that_sampling_does_not_resolve_it():
    # A jump is not a function to interpolate: given as a callable, sampling gives up with a warning.
    sys = scalar(-1.0, 0.5)
    with pytest.warns(UserWarning, match="history"):
        vantor.initial_response(sys, [0.0, 1.0], X0=1.0, history=lambda theta: float(theta > -0.3), rtol=1e-6)


@pytest.mark.parametrize("method", ["explicit", "implicit"])
@pytest.mark.parametrize("seed", range(20))
def test_the_stated_error_is_the_actual_one(seed, method):
    # Systems similar to decoupled scalar ones, stable and unstable (|a| >= 0.3: the closed form
    # loses digits as a -> 0), at three tolerances: the estimated error against the closed form.
    rng = np.random.default_rng(seed)
    a, b = rng.choice([-1.0, 1.0], 3) * rng.uniform(0.3, 2.5, 3), rng.uniform(-2.0, 2.0, 3)
    Q = rng.normal(size=(3, 3)) + 3.0 * np.eye(3)
    Qi = np.linalg.inv(Q)
    sys = pyvantor.lagsys([Q @ np.diag(a) @ Qi, Q @ np.diag(b) @ Qi], [0.0, 1.0])
    t = np.linspace(0.0, 4.0, 81)
    exact = Q @ np.array([method_of_steps(ai, bi, t) for ai, bi in zip(a, b)])
    for rtol in (1e-5, 1e-7, 1e-9):
        res = vantor.initial_response(sys, t, X0=Q @ np.ones(3), rtol=rtol, method=method)
        actual = np.max(np.abs(res.outputs - exact))
        assert 0.5 * res.error <= actual <= 2.0 * res.error


@pytest.mark.parametrize("seed", range(5))
def test_delay_free_responses_are_python_controls(seed):
    # control.rss draws from NumPy's global generator: seeded here, and restored after.
    saved = np.random.get_state()
    np.random.seed(seed)
    try:
        sys = control.rss(3, 2, 2, strictly_proper=False)
    finally:
        np.random.set_state(saved)
    if seed % 2:
        sys = control.ss(sys.A, sys.B[:, :1], sys.C[:1], sys.D[:1, :1])
    t = np.linspace(0.0, 5.0, 201)
    ours = vantor.step_response(vantor.DelayLTI.from_control(sys), t, rtol=1e-11)
    theirs = control.step_response(sys, t)
    np.testing.assert_allclose(ours.outputs, theirs.outputs, rtol=1e-8, atol=1e-9)
    u = np.sin(np.outer(np.arange(1, sys.ninputs + 1), t))
    ours = vantor.forced_response(vantor.DelayLTI.from_control(sys), t, u, rtol=1e-11)
    theirs = control.forced_response(sys, t, u)
    np.testing.assert_allclose(ours.outputs, theirs.outputs, rtol=1e-7, atol=1e-8)


def fixed_step_pi_loop(t_end, step=1e-3):
    """y' = 0.625 (1 - y(t - 0.8)) for t >= 0.8 (the cancelling PI loop's step response), zero
    before: classical fourth-order Runge-Kutta on a grid that holds 0.8, the delayed values
    read off the grid (the half steps by cubic Hermite interpolation)."""
    lag = int(round(0.8 / step))
    count = int(round(t_end / step))
    y, dy = np.zeros(count + 1), np.zeros(count + 1)

    def delayed(i, half=False):
        j = i - lag
        if j < 0:
            return 0.0
        if not half:
            return y[j]
        return 0.5 * (y[j] + y[j + 1]) + step / 8 * (dy[j] - dy[j + 1])

    for i in range(count):
        on = (i - lag) >= 0
        k1 = 0.625 * (1.0 - delayed(i)) if on else 0.0
        k2 = 0.625 * (1.0 - delayed(i, True)) if on else 0.0
        k4 = 0.625 * (1.0 - delayed(i + 1)) if on else 0.0
        y[i + 1] = y[i] + step / 6 * (k1 + 4 * k2 + k4)
        dy[i + 1] = k4
        dy[i] = k1
    return np.arange(count + 1) * step, y


def test_the_pi_loop_step_against_a_fixed_step_integration():
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0, 1.0]), input_delay=0.8)
    closed = vantor.feedback(process * control.tf([1.25, 0.625], [1.0, 0.0]))
    t_grid, reference = fixed_step_pi_loop(12.0, 1.25e-4)     # itself within 2e-10
    res = vantor.step_response(closed, t_grid, rtol=1e-10)
    np.testing.assert_allclose(res.outputs, reference, rtol=0.0, atol=2e-9)
    # The stated accuracy is what it reaches, to a factor of 2.
    assert 0.5 * res.error <= np.abs(res.outputs - reference).max() <= 2.0 * res.error
    # Overshoot 4.05 % near t = 3.7, settled to 2 % from about t = 3.1 on.
    assert res.outputs.max() - 1.0 == pytest.approx(reference.max() - 1.0, abs=2e-9)
    outside = np.flatnonzero(np.abs(res.outputs - 1.0) > 0.02)
    assert t_grid[outside[-1]] == pytest.approx(t_grid[np.flatnonzero(np.abs(reference - 1.0) > 0.02)[-1]])
    assert res.error < 1e-8


def test_the_steady_state_is_the_dc_gain():
    plant = vantor.DelayLTI.from_control(control.tf([3.0, 1.0], [2.0, 3.0, 1.0]), input_delay=0.4)
    closed = vantor.feedback(plant, 0.5)
    decay = -vantor.spectral_abscissa(closed).abscissa
    res = vantor.step_response(closed, np.linspace(0.0, 30.0 / decay, 300))
    assert res.outputs[-1] == pytest.approx(vantor.dcgain(closed), rel=1e-7)


def test_the_impulse_response_is_the_steps_derivative():
    plant = vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 0.6, 2.0]), input_delay=0.3)
    closed = vantor.feedback(plant, 0.4)
    t = np.linspace(0.0, 6.0, 60_001)
    step = vantor.step_response(closed, t, rtol=1e-11).outputs
    impulse = vantor.impulse_response(closed, t[::1000], rtol=1e-11).outputs
    derivative = np.gradient(step, t, edge_order=2)[::1000]
    smooth = np.abs(t[::1000] - 0.3) > 1e-9            # the step's kink at the input delay
    np.testing.assert_allclose(impulse[smooth], derivative[smooth], atol=1e-6)


def test_the_explicit_method_refuses_a_stiff_system_at_the_step_budget(monkeypatch):
    # An explicit method on a mode at -1e9 needs some 3e8 steps for a unit of time; a budget of
    # some seconds' work (here cut to 10,000 steps) stops it with the reason and the remedy.
    from vantor._engines import simulation
    monkeypatch.setattr(simulation, "step_budget", lambda model: 10_000)
    with pytest.raises(RuntimeError, match='stiff.*method="implicit"'):
        vantor.step_response(scalar(-1e9, 0.5), [0.0, 1.0], B=1.0, method="explicit")


@pytest.mark.parametrize("a", [-1e3, -1e5, -1e8])
def test_a_stiff_scalar_equation_takes_the_implicit_method(a):
    # x' = a x - (a / 2) x(t - 1) from x = 1: a transient e^(a t), then the closed form's
    # polynomial-exponential pieces. "auto" chooses the implicit method.
    t = np.linspace(0.0, 4.0, 81)
    res = vantor.initial_response(scalar(a, -0.5 * a), t, X0=1.0, rtol=1e-9)
    np.testing.assert_allclose(res.outputs, method_of_steps(a, -0.5 * a, t), rtol=1e-7, atol=1e-9)
    assert res.steps < 3000


def test_a_stiff_sparse_diffusion_ring_follows_its_fourier_modes():
    # x' = -D L x + b x(t - 1) on a ring of 2000 nodes with L / dx^2 as the Laplacian: modes up to
    # -D 4 / dx^2 = -1.6e5, the cosine modes v_j scalar equations with a = -D mu_j.
    n, D, b = 2000, 1e-2, -0.3
    L = sp.diags([-np.ones(n - 1), 2.0 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1], format="lil")
    L[0, n - 1] = L[n - 1, 0] = -1.0
    L = L.tocsr() * n ** 2
    sys = vantor.DelaySystem([-D * L, b * sp.identity(n)], [0.0, 1.0])
    k = np.arange(n)
    modes = [1, 7]
    V = np.array([np.cos(2 * np.pi * j * k / n) for j in modes])
    mu = [(2.0 - 2.0 * np.cos(2 * np.pi * j / n)) * n ** 2 for j in modes]
    t = np.linspace(0.0, 3.0, 31)
    res = vantor.initial_response(sys, t, X0=V.sum(axis=0), C=V / (n / 2), rtol=1e-9)
    exact = np.array([method_of_steps(-D * m, b, t) for m in mu])
    np.testing.assert_allclose(res.outputs, exact, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("call, title", [
    (lambda G: vantor.step_response(G), "Step response"),
    (lambda G: vantor.impulse_response(G), "Impulse response"),
    (lambda G: vantor.initial_response(G, X0=1.0), "Initial response"),
    (lambda G: vantor.forced_response(G, np.linspace(0.0, 3.0, 31), np.ones((2, 31))), "Forced response"),
])
def test_python_controls_plot_draws_every_response(call, title):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    G = vantor.DelayLTI.from_control(control.ss(-np.eye(2), np.eye(2), np.eye(2), 0), input_delay=[0.1, 0.3])
    res = call(G)
    assert res.title == title
    plotted = control.time_response_plot(res)
    drawn = [line for row in np.atleast_1d(plotted.lines).ravel() for line in np.atleast_1d(row)]
    assert any(np.array_equal(line.get_ydata(), res.outputs.reshape(-1, res.time.size)[0]) for line in drawn)


@pytest.mark.parametrize("scale", [1e-6, 1e-3, 1e3, 1e6])
def test_rescaling_time_rescales_the_response(scale):
    # Delays times s and matrices over s: the same trajectories on a time axis s times longer.
    A0 = np.array([[-1.0, 0.4], [0.2, -0.7]])
    A1 = np.array([[0.3, -0.5], [0.1, 0.2]])
    B, C = np.array([[1.0], [0.5]]), np.array([[1.0, -2.0]])
    t = np.linspace(0.0, 6.0, 61)
    base = vantor.step_response(pyvantor.lagsys([A0, A1], [0.0, 1.0]), t, B=B, C=C, rtol=1e-11)
    scaled = vantor.step_response(pyvantor.lagsys([A0 / scale, A1 / scale], [0.0, scale]), scale * t,
                                  B=B / scale, C=C, rtol=1e-11)
    np.testing.assert_allclose(scaled.outputs, base.outputs, rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("call, error, match", [
    (lambda: vantor.initial_response(scalar(-1.0, 0.5), [0.0, 1.0], X0=1.0, history=np.ones((3, 2))),
     ValueError, "history"),
    (lambda: vantor.forced_response(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0])), [0.0, 1.0],
                                    [0.0, np.nan]), ValueError, "U must be finite"),
    (lambda: vantor.step_response(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0])), [1.0, 0.5]),
     ValueError, "T must"),
    (lambda: vantor.step_response(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0])), rtol=0.0),
     ValueError, "rtol"),
    (lambda: vantor.step_response(scalar(-1.0, 0.5)), TypeError, "B"),
    (lambda: vantor.initial_response(scalar(-1.0, 0.5), [0.0, 1.0], return_states="yes"), TypeError,
     "return_states"),
    (lambda: vantor.initial_response(scalar(-1.0, 0.5), [0.0, 1.0], method="rk4"), ValueError, "method"),
    (lambda: vantor.step_response(vantor.DelayLTI.from_control(control.tf([1.0], [1.0, 1.0])), input=3),
     ValueError, "input"),
])
def test_bad_input_names_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call()
