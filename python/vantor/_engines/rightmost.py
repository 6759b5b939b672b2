"""The rightmost roots of a large system: shifts of the Arnoldi kernel placed until the discs where
every root was found cover the region right of a line, the values found grouped and their
multiplicities counted on circles, the line certified by the argument principle, and new shifts
where the count finds roots missing. Where the bound on the roots lies so far right that the first
shift resolves none, the shifts start from the rightmost eigenvalues of the frozen matrix
sum_k A_k exp(-sigma h_k)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import scipy.sparse
import scipy.sparse.linalg
from numpy.typing import NDArray

from .._contract.base import ComplexArray, FloatArray
from .._contract.sparse import LargeSystem, abscissa_bound, box_right_of
from .._numerics.arnoldi import ACCEPT_RESIDUAL, ShiftInvert, newton
from .._numerics.executor import map_shared
from .._numerics.proximity import linked_labels
from .._numerics.winding import count_right_of, estimated_count, rect_counts, zeros_in_circles

# A root closer than this (relative) to one already found is the same root.
_SAME = 1e-8
# Dense systems above this order keep Ritz pairs with an accepted residual without Newton steps.
_DENSE_POLISH = 200
# Found roots closer than this (relative) are one group, counted on a circle for its multiplicity:
# Newton's iterates of a root of multiplicity m scatter by about eps^(1/m).
_CLUSTER = 1e-5
# Groups merge while the merged points spread at most this far (relative): a root of multiplicity
# m has iterates about eps^(1/m) apart (1e-3 for m = 5).
_MERGE_MAX = 1e-2
# A multiplicity circle's radius relative to max(1, |centre|), and its sample budget.
_CIRCLE_REL = 1e-3
_CIRCLE_BUDGET = 2000
# Dense systems up to this order are counted before further shifts cover the region right of the
# line (a count costs them about as much as one shift).
_COUNT_FIRST_MAX = 64
# roots_in_box seeds a box of at most this many roots by shift-invert Arnoldi.
_BOX_SEED_MAX = 24
# Rounds of new shifts placed where the count finds roots that were not yet found.
_ROUNDS = 4
# A count right of a line whose box may hold more roots than this is refused where the bound on
# the roots lies far right of them (the search needed the frozen-matrix estimate).
_COUNT_AFFORDABLE = 1e5


def box_seeds(system: LargeSystem, box: tuple[float, float, float, float], count: int,
              executor: Optional[Any] = None, seed: int = 0) -> ComplexArray:
    """Roots near a box from shift-invert Arnoldi: one shift at the centre of each of up to four
    squares along the box's longer side, each asking for count + 6 eigenvalues, the Ritz values
    refined by Newton's method on Delta(lambda) v = 0. Seeds for the resolver, which proves
    (and completes) the box's roots; none for a box of more than _BOX_SEED_MAX roots, where the
    compact Arnoldi vectors (O(steps^2 N) per step) cost more than the resolver's own
    contour-integral eigensolver on the cells."""
    if count > _BOX_SEED_MAX:
        return np.empty(0, dtype=np.complex128)
    x0, x1, y0, y1 = box
    width, height = x1 - x0, y1 - y0
    pieces = int(min(4, max(1, math.ceil(max(width, height) / max(min(width, height), 1e-300)))))
    # Off the centres by an odd fraction of the box: a symmetric box centred on a root would
    # make the shifted operator singular there.
    off = complex(0.0137 * width, 0.0071 * height) / pieces
    if height >= width:
        centres = [complex(0.5 * (x0 + x1), y0 + (i + 0.5) * height / pieces) + off for i in range(pieces)]
    else:
        centres = [complex(x0 + (i + 0.5) * width / pieces, 0.5 * (y0 + y1)) + off for i in range(pieces)]
    jobs = [(c, count + 6, seed + i, 0) for i, c in enumerate(centres)]
    found = [lam for accepted in map_shared(_seed_task, system, jobs, executor) for lam in accepted]
    return np.array(found, dtype=np.complex128)


def _seed_task(system: LargeSystem, job: tuple[complex, int, int, int]) -> list[complex]:
    """The roots `_shift_task` finds about a shift; none when the shift is a root itself (the
    resolver finds the box's roots without seeds too)."""
    try:
        accepted, _, _ = _shift_task(system, job)
    except (np.linalg.LinAlgError, RuntimeError):   # singular: LAPACK's or SuperLU's word for it
        return []
    return [lam for lam, _, _ in accepted]


def strip_counts(system: LargeSystem, line: float, edges: FloatArray,
                 executor: Optional[Any] = None) -> NDArray[np.int64]:
    """Roots in [line, x1] x [edges[i], edges[i+1]] for each strip (-1 where a root lies on it)."""
    box = box_right_of(system, line)
    if box is None:
        return np.zeros(edges.size - 1, dtype=np.int64)
    rects = np.array([[box.x0, box.x1, a, b] for a, b in zip(edges[:-1], edges[1:])])
    counts, _ = rect_counts(system, rects, executor)
    return counts


class _Found:
    """Refined roots with their residuals and null vectors, without duplicates, closed under
    conjugation."""

    def __init__(self, n: int, floor: float = 1.0) -> None:
        self.n, self.floor = n, floor
        self.roots: list[complex] = []
        self.residuals: list[float] = []
        self.vectors: list[ComplexArray] = []

    def add(self, lam: complex, residual: float, v: ComplexArray) -> None:
        for z, w in ((lam, v), (lam.conjugate(), v.conj())):
            if abs(z.imag) <= 1e-13 * max(self.floor, abs(z)):
                z = complex(z.real, 0.0)
            if any(abs(z - u) <= _SAME * max(self.floor, abs(z)) for u in self.roots):
                continue
            self.roots.append(z)
            self.residuals.append(residual)
            self.vectors.append(w)

    def sorted(self) -> tuple[ComplexArray, FloatArray, ComplexArray]:
        z = np.array(self.roots, dtype=np.complex128)
        res = np.array(self.residuals, dtype=np.float64)
        V = np.array(self.vectors, dtype=np.complex128).reshape(len(self.vectors), self.n)
        order = np.lexsort((z.imag, -z.real))
        return z[order], res[order], V[order]


@dataclass
class _Roots:
    """Distinct roots (rightmost first) with multiplicities, residuals and null vectors, and
    whether each multiplicity was counted on a circle."""

    z: ComplexArray
    multiplicity: NDArray[np.int64]
    residual: FloatArray
    vectors: ComplexArray
    counted: NDArray[np.bool_]
    # The radius of the circle each multiplicity was counted on (0 when not counted).
    radius: FloatArray


def _group_labels(z: ComplexArray, tol: float, floor: float = 1.0) -> NDArray[np.intp]:
    """Single-linkage groups of points closer than tol max(floor, |z|) (a KD-tree pair query)."""
    return linked_labels(z, np.full(z.size, tol * max(floor, float(np.abs(z).max(initial=0.0)))))


def _cluster(system: LargeSystem, z: ComplexArray, res: FloatArray, V: ComplexArray,
             probe: Optional[NDArray[np.bool_]] = None, known: Optional[_Roots] = None) -> _Roots:
    """The roots found as distinct roots with multiplicities.

    Newton's iterates of one multiple root scatter by about eps^(1/m) (relative): points closer
    than _CLUSTER form a group. The points of a group are first counted each on a circle of 0.45
    of the distance to the nearest other point: ones each, they are distinct simple roots.
    Otherwise the group, and every group of one point marked in `probe`, is counted on a circle
    around it (radius 1e-3 max(1, |centre|) or thirty times its spread, at most 0.45 of the
    distance to the nearest other group, grown tenfold while det Delta is in rounding noise on
    it): the count is its multiplicity (a semisimple root found once counts twice). A group
    whose circle stays in noise merges with its nearest neighbour (a root of high multiplicity
    scatters wider than _CLUSTER) and is counted again; one that cannot merge raises."""
    floor = system.root_scale
    labels = _group_labels(z, _CLUSTER, floor)
    groups = [np.flatnonzero(labels == u) for u in np.unique(labels)]
    resolved: dict[tuple[int, ...], list[tuple[complex, int, int, float]]] = {}
    for _ in range(64):
        centres = np.array([z[g].mean() if g.size > 1 else z[g[0]] for g in groups], dtype=np.complex128)
        caps = np.full(len(groups), math.inf)
        nearest = np.full(len(groups), -1)
        if len(groups) > 1:
            dist = np.abs(centres[:, None] - centres[None, :])
            np.fill_diagonal(dist, np.inf)
            nearest = np.argmin(dist, axis=1)
            caps = 0.45 * dist[np.arange(len(groups)), nearest]
        merge: Optional[tuple[int, int]] = None
        for i, g in enumerate(groups):
            key = tuple(int(x) for x in g)
            if key in resolved:
                continue
            best = int(g[int(np.argmin(res[g]))])
            wanted_probe = probe is not None and bool(np.any(probe[g]))
            previous = _known_multiplicity(known, centres[i], floor)
            if g.size == 1 and (previous is not None or not wanted_probe):
                resolved[key] = [(complex(z[best]), previous or 1, best, 0.0)]
                continue
            if g.size > 1:
                singles = _separate_points(system, z[g])
                if singles is not None:
                    resolved[key] = [(complex(z[j]), 1, int(j), float(rho)) for j, rho in zip(g, singles)]
                    continue
            counted = _circle_count(system, complex(centres[i]),
                                    float(np.abs(z[g] - centres[i]).max()), float(caps[i]))
            if counted[0] <= 0:
                # No root (or only noise) on every circle up to the neighbours: the scattered
                # iterates of one root of high multiplicity, or a value that is no root.
                if nearest[i] >= 0:
                    joined = np.concatenate((g, groups[int(nearest[i])]))
                    spread = float(np.abs(z[joined] - z[joined].mean()).max())
                    if spread <= _MERGE_MAX * max(floor, abs(complex(centres[i]))):
                        merge = (i, int(nearest[i]))
                        break
                if counted[0] == 0:
                    resolved[key] = []  # a pseudo-eigenvalue: det Delta has no zero near it
                    continue
                raise RuntimeError(
                    f"the multiplicity of the root near {complex(centres[i]) * system.unit:.10g} could not "
                    f"be counted: det Delta is in rounding noise on every circle tried")
            resolved[key] = [(complex(centres[i]), counted[0], best, counted[1])]
        if merge is None:
            break
        i, j = merge
        joined = np.concatenate((groups[i], groups[j]))
        groups = [g for k, g in enumerate(groups) if k not in (i, j)] + [joined]
    else:
        raise RuntimeError("the roots found could not be grouped into counted clusters")
    entries = [e for g in groups for e in resolved[tuple(int(x) for x in g)]]
    centres = _conjugate_centres(np.array([e[0] for e in entries], dtype=np.complex128))
    mult = np.array([e[1] for e in entries], dtype=np.int64)
    best_of = np.array([e[2] for e in entries], dtype=np.intp)
    radius = np.array([e[3] for e in entries])
    counted_flag = np.array([e[3] > 0.0 for e in entries], dtype=bool)
    order = np.lexsort((centres.imag, -centres.real))
    return _Roots(centres[order], mult[order], res[best_of][order], V[best_of][order],
                  counted_flag[order], radius[order])


def _known_multiplicity(known: Optional[_Roots], centre: complex, floor: float) -> Optional[int]:
    """The multiplicity an earlier clustering counted at this centre, if any."""
    if known is None or known.z.size == 0:
        return None
    j = int(np.argmin(np.abs(known.z - centre)))
    if known.counted[j] and abs(known.z[j] - centre) <= _CLUSTER * max(floor, abs(centre)):
        return int(known.multiplicity[j])
    return None


def _separate_points(system: LargeSystem, points: ComplexArray) -> Optional[FloatArray]:
    """The radii of circles (0.45 of the distance to the nearest other point) that each hold
    exactly one root, or None when any does not (or is in rounding noise)."""
    dist = np.abs(points[:, None] - points[None, :])
    np.fill_diagonal(dist, np.inf)
    radii = 0.45 * dist.min(axis=1)
    if np.any(radii <= 1e-10 * np.maximum(system.root_scale, np.abs(points))):
        return None
    counts, hit = zeros_in_circles(system, points, radii, budget=_CIRCLE_BUDGET)
    return radii if not np.any(hit) and np.all(counts == 1) else None


def _circle_count(system: LargeSystem, centre: complex, spread: float, cap: float
                  ) -> tuple[int, float]:
    """The count on a circle around centre and its radius, grown tenfold from max(1e-3 max(1,
    |centre|), 30 spread) up to cap while the count is 0 or det Delta is in rounding noise on the
    circle; (0, radius) when it stays 0, (-1, radius) when it stays in noise."""
    scale = max(system.root_scale, abs(centre))
    radius = min(cap, max(_CIRCLE_REL * scale, 30.0 * spread))
    while True:
        counts, hit = zeros_in_circles(system, np.array([centre]), np.array([radius]),
                                       budget=_CIRCLE_BUDGET)
        if not hit[0] and counts[0] > 0:
            return int(counts[0]), radius
        if radius >= cap or radius >= 1e-1 * scale:
            return (-1 if hit[0] else 0), radius
        radius = min(cap, 10.0 * radius)


def _conjugate_centres(z: ComplexArray) -> ComplexArray:
    """A real system's distinct roots exactly closed under conjugation: a centre within rounding
    of the real axis is real, and the upper member of a pair is the conjugate of the lower."""
    z = z.copy()
    scale = np.maximum(1.0, np.abs(z))
    z[np.abs(z.imag) <= 1e-12 * scale] = z[np.abs(z.imag) <= 1e-12 * scale].real
    for i in np.flatnonzero(z.imag > 0):
        j = int(np.argmin(np.abs(z - np.conj(z[i]))))
        if z[j].imag < 0 and abs(z[j] - np.conj(z[i])) <= _CLUSTER * scale[i]:
            z[i] = np.conj(z[j])
    return z


def _centre(system: LargeSystem, sigma: complex) -> complex:
    """Where to centre the collocation for a shift: at the shift itself, unless exp(-zeta h_k)
    would leave the double range (a shift far left of a long delay's roots)."""
    tau = system.tau
    if tau <= 0.0:
        return 0.0
    return complex(max(sigma.real, -256.0 / tau), sigma.imag)


def _degree(system: LargeSystem, sigma: complex) -> int:
    # The collocation resolves eigenvalues up to about |lambda - centre| tau ~ N; Newton does the rest.
    # Small dense systems start higher: their Arnoldi run costs mostly the Hessenberg eigenproblem
    # (at n = 10, 6.5 ms at degree 24, 7.4 ms at 40), and a raised degree would cost a second run.
    distance = abs(sigma - _centre(system, sigma))
    least = 40 if not system.sparse and system.n <= 16 else 24
    return int(min(160, max(least, math.ceil(1.5 * distance * system.tau) + 24)))


def _shift_task(system: LargeSystem, job: tuple[complex, int, int, int]
                ) -> tuple[list[tuple[complex, float, ComplexArray]], float, int]:
    """The refined roots from the Ritz values nearest a shift, the radius they span and the
    degree that resolved them. The job's last entry is the least degree to start from: the one
    earlier shifts needed (the roots' spacing, and so the spread of as many Ritz values, varies
    slowly), which saves most shifts a second Arnoldi run at a raised degree."""
    sigma, count, seed, least = job
    degree = max(_degree(system, sigma), min(least, 160))
    while True:
        values, vectors = ShiftInvert(system, degree, sigma, _centre(system, sigma)).eigenpairs(count, seed)
        # Ritz values farther from the centre than the degree resolves are not yet roots: raise
        # the degree to the radius they span (the roots of a long delay lie densely about it).
        spread = float(np.abs(values - _centre(system, sigma)).max()) if values.size else 0.0
        needed = int(min(160, math.ceil(1.5 * spread * system.tau) + 24))
        if needed <= degree + 8:
            break
        degree = needed
    accepted = []
    for lam, v in zip(values, vectors):
        # A Ritz pair already within rounding needs no Newton step (each costs a factorization).
        norm = float(np.linalg.norm(v))
        if norm > 0.0 and np.isfinite(lam):
            residual = float(np.linalg.norm(system.delta(complex(lam)) @ v)) / (
                norm * system.term_size(complex(lam)))
            if residual <= 1e-2 * ACCEPT_RESIDUAL:
                accepted.append((complex(lam), residual, v / norm))
                continue
            if not system.sparse and system.n > _DENSE_POLISH and residual <= ACCEPT_RESIDUAL:
                # A dense factorization of a large order costs more than the whole Arnoldi run:
                # an accurate Ritz pair is kept as it is.
                accepted.append((complex(lam), residual, v / norm))
                continue
        refined = newton(system, complex(lam), v)
        if refined is not None and refined[1] <= ACCEPT_RESIDUAL:
            accepted.append(refined)
    radius = float(np.abs(values - sigma).max()) if values.size >= count else math.inf
    return accepted, radius, degree


def _uncovered_shifts(system: LargeSystem, line: float, upper: float,
                      discs: list[tuple[complex, float]], roots: ComplexArray, count: int, seed: int
                      ) -> list[tuple[complex, int, int]]:
    """Shifts for the part of the region [line, upper] x [0, Y] (every root right of line, upper
    half) that the discs of earlier shifts do not cover, on a grid of sample points; Y a little
    above the roots found right of the line."""
    box = box_right_of(system, line)
    if box is None or upper <= line:
        return []
    typical = float(np.median([r for _, r in discs if math.isfinite(r)] or [box.y]))
    step = max(0.5 * typical, 1e-3 * max(1.0, box.y))
    # Up to a little above the roots found right of the line: the count, not this heuristic,
    # proves the rest. (Roots found left of it do not raise Y: the discs of a dense chain of roots
    # left of the line would otherwise lead the shifts up along it, each one higher.)
    right = roots[roots.real >= line]
    top = min(box.y, float(np.abs(right.imag).max(initial=0.0)) + typical)
    xs = np.linspace(line, upper, max(2, int(math.ceil((upper - line) / step)) + 1))
    ys = np.linspace(0.0, top, max(2, int(math.ceil(top / step)) + 1))
    points = (xs[:, None] + 1j * ys[None, :]).ravel()
    covered = np.zeros(points.size, dtype=bool)
    for centre, radius in discs:
        covered |= np.abs(points - centre) <= 0.9 * radius
    jobs: list[tuple[complex, int, int]] = []
    while not covered.all() and len(jobs) < 64:
        centre = complex(points[np.flatnonzero(~covered)[0]])
        centre = complex(min(max(centre.real, line), upper), centre.imag + 0.5 * typical)
        jobs.append((centre, count, seed + len(jobs)))
        covered |= np.abs(points - centre) <= 0.9 * typical
    return jobs


@dataclass
class Outcome:
    """The distinct roots found (rightmost first, in the system's unit), the line they were
    counted on, and what the search did."""

    roots: _Roots
    line: float
    certified: bool
    count: int
    shifts: int
    message: str


def rightmost(system: LargeSystem, wanted: Optional[int], bound: Optional[float], certify: bool,
              executor: Optional[Any], seed: int, note: str = "") -> Outcome:
    """The `wanted` rightmost roots of a balanced system in its own unit, or every root right of
    `bound`, certified by the count unless `certify` is False; RuntimeError when the roots
    counted right of the line cannot all be found."""
    found = _Found(system.n, system.root_scale)
    upper = abscissa_bound(system)
    # Right of every root, but within a few root spacings (2 pi / tau) of the line of a long
    # delay's roots: beyond them, every root is at about the same distance from the shift.
    offset = 0.05 * max(1.0, abs(upper))
    if system.tau > 0.0:
        offset = min(offset, 2.0 / system.tau)
    sigma0 = complex(upper + offset, 0.0)
    batch = (wanted or 10) + 6
    jobs: list[tuple[complex, int, int]] = [(sigma0, batch, seed)]
    shifts = 0
    line = math.nan
    count = -1
    discs: list[tuple[complex, float]] = []
    roots: Optional[_Roots] = None
    degree = 0
    count_first = certify and not system.sparse and system.n <= _COUNT_FIRST_MAX
    estimated = False
    for round_ in range(_ROUNDS + 1):
        while jobs:
            tasks = [(*job, degree) for job in jobs]
            for job, (accepted, radius, used) in zip(jobs, map_shared(_shift_task, system, tasks, executor)):
                discs.append((job[0], radius))
                degree = max(degree, used)
                for lam, residual, v in accepted:
                    found.add(lam, residual, v)
            shifts += len(jobs)
            z, res, V = found.sorted()
            if z.size == 0 and not estimated:
                # Nothing resolved about the bound: the numerical range reaches far right of the
                # roots (a non-normal A_0), beyond what one shift's collocation resolves. Shift
                # to the rightmost eigenvalues of the frozen matrix sum_k A_k exp(-sigma h_k).
                estimated = True
                jobs = [(complex(e.real + offset, e.imag), batch, seed + shifts + i)
                        for i, e in enumerate(frozen_rightmost(system, upper, seed))]
                if jobs:
                    continue
            if wanted is not None and z.size < wanted and shifts < 4 * (_ROUNDS + 1):
                batch *= 2
                jobs = [(sigma0, batch, seed + shifts)]
                continue
            # Shifts until the discs where every root was found cover the region right of the
            # tentative line (which moves right as roots are found).
            # (A small dense system counts first: its count costs about one shift.)
            covering = shifts < 16 * (_ROUNDS + 1) and not (round_ == 0 and count_first)
            # After an estimate, the bound is far right of the roots: shifts cover the region
            # only up to a little right of the roots found (the count proves the rest).
            reach = min(upper, float(z.real.max(initial=-math.inf)) + offset) if estimated else upper
            jobs = _uncovered_shifts(system, _line(z, np.ones(z.size, dtype=np.int64), wanted, bound,
                                                           floor=system.root_scale),
                                     reach, discs, z, batch, seed + shifts) if covering else []
        z, res, V = _relevant(*found.sorted(), wanted, bound, system.root_scale)
        roots = _cluster(system, z, res, V, known=roots)
        line = _line(roots.z, roots.multiplicity, wanted, bound, roots.radius, system.root_scale)
        if not certify:
            return Outcome(roots, line, False, -1, shifts,
                           "not certified: certify=False (an uncertified list may skip roots)" + note)
        if estimated:
            _check_countable(system, line, upper, roots)
        count, line = count_right_of(system, line, executor)
        inside = int(roots.multiplicity[roots.z.real > line].sum())
        if count != inside:
            # A semisimple root found once (two modes with one value) counts twice on its circle;
            # the scattered iterates of a root of high multiplicity count once together.
            near = z.real > line - 1e-2 * max(system.root_scale, abs(line))
            roots = _cluster(system, z, res, V, probe=near, known=roots)
            line = _line(roots.z, roots.multiplicity, wanted, bound, roots.radius, system.root_scale)
            count, line = count_right_of(system, line, executor)
            inside = int(roots.multiplicity[roots.z.real > line].sum())
        if count == inside:
            return Outcome(roots, line, True, count, shifts, "certified by the count" + note)
        if count < inside or round_ == _ROUNDS:
            break
        jobs = _missing_shifts(system, line, roots.z, executor, seed + 100 * (round_ + 1), 2 ** round_,
                               count - inside)
    found_right = int(roots.multiplicity[roots.z.real > line].sum()) if roots is not None else 0
    raise RuntimeError(
        f"{count} roots lie right of Re(lambda) = {line * system.unit:.6g} by the argument principle, but "
        f"{found_right} were found after {shifts} shifts")


def _check_countable(system: LargeSystem, line: float, upper: float, roots: _Roots) -> None:
    """RuntimeError when the count right of the line is out of reach: the bound on the roots
    (from the matrices' norms and numerical range) lies so far right of them that the box it
    gives would hold about _COUNT_AFFORDABLE roots or more (a contour too long to follow)."""
    estimate = estimated_count(system, line)
    if estimate <= _COUNT_AFFORDABLE:
        return
    found = int(roots.multiplicity[roots.z.real > line].sum())
    raise RuntimeError(
        f"the {found} roots found right of Re(lambda) = {line * system.unit:.6g} cannot be certified: "
        f"the bound on the roots from the matrices' norms (Re(lambda) <= {upper * system.unit:.6g}) "
        f"lies far right of them (a strongly non-normal undelayed matrix), and the box it gives "
        f"could hold about {estimate:.3g} roots, too many to count; certify=False returns the "
        f"roots found without the count")


def frozen_rightmost(system: LargeSystem, upper: float, seed: int = 0, count: int = 3) -> ComplexArray:
    """Up to `count` rightmost eigenvalues (upper half plane) of the frozen matrix
    M(sigma) = sum_k A_k exp(-sigma h_k), sigma moved three times to the largest real part found
    (a root lambda is an eigenvalue of M(lambda)): estimates of the rightmost roots where the
    bound on them is far off. Empty when ARPACK converges to none."""
    n = system.n
    sigma = min(upper, 0.0)
    if system.tau > 0.0:
        sigma = max(sigma, -256.0 / system.tau)
    start = np.random.default_rng(seed).standard_normal(n)
    values = np.empty(0, dtype=np.complex128)
    for _ in range(3):
        with np.errstate(over="ignore"):
            weights = np.exp(-sigma * system.delays)
        if not np.all(np.isfinite(weights)):
            break
        M: Any = sum(w * A for w, A in zip(weights, system.matrices))
        raw: Any
        try:
            if n <= 64:
                raw = np.linalg.eigvals(M if isinstance(M, np.ndarray) else M.toarray())
            else:
                raw = scipy.sparse.linalg.eigs(M, k=min(2 * count, n - 2), which="LR", tol=1e-8,
                                               v0=start, maxiter=20 * n, return_eigenvectors=False)
        except scipy.sparse.linalg.ArpackNoConvergence as error:
            raw = error.eigenvalues
        except (np.linalg.LinAlgError, ValueError):
            break
        found = np.asarray(raw, dtype=np.complex128)
        found = found[np.isfinite(found)]
        if found.size == 0:
            break
        values = found
        step = float(values.real.max())
        if abs(step - sigma) <= 1e-6 * max(system.root_scale, abs(step)):
            break
        sigma = min(upper, max(step, -256.0 / system.tau) if system.tau > 0.0 else step)
    values = values[values.imag >= 0.0]
    return values[np.argsort(-values.real)][:count]


def _relevant(z: ComplexArray, res: FloatArray, V: ComplexArray, wanted: Optional[int],
              bound: Optional[float], floor: float) -> tuple[ComplexArray, FloatArray, ComplexArray]:
    """The roots found that can decide the line: right of the line the roots found would give
    if each were simple, or within four times its distance from the k-th root (where the next
    real part below that root, which places the line, lies). Counted multiplicities only move the
    line right, so the roots farther left are never counted; their multiplicities need no circles
    (a dense chain of roots far left of the line can defeat them)."""
    if z.size == 0:
        return z, res, V
    line = _line(z, np.ones(z.size, dtype=np.int64), wanted, bound, floor=floor)
    # (Also whatever lies within 1e-2 of the line, relative: a root on the line moves the count's
    # line left by up to 1e-4.)
    lowest = line - 1e-2 * max(floor, abs(line))
    if bound is None:
        assert wanted is not None
        kth = float(z[min(wanted, z.size) - 1].real)
        lowest = min(lowest, kth - 4.04 * (kth - line) - 1e-9 * max(floor, abs(kth)))
    keep = z.real >= lowest
    return z[keep], res[keep], V[keep]


def _line(z: ComplexArray, multiplicity: NDArray[np.int64], wanted: Optional[int],
          bound: Optional[float], radius: Optional[FloatArray] = None, floor: float = 1.0) -> float:
    """The line to count on: r itself, or just left of the k-th root found counted with
    multiplicity (a quarter of the way to the next distinct real part): it never cuts a cluster
    or a conjugate pair."""
    if bound is not None:
        return bound
    assert wanted is not None
    if z.size == 0:
        raise RuntimeError("shift-invert Arnoldi found no root (a delay far longer than the "
                           "system's time scale puts the roots beyond what its discretization "
                           "resolves)")
    index = min(int(np.searchsorted(np.cumsum(multiplicity), wanted)), z.size - 1)
    kth = float(z[index].real)
    scale = max(floor, abs(kth))
    below = z.real[z.real < kth - 1e-9 * scale]
    gap = 0.25 * (kth - float(below.max())) if below.size else 1e-2 * scale
    # Clear of the circle on which the k-th root's multiplicity was counted.
    clear = 1.01 * float(radius[index]) if radius is not None else 0.0
    return kth - max(min(max(gap, 1e-6 * scale), 1e-2 * scale), clear)


def _missing_shifts(system: LargeSystem, line: float, z: ComplexArray, executor: Optional[Any],
                    seed: int, refinement: int, missing: int) -> list[tuple[complex, int, int]]:
    """Shifts where the count exceeds the roots found: in each strip of the upper half box whose
    count is larger than the roots found in it (the lower half mirrors it), at the centre of the
    roots found there (a cluster) or of the strip, asking for enough eigenvalues to pass through
    a cluster of the strip's count."""
    box = box_right_of(system, line)
    assert box is not None
    strips = 4 * refinement
    # The first strip straddles the real axis (real roots must not lie on an edge).
    edges = np.concatenate(([-1e-3 * box.y], np.linspace(0.0, box.y, strips + 1)[1:]))
    edges[1:] += 1e-9 * box.y * np.arange(1, strips + 1)
    counts = strip_counts(system, line, edges, executor)
    jobs = []
    right = float(z.real.max()) if z.size else box.x1
    for i, c in enumerate(counts):
        a, b = edges[i], edges[i + 1]
        here = (z.real > line) & (z.imag >= a) & (z.imag <= b)
        have = int(np.count_nonzero(here))
        if c < 0 or c > have:
            centre = complex(np.mean(z[here])) if have else \
                complex(0.5 * (line + max(right, line)), 0.5 * (a + b))
            jobs.append((centre, 4 * max(c, have, 1) + 10 * refinement, seed + i))
    if not jobs:
        # The strips agree with the roots found while the whole count does not (a root near a
        # strip's edge): search around the roots nearest the line with many more eigenvalues.
        near = z[z.real > line]
        centre = complex(np.mean(near)) if near.size else complex(line, 0.0)
        jobs.append((complex(centre.real, abs(centre.imag)), 4 * (near.size + missing) + 20, seed))
    return jobs
