"""Step response of a PI loop with dead time
==========================================

The loop of "PI control of a dead-time process": P(s) = exp(-0.8 s) / (2 s + 1) under
C(s) = 1.25 + 0.625 / s, whose zero cancels the process pole, so that L(s) = a exp(-h s) / s with
a = 0.625, h = 0.8. The closed loop's step response then has a closed form by the method of
steps, y(t) = sum_k (-1)^(k+1) a^k (t - k h)^k / k! over k h < t, to check against.

The response is integrated exactly through every breaking point of the delay, to a stated
accuracy; at long times it meets its modal expansion over the certified rightmost poles
(W_k(-a h) / h, Lambert W, and the cancelled process pole -0.5, which the step does not
excite: its residue is zero). Padé approximations of the delay, order 1 to 8, give responses that
start before the dead time ends (an approximation's inverse response) and converge slowly in
the first intervals, where the exact response has its kinks.

Usage: python3 examples/pi_step_response.py [OUTPUT.png]
"""

import math
import os
import sys

import control  # type: ignore[import-untyped]
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vantor  # noqa: E402
from vantor import plot  # noqa: E402

DELAY, GAIN = 0.8, 0.625


def method_of_steps(t: np.ndarray) -> np.ndarray:
    """The closed form: y(t) = sum_k (-1)^(k+1) a^k (t - k h)^k / k! over k h < t."""
    y = np.zeros_like(t)
    for k in range(1, int(t.max() / DELAY) + 1):
        late = np.maximum(t - k * DELAY, 0.0)
        y += (-1.0) ** (k + 1) * GAIN ** k * late ** k / math.factorial(k)
    return y


def overshoot_and_settling(t: np.ndarray, y: np.ndarray, final: float) -> tuple[float, float]:
    outside = np.flatnonzero(np.abs(y - final) > 0.02 * abs(final))
    settling = t[outside[-1] + 1] if outside.size and outside[-1] + 1 < t.size else t[0]
    return 100.0 * (y.max() - final) / final, float(settling)


def main(output: str) -> None:
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0, 1.0]), input_delay=DELAY)
    controller = control.tf([1.25, 0.625], [1.0, 0.0])
    closed = vantor.feedback(process * controller)

    t = np.linspace(0.0, 20.0, 4001)
    response = vantor.step_response(closed, t, rtol=1e-10)
    exact = method_of_steps(t)
    final = float(vantor.dcgain(closed))
    overshoot, settling = overshoot_and_settling(t, exact, final)
    print(f"estimated error {response.error:.1e}, "
          f"actual {np.max(np.abs(response.outputs - exact)):.1e} "
          f"({response.steps} steps)")
    print(f"overshoot {overshoot:.6f} %, 2% settling at {settling:.3f} s, final value {final:g}")

    poles = vantor.poles(closed, r=-4.0)
    modes = vantor.modal_expansion(closed, -4.0)
    print(f"poles with Re >= -4, complete: {poles.complete}; the rightmost at {modes.abscissa:.6f}")
    print("pole                         residue of Y(s) (the step's transform)")
    for pole, coefficients in zip(modes.poles, modes.coefficients):
        print(f"  {pole.real:+.6f} {pole.imag:+.6f}j   {abs(coefficients[0, 0, 0]):.3e}")
    # The pole -0.5 is the process pole the controller cancels: no step of r excites it.
    late = t >= 10.0
    print(f"max gap between the response and its modal expansion for t >= 10: "
          f"{np.max(np.abs(modes(t[late]) - exact[late])):.1e}")

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [2, 1]})
    print(f"{'Pade order':>10} {'max error':>10} {'overshoot error':>16}")
    for order in range(1, 9):
        num, den = control.pade(DELAY, order)
        approximate = control.feedback(control.tf([1.0], [2.0, 1.0]) * control.tf(num, den) * controller)
        y = np.asarray(control.step_response(approximate, t).outputs)
        pade_overshoot, _ = overshoot_and_settling(t, y, final)
        print(f"{order:>10} {np.max(np.abs(y - exact)):10.2e} {pade_overshoot - overshoot:+16.2e}")
        if order in (1, 2, 4, 8):
            left.plot(t, y, lw=0.9, alpha=0.8, label=f"Padé {order}")
    plot.response(response, modes=modes, ax=left, label="y, exact delay")
    left.set_xlim(0.0, 12.0)
    left.set_title("step response of y / r")
    spectrum = plot.spectrum(poles, -4.0, ax=right, label="closed-loop poles")
    spectrum.set_ylim(-15.0, 15.0)
    fig.tight_layout()
    fig.savefig(output, dpi=100)
    print(f"saved {os.path.basename(output)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "pi_step_response.png")
