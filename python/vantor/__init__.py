"""Stability analysis of linear retarded time-delay systems, on top of `pyvantor`.

- `distinct_roots`: the distinct roots right of a bound, with multiplicities, polished.
- `count_roots`: the number of roots right of a bound, by the argument principle.
- `certify`: the roots found checked against that count.
- `roots_in_box`, `all_roots`: every root in a rectangle or right of a bound, proven complete.
- `spectral_abscissa`, `is_stable`: the rightmost root and the stability verdict.
- `feedback_system`: the closed loop of a plant under delayed output feedback.
- `delay_margin`, `stability_intervals`: exact delay margins and stability switches.
- `eigenvectors`, `root_derivative`: null vectors, condition numbers and derivatives of roots.
- `minimize_abscissa`, `stabilize`, `minimize_hinf`: parameters and feedback gains that minimize the
  abscissa or the H-infinity norm of a loop.
- `DelayLTI`, `delay`, `feedback`, `series`, `parallel`, `append`, `poles`, `dcgain`: transfer
  functions and state-space models with dead time and internal delays (python-control
  interoperable), their certified poles and steady-state gains (`hinf_norm` takes them too); `stability_margins`: gain, phase, delay (seconds) and stability margins
  of a loop.
- `step_response`, `impulse_response`, `initial_response`, `forced_response`: time responses of
  systems with delays (a compiled Dormand-Prince integrator that steps onto every breaking point),
  with their estimated error.
- `DelaySystem`, `rightmost_roots`: large sparse systems and their certified rightmost roots.
- `sweep`, `locus`: an analysis over a parameter grid, serial, on a process pool or a Dask cluster.
- `frequency_response`, `hinf_norm`, `stability_radius`, `pseudospectral_abscissa`: the exact
  frequency response, the H-infinity norm and complex stability radius, pseudospectra.
- `UnprovenWarning`: a count of roots that could not be proven within its budget.
- `vantor.plot`: pictures of spectra, stability charts and root loci (matplotlib).
"""

from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("pyvantor")
except PackageNotFoundError:  # a source tree on sys.path without the installed distribution
    __version__ = "0+unknown"

from . import plot
from ._contract.base import UnprovenWarning
from ._contract.delay_system import DelaySystem
from ._engines.krylov import RightmostRoots
from .certify import Certificate, certify, count_roots
from .design import minimize_abscissa, minimize_hinf, stabilize
from .frequency import (
    HinfNorm,
    PseudospectralAbscissa,
    StabilityRadius,
    frequency_response,
    hinf_norm,
    pseudospectral_abscissa,
    stability_radius,
)
from .large import rightmost_roots
from .responses import TimeResponse, forced_response, impulse_response, initial_response, step_response
from .loops import StabilityMargins, stability_margins
from .lti import DelayLTI, append, dcgain, delay, feedback, parallel, poles, series
from .margin import Crossing, DelayMargin, StabilityIntervals, delay_margin, stability_intervals
from .modes import ModalExpansion, modal_expansion
from .region import IncompleteRoots, RootsInBox, all_roots, roots_in_box
from .sensitivity import Eigenvectors, eigenvectors, root_derivative
from .spectrum import DistinctRoots, distinct_roots
from .stability import SpectralAbscissa, is_stable, spectral_abscissa
from .sweep import SweepResult, dask_worker_config, load_sweep, locus, sweep
from .systems import feedback_system

__all__ = [
    "Certificate",
    "Crossing",
    "DelayMargin",
    "DelayLTI",
    "DelaySystem",
    "Eigenvectors",
    "HinfNorm",
    "StabilityIntervals",
    "DistinctRoots",
    "IncompleteRoots",
    "ModalExpansion",
    "PseudospectralAbscissa",
    "RightmostRoots",
    "RootsInBox",
    "SpectralAbscissa",
    "StabilityMargins",
    "StabilityRadius",
    "SweepResult",
    "UnprovenWarning",
    "all_roots",
    "append",
    "certify",
    "count_roots",
    "forced_response",
    "impulse_response",
    "initial_response",
    "step_response",
    "TimeResponse",
    "dcgain",
    "dask_worker_config",
    "delay",
    "delay_margin",
    "distinct_roots",
    "eigenvectors",
    "feedback",
    "feedback_system",
    "frequency_response",
    "hinf_norm",
    "is_stable",
    "load_sweep",
    "locus",
    "minimize_abscissa",
    "minimize_hinf",
    "modal_expansion",
    "parallel",
    "poles",
    "pseudospectral_abscissa",
    "rightmost_roots",
    "root_derivative",
    "roots_in_box",
    "series",
    "spectral_abscissa",
    "stability_intervals",
    "stability_margins",
    "stability_radius",
    "stabilize",
    "sweep",
]
