"""The printed form of result objects.

Every result prints the same way: its class name, then one line per field with the names aligned
on the colon (as SciPy prints an ``OptimizeResult``). Numbers keep every digit; vectors show their
first and last entries, long lists their first and last; matrices and lists of matrices show only
their shape, which keeps a result to a few lines whatever the system's order.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

# Vectors longer than this print their first and last _EDGE entries.
_THRESHOLD = 6
_EDGE = 3
# Other values longer than this are shortened.
_WIDTH = 200


def _value(value: Any) -> str:
    if isinstance(value, np.ndarray):
        if value.ndim >= 2 or value.dtype == object:
            return f"<{value.dtype.name} array of shape {value.shape}>"
        with np.printoptions(threshold=_THRESHOLD, edgeitems=_EDGE, linewidth=1 << 30):
            return np.array2string(value, separator=", ")
    if isinstance(value, dict) and len(value) <= _THRESHOLD:
        return "{" + ", ".join(f"{k!r}: {_value(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list) and value and all(isinstance(v, np.ndarray) and v.ndim >= 2
                                                 for v in value):
        shapes = ", ".join(str(v.shape) for v in value[:_EDGE])
        more = ", ..." if len(value) > _EDGE else ""
        return f"<{len(value)} matrices of shape {shapes}{more}>"
    if isinstance(value, list) and len(value) > 2:
        text = "[" + ", ".join(_value(v) for v in value) + "]"
        if len(text) <= _WIDTH:
            return text
        return f"[{_value(value[0])}, ..., {_value(value[-1])}] ({len(value)} entries)"
    if isinstance(value, (np.floating, np.integer, np.complexfloating, np.bool_)):
        value = value.item()
    text = repr(value)
    if len(text) > _WIDTH:
        half = (_WIDTH - 5) // 2
        return text[:half] + " ... " + text[-half:]
    return text


def result_repr(self: Any) -> str:
    """The class name, then ``name: value`` per field, names right-aligned."""
    if dataclasses.is_dataclass(self):
        names = [f.name for f in dataclasses.fields(self)]
    else:
        # A named tuple's fields, then attributes kept beside them so that unpacking is unchanged.
        names = list(getattr(self, "_fields")) + list(getattr(self, "_extra_fields", ()))
    width = max((len(name) for name in names), default=0)
    lines = [type(self).__name__]
    for name in names:
        lines.append(f"{name:>{width + 2}}: {_value(getattr(self, name))}")
    return "\n".join(lines)


def _rebuilt(cls: type, fields: tuple[Any, ...], extras: dict[str, Any]) -> Any:
    result = cls(*fields)
    result.__dict__.update(extras)
    return result


class ExtraFields:
    """For a named tuple that gains attributes after its fields (listed in ``_extra_fields``, with
    class-level defaults) so that unpacking it stays as it was: pickling and ``_replace`` keep them,
    and its printed form shows them after the fields."""

    _extra_fields: tuple[str, ...] = ()

    def _extras(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self._extra_fields}

    def __reduce__(self) -> tuple[Any, ...]:
        return _rebuilt, (type(self), tuple(self), self._extras())  # type: ignore[arg-type]

    def _replace(self, **changes: Any) -> Any:
        extras = {name: changes.pop(name, value) for name, value in self._extras().items()}
        fields = getattr(super(), "_replace")(**changes)
        return _rebuilt(type(self), tuple(fields), extras)

    def __repr__(self) -> str:
        return result_repr(self)
