"""vantor.plot draws what it is given and refuses results it cannot draw."""

import numpy as np
import pytest

import pyvantor
import vantor

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from vantor import plot  # noqa: E402


def build(a, b):
    return pyvantor.lagsys([np.array([[a]]), np.array([[b]])], [0.0, 1.0])


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_spectrum_marks_multiple_roots():
    sys = pyvantor.lagsys([-np.eye(2), np.array([[0.0, 1.0], [0.0, 0.0]])], [0.0, 1.0])
    ax = plot.spectrum(vantor.distinct_roots(sys, -3.0), -3.0)
    x, y = ax.lines[-1].get_data()
    assert np.allclose(x, [-1.0], atol=1e-7) and [t.get_text() for t in ax.texts] == ["×2"]


@pytest.mark.parametrize("analysis", [
    lambda sys: vantor.all_roots(sys, -3.0),
    lambda sys: vantor.certify(sys, -3.0),
    lambda sys: vantor.rightmost_roots(sys, 1),
])
def test_spectrum_draws_every_result_with_roots(analysis):
    sys = pyvantor.lagsys([-np.eye(2), np.array([[0.0, 1.0], [0.0, 0.0]])], [0.0, 1.0])
    ax = plot.spectrum(analysis(sys))
    x, _ = ax.lines[-1].get_data()
    assert np.allclose(x, [-1.0], atol=1e-7) and [t.get_text() for t in ax.texts] == ["×2"]


def test_chart_draws_the_map_the_zero_contour_and_overlays():
    result = vantor.sweep(build, {"a": np.linspace(-2, 1.5, 8), "b": np.linspace(-2, 1, 7)},
                          progress=False)
    ax = plot.chart(result, overlay=[([0, 1], [0, -1], "line")])
    mesh = ax.collections[0]
    assert mesh.get_array().shape == (7 * 8,) or mesh.get_array().shape == (7, 8)
    assert len(ax.collections) >= 2                       # the zero contour
    assert ax.get_xlabel() == "a" and ax.get_ylabel() == "b"
    assert ax.get_legend().get_texts()[0].get_text() == "line"


def test_locus_colours_the_roots_by_the_parameter():
    def build_h(h):
        return build(0.0, -1.0).__class__([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, h])

    result = vantor.locus(build_h, [1.0, 2.0], -1.0, name="h", progress=False)
    ax = plot.locus(result)
    points = ax.collections[0]
    assert len(points.get_offsets()) == sum(z.size for z in result.values)
    assert set(points.get_array()) == {1.0, 2.0}


@pytest.mark.parametrize("draw, quantity, axes", [
    (plot.chart, "roots", {"a": [0.0, 1.0], "b": [0.0]}),
    (plot.chart, "abscissa", {"a": [0.0, 1.0]}),
    (plot.locus, "abscissa", {"a": [0.0, 1.0]}),
])
def test_results_of_the_wrong_kind_are_refused(draw, quantity, axes):
    def one(a, b=-0.5):
        return build(a, b)

    result = vantor.sweep(one, axes, quantity=quantity, r=-1.0, progress=False)
    with pytest.raises(ValueError, match="needs a sweep"):
        draw(result)


def test_singular_values_draw_the_exact_gain_and_the_peak():
    sys = build(-2.0, -1.0)                       # G(s) = 1 / (s + 2 + exp(-s))
    hinf = vantor.hinf_norm(sys, [[1.0]], [[1.0]])
    w = np.logspace(-1, 1, 50)
    ax = plot.singular_values(sys, [[1.0]], [[1.0]], omega=w, hinf=hinf)
    x, y = ax.lines[0].get_data()
    np.testing.assert_allclose(y, 1.0 / np.abs(1j * w + 2.0 + np.exp(-1j * w)), rtol=1e-12)
    assert ax.lines[1].get_data()[1][0] == hinf.norm
    with pytest.raises(ValueError, match="positive frequencies"):
        plot.singular_values(sys, [[1.0]], [[1.0]], omega=[0.0, 1.0])


def test_pseudospectra_draw_contours_and_the_roots_in_the_box():
    from reference import lambert_roots

    sys = build(-1.0, -2.0)
    ax = plot.pseudospectra(sys, [0.1, 0.3], (-2.0, 1.0, 0.0, 8.0), points=40)
    x, y = ax.lines[0].get_data()
    expected = [z for z in lambert_roots(-1.0, -2.0, 1.0, -2.0) if 0.0 <= z.imag <= 8.0 and z.real <= 1.0]
    assert len(x) == len(expected)
    for z in expected:
        assert np.min(np.abs(x + 1j * y - z)) < 1e-8
    assert len(ax.collections) >= 1               # the contour set
    with pytest.raises(ValueError, match="levels"):
        plot.pseudospectra(sys, [0.0], (-2.0, 1.0, 0.0, 8.0))
    with pytest.raises(ValueError, match="box"):
        plot.pseudospectra(sys, [0.1], (1.0, -2.0, 0.0, 8.0))


def dead_time_loop():
    """L(s) = 0.625 exp(-0.8 s) / s, realized as a PI controller that cancels the process pole."""
    control = pytest.importorskip("control")
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0, 1.0]), input_delay=0.8)
    return process * control.tf([1.25, 0.625], [1.0, 0.0])


def test_bode_draws_the_exact_loop_and_marks_its_margins():
    w = np.logspace(-2, 1.5, 3000)
    mag, phase = plot.bode(dead_time_loop(), w)
    closed_form = 0.625 * np.exp(-0.8j * w) / (1j * w)
    np.testing.assert_allclose(mag.lines[0].get_ydata(), np.abs(closed_form), rtol=1e-12)
    # The phase is continuous: -90 deg less 0.8 w in degrees, falling past -180 without a jump.
    np.testing.assert_allclose(phase.lines[0].get_ydata(), -90.0 - np.degrees(0.8 * w), atol=1e-9)
    labels = [t.get_text() for ax in (mag, phase) for t in ax.get_legend().get_texts()]
    assert "GM = 3.142" in labels and any(t.startswith("PM = 61.35°") for t in labels)


def test_nyquist_draws_the_curve_its_mirror_and_the_distance_to_minus_one():
    w = np.linspace(0.2, 20.0, 500)
    ax = plot.nyquist(dead_time_loop(), w)
    closed_form = 0.625 * np.exp(-0.8j * w) / (1j * w)
    x, y = ax.lines[0].get_data()
    np.testing.assert_allclose(x + 1j * y, closed_form, rtol=1e-12)
    np.testing.assert_allclose(ax.lines[1].get_ydata(), -closed_form.imag, rtol=1e-12)
    circle = ax.lines[4].get_data()
    distance = np.hypot(circle[0] + 1.0, circle[1])
    np.testing.assert_allclose(distance, vantor.stability_margins(dead_time_loop()).stability_margin, rtol=1e-12)


def test_response_draws_the_steps_closed_form_and_its_modes():
    # The closed loop of L = a e^(-h s) / s: y = sum_k (-1)^(k+1) a^k (t - k h)^k / k! over k h < t.
    t = np.linspace(0.0, 6.0, 121)
    closed = vantor.feedback(dead_time_loop())
    modes = vantor.modal_expansion(closed, -4.0)
    ax = plot.response(vantor.step_response(closed, t, rtol=1e-10), modes=modes)
    exact = sum((-1.0) ** (k + 1) * 0.625 ** k * np.maximum(t - 0.8 * k, 0.0) ** k / np.prod(np.arange(1, k + 1))
                for k in range(1, 8))
    np.testing.assert_allclose(ax.lines[0].get_ydata(), exact, atol=1e-8)
    np.testing.assert_allclose(ax.lines[1].get_ydata(), modes(t), rtol=1e-14)
    assert ax.get_legend().get_texts()[0].get_text().startswith("y (error ≈")
    with pytest.raises(TypeError, match="modes"):
        plot.response(vantor.step_response(closed, t), modes=np.ones(3))


@pytest.mark.parametrize("call, error, match", [
    (lambda: plot.bode(vantor.DelayLTI.static(np.eye(2))), ValueError, "one input and one output"),
    (lambda: plot.nyquist(dead_time_loop(), [0.0, 1.0]), ValueError, "positive"),
    (lambda: plot.bode(dead_time_loop(), margins="yes"), TypeError, "margins"),
])
def test_loop_plots_refuse_bad_input(call, error, match):
    with pytest.raises(error, match=match):
        call()
