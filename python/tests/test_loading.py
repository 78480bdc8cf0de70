"""The library is found and loaded by absolute path only, and declared as its header says."""

import builtins
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import SOURCE_ROOT, qm4170
from qm4170 import _library, errors

HEADER = SOURCE_ROOT / "include" / "qm4170.h"
HEADER_READER = SOURCE_ROOT / "tools" / "api_header.py"


class Locating(unittest.TestCase):
    def test_candidates_are_absolute_and_in_order(self):
        with tempfile.TemporaryDirectory() as directory:
            package = Path(directory, "package", _library.SONAME)
            search = {"package_dir": package.parent}
            variable = {"QM4170_LIBRARY": "lib/x.so"}
            cases = [  # description, environment, files there, first candidates, the one located
                ("the variable alone, made absolute", variable, [], [Path(os.getcwd(), "lib/x.so")], None),
                ("next to the package first", {}, [package], [package], package),
            ]
            for description, environ, present, first, located in cases:
                with self.subTest(description):
                    for path in present:
                        path.parent.mkdir(exist_ok=True)
                        path.touch()
                    tried = list(_library.candidates(environ=environ, **search))
                    self.assertEqual(tried[:len(first)], first)
                    self.assertTrue(all(p.is_absolute() for p in tried))
                    self.assertEqual(len(tried) == len(first), bool(environ))
                    if located:
                        self.assertEqual(_library.locate(environ=environ, **search), located)
                    for path in present:
                        path.unlink()

    def test_a_bare_name_is_a_path_in_the_working_directory(self):
        with tempfile.TemporaryDirectory() as directory:
            cwd = os.getcwd()
            os.chdir(directory)
            try:
                with self.assertRaises(qm4170.LibraryError):
                    _library.locate(_library.SONAME)
                Path(_library.SONAME).touch()
                self.assertEqual(_library.locate(_library.SONAME), Path(directory).resolve() / _library.SONAME)
            finally:
                os.chdir(cwd)


@unittest.skipUnless((SOURCE_ROOT / "python" / "qm4170").is_dir(), "no source tree around the package")
class SourcePackage(unittest.TestCase):
    def test_importing_the_sources_says_what_to_build_or_install(self):
        run = subprocess.run([sys.executable, "-c", "import qm4170"], capture_output=True, text=True,
                             env={**os.environ, "PYTHONPATH": str(SOURCE_ROOT / "python"), "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertNotEqual(run.returncode, 0)
        message = run.stderr.strip().splitlines()[-1]
        for words in ("ImportError", "cmake --build --preset default", "PYTHONPATH=build/default/python",
                      "pip install ./python"):
            self.assertIn(words, message)


class Loaded(unittest.TestCase):
    def test_the_library_mapped_is_the_one_located(self):
        library = qm4170.load()
        self.assertTrue(library.path.is_absolute())
        if os.environ.get("QM4170_LIBRARY"):
            self.assertEqual(library.path, Path(os.environ["QM4170_LIBRARY"]).resolve())
        with open("/proc/self/maps") as maps:
            mapped = {line.split(None, 5)[5].strip() for line in maps if "libqm4170" in line}
        self.assertEqual(mapped, {os.path.realpath(library.path)})

    def test_another_library_is_not_loaded_over_it(self):
        qm4170.load()
        with tempfile.NamedTemporaryFile(suffix=".so") as other:
            with self.assertRaises(qm4170.LibraryError):
                qm4170.load(other.name)
        self.assertIs(qm4170.load(), qm4170.load(qm4170.load().path))


@unittest.skipUnless(HEADER.is_file() and HEADER_READER.is_file(), "no source tree around the package")
class Exports(unittest.TestCase):
    def test_a_star_import_gives_every_name_and_shadows_no_builtin(self):
        imported = {}
        exec("from qm4170 import *", imported)
        del imported["__builtins__"]
        self.assertEqual(sorted(imported), sorted(qm4170.__all__))
        self.assertEqual(set(imported) & set(dir(builtins)), set())
        self.assertTrue(callable(qm4170.open))


class Prototypes(unittest.TestCase):
    def test_the_table_is_the_header_beside_the_package_and_the_library_has_it_all(self):
        sys.path.insert(0, str(HEADER_READER.parent))
        import api_header

        declared = {f.name: [p.name for p in f.parameters] for f in api_header.read(str(HEADER)).functions}
        table = {p.symbol: [q.name for q in p.parameters] for p in _library.PROTOTYPES.values()}
        self.assertEqual(table, declared, "qm4170/_prototypes.py is older than the header: build again")
        self.assertEqual(sorted(qm4170.load().prototypes), sorted(_library.PROTOTYPES))


@unittest.skipUnless(HEADER.is_file(), "no header next to the package")
class FieldRanges(unittest.TestCase):
    def test_the_ranges_that_errors_name_are_those_the_header_gives_its_checks(self):
        from qm4170 import lines
        from qm4170.instrument import Instrument, _Setting
        calls = [(p.setter, p.fields) for p in vars(Instrument).values() if isinstance(p, _Setting)]
        calls += [("init_device", lines.OPEN_FIELDS), ("init_all_devices", lines.LINE_FIELDS)]
        header = re.sub(r"\s*\n\s*\*?\s*", " ", HEADER.read_text())
        checked = 0
        for function, its_fields in calls:
            prototype = _library.PROTOTYPES[function]
            inputs = [p.name for p in prototype.parameters if p.kind in ("int", "double", "text")]
            for c_name, field in zip(inputs[len(inputs) - len(its_fields):], its_fields):
                bounds = re.match(r"(-?\d[\d.]*\.\.-?\d[\d.]*)", field.valid)  # not an enum's: its type's
                if bounds:
                    with self.subTest(function, field=field.name):
                        # A setting's range stands in its block, which names the argument.
                        setting = _library.SETTINGS_BY_FIELD.get(field.name)
                        said = (f"{c_name} of qm4170_{function}" if setting and bounds[1] ==
                                f"{setting.lowest}..{setting.highest}" else f"{c_name} {bounds[1]}")
                        self.assertTrue(said in header, said)
                        checked += 1
        self.assertGreater(checked, 15)


class StatusCodes(unittest.TestCase):
    def test_every_code_of_the_header_has_its_name_and_class_here_and_its_text_from_the_library(self):
        defined = dict((int(code), name) for name, code in re.findall(
            r"^#define (qm4170_(?:ERR_\w+|SCAN_IN_PROGRESS)) (-?\d+)", HEADER.read_text(), re.M))
        special = {code: name for (_, code), (name, _) in errors.SPECIAL_STATUSES.items()}
        self.assertEqual(defined, {**{code: name for code, (name, _) in errors.STATUSES.items()}, **special})
        for code in [*defined, *range(-9, 0)]:
            with self.subTest(code=code):
                text = qm4170.load().status_text(code)
                self.assertNotIn(text, ("", "unknown status"))
                self.assertEqual(qm4170.load().error("read_tare_value", code).meaning, text)


if __name__ == "__main__":
    unittest.main()
