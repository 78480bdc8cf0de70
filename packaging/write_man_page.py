#!/usr/bin/env python3
"""Writes the manual page of a program from its --help, and from each command's.

    write_man_page.py --program PATH --name NAME --version V --summary TEXT
                      [--commands] [--see-also PAGE ...] --output NAME.1

--commands: the program has commands (its help's section "Commands"); the
page gives each one's own help (PROGRAM COMMAND --help) as a subsection.
"""

import argparse
import re
from pathlib import Path
from typing import Iterable, List

import help_text

_TRAILER = re.compile(r"^([A-Z][a-z]+(?: [a-z]+)?): (.+)$")  # "Exit status: ..." after the sections
_TOP_SECTIONS = {"Options": "OPTIONS", "Commands": "COMMANDS"}
_EXAMPLES = "Examples"  # its own section, with the commands shown as they are typed


def escape(text: str) -> str:
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def term(text: str) -> str:
    """Options in bold, their values in italics: "--port N" as \\fB\\-\\-port\\fR \\fIN\\fR."""
    words = []
    for word in text.split(" "):
        bare, comma = (word[:-1], ",") if word.endswith(",") else (word, "")
        font = "B" if bare.startswith("-") or not words else "I"
        words.append(f"\\f{font}{escape(bare)}\\fR{comma}" if bare else "")
    return " ".join(words)


def synopsis(usage: Iterable[str]) -> List[str]:
    out: List[str] = []
    for line in usage:
        program, _, rest = line.partition(" ")
        out += [f"\\fB{escape(program)}\\fR {escape(rest)}".rstrip(), ".br"]
    return out[:-1]


def examples(lines: List[str]) -> List[str]:
    """The section "Examples": a line "  What it does:" and under it the commands, indented further."""
    out: List[str] = []
    commands: List[str] = []
    for line in lines + [""]:
        if line.startswith("    "):
            commands.append(escape(line.strip()))
            continue
        if commands:
            out += [".PP", ".RS 4", ".nf", *commands, ".fi", ".RE"]
            commands = []
        if line.strip():
            out += [".PP", escape(line.strip())]
    return out


def top_level(help: help_text.Help) -> List[str]:
    """The page's sections from a program's own help."""
    out = [".SH SYNOPSIS", *synopsis(help.usage), ".SH DESCRIPTION"]
    in_options = in_item = in_sections = False
    example_lines: List[str] = []
    in_examples = False
    for line in help.lines:
        trailer = _TRAILER.match(line)
        if in_examples and not help_text.is_heading(line) and not trailer:
            example_lines.append(line)
            continue
        if in_examples:
            out += examples(example_lines)
            in_examples = False
        if help_text.is_heading(line):
            heading = line[:-1]
            top = next((t for t in _TOP_SECTIONS if heading.startswith(t)), None)
            if heading == _EXAMPLES:
                out.append(".SH EXAMPLES")
                in_examples, example_lines = True, []
            elif top:
                out.append(".SH " + _TOP_SECTIONS[top])
                in_options = top == "Options"
            else:
                if not in_options:
                    out.append(".SH OPTIONS")
                    in_options = True
                out.append(".SS " + escape(heading))
            in_item = False
            in_sections = True
        elif trailer and in_sections:
            out += [".SH " + trailer.group(1).upper(), escape(trailer.group(2))]
            in_item = False
        elif not line.strip():
            out.append(".PP")
            in_item = False
        elif in_item and line.startswith("   "):
            out.append(escape(line.strip()))
        elif help_text.item(line) and in_sections:
            item = help_text.item(line)
            out += [".TP", term(item.term), escape(item.text)]
            in_item = True
        else:
            out.append(escape(line))
    return out + (examples(example_lines) if in_examples else [])


def command(name: str, help: help_text.Help) -> List[str]:
    """A command's subsection: its usage, its text, its indented lines as they stand."""
    out = [".SS " + escape(name), ".nf", *(escape(u) for u in help.usage), ".fi"]
    preformatted = False
    for line in help.lines:
        indented = line.startswith(" ")
        if indented != preformatted:
            out.append(".nf" if indented else ".fi")
            preformatted = indented
        out.append(escape(line) if line.strip() else ".PP" if not preformatted else "")
    return out + ([".fi"] if preformatted else [])


def page(program: str, name: str, version: str, summary: str, commands: bool, see_also: List[str]) -> str:
    help = help_text.parse(help_text.run(program))
    lines = [f'.TH {name.upper()} 1 "" "qm4170 {version}" "User Commands"', ".SH NAME",
             f"{escape(name)} \\- {escape(summary)}", *top_level(help)]
    if commands:  # each command's own help follows the list of commands
        details = [line for item in help.section("Commands").items
                   for line in command(item.term, help_text.parse(help_text.run(program, [item.term, "--help"])))]
        start = lines.index(".SH COMMANDS")
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH")), len(lines))
        lines[end:end] = [".PP", "Each command's own help (\\fBqm4170\\fR \\fICOMMAND\\fR \\-\\-help):", *details]
    if see_also:
        lines += [".SH SEE ALSO", ", ".join(f"\\fB{escape(p[:-3])}\\fR{p[-3:]}" for p in see_also)]
    # Empty paragraphs (a blank line after a heading or before one) say nothing.
    cleaned: List[str] = []
    for line in lines:
        if line == ".PP" and (not cleaned or cleaned[-1].startswith((".SH", ".SS", ".PP", ".TP"))):
            continue
        if line.startswith((".SH", ".SS", ".TP")) and cleaned and cleaned[-1] == ".PP":
            cleaned.pop()
        cleaned.append(line)
    return "\n".join(cleaned) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--commands", action="store_true")
    parser.add_argument("--see-also", nargs="*", default=[])
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()
    text = page(arguments.program, arguments.name, arguments.version, arguments.summary, arguments.commands,
                arguments.see_also)
    Path(arguments.output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
