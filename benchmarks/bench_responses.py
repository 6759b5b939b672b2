"""Work against precision of the time responses (vantor.initial_response): random stable systems
x' = A0 x + A1 x(t - 1) of order n = 1, 10, 100 (dense) and 10,000 (sparse: a ring with a few
random delayed couplings per node) from a constant history, on [0, 20]. For each tolerance: the
seconds and the largest error of the compiled Dormand-Prince integrator (against a run at rtol
1e-12), and of a fixed-step classical Runge-Kutta method of steps written here in NumPy (the
delayed values at half steps by cubic Hermite interpolation) with the coarsest step 1 / (10 2^k)
that is at least as accurate, in the same run. Then the throughput: a 10 x 10 system under a step
input over 1e5 steps and more; a stiff sparse system by the implicit method; and the memory of a
short and a long run.

Run from the repository root:
    python3 benchmarks/bench_responses.py [--output docs/benchmarks/responses.txt]
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import multiprocessing  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import pyvantor  # noqa: E402
import vantor  # noqa: E402
from report import run  # noqa: E402

T_END = 20.0


def system(n, seed):
    rng = np.random.default_rng(seed)
    A0 = rng.normal(size=(n, n)) / np.sqrt(n) - 2.0 * np.eye(n)
    A1 = 0.8 * rng.normal(size=(n, n)) / np.sqrt(n)
    return A0, A1


def sparse_system(n, seed):
    """-2 I plus a ring's diffusion, and 0.8 times three random couplings per node, delayed."""
    rng = np.random.default_rng(seed)
    ring = sp.diags([np.ones(n - 1), -2.0 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="lil")
    ring[0, n - 1] = ring[n - 1, 0] = 1.0
    A0 = (-2.0 * sp.identity(n) + 0.3 * ring).tocsr()
    rows = np.repeat(np.arange(n), 3)
    A1 = sp.csr_array((0.8 * rng.normal(size=3 * n) / np.sqrt(3.0), (rows, rng.integers(0, n, 3 * n))),
                      shape=(n, n))
    return A0, A1


def reaction_diffusion(n):
    """u_t = 0.05 u_xx + a(x) u - 1.2 u(t - 1) on (0, pi), zero at both ends, on n inner points;
    the output is the first sine coefficient, the initial state sin x."""
    h = np.pi / (n + 1)
    x = np.linspace(h, np.pi - h, n)
    laplacian = sp.diags_array([1.0, -2.0, 1.0], offsets=[-1, 0, 1], shape=(n, n)) / h ** 2
    reaction = sp.diags(0.6 + 0.8 * np.exp(-8.0 * (x - 2.0) ** 2))
    sys = vantor.DelaySystem([0.05 * laplacian + reaction, -1.2 * sp.identity(n)], [0.0, 1.0])
    return sys, (np.sin(x) * 2.0 * h / np.pi)[None, :], np.sin(x)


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
    print(f"{'n':>6} {'rtol':>7} {'seconds':>8} {'error':>9} {'steps':>7} {'RK4 h':>8} {'seconds':>8} "
          f"{'error':>9} {'ratio':>6}")
    for n in (1, 10, 100, 10_000):
        if n <= 100:
            A0, A1 = system(n, n)
            sys = pyvantor.lagsys([A0, A1], [0.0, 1.0])
        else:
            A0, A1 = sparse_system(n, n)
            sys = vantor.DelaySystem([A0, A1], [0.0, 1.0])
        x0 = np.ones(n)
        exact = vantor.initial_response(sys, times, X0=x0, rtol=1e-12, estimate_error=False,
                                        return_states=True).states
        # The fixed-step runs, finer and finer, until they reach the finest error needed.
        fixed = []
        for per in (10 * 2 ** k for k in range(10 if n <= 100 else 7)):
            start = time.perf_counter()
            grid = method_of_steps(A0, A1, x0, per)
            seconds = time.perf_counter() - start
            fixed.append((per, seconds, float(np.max(np.abs(grid[::per // 10].T - exact)))))
            if fixed[-1][2] < 1e-10:
                break
        for rtol in (1e-4, 1e-6, 1e-8, 1e-10):
            start = time.perf_counter()
            res = vantor.initial_response(sys, times, X0=x0, rtol=rtol, estimate_error=False,
                                          return_states=True)
            ours = time.perf_counter() - start
            error = float(np.max(np.abs(res.states - exact)))
            per, theirs, theirs_error = next((f for f in fixed if f[2] <= error), fixed[-1])
            print(f"{n:>6} {rtol:7.0e} {ours:8.4f} {error:9.1e} {res.steps:>7} {1 / per:8.5f} {theirs:8.4f} "
                  f"{theirs_error:9.1e} {theirs / ours:6.1f}")
    # Throughput: a step into a 10 x 10 system, up to some 1e5 steps.
    A0, A1 = system(10, 10)
    sys = pyvantor.lagsys([A0, A1], [0.0, 1.0])
    B = np.ones((10, 1))
    for t_end in (2_000.0, 100_000.0):
        T = np.linspace(0.0, t_end, 2001)
        start = time.perf_counter()
        res = vantor.forced_response(sys, T, 1.0, B=B, rtol=1e-10, estimate_error=False)
        seconds = time.perf_counter() - start
        print(f"n = 10, step input on [0, {t_end:g}] at rtol 1e-10: {res.steps} steps in {seconds:.3f} s "
              f"({seconds / res.steps * 1e5:.3f} s per 1e5 steps)")
    # A stiff system: the gallery's reaction-diffusion on 10,000 points (spectral radius 2e6), by
    # the implicit method that "auto" chooses, against a run at rtol 1e-10.
    sys, C, x0 = reaction_diffusion(10_000)
    T = np.linspace(0.0, 20.0, 201)
    reference = vantor.initial_response(sys, T, X0=x0, C=C, rtol=1e-10, estimate_error=False).outputs
    for rtol in (1e-4, 1e-6, 1e-8):
        start = time.perf_counter()
        res = vantor.initial_response(sys, T, X0=x0, C=C, rtol=rtol, estimate_error=False)
        seconds = time.perf_counter() - start
        print(f"n = 10,000 stiff reaction-diffusion, implicit, rtol {rtol:.0e}: {res.steps} steps in "
              f"{seconds:.2f} s, error {np.max(np.abs(res.outputs - reference)):.1e}")
    # Memory: the kernel keeps the steps within one delay, whatever the length of the run. Each run
    # in a fresh process.
    for t_end in (20.0, 2000.0):
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            steps, before, peak = pool.apply(memory_probe, (t_end,))
        print(f"n = 10,000 sparse on [0, {t_end:g}], two output times: {steps} steps, resident "
              f"{before:.0f} MB before, peak {peak:.0f} MB during the run (+{peak - before:.0f} MB)")


def status_mb(field):
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) / 1024


def memory_probe(t_end):
    """Steps, the resident size before a run of the sparse system and its peak during the run, in
    MB (the peak reset first through /proc/self/clear_refs)."""
    A0, A1 = sparse_system(10_000, 10_000)
    sys = vantor.DelaySystem([A0, A1], [0.0, 1.0])
    C = np.ones((1, 10_000)) / 10_000
    X0 = np.ones(10_000)
    vantor.initial_response(sys, [0.0, 1.0], X0=X0, C=C, estimate_error=False)   # warm up
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status_mb("VmRSS")
    res = vantor.initial_response(sys, [0.0, t_end], X0=X0, C=C, rtol=1e-8, estimate_error=False)
    return res.steps, before, status_mb("VmHWM")


if __name__ == "__main__":
    run(main)
