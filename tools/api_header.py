#!/usr/bin/env python3
"""The public header, read: the one description of the library's API.

Every exported function with its return type, the section heading it stands under and its
parameters, the header's object-like #defines, and its status codes with their names and texts. Everything else that lists the API is
derived from what this module returns: the DLL's module-definition file (write_def.py), the
export and call-scope checks (tests/check_exports.py, tests/check_call_scope.py), the type
library (resources/make_typelib.py), the Python binding's prototype table
(python/write_prototypes.py), the library's table of status texts (write_status_codes.py) and
the Wine test's list of exports.

The header marks every pointer or array parameter QM4170_IN (the function never writes
through it) or QM4170_OUT (it writes through it); an input text is const char *.

    api_header.py names HEADER    prints the exported functions, one a line
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

DIRECTIONS = {"QM4170_IN": "in", "QM4170_OUT": "out"}


class Failure(Exception):
    """A tool of the API could not do its job; its message says why."""


class HeaderError(Failure):
    """The header does not declare its API in the form this reader knows."""


@dataclass(frozen=True)
class Parameter:
    name: str
    base: str                 # the type without const, * and []: "int", "unsigned char", a typedef
    const: bool
    pointer: bool             # declared with *
    array: Optional[int]      # declared with []: the size in the brackets, 0 for none; else None
    direction: Optional[str]  # "in" or "out" for pointers and arrays, None for values
    text: str                 # as declared, blanks folded, without its mark

    @property
    def indirect(self) -> bool:
        return self.pointer or self.array is not None

    @property
    def c_type(self) -> str:
        """The type as a prototype writes it, an array as a pointer: "const char *"."""
        return ("const " if self.const else "") + self.base + (" *" if self.indirect else "")


@dataclass(frozen=True)
class Function:
    name: str
    returns: str              # "int" or "const char *"
    section: str              # the heading above it: "Initialize", "Extensions (not in ...)"
    parameters: Tuple[Parameter, ...]

    @property
    def extension(self) -> bool:
        return self.section.startswith("Extensions")


@dataclass(frozen=True)
class Header:
    functions: Tuple[Function, ...]   # in the header's order
    defines: Tuple[Tuple[str, str], ...]  # (name, value without its comment), in order
    text: str = field(repr=False, compare=False)  # the header as read

    @property
    def status_codes(self) -> List[Tuple[int, str, str]]:
        """(code, name, text) for every status code, sorted by code; StatusCodeError without one."""
        return status_codes(self.text)

    @property
    def names(self) -> Tuple[str, ...]:
        return tuple(f.name for f in self.functions)


DEFINE_RE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(?![\w(])(.*)$", re.M)
BANNER_RE = re.compile(r"/\*\s*-{3,}\s*(.*?)\s*-{3,}\s*\*/")
DECLARATION_RE = re.compile(
    r"QM4170_API\s+(int|const\s+char\s*\*)\s*QM4170_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")
PARAMETER_RE = re.compile(
    r"(?:(?P<mark>QM4170_IN|QM4170_OUT)\s+)?(?P<const>const\s+)?(?P<base>(?:unsigned\s+)?[A-Za-z_]\w*)"
    r"\s*(?P<pointer>\*?)\s*(?P<name>[A-Za-z_]\w*)\s*(?:\[\s*(?P<size>\d*)\s*\])?")


# ---- Status codes ---------------------------------------------------------------------------
# Each status code (qm4170_SUCCESS, qm4170_ERR_..., qm4170_SCAN_IN_PROGRESS) carries its text in
# double quotes in the comment beside it; the argument checks are one function-like macro whose
# text holds "<n>" and names the range of n:
#
#     #define qm4170_ERR_NO_ANSWER 301 /* "the instrument answered EOT instead of ACK or an answer" */
#     #define qm4170_ERR_ARGUMENT(n) (-(n)) /* "argument check <n> failed (nothing was sent)" for n 1..9 */
#
# An argument check is named by its macro with its position ("qm4170_ERR_ARGUMENT(2)", which a C
# program can write); a code defined beside one (-3, which qm4170_start_measure returns for its
# time-out) has both names, "qm4170_ERR_ARGUMENT(3)/qm4170_ERR_START_TIMEOUT", and the define's text.

STATUS_NAME = r"qm4170_(?:SUCCESS|ERR_\w+|SCAN_IN_PROGRESS)"
STATUS_DEFINE_RE = re.compile(rf"^[ \t]*#[ \t]*define[ \t]+({STATUS_NAME})(\(n\))?[ \t]+((?:(?!/\*)[^\n])+?)[ \t]*"
                       r"(/\*.*?\*/)?[ \t]*$", re.M | re.S)
TEXT_RE = re.compile(r'/\*\s*"([^"]*)"(.*)\*/', re.S)
RANGE_RE = re.compile(r"\s*for n (\d+)\.\.(\d+)\s*")


class StatusCodeError(HeaderError):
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


def status_codes(header: str) -> List[Tuple[int, str, str]]:
    """(code, name, text) for every status code of the header's text, sorted by code."""
    named, arguments = {}, {}
    for m in STATUS_DEFINE_RE.finditer(header):
        name, value = m[1], m[3]
        text, rest = _text(name, m[4])
        if m[2]:
            bounds = RANGE_RE.fullmatch(rest)
            if value != "(-(n))" or "<n>" not in text or not bounds:
                raise StatusCodeError(f'{name}(n) must be (-(n)) with a text holding <n>, "for n A..B"')
            for n in range(int(bounds[1]), int(bounds[2]) + 1):
                arguments[-n] = (f"{name}({n})", text.replace("<n>", str(n)))
            continue
        if not re.fullmatch(r"-?[0-9]+", value):
            raise StatusCodeError(f"{name} is '{value}', not a whole number")
        code = int(value)
        if code in named:
            raise StatusCodeError(f"{name} and {named[code][0]} are both {code}")
        named[code] = (name, text)
    if not named:
        raise StatusCodeError("the header defines no status codes")
    # A code that is also an argument check keeps its own text, which says both.
    table = {**arguments, **{code: (f"{arguments[code][0]}/{name}" if code in arguments else name, text)
                             for code, (name, text) in named.items()}}
    return [(code, name, text) for code, (name, text) in sorted(table.items())]


def parse_parameter(function: str, text: str) -> Parameter:
    text = " ".join(text.split())
    m = PARAMETER_RE.fullmatch(text)
    if not m or (m["pointer"] and m["size"] is not None):
        raise HeaderError(f"{function}: cannot read the parameter '{text}'")
    base = " ".join(m["base"].split())
    pointer, array = bool(m["pointer"]), None if m["size"] is None else int(m["size"] or 0)
    direction = DIRECTIONS.get(m["mark"])
    where = f"{function}: the parameter '{text}'"
    if (pointer or array is not None) != (direction is not None):
        raise HeaderError(f"{where} must be marked QM4170_IN or QM4170_OUT" if direction is None
                          else f"{where} is no pointer: only pointers and arrays are marked")
    if m["const"] and direction == "out":
        raise HeaderError(f"{where} is const: the function cannot write through it")
    if base == "char" and direction == "in" and not m["const"]:
        raise HeaderError(f"{where}: an input text is const char *")
    declared = text[m.end("mark"):].strip() if m["mark"] else text
    return Parameter(m["name"], base, bool(m["const"]), pointer, array, direction, declared)


def parse(text: str) -> Header:
    """Reads the header's text; raises HeaderError for a declaration it cannot read."""
    header_text = text
    defines = tuple((m[1], re.sub(r"/\*.*?\*/|//.*", "", m[2]).strip()) for m in DEFINE_RE.finditer(text))

    # Section headings name the class of the functions below them; other comments and the
    # preprocessor lines go.
    text = BANNER_RE.sub(lambda m: f"\n@section {m[1]}@\n", text)
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*|^[ \t]*#[^\n]*", " ", text, flags=re.M)

    functions, section = {}, ""
    for m in re.finditer(r"@section ([^@]*)@|\bQM4170_API\b", text):
        if m[1] is not None:
            section = m[1]
            continue
        declaration = DECLARATION_RE.match(text, m.start())
        if not declaration:
            snippet = " ".join(text[m.start():m.start() + 80].split())
            raise HeaderError(f"cannot read the declaration '{snippet}...'")
        returns, name, listed = " ".join(declaration[1].replace("*", " *").split()), declaration[2], declaration[3]
        if name in functions:
            raise HeaderError(f"the header declares {name} twice")
        listed = listed.strip()
        parameters = () if listed in ("", "void") else tuple(parse_parameter(name, p) for p in listed.split(","))
        if len({p.name for p in parameters}) != len(parameters):
            raise HeaderError(f"{name}: two parameters share a name")
        functions[name] = Function(name, returns, section, parameters)
    if not functions:
        raise HeaderError("the header declares no functions")
    return Header(tuple(functions.values()), defines, header_text)


def read(path: str) -> Header:
    with open(path, encoding="utf-8") as f:
        return parse(f.read())


def run(program: str, job: Callable[[], None]) -> int:
    """Runs a tool's job; returns its exit status, 1 after printing why it failed."""
    try:
        job()
    except (Failure, OSError) as error:
        print(f"{program}: error: {error}", file=sys.stderr)
        return 1
    return 0


def tool(program: str, doc: str, job: Callable[[Header, argparse.Namespace], None], options: Sequence[str],
         argv: Optional[Sequence[str]] = None) -> int:
    """The command line of a tool that works from the header: --header HEADER and the given
    options, all required; runs job(header, arguments) and returns the exit status."""
    parser = argparse.ArgumentParser(prog=program, description=doc.split("\n\n")[0])
    for option in ("--header", *options):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args(argv)
    return run(program, lambda: job(read(arguments.header), arguments))


def writer(program: str, doc: str, render: Callable[[Header], str], argv: Optional[Sequence[str]] = None) -> int:
    """The command line of a tool that writes one file from the header: --header HEADER --output FILE."""
    return tool(program, doc, lambda header, arguments: write_file(arguments.output, render(header)), ["--output"],
                argv)


def write_file(path: str, text: str) -> None:
    """Writes the file whole or not at all: another build or a test may be reading it meanwhile."""
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2 or argv[0] != "names":
        print("usage: " + __doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    return run("api_header", lambda: print("\n".join(read(argv[1]).names)))


if __name__ == "__main__":
    sys.exit(main())
