"""Loops with dead time (vantor.DelayLTI): a random stable process of order n - 1 with an input
delay under PI control, so the loop has order n = 2 .. 50. Per loop: the time of
stability_margins (every crossing proven, the delay margin confirmed on both sides), of the same
without the proof of the crossings (prove=False: the grid search), of the proven H-infinity norm
of the sensitivity S = 1 / (1 + L) (rtol 1e-6), of the six rightmost certified closed-loop
poles and of dcgain, each also as a ratio to one certified is_stable of the closed loop in the
same run.

Run from the repository root:
    python3 benchmarks/bench_loops.py [--runs 3]
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import argparse  # noqa: E402

import control  # noqa: E402
import numpy as np  # noqa: E402

import vantor  # noqa: E402
from bench_roots import median_time  # noqa: E402


def stable_loop(n, seed):
    """A process of order n - 1 with dead time and a PI controller whose loop is stable."""
    rng = np.random.default_rng(seed)
    np.random.seed(seed)      # control.rss draws from NumPy's global generator
    while True:
        plant = control.rss(n - 1, 1, 1, strictly_proper=True)
        plant = control.ss(plant.A - 0.2 * np.eye(n - 1), plant.B, plant.C, plant.D)
        gain = float(np.real(control.evalfr(plant, 0.0)))
        if abs(gain) < 1e-3:
            continue
        process = vantor.DelayLTI.from_control(plant, input_delay=float(rng.uniform(0.2, 2.0)))
        kp = 0.5 / gain
        for _ in range(20):
            loop = process * control.tf([kp, 0.2 * abs(kp)], [1.0, 0.0])
            if vantor.is_stable(vantor.feedback(loop)):
                return loop
            kp *= 0.5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print(f"seconds: medians of {args.runs} runs; ratios to one certified is_stable of the closed loop")
    print(f"{'n':>3} {'PM deg':>8} {'DM s':>8} {'proven':>6} {'is_stable':>9} {'margins':>8} {'x':>6} "
          f"{'grid only':>9} {'x':>6} {'||S||inf':>8} {'x':>6} {'poles':>8} {'x':>6} {'dcgain':>8} {'x':>6}")
    for n in (2, 3, 5, 10, 20, 50):
        control.config.defaults["statesp.remove_useless_states"] = False
        np.random.seed(n)                         # control.rss draws from NumPy's global generator
        loop = stable_loop(n, n)
        closed, sensitivity = vantor.feedback(loop), vantor.feedback(1.0, loop)
        margins = vantor.stability_margins(loop, prove=True)
        base = median_time(lambda: vantor.is_stable(closed), args.runs)
        times = [median_time(call, args.runs) for call in (
            lambda: vantor.stability_margins(loop, prove=True),
            lambda: vantor.stability_margins(loop, prove=False),
            lambda: vantor.hinf_norm(sensitivity, rtol=1e-6),
            lambda: vantor.poles(closed), lambda: vantor.dcgain(closed))]
        cells = " ".join(f"{t:8.3f} {t / base:6.1f}" for t in times)
        print(f"{n:>3} {margins.phase_margin:8.2f} {margins.delay_margin:8.3f} {str(margins.proven):>6} "
              f"{base:9.3f} {cells}")


if __name__ == "__main__":
    main()
