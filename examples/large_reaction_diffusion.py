"""Rightmost roots of a large reaction-diffusion system
====================================================

The rightmost roots of a reaction-diffusion equation with a delayed reaction term, on a fine grid.

    u_t = d u_xx + a(x) u(t) - c u(t - tau)   on (0, pi),  u = 0 at both ends,

with d = 0.05, a(x) = 0.6 + 0.8 exp(-8 (x - 2)^2) (a reaction concentrated near x = 2), c = 1.2,
tau = 1, discretized by finite differences on n = 10,000 inner points: a sparse delay system of
order 10,000. `vantor.rightmost_roots` gives its 8 rightmost roots, certified by the argument
principle; the picture shows them and the rightmost eigenfunction (the null vector of Delta).

Usage: python3 examples/large_reaction_diffusion.py [OUTPUT.png] [N]
"""

import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import vantor  # noqa: E402


def main() -> None:
    output = sys.argv[1] if len(sys.argv) > 1 else "large_reaction_diffusion.png"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    d, c, tau = 0.05, 1.2, 1.0
    x = np.linspace(0.0, np.pi, n + 2)[1:-1]
    h = x[1] - x[0]
    laplacian = sp.diags_array([1.0, -2.0, 1.0], offsets=[-1, 0, 1], shape=(n, n)) / h ** 2
    reaction = sp.diags(0.6 + 0.8 * np.exp(-8.0 * (x - 2.0) ** 2))
    system = vantor.DelaySystem([d * laplacian + reaction, -c * sp.identity(n)], [0.0, tau])

    start = time.perf_counter()
    res = vantor.rightmost_roots(system, 8)
    elapsed = time.perf_counter() - start
    print(f"n = {n}: {res.roots.size} rightmost roots in {elapsed:.2f} s, certified: {res.certified} "
          f"({res.count} roots right of Re = {res.r:.6f}, {res.shifts} shifts)")
    for z, residual in zip(res.roots, res.residual):
        print(f"  {z.real:+.10f} {z.imag:+.10f}j   residual {residual:.1e}")
    print("stable" if res.roots[0].real < 0 else "unstable")

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    left.axvline(0.0, color="0.6", lw=0.8)
    left.axvline(res.r, color="tab:red", lw=0.8, ls="--", label=f"counted line Re λ = {res.r:.3f}")
    left.plot(res.roots.real, res.roots.imag, "o", color="tab:blue", label=f"{res.roots.size} rightmost roots")
    left.set_xlabel("Re λ")
    left.set_ylabel("Im λ")
    left.grid(alpha=0.3)
    left.legend(loc="best")
    left.set_title(f"reaction-diffusion with delay, n = {n}")
    v = res.vectors[:, 0]
    v = v / v[np.argmax(np.abs(v))]
    right.plot(x, v.real, color="tab:blue", label="Re u")
    right.plot(x, v.imag, color="tab:orange", label="Im u")
    right.plot(x, np.abs(v), color="0.3", ls="--", label="|u|")
    right.set_xlabel("x")
    right.set_title(f"rightmost eigenfunction, λ = {res.roots[0]:.4f}")
    right.grid(alpha=0.3)
    right.legend(loc="upper left")
    fig.savefig(output, dpi=110, bbox_inches="tight")
    print(f"wrote {os.path.basename(output)}")


if __name__ == "__main__":
    main()
