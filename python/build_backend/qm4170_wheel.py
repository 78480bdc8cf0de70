"""The build backend of ``pip install ./python``: a wheel of the package qm4170, from the standard library alone.

The package's prototype table is written from the header of the tree it is built
in (``../include/qm4170.h``), as the build does; a copy of the package without
the tree keeps the table it has.
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

_PYTHON = Path(__file__).resolve().parent.parent
_PACKAGE = _PYTHON / "qm4170"
_HEADER = _PYTHON.parent / "include" / "qm4170.h"
_PROTOTYPES = "qm4170/_prototypes.py"
_TAG = "py3-none-any"


def _project() -> dict:
    """The ``key = "text"`` lines of pyproject.toml's [project] table."""
    text = (_PYTHON / "pyproject.toml").read_text(encoding="utf-8")
    table = text.split("[project]", 1)[1].split("\n[", 1)[0]
    return dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', table, re.MULTILINE))


def _prototypes() -> bytes:
    if not _HEADER.is_file():  # a copy of the package that carries its table
        table = _PYTHON / _PROTOTYPES
        if not table.is_file():
            raise RuntimeError(f"{_HEADER} not found: the wheel's prototype table is written from the header of "
                               "the source tree around python/")
        return table.read_bytes()
    with tempfile.TemporaryDirectory() as scratch:
        output = Path(scratch) / "_prototypes.py"
        subprocess.run([sys.executable, str(_PYTHON / "write_prototypes.py"), "--header", str(_HEADER),
                        "--output", str(output)], check=True)
        return output.read_bytes()


def _files() -> dict:
    """The wheel's package files, by their name in it."""
    files = {f"qm4170/{p.relative_to(_PACKAGE).as_posix()}": p.read_bytes()
             for p in sorted(_PACKAGE.rglob("*")) if p.is_file() and (p.suffix == ".py" or p.name == "py.typed")
             and "__pycache__" not in p.parts}
    files[_PROTOTYPES] = _prototypes()
    return files


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name, version = project["name"], project["version"]
    dist_info = f"{name}-{version}.dist-info"
    files = _files()
    files[f"{dist_info}/METADATA"] = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                                      f"Summary: {project['description']}\n"
                                      f"Requires-Python: {project['requires-python']}\n").encode("utf-8")
    files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: qm4170_wheel\nRoot-Is-Purelib: true\n"
                                   f"Tag: {_TAG}\n").encode("utf-8")
    record = f"{dist_info}/RECORD"
    lines = [_record_line(n, d) for n, d in files.items()] + [f"{record},,"]
    files[record] = ("\n".join(lines) + "\n").encode("utf-8")
    wheel_name = f"{name}-{version}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for file_name, data in files.items():
            wheel.writestr(file_name, data)
    return wheel_name
