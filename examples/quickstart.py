"""Quickstart: is x'(t) = -x(t - 1) stable?
=========================================

The scalar delay equation x'(t) = -x(t - 1) has the characteristic equation
:math:`\\lambda + e^{-\\lambda} = 0`. A system is a list of matrices and their delays; `vantor`
decides stability from a certified count of the roots (the argument principle), lists every root
right of a line with a proof that none is missing, and draws them.
"""

import numpy as np

import vantor

try:  # the picture needs matplotlib (the examples extra); the answers do not
    import matplotlib.pyplot as plt
except ImportError:
    plt = None  # type: ignore[assignment]

system = vantor.DelaySystem([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])

# The verdict, from a certified count of the roots with Re(lambda) >= 0.
print("stable:", vantor.is_stable(system))

# The rightmost root, proven rightmost.
rightmost = vantor.spectral_abscissa(system)
print(f"spectral abscissa: {rightmost.abscissa:.10f}")

# Every root right of -3, proven complete.
found = vantor.all_roots(system, -3.0)
print(f"{found.count} roots with Re(lambda) >= -3, complete: {found.complete}")
for root in found.roots:
    print(f"  {root.real:+.10f} {root.imag:+.10f}j")

if plt is not None:
    fig, ax = plt.subplots(figsize=(5, 4))
    ax.plot(found.roots.real, found.roots.imag, "o")
    ax.axvline(0.0, color="grey", lw=0.8)
    ax.axvline(-3.0, color="grey", lw=0.8, ls="--")
    ax.set_xlabel(r"Re $\lambda$")
    ax.set_ylabel(r"Im $\lambda$")
    ax.set_title(r"roots of $\lambda + e^{-\lambda} = 0$ right of $-3$")
    fig.tight_layout()
    plt.show()
