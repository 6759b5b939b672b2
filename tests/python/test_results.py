"""The printed form of result objects: one style, a few lines, unpacking kept."""

import dataclasses

import numpy as np
import pytest
import vantor
from vantor.margin import Crossing

SYSTEM = vantor.DelaySystem([np.zeros((1, 1)), -np.ones((1, 1))], [0.0, 1.0])
BIG = 500
VECTORS = np.full((BIG, 6), 0.123456789 + 1j)
ROOTS = np.linspace(-1.0, -2.0, 40) + 0.5j


def results():
    crossings = [Crossing(float(f), 1.46, (-1) ** i) for i, f in enumerate(range(1, 12))]
    return [
        vantor.spectral_abscissa(SYSTEM),
        vantor.distinct_roots(SYSTEM, -3.0),
        vantor.certify(SYSTEM, -3.0),
        vantor.all_roots(SYSTEM, -3.0),
        vantor.RightmostRoots(ROOTS, np.ones(40, np.int64), True, -2.5, 40, np.zeros(40), VECTORS),
        vantor.HinfNorm(1.0, 0.0, 1.00000001, True, 567),
        vantor.StabilityRadius(0.5, 0.49, 0.0, [np.ones((BIG, BIG))] * 4, 9),
        vantor.PseudospectralAbscissa(-0.3, -0.3 + 0j, 0.1),
        vantor.DelayMargin(1.57, np.array([0.0, 1.57]), 1.0, 1j, "exact"),
        vantor.StabilityIntervals(crossings, [(0.0, 1.0)], [0] * 12, 12.0, "exact"),
        vantor.Eigenvectors(ROOTS[:6], VECTORS, VECTORS, np.ones(6)),
        vantor.SweepResult(np.zeros((81, 81)), {"a": np.zeros(81), "b": np.zeros(81)}, "abscissa", None),
    ]


def field_names(result):
    if dataclasses.is_dataclass(result):
        return [f.name for f in dataclasses.fields(result)]
    # A named tuple's fields, then the attributes printed after them (unpacking keeps the fields).
    return list(result._fields) + list(getattr(result, "_extra_fields", ()))


@pytest.mark.parametrize("result", results(), ids=lambda r: type(r).__name__)
def test_results_print_their_fields_in_a_few_short_lines(result):
    lines = repr(result).splitlines()
    names = field_names(result)
    assert lines[0] == type(result).__name__
    assert [line.split(":")[0].strip() for line in lines[1:]] == names
    # Names aligned on the colon; no value spills over a few hundred characters.
    assert len({line.index(":") for line in lines[1:]}) == 1
    assert max(len(line) for line in lines) < 260


def test_matrices_show_their_shape_and_long_vectors_their_ends():
    text = repr(results()[4])
    assert f"vectors: <complex128 array of shape ({BIG}, 6)>" in text
    assert "0.12345" not in text
    roots = next(line for line in text.splitlines() if "roots:" in line)
    assert "..." in roots and "-1. " in roots.replace("+", " ") and "-2. " in roots.replace("+", " ")
    radius = repr(results()[6])
    assert f"<4 matrices of shape ({BIG}, {BIG})" in radius and "..." in radius
    assert "(11 entries)" in repr(results()[9])


def test_numbers_keep_every_digit():
    # The answer is printed to the last digit: repr of the float itself.
    result = vantor.spectral_abscissa(SYSTEM)
    assert f"abscissa: {result.abscissa!r}" in repr(result)
    assert f"root: {result.root!r}" in repr(result)


def test_named_tuples_still_unpack():
    abscissa, root, multiplicity, r = vantor.spectral_abscissa(SYSTEM)
    assert multiplicity == 1 and abscissa == pytest.approx(-0.3181315052, abs=1e-9)
    roots, multiplicity = vantor.distinct_roots(SYSTEM, -1.0)
    assert roots.size == 2 and list(multiplicity) == [1, 1]


def test_result_dataclasses_are_frozen():
    frozen = [r for r in results() if dataclasses.is_dataclass(r)]
    assert len(frozen) == 7
    for result in frozen:
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(result, field_names(result)[0], None)
