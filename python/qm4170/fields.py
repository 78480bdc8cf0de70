"""The Python names of what a call sends, so that a failed argument check names the field and its range.

The library checks every argument before it sends anything and reports the
number of the check that failed; :func:`named` turns that into the field the
caller wrote (``configuration.count``) and the values it takes.
"""

from __future__ import annotations

import re
from enum import IntEnum
from typing import Any, Mapping, NamedTuple, Optional, Sequence

from ._library import library
from .errors import ArgumentError

FINITE = "a finite number"


class Field(NamedTuple):
    """A value a call sends: its Python name and what it may be."""

    name: str
    valid: str


def valid_values(kind: Any, explicit: Optional[str] = None) -> str:
    """What a field of type ``kind`` may be: ``explicit``, else what the type says."""
    if explicit is not None:
        return explicit
    if isinstance(kind, type) and issubclass(kind, IntEnum):
        values = [int(member) for member in kind]
        article = "an" if kind.__name__[0] in "AEIO" else "a"
        return f"{article} {kind.__name__} ({min(values)}..{max(values)})"
    if kind is bool:
        return "True or False"
    if kind is float:
        return FINITE
    raise TypeError(f"no range given for a field of type {kind!r}")


def _within(valid: str, value: Any) -> bool:
    """Whether ``value`` lies in the first range ``lo..hi`` that ``valid`` names; True where it names none."""
    bounds = re.search(r"(-?\d[\d.]*)\.\.(-?\d[\d.]*)", valid)
    try:
        return bounds is None or float(bounds[1]) <= float(value) <= float(bounds[2])
    except (TypeError, ValueError):
        return False


def named(error: ArgumentError, fields: Sequence[Field], values: Sequence[Any]) -> ArgumentError:
    """``error`` with the fields it concerns in its message; ``fields`` and ``values`` follow the C inputs.

    The check's C argument (``argument``; two joined by "or" where one check
    tests either) is found among the C function's inputs; the first input,
    the handle of an instrument's call, need not be among ``fields``.
    """
    prototype = library().prototypes[error.operation[len("qm4170_"):]]
    inputs = [p.name for p in prototype.parameters if p.kind in ("int", "double", "text")]
    inputs = inputs[len(inputs) - len(fields):]
    by_input: Mapping[str, int] = {name: i for i, name in enumerate(inputs)}
    concerned = [by_input[a] for a in (error.argument or "").split(" or ") if a in by_input]
    if not concerned:
        return error
    outside = [i for i in concerned if not _within(fields[i].valid, values[i])]
    concerned = outside or concerned
    text = " or ".join(f"{fields[i].name} must be {fields[i].valid}, not {values[i]!r}" for i in concerned)
    error.args = (f"{text} ({error.operation}, argument check {error.position}: nothing was sent)",)
    error.field = " or ".join(fields[i].name for i in concerned)
    return error
