"""Work against precision of the time responses (vantor.initial_response): random stable systems
x' = A0 x + A1 x(t - 1) of order n = 1, 10, 100 from a constant history, on [0, 20]. For each
tolerance: the seconds and the largest error of the compiled Dormand-Prince integrator (against
a run at rtol 1e-12), and of a fixed-step classical Runge-Kutta method of steps written here in
NumPy (the delayed values at half steps by cubic Hermite interpolation) with the step that
reaches about the same error, in the same run.

Run from the repository root:
    python3 benchmarks/bench_responses.py
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

import pyvantor  # noqa: E402
import vantor  # noqa: E402

T_END = 20.0


def system(n, seed):
    rng = np.random.default_rng(seed)
    A0 = rng.normal(size=(n, n)) / np.sqrt(n) - 2.0 * np.eye(n)
    A1 = 0.8 * rng.normal(size=(n, n)) / np.sqrt(n)
    return A0, A1


def method_of_steps(A0, A1, x0, steps_per_delay):
    """Classical RK4 with the step 1 / steps_per_delay; x on its grid."""
    h = 1.0 / steps_per_delay
    count = int(round(T_END / h))
    x = np.empty((count + 1, x0.size))
    dx = np.empty_like(x)
    x[0] = x0

    def past(i, half=False):
        j = i - steps_per_delay
        if j < 0:
            return x0
        if not half:
            return x[j]
        return 0.5 * (x[j] + x[j + 1]) + h / 8.0 * (dx[j] - dx[j + 1])

    for i in range(count):
        k1 = A0 @ x[i] + A1 @ past(i)
        dx[i] = k1
        k2 = A0 @ (x[i] + 0.5 * h * k1) + A1 @ past(i, True)
        k3 = A0 @ (x[i] + 0.5 * h * k2) + A1 @ past(i, True)
        k4 = A0 @ (x[i] + h * k3) + A1 @ past(i + 1)
        x[i + 1] = x[i] + h / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4)
        dx[i + 1] = A0 @ x[i + 1] + A1 @ past(i + 1)
    return x


def main():
    times = np.linspace(0.0, T_END, 201)
    print(f"{'n':>4} {'rtol':>7} {'seconds':>8} {'error':>9} {'steps':>7} {'RK4 h':>8} {'seconds':>8} "
          f"{'error':>9} {'ratio':>6}")
    for n in (1, 10, 100):
        A0, A1 = system(n, n)
        sys = pyvantor.lagsys([A0, A1], [0.0, 1.0])
        x0 = np.ones(n)
        exact = vantor.initial_response(sys, times, X0=x0, rtol=1e-12, estimate_error=False).states
        for rtol in (1e-4, 1e-6, 1e-8, 1e-10):
            start = time.perf_counter()
            res = vantor.initial_response(sys, times, X0=x0, rtol=rtol, estimate_error=False)
            ours = time.perf_counter() - start
            error = float(np.max(np.abs(res.states - exact)))
            # The RK4 step: the coarsest 1 / (10 2^k) that is at least as accurate.
            for per in (10 * 2 ** k for k in range(10)):
                start = time.perf_counter()
                grid = method_of_steps(A0, A1, x0, per)
                theirs = time.perf_counter() - start
                theirs_error = float(np.max(np.abs(grid[::per // 10].T - exact)))
                if theirs_error <= error or per == 10 * 2 ** 9:
                    break
            print(f"{n:>4} {rtol:7.0e} {ours:8.4f} {error:9.1e} {res.steps:>7} {1 / per:8.5f} {theirs:8.4f} "
                  f"{theirs_error:9.1e} {theirs / ours:6.1f}")


if __name__ == "__main__":
    main()
