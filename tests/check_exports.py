#!/usr/bin/env python3
"""Fails unless the shared library exports exactly the functions the public header declares.

    check_exports.py --header include/qm4170.h --library libqm4170.so
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import api_header  # noqa: E402


def exported(library: str) -> list:
    listing = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True)
    return sorted(line.split()[2] for line in listing.stdout.splitlines() if len(line.split()) == 3)


def main(argv=None) -> int:
    def check(header, arguments):
        declared, found = sorted(header.names), exported(arguments.library)
        if found != declared:
            differences = [("exported, not declared", set(found) - set(declared)),
                           ("declared, not exported", set(declared) - set(found))]
            raise api_header.Failure("; ".join(f"{what}: {' '.join(sorted(names))}" for what, names in differences
                                               if names))
        print(f"{len(declared)} functions exported, as declared")

    return api_header.tool("check_exports", __doc__, check, ["--library"], argv)


if __name__ == "__main__":
    sys.exit(main())
