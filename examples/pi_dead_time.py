"""PI control of a dead-time process
==================================

The process P(s) = exp(-0.8 s) / (2 s + 1) under the PI controller C(s) = 1.25 + 0.625 / s,
whose zero cancels the process pole, so the open loop is L(s) = 0.625 exp(-0.8 s) / s and the
closed loop's characteristic function is (2 s + 1)(s + 0.625 exp(-0.8 s)): its poles are -0.5
and W_k(-0.5) / 0.8 (Lambert W), its margins have closed forms.

End to end with the exact delay, no Padé approximation: the certified closed-loop poles, the
gain, phase and delay margins (the delay margin in seconds) with every crossing proven, the peak
of the sensitivity S = 1 / (1 + L) between proven bounds, and the Bode and Nyquist diagrams.
Then the same figures from Padé approximations of the delay, order 1 to 8: on this slow loop
they converge fast, the phase margin to 1e-11 from order 5 (a loop with a resonance above
order / 0.8 rad/s would not: see the H∞ example).

Usage: python3 examples/pi_dead_time.py [OUTPUT.png]
"""

import os
import sys

import control  # type: ignore[import-untyped]
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.optimize import minimize_scalar  # noqa: E402

import vantor  # noqa: E402
from vantor import plot  # noqa: E402

DELAY = 0.8


def main(output: str) -> None:
    process = vantor.DelayLTI.from_control(control.tf([1.0], [2.0, 1.0]), input_delay=DELAY)
    controller = control.tf([1.25, 0.625], [1.0, 0.0])
    loop = process * controller
    closed = vantor.feedback(loop)
    sensitivity = vantor.feedback(1.0, loop)

    poles = vantor.poles(closed, r=-3.0)
    print(f"closed loop stable (certified): {vantor.is_stable(closed)}")
    print(f"poles with Re >= -3, complete: {poles.complete}")
    for z, k, radius in zip(poles.roots, poles.multiplicity, poles.radius):
        print(f"  {z.real:+.10f} {z.imag:+.10f}j  (x{k}, within {radius:.1e})")

    margins = vantor.stability_margins(loop)
    print(f"gain margin   {margins.gain_margin:.10f} at {margins.phase_crossover:.10f} rad/s")
    print(f"phase margin  {margins.phase_margin:.10f} deg at {margins.gain_crossover:.10f} rad/s")
    print(f"delay margin  {margins.delay_margin:.10f} s")
    print(f"stability margin {margins.stability_margin:.10f} at "
          f"{margins.stability_margin_frequency:.10f} rad/s")
    print(f"crossings proven: {margins.proven} on [{margins.omega_low:g}, {margins.omega_top:g}] rad/s; "
          f"delay margin confirmed: {margins.confirmed}")
    peak = vantor.hinf_norm(sensitivity)
    print(f"||S||inf in [{peak.norm:.10f}, {peak.upper:.10f}] at {peak.frequency:.6f} rad/s")

    print(f"{'Pade order':>10} {'phase margin':>14} {'gain margin':>12} {'||S||inf':>13}")
    for order in range(1, 9):
        num, den = control.pade(DELAY, order)
        approximate = control.tf([1.0], [2.0, 1.0]) * control.tf(num, den) * controller
        gm, pm, *_ = control.stability_margins(approximate)
        pade_sensitivity = control.feedback(1, approximate)
        found = minimize_scalar(lambda w: -abs(pade_sensitivity(1j * w)), bounds=(1.0, 2.0), method="bounded",
                                options={"xatol": 1e-12})
        peak_pade = -float(found.fun)
        print(f"{order:>10} {pm - margins.phase_margin:+14.2e} {gm - margins.gain_margin:+12.2e} "
              f"{peak_pade - peak.norm:+13.2e}")

    fig = plt.figure(figsize=(11, 8))
    grid = fig.add_gridspec(2, 2)
    magnitude = fig.add_subplot(grid[0, 0])
    phase = fig.add_subplot(grid[1, 0], sharex=magnitude)
    plot.bode(loop, margins=margins, axes=(magnitude, phase))
    plot.nyquist(loop, margins=margins, ax=fig.add_subplot(grid[0, 1]), radius=2.0)
    spectrum = plot.spectrum(poles, -3.0, ax=fig.add_subplot(grid[1, 1]), label="closed-loop poles")
    spectrum.set_ylim(-1.5, 1.5)
    fig.suptitle("P = e^(−0.8s)/(2s + 1), C = 1.25 + 0.625/s")
    fig.tight_layout()
    fig.savefig(output, dpi=100)
    print(f"saved {os.path.basename(output)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "pi_dead_time.png")
