#!/usr/bin/env python3
"""Writes the table of status codes, with their names and texts, from the public header.

Each status code that the header defines (qm4170_SUCCESS, qm4170_ERR_..., qm4170_SCAN_IN_PROGRESS)
carries its text in double quotes in the comment beside it; the argument checks are one
function-like macro whose text holds "<n>" and names the range of n:

    #define qm4170_ERR_NO_ANSWER 301 /* "the instrument answered EOT instead of ACK or an answer" */
    #define qm4170_ERR_ARGUMENT(n) (-(n)) /* "argument check <n> failed (nothing was sent)" for n 1..9 */

The output holds one line per code, sorted, for the including file to define:

    QM4170_STATUS(301, "qm4170_ERR_NO_ANSWER", "the instrument answered EOT instead of ACK or an answer")

The library takes the texts from it (qm4170_status_text) and the tool the names. An argument
check has no name of its own, and neither has a code defined beside it (-3, which
qm4170_start_measure returns for its time-out): its name is "", its text the define's.

    write_status_codes.py HEADER OUTPUT
"""

import re
import sys

STATUS_NAME = r"qm4170_(?:SUCCESS|ERR_\w+|SCAN_IN_PROGRESS)"
DEFINE_RE = re.compile(rf"^[ \t]*#[ \t]*define[ \t]+({STATUS_NAME})(\(n\))?[ \t]+((?:(?!/\*)[^\n])+?)[ \t]*"
                       r"(/\*.*?\*/)?[ \t]*$", re.M | re.S)
TEXT_RE = re.compile(r'/\*\s*"([^"]*)"(.*)\*/', re.S)
RANGE_RE = re.compile(r"\s*for n (\d+)\.\.(\d+)\s*")


class StatusCodeError(Exception):
    """The header's status codes cannot make one table."""


def _text(name, comment):
    found = TEXT_RE.fullmatch(comment or "")
    if not found:
        raise StatusCodeError(f'{name} has no text: give it one in double quotes in the comment beside it')
    # A text may go on over several lines of its comment.
    text = " ".join(line.strip().lstrip("*").strip() for line in found[1].splitlines())
    if not text or not all(" " <= c <= "~" and c != "\\" for c in text):
        raise StatusCodeError(f"{name}: the text must be printable ASCII without a backslash: {text!r}")
    return text, found[2]


def status_codes(header):
    """[(code, name, text)] for every status code of the header, sorted by code."""
    named, arguments = {}, {}
    for m in DEFINE_RE.finditer(header):
        name, value = m[1], m[3]
        text, rest = _text(name, m[4])
        if m[2]:
            bounds = RANGE_RE.fullmatch(rest)
            if value != "(-(n))" or "<n>" not in text or not bounds:
                raise StatusCodeError(f'{name}(n) must be (-(n)) with a text holding <n>, "for n A..B"')
            for n in range(int(bounds[1]), int(bounds[2]) + 1):
                arguments[-n] = ("", text.replace("<n>", str(n)))
            continue
        if not re.fullmatch(r"-?[0-9]+", value):
            raise StatusCodeError(f"{name} is '{value}', not a whole number")
        code = int(value)
        if code in named:
            raise StatusCodeError(f"{name} and {named[code][0]} are both {code}")
        named[code] = (name, text)
    if not named:
        raise StatusCodeError("the header defines no status codes")
    # A code that is also an argument check keeps its own text, which says both, and no name.
    table = {**arguments, **{code: ("" if code in arguments else name, text) for code, (name, text) in named.items()}}
    return [(code, name, text) for code, (name, text) in sorted(table.items())]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.rsplit("\n\n", 1)[1].strip())
    header, output = argv[1:]
    try:
        with open(header, encoding="utf-8") as f:
            codes = status_codes(f.read())
    except StatusCodeError as error:
        sys.exit(f"{header}: {error}")
    lines = ["// Written from qm4170.h by tools/write_status_codes.py: edit the header, not this file."]
    lines += [f'QM4170_STATUS({code}, "{name}", "{text}")' for code, name, text in codes]
    with open(output, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv)
