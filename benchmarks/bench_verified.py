"""What proven counts cost: each analysis timed with every step of its argument-principle counts
proven (as the package runs) and with floating-point steps only (the proof switched off for the
comparison), in one run; the ratio is proven / floating-point.

Run from the repository root:
    python3 benchmarks/bench_verified.py [--runs 3]
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import argparse  # noqa: E402

import numpy as np  # noqa: E402

import vantor  # noqa: E402
from bench_roots import median_time  # noqa: E402
from vantor._contract.dense import SystemData  # noqa: E402


def random_system(n, seed):
    rng = np.random.default_rng(seed)
    A0 = rng.normal(size=(n, n)) / np.sqrt(n) - 1.5 * np.eye(n)
    A1 = rng.normal(size=(n, n)) / np.sqrt(n)
    return vantor.DelaySystem([A0, A1], [0.0, 1.0])


def tasks():
    scalar = vantor.DelaySystem([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
    plant = (np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, -3.5, -3.5]]),
             np.array([[0.0], [0.0], [2.0]]), np.array([[1.0, 0.0, 0.0]]))
    loop = vantor.feedback_system(*plant, K=1.2, delay=0.8)
    yield "count_roots x'=-x(t-1), r=-3", lambda: vantor.count_roots(scalar, -3.0)
    yield "all_roots x'=-x(t-1), r=-5", lambda: vantor.all_roots(scalar, -5.0)
    yield "spectral_abscissa, 3rd-order loop", lambda: vantor.spectral_abscissa(loop)
    yield "delay_margin, 3rd-order loop", lambda: vantor.delay_margin(loop)
    yield "hinf_norm, 3rd-order loop", lambda: vantor.hinf_norm(loop, plant[1], plant[2])
    for n in (4, 10, 30):
        system = random_system(n, n)
        yield f"is_stable, random n={n}", lambda system=system: vantor.is_stable(system)
        yield f"all_roots, random n={n}, r=-2", lambda system=system: vantor.all_roots(system, -2.0)
    yield "stabilize, PI on 1/(s+1), delay 0.5", lambda: vantor.stabilize(
        ([[-1.0]], [[1.0]], [[1.0]]), delay=0.5, structure="pi", K0=[0.5, 0.2], starts=1, max_iter=40)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    proven = SystemData.verifiable
    print(f"seconds (medians of {args.runs} runs); ratio = proven / floating-point")
    print(f"{'analysis':<40} {'proven':>9} {'float':>9} {'ratio':>6}")
    ratios = []
    for name, task in tasks():
        with_proof = median_time(task, args.runs)
        SystemData.verifiable = property(lambda self: False)  # type: ignore[assignment]
        try:
            without = median_time(task, args.runs)
        finally:
            SystemData.verifiable = proven  # type: ignore[method-assign]
        ratios.append(with_proof / without)
        print(f"{name:<40} {with_proof:9.4f} {without:9.4f} {ratios[-1]:6.2f}")
    print(f"{'geometric mean of the ratios':<40} {'':>9} {'':>9} {np.exp(np.mean(np.log(ratios))):6.2f}")


if __name__ == "__main__":
    main()
