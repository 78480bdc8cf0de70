#!/usr/bin/env python3
"""Writes the table of status codes, with their names and texts, from the public header.

The header gives each status code its text in the comment beside its #define (see
api_header.py). The output holds one line per code, sorted, for the including file to define:

    QM4170_STATUS(301, "qm4170_ERR_NO_ANSWER", "the instrument answered EOT instead of ACK or an answer")

The library takes the texts from it (qm4170_status_text) and the tool the names.

    write_status_codes.py --header include/qm4170.h --output qm4170_status_codes.inc
"""

import sys

import api_header


def status_table(header: api_header.Header) -> str:
    lines = ["// Written from qm4170.h by tools/write_status_codes.py: edit the header, not this file."]
    lines += [f'QM4170_STATUS({code}, "{name}", "{text}")' for code, name, text in header.status_codes]
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    return api_header.writer("write_status_codes", __doc__, status_table, argv)


if __name__ == "__main__":
    sys.exit(main())
