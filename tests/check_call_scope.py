#!/usr/bin/env python3
"""Fails unless every function the public header declares is defined in the library's sources
with the call scope as its first statement: it reads the link settings once for the call, sets
up the call's own state and ends the call on every port it began on, so that calls from several
threads each find their state as their own. A function that touches no state (a constant text,
the lock-free cancel) says so instead, in a comment as its first line with the reason:
"// No call scope: ...".

    check_call_scope.py --header include/qm4170.h --sources src
"""

import os
import re
import sys
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import api_header  # noqa: E402

# A definition: the exported signature, its parameter list, its opening brace and what follows.
DEFINITION_RE = re.compile(r"\bQM4170_API\b[^;{}()]*\bQM4170_CALL\s+(qm4170_\w+)\s*\([^)]*\)\s*\{"
                           r"(\s*(?:const qm4170::CallScope call_scope\b|// No call scope: \S[^\n]*))?")


def main(argv=None) -> int:
    def check(header, arguments):
        defined, guarded = set(), set()
        for source in sorted(Path(arguments.sources).rglob("*.cpp")):
            for m in DEFINITION_RE.finditer(source.read_text(encoding="utf-8")):
                defined.add(m[1])
                if m[2]:
                    guarded.add(m[1])
        unguarded = [n for n in header.names if n not in guarded]
        undefined = [n for n in unguarded if n not in defined]
        if unguarded:
            raise api_header.Failure("without the call scope as the first statement: " + " ".join(unguarded)
                                     + (" (no definition found of " + " ".join(undefined) + ")" if undefined else ""))
        print(f"{len(header.names)} exported functions begin with the call scope")

    return api_header.tool("check_call_scope", __doc__, check, ["--sources"], argv)


if __name__ == "__main__":
    sys.exit(main())
