#!/usr/bin/env python3
"""Writes the Python binding's prototype table, qm4170/_prototypes.py, from the public header.

It holds the header's settings too: SETTINGS, one row per setting as (tool name, binding
field, lowest, highest, values), a selector's values as (member, name) in their order; the
binding takes its field ranges and unit texts from them and its tests hold its enums to them.

Each exported function becomes a row: its name without "qm4170_", the kind of its result,
and its parameters in order as (name, kind) or, for an output array of a fixed size,
(name, kind, size). The kinds are those of _KINDS in qm4170/_library.py. The build runs it
(python/CMakeLists.txt), so that the package, in the source tree or copied elsewhere, carries
the table of the header it was built with.

    write_prototypes.py --header include/qm4170.h --output qm4170/_prototypes.py
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import api_header  # noqa: E402
import settings_header  # noqa: E402

RESULT_KINDS = {"int": "int", "const char *": "text"}

# (direction, shape, type) -> kind. An array of no given size is the caller's (the bus scan
# fills the same arrays over several calls); one of a given size the binding allocates.
KINDS = {
    (None, "value", "int"): "int",
    (None, "value", "double"): "double",
    (None, "value", "qm4170_trace_callback"): "trace_callback",
    ("in", "pointer", "char"): "text",
    ("in", "pointer", "void"): "pointer",
    ("out", "pointer", "int"): "int_out",
    ("out", "pointer", "double"): "double_out",
    ("out", "pointer", "float"): "float_out",
    ("out", "pointer", "char"): "text_out",
    ("out", "pointer", "unsigned char"): "text_out",
    ("out", "array", "int"): "int_array",
    ("out", "sized array", "float"): "floats_out",
}


def row(function: api_header.Function) -> tuple:
    if function.returns not in RESULT_KINDS:
        raise api_header.Failure(f"{function.name}: the binding has no kind for the result {function.returns}")
    parameters = []
    for p in function.parameters:
        shape = "pointer" if p.pointer else "value" if p.array is None else "sized array" if p.array else "array"
        kind = KINDS.get((p.direction, shape, p.base))
        if kind is None:
            raise api_header.Failure(f"{function.name}: the binding has no kind for the parameter '{p.text}'")
        parameters.append((p.name, kind, p.array) if shape == "sized array" else (p.name, kind))
    return function.name[len("qm4170_"):], RESULT_KINDS[function.returns], tuple(parameters)


def module(header: api_header.Header) -> str:
    lines = ['"""The prototype of every exported function, written from include/qm4170.h by',
             'python/write_prototypes.py at build time: edit the header, not this file."""', "",
             "FUNCTIONS = ("]
    lines += [f"    {row(f)!r}," for f in header.functions]
    lines += [")", "", "SETTINGS = ("]
    lines += [f"    {(s.name, s.python, s.lowest, s.highest, tuple((c.member, c.name) for c in s.choices))!r},"
              for s in settings_header.settings(header.text)]
    return "\n".join(lines + [")", ""])


def main(argv=None) -> int:
    return api_header.writer("write_prototypes", __doc__, module, argv)


if __name__ == "__main__":
    sys.exit(main())
