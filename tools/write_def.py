#!/usr/bin/env python3
"""Writes the module-definition file of qm4170.dll from the public header.

Every function the header declares, under its __stdcall name, name@n, where n is the bytes
of its arguments on the stack (8 for a double; 4 for an int, a float, a pointer or a
callback). The DLL is linked with --kill-at, so it exports the plain names; dlltool
--kill-at makes from the same file the import library that resolves a caller's name@n to
the plain export.

    write_def.py --header include/qm4170.h --output qm4170.def
"""

import sys

import api_header

FOUR_BYTES = {"int", "long", "float", "unsigned int", "unsigned long"}


def stack_bytes(function: api_header.Function) -> int:
    total = 0
    for p in function.parameters:
        if p.indirect or p.base.endswith("_callback") or p.base in FOUR_BYTES:
            total += 4
        elif p.base == "double":
            total += 8
        else:
            raise api_header.Failure(f"{function.name}: no stack size known for the parameter '{p.text}'")
    return total


def module_definition(header: api_header.Header) -> str:
    lines = ["LIBRARY qm4170.dll", "EXPORTS"]
    lines += [f"  {f.name}@{stack_bytes(f)}" for f in header.functions]
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    return api_header.writer("write_def", __doc__, module_definition, argv)


if __name__ == "__main__":
    sys.exit(main())
