#!/usr/bin/env python3
"""gzip -9n: compresses a file as Debian wants its manual pages and changelogs, with no name or time stamp.

    compress.py FILE FILE.gz
"""

import gzip
import sys
from pathlib import Path

source, target = sys.argv[1:3]
Path(target).write_bytes(gzip.compress(Path(source).read_bytes(), compresslevel=9, mtime=0))
