#!/usr/bin/env python3
"""The table of status codes: read from the header's lines, refused where a code lacks a text."""

import unittest
from pathlib import Path

from api_header import StatusCodeError, status_codes

HEADER = Path(__file__).resolve().parent.parent / "include" / "qm4170.h"

CODES = '''
#define qm4170_SUCCESS 0 /* "success" */
#define qm4170_ERR_NO_ANSWER 301 /* "the instrument answered EOT" */
#define qm4170_ERR_PORT_TIMEOUT -106 /* "the port did not
                                        finish in time" */
#define qm4170_ERR_ARGUMENT(n) (-(n)) /* "argument check <n> failed" for n 1..3 */
#define qm4170_ERR_START_TIMEOUT -2 /* "argument check 2 failed, or the start timed out" */
#define qm4170_MAX_CMD 256 /* not a status code */
'''


class Table(unittest.TestCase):
    def test_codes_with_their_names_and_texts(self):
        self.assertEqual(status_codes(CODES), [
            (-106, "qm4170_ERR_PORT_TIMEOUT", "the port did not finish in time"),
            (-3, "qm4170_ERR_ARGUMENT(3)", "argument check 3 failed"),
            (-2, "qm4170_ERR_ARGUMENT(2)/qm4170_ERR_START_TIMEOUT", "argument check 2 failed, or the start timed out"),
            (-1, "qm4170_ERR_ARGUMENT(1)", "argument check 1 failed"),
            (0, "qm4170_SUCCESS", "success"),
            (301, "qm4170_ERR_NO_ANSWER", "the instrument answered EOT"),
        ])

    def test_the_header_makes_a_table(self):
        codes = {code: name for code, name, _ in status_codes(HEADER.read_text())}
        self.assertEqual(codes[-107], "qm4170_ERR_PORT_NO_SUCH_LINE")
        self.assertEqual(codes[-3], "qm4170_ERR_ARGUMENT(3)/qm4170_ERR_START_TIMEOUT")
        self.assertEqual([codes[-n] for n in (1, 2, 9)], [f"qm4170_ERR_ARGUMENT({n})" for n in (1, 2, 9)])

    def test_a_code_that_cannot_go_into_the_table_stops_the_build(self):
        no_answer = '#define qm4170_ERR_NO_ANSWER 301 /* "the instrument answered EOT" */'
        argument = '#define qm4170_ERR_ARGUMENT(n) (-(n)) /* "argument check <n> failed" for n 1..3 */'
        cases = [
            ("a code without a comment", CODES.replace(no_answer, "#define qm4170_ERR_NO_ANSWER 301"),
             "qm4170_ERR_NO_ANSWER has no text"),
            ("a code whose comment quotes no text",
             CODES.replace(no_answer, "#define qm4170_ERR_NO_ANSWER 301 /* EOT */"),
             "qm4170_ERR_NO_ANSWER has no text"),
            ("two names for one code", CODES + '#define qm4170_ERR_SILENT 301 /* "silence" */',
             "qm4170_ERR_SILENT and qm4170_ERR_NO_ANSWER are both 301"),
            ("a text no C string can hold as it stands", CODES.replace("answered EOT", "answered \\x04"),
             "printable ASCII without a backslash"),
            ("an empty text", CODES.replace('"success"', '""'), "printable ASCII"),
            ("a code that is no number", CODES.replace("301 /*", "(300 + 1) /*"), "not a whole number"),
            ("argument checks without their range", CODES.replace(argument, argument.replace(" for n 1..3", "")),
             "qm4170_ERR_ARGUMENT(n) must be"),
            ("argument texts without their number", CODES.replace("check <n> failed", "check failed"),
             "qm4170_ERR_ARGUMENT(n) must be"),
            ("no codes at all", "#define qm4170_MAX_CMD 256\n", "defines no status codes"),
        ]
        for what, header, message in cases:
            with self.subTest(what):
                with self.assertRaises(StatusCodeError) as raised:
                    status_codes(header)
                self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
