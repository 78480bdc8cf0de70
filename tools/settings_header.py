#!/usr/bin/env python3
"""The instrument's settings as the public header describes them: the one source of their facts.

A setting is a comment that names it, followed by the #defines of its values:

    /* Setting input-reference, formerly input-type (input_configuration.reference): ... */
    #define qm4170_REFERENCE_UNBALANCED 0 /* "unbalanced": UNB */
    #define qm4170_REFERENCE_BALANCED 1   /* "balanced": BAL */

    /* Setting average-count (configuration.count): ... */
    #define qm4170_AVERAGE_COUNT_LOWEST 1
    #define qm4170_AVERAGE_COUNT_HIGHEST 9999

    /* Setting comparator-control (comparator_configuration.control): ... */
    #define qm4170_COMPARATOR_CONTROL_SINGLE 0  /* "single": SINGLE */
    #define qm4170_COMPARATOR_CONTROL_AVERAGE 1 /* "average": AVER, answered AVERAGE */

The name is the tool's and ends in the binding's field, given in parentheses; a
selector's values are numbered from 0, each with its name in quotes and, after a colon, the
instrument's word for it and, after "answered", the word it answers instead where that
differs; a selector without words is sent as its number. Derived from what this module returns: the library's checks and
selector tables and the tool's setting rows (write_settings.py, a C++ table) and the Python
binding's field ranges and unit texts (python/write_prototypes.py).

    settings_header.py HEADER    prints each setting with its values
"""

import re
import sys
from dataclasses import dataclass
from typing import Optional, Tuple

import api_header

SETTING_RE = re.compile(r"/\*\s*Setting ([a-z][a-z-]*)(?:, formerly ([a-z][a-z-]*))? \(([a-z_.]+)\)[^*]*\*/"
                        r"((?:\s*#define[^\n]*)+)", re.S)
VALUE_RE = re.compile(r'#define (qm4170_\w+)\s+(\d+)\s*'
                      r'(?:/\*\s*"([^"]+)"(?::\s*([^\s,]+)(?:,\s*answered\s+(\S+))?)?\s*\*/)?[ \t]*$', re.M)


class SettingError(api_header.HeaderError):
    """A setting's block is not in the form this reader knows."""


@dataclass(frozen=True)
class Choice:
    member: str            # the #define without its setting's prefix: "MV1_25"
    value: int
    name: str              # "1.25 mV"
    word: Optional[str]    # what the instrument is sent and answers: "1.25MV"; None where it has none
    answer: Optional[str]  # what the instrument answers: the word unless the header says otherwise


@dataclass(frozen=True)
class Setting:
    name: str              # the tool's: "average-count"
    former: Optional[str]  # the tool's earlier name, still taken
    python: str            # the binding's field: "configuration.count"
    prefix: str            # of its #defines: "qm4170_AVERAGE_COUNT_"
    lowest: int
    highest: int
    choices: Tuple[Choice, ...]  # empty for a number


def _common_prefix(names) -> str:
    first, last = min(names), max(names)
    shared = first[:next((i for i, (a, b) in enumerate(zip(first, last)) if a != b), len(first))]
    return shared[:shared.rfind("_") + 1]


def _setting(name, former, python, block) -> Setting:
    values = VALUE_RE.findall(block)
    if len(values) != block.count("#define"):
        raise SettingError(f"setting {name}: each value is '#define qm4170_NAME n /* \"name\": WORD[, answered "
                           "ANSWER] */'")
    field = python.split(".")[-1].replace("_", "-")
    if not (name == field or name.endswith("-" + field)):
        raise SettingError(f"setting {name}: its name ends in the binding's field ({python}), so both say the same")
    named = [v for v in values if v[2]]
    if named:
        if len(named) != len(values) or [int(v[1]) for v in values] != list(range(len(values))):
            raise SettingError(f"setting {name}: a selector's values are named and numbered from 0")
        prefix = _common_prefix([v[0] for v in values])
        choices = tuple(Choice(d[len(prefix):], int(n), text, word or None, answer or word or None)
                        for d, n, text, word, answer in values)
        return Setting(name, former or None, python, prefix, 0, len(choices) - 1, choices)
    bounds = {d: int(n) for d, n, *_ in values}
    prefix = _common_prefix(bounds)
    if sorted(bounds) != [prefix + "HIGHEST", prefix + "LOWEST"]:
        raise SettingError(f"setting {name}: a number has a ..._LOWEST and a ..._HIGHEST")
    return Setting(name, former or None, python, prefix, bounds[prefix + "LOWEST"], bounds[prefix + "HIGHEST"], ())


def defines_of(setting: Setting) -> Tuple[str, ...]:
    """The names of the #defines that give the setting's values."""
    if setting.choices:
        return tuple(setting.prefix + c.member for c in setting.choices)
    return setting.prefix + "LOWEST", setting.prefix + "HIGHEST"


def settings(text: str) -> Tuple[Setting, ...]:
    """Every setting of the header's text, in its order."""
    found = tuple(_setting(*m.groups()) for m in SETTING_RE.finditer(text))
    if not found:
        raise SettingError("the header describes no settings")
    names = [n for s in found for n in (s.name, s.former) if n]
    if len(set(names)) != len(names):
        raise SettingError("two settings share a name")
    return found


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: " + __doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2

    def show():
        for s in settings(api_header.read(argv[0]).text):
            values = ", ".join(c.name for c in s.choices) if s.choices else f"{s.lowest}..{s.highest}"
            print(f"{s.name} ({s.python}): {values}")

    return api_header.run("settings_header", show)


if __name__ == "__main__":
    sys.exit(main())
