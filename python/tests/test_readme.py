"""The manual's examples run against the simulator and print what their comments say."""

import contextlib
import io
import re
import textwrap
import unittest

from support import SOURCE_ROOT, qm4170
from qm4170.sim import Simulator
from ser2net import TEMPLATE as SER2NET_TEMPLATE

PYTHON_PAGE = SOURCE_ROOT / "docs" / "python.md"
TERMINAL_SERVER_PAGE = SOURCE_ROOT / "docs" / "terminal-servers.md"


@unittest.skipUnless(PYTHON_PAGE.is_file(), "no manual next to the package")
class ManualExamples(unittest.TestCase):
    def test_the_python_example_runs(self):
        code = re.search(r"```python\n(.*?)```", PYTHON_PAGE.read_text(), re.DOTALL).group(1)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, str(PYTHON_PAGE), "exec"), {"__name__": "readme"})
        identification, measurement, refusal, logged = printed.getvalue().splitlines()
        self.assertEqual(identification, "QM,QM4170,SIM-G0-U3,1.0")
        self.assertRegex(measurement, r"^Measurement\(value=2\.\d+, unit='mV', comparator='GO'\)$")
        self.assertEqual(refusal, "330 qm4170_ERR_NOT_ACCEPTED")
        self.assertTrue(logged.startswith("30 Evaluation(minimum=2."), logged)

    def test_the_handles_example_runs(self):
        code = textwrap.dedent(re.findall(r"```python\n(.*?)```", PYTHON_PAGE.read_text(), re.DOTALL)[1])
        printed = io.StringIO()
        with Simulator(instruments=[(0, 3)]) as sim, contextlib.redirect_stdout(printed):
            exec(compile(code, str(PYTHON_PAGE), "exec"), {"__name__": "readme", "qm4170": qm4170, "sim": sim})
        shared, closed, refusal = printed.getvalue().splitlines()
        self.assertEqual((shared, closed), ("True", "False"))
        self.assertTrue(refusal.startswith("qm4170.open: 0:3 on COM1 is open: the library holds each address once"),
                        refusal)

    def test_the_terminal_server_example_is_the_configuration_the_tests_run(self):
        example = re.search(r"```yaml\n(.*?)```", TERMINAL_SERVER_PAGE.read_text(), re.DOTALL).group(1)
        template = "".join(line for line in SER2NET_TEMPLATE.read_text().splitlines(keepends=True)
                           if not line.startswith("#"))
        self.assertEqual(example, template.replace("@DEVICE@", "/dev/ttyUSB0").replace("@RAW_PORT@", "4001")
                         .replace("@RFC2217_PORT@", "4002"))


if __name__ == "__main__":
    unittest.main()
