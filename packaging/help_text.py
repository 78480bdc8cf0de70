"""What a program's --help says, read from the text it prints: its usage lines, its sections and their items.

The man pages and the bash completion are written from it at build time, so
that they say what the programs built say.

A help text is a "usage:" line (continued by indented lines; it may lack them), then paragraphs
at the left margin and indented lines; a line at the margin that ends in ":"
heads a section, and an indented line "  TERM  TEXT" (two blanks before each)
is an item of it, continued by lines indented further.
"""

import re
import subprocess
from dataclasses import dataclass, field
from typing import List, Optional, Sequence

_ITEM = re.compile(r"^  (\S(?:.*?\S)?)(?: {2,}(\S.*))?$")
_OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


@dataclass
class Item:
    term: str
    text: str

    @property
    def options(self) -> List[str]:
        """The options the term names ("-h, --help": both)."""
        return [w.rstrip(",") for w in self.term.split() if w.startswith("-")]

    @property
    def takes_value(self) -> bool:
        """Whether the term's option is followed by a value ("--port N")."""
        return any(not w.startswith("-") for w in self.term.split())


@dataclass
class Section:
    heading: str
    items: List[Item] = field(default_factory=list)


@dataclass
class Help:
    usage: List[str]  # each without "usage: "
    lines: List[str]  # what follows the usage lines
    sections: List[Section]

    def section(self, heading: str) -> Section:
        """The first section whose heading begins with ``heading`` ("Options" finds "Options, anywhere")."""
        return next((s for s in self.sections if s.heading.startswith(heading)), Section(heading))

    def options(self) -> List[str]:
        """Every option the usage lines and the items name, in order, once."""
        found = [o for line in self.usage for o in _OPTION.findall(line)]
        found += [o for s in self.sections for i in s.items for o in i.options]
        return list(dict.fromkeys(found))


def item(line: str) -> Optional[Item]:
    """The item that an indented line "  TERM  TEXT" begins, or None."""
    match = _ITEM.match(line)
    return Item(match.group(1), match.group(2) or "") if match else None


def is_heading(line: str) -> bool:
    return bool(line) and not line[0].isspace() and line.endswith(":")


def parse(text: str) -> Help:
    lines = text.rstrip("\n").split("\n")
    if not lines[0].startswith("usage: "):  # a text without usage lines is all text
        lines.insert(0, "usage: ")
    usage = [lines[0][len("usage: "):]] if lines[0] != "usage: " else []
    rest = lines[1:]
    while rest and rest[0].startswith("       ") and rest[0].strip():
        usage.append(rest.pop(0).strip())
    sections: List[Section] = []
    current = Section("")
    for line in rest:
        if is_heading(line):
            current = Section(line[:-1])
            sections.append(current)
            continue
        begun = item(line)
        if begun:
            current.items.append(begun)
        elif line.startswith("   ") and current.items:
            current.items[-1].text += " " + line.strip()
    return Help(usage, rest, sections)


def run(program: str, arguments: Sequence[str] = ("--help",)) -> str:
    return subprocess.run([program, *arguments], check=True, capture_output=True, text=True).stdout
