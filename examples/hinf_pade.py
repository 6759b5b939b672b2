"""The exact H∞ norm of a delayed loop against those of its Padé approximations
=============================================================================

Two plants under delayed proportional feedback, from a disturbance at the plant's input to its
output: u(t) = -K y(t - h) + d(t), T(s) = P(s) / (1 + K exp(-s h) P(s)), h = 0.8.

- slow:  P(s) = 2 / ((s + 1)(s + 2)(s + 0.5)), K = 1.2 (the peak near 0.9 rad/s);
- resonant: P(s) = 400 / (s^2 + 2 s + 400), K = 0.05 (a lightly damped mode at 20 rad/s, where
  the delay turns the phase by 16 rad).

vantor.hinf_norm gives ||T||∞ of the exact delay loop, proven to 1e-8. Replacing exp(-s h) by
its Padé approximation of order 1..8 gives rational loops; their peak gains come from
python-control's frequency responses on a fine grid, refined locally. Printed: each order's peak
and its relative error. The Padé approximation is accurate only well below the frequency
order / h: the slow loop's norm is right to 1e-9 from order 4, the resonant loop's is wrong by
tens of percent at every order up to 8. The picture shows the gain abs(T(iω)) of the resonant loop, exact and
with orders 2, 4 and 8.

Usage: python3 examples/hinf_pade.py [OUTPUT.png]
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

DELAY = 0.8
LOOPS = {
    "slow": (control.tf([2.0], np.polymul(np.polymul([1.0, 1.0], [1.0, 2.0]), [1.0, 0.5])), 1.2),
    "resonant": (control.tf([400.0], [1.0, 2.0, 400.0]), 0.05),
}
GRID = np.logspace(-2, 2, 40_001)


def pade_loop(plant: control.TransferFunction, gain: float, order: int) -> control.TransferFunction:
    num, den = control.pade(DELAY, order)
    return control.feedback(plant, gain * control.tf(num, den))


def peak(loop: control.TransferFunction) -> float:
    """The largest |T(iω)| on the grid, refined by a bounded search around the best point."""
    gains = np.abs(loop(1j * GRID))
    i = int(np.argmax(gains))
    lo, hi = GRID[max(i - 1, 0)], GRID[min(i + 1, GRID.size - 1)]
    res = minimize_scalar(lambda w: -abs(loop(1j * w)), bounds=(lo, hi), method="bounded",
                          options={"xatol": 1e-12})
    return max(float(gains[i]), -float(res.fun))


def main(output: str) -> None:
    fig, ax = plt.subplots(figsize=(7, 5))
    for name, (plant_tf, gain) in LOOPS.items():
        plant = control.ss(plant_tf)
        loop = vantor.feedback_system(plant, K=gain, delay=DELAY)
        B, C = np.asarray(plant.B), np.asarray(plant.C)
        exact = vantor.hinf_norm(loop, B, C)
        print(f"{name} loop, exact: ||T||inf = {exact.norm:.10f} at omega = {exact.frequency:.6f} "
              f"(proven below {exact.upper:.10f})")
        print(f"{'Pade order':>10} {'peak':>14} {'relative error':>15}")
        for order in range(1, 9):
            approx = pade_loop(plant_tf, gain, order)
            if np.max(np.real(approx.poles())) >= 0.0:
                print(f"{order:>10} {'unstable':>14}")
                continue
            value = peak(approx)
            print(f"{order:>10} {value:14.10f} {(value - exact.norm) / exact.norm:15.2e}")
        if name == "resonant":
            gains = np.abs(vantor.frequency_response(loop, B, C, omega=GRID)[0, 0])
            ax.loglog(GRID, gains, "k", lw=2.0, label="exact (vantor)")
            for order, style in ((2, "--"), (4, "-."), (8, ":")):
                ax.loglog(GRID, np.abs(pade_loop(plant_tf, gain, order)(1j * GRID)), style, lw=1.5,
                          label=f"Padé order {order}")
            ax.plot([exact.frequency], [exact.norm], "o", color="tab:red", label=f"‖T‖∞ = {exact.norm:.4f}")
    ax.set_xlabel("ω")
    ax.set_ylabel("|T(iω)|")
    ax.set_xlim(1.0, 100.0)
    ax.set_ylim(1e-2, 50.0)
    ax.set_title(f"T = P/(1 + 0.05·e^(−{DELAY}s)·P), P = 400/(s² + 2s + 400)")
    ax.grid(alpha=0.3, which="both")
    ax.legend(loc="lower left")
    fig.savefig(output, dpi=120, bbox_inches="tight")
    print(f"saved {os.path.basename(output)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "hinf_pade.png")
