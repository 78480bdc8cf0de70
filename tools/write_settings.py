#!/usr/bin/env python3
"""Writes the instrument's settings as a C++ header from the public header's setting blocks.

Each setting becomes a constant of SettingFacts: its tool name (and former name), its values'
range, and for a selector its values' names with the instrument's words and answers. The library checks
arguments and builds its commands from it; the tool takes its setting rows and help from it.

    write_settings.py --header include/qm4170.h --output qm4170_settings.h
"""

import sys

import api_header
import settings_header


def identifier(setting: settings_header.Setting) -> str:
    return "k" + "".join(part.capitalize() for part in setting.name.split("-"))


def quoted(text) -> str:
    return '"' + (text or "") + '"'


def header(api: api_header.Header) -> str:
    lines = ["// Written from qm4170.h by tools/write_settings.py: edit the header, not this file.",
             "#pragma once", "", "#include <array>", "#include <span>", "#include <string_view>", "",
             "namespace qm4170_settings {", "",
             "// A selector's value: its name, the word the instrument is sent (empty: it is sent as its number)",
             "// and the word it answers.",
             "struct Choice {", "  std::string_view name;", "  std::string_view word;", "  std::string_view answer;",
             "};", "",
             "// A setting: its name (and the former one, still taken), the values' range, a selector's values.",
             "struct SettingFacts {", "  std::string_view name;", "  std::string_view former;", "  int lowest;",
             "  int highest;", "  std::span<const Choice> choices;", "};", ""]
    for s in settings_header.settings(api.text):
        name = identifier(s)
        choices = "{}"
        if s.choices:
            rows = ", ".join(f"{{{quoted(c.name)}, {quoted(c.word)}, {quoted(c.answer)}}}" for c in s.choices)
            lines.append(f"inline constexpr std::array<Choice, {len(s.choices)}> {name}Choices{{{{{rows}}}}};")
            choices = f"{name}Choices"
        lines.append(f"inline constexpr SettingFacts {name}{{{quoted(s.name)}, {quoted(s.former)}, {s.lowest}, "
                     f"{s.highest}, {choices}}};")
    return "\n".join(lines + ["", "}  // namespace qm4170_settings", ""])


def main(argv=None) -> int:
    return api_header.writer("write_settings", __doc__, header, argv)


if __name__ == "__main__":
    sys.exit(main())
