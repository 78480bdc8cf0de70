#!/usr/bin/env python3
"""Writes qm4170's bash completion from its --help and each command's: the commands, the options, and
the words that follow a command ("logger state", "calibrate accept").

    write_completion.py --program PATH --template qm4170.bash-completion.in --output qm4170
"""

import argparse
import re
from pathlib import Path
from typing import List, Tuple

import help_text

_WORD = re.compile(r"^[a-z][a-z-]*$")
_SETTING = re.compile(r"^    ([a-z][a-z0-9-]*) {2,}")  # "    range    1.25 mV, ...": set's list of settings


def following_words(command: str, help: help_text.Help) -> Tuple[List[str], bool]:
    """What may follow the command: the plain words its usage lines put right after it ("logger state"),
    the items of the section that a placeholder names ("calibrate STEP": "The steps"), and for
    NAME=VALUE the names of the settings its help lists, each with its "="; and whether they may
    follow each other ("set NAME=VALUE ...", "show [CLASS ...]")."""
    words = []
    repeated = False
    for usage in help.usage:
        after = usage.split(f" {command} ", 1)[1].split() if f" {command} " in usage else []
        placeholder = after[0].strip("[]") if after else ""
        repeated = repeated or (len(after) > 1 and after[1].strip("[]") == "...")
        if _WORD.match(placeholder):
            words.append(placeholder)
        elif placeholder == "NAME=VALUE":
            words += [m.group(1) + "=" for m in map(_SETTING.match, help.lines) if m]
        elif placeholder.isupper():
            terms = [i.term for s in help.sections if placeholder.lower() in s.heading for i in s.items]
            words += [w for t in terms for w in (re.split(r",\s*", t) if "," in t else t.split()[:1])]
    return list(dict.fromkeys(words)), repeated


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()
    top = help_text.parse(help_text.run(arguments.program))
    items = top.section("Options").items
    value_options = [o for i in items if i.takes_value for o in i.options]
    global_options = [o for i in items for o in i.options]
    commands = [i.term for i in top.section("Commands").items]
    choices = []
    for command in commands:
        help = help_text.parse(help_text.run(arguments.program, [command, "--help"]))
        own = [o for o in help.options() if o not in global_options]
        words, repeated = following_words(command, help)
        # The words after the command (right after it, unless they repeat); options anywhere after it.
        offer = " ".join(own + ["$globals"])
        if repeated:
            offer = " ".join(words) + " " + offer
        first = f'[ "${{words[-1]}}" = {command} ] && choices="{" ".join(words)} {offer}" || ' if words and not repeated else ""
        choices.append(f'      {command}) {first}choices="{offer}" ;;')
    text = Path(arguments.template).read_text(encoding="utf-8")
    for name, value in {"@VALUE_OPTIONS@": "|".join(value_options), "@GLOBAL_OPTIONS@": " ".join(global_options),
                        "@COMMANDS@": " ".join(commands), "@COMMANDS_AND_HELP@": " ".join(dict.fromkeys(commands + ["help"])), "@COMMAND_CHOICES@": "\n".join(choices)}.items():
        text = text.replace(name, value)
    Path(arguments.output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
