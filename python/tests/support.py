"""What the tests share: the package on the path, the simulator, opening its instruments.

``$QM4170_LIBRARY`` and ``$QM4170_SIM`` name the library and the simulator
(CTest sets both); without them the package's own links are used: run the
tests on the build's copy, ``PYTHONPATH=build/default/python``.
"""

import os
import sys
import unittest
from pathlib import Path
from typing import Any, Dict, Tuple

PACKAGE_ROOT = Path(__file__).resolve().parent.parent

import qm4170  # noqa: E402  the build's copy (PYTHONPATH=build/default/python) or an installed one
from qm4170.sim import Simulator  # noqa: E402

SOURCE_ROOT = PACKAGE_ROOT.parent
BAUD = 38400
TIMEOUT = 0.5


def open_instrument(simulator: Simulator, address: Tuple[int, int] = (0, 3), **options: Any) -> qm4170.Instrument:
    return qm4170.open(**{"port": 1, "device": simulator.device, "baud": BAUD, "timeout": TIMEOUT, "address": address,
                          **options})


class SimulatorCase(unittest.TestCase):
    """One simulator for the class, and its instrument opened with a reset for each test."""

    simulator_options: Dict[str, Any] = {}
    address = (0, 3)

    @classmethod
    def setUpClass(cls) -> None:
        cls.simulator = Simulator(**{"instruments": [cls.address], **cls.simulator_options})
        cls.simulator.start()
        cls.addClassCleanup(cls.simulator.stop)

    def setUp(self) -> None:
        self.instrument = open_instrument(self.simulator, self.address, reset=True)
        self.addCleanup(self.instrument.close)


sys.path.insert(0, str(SOURCE_ROOT / "tests/support"))
from ser2net import Ser2net, program as ser2net_program  # noqa: E402,F401


def need_ser2net(case: unittest.TestCase) -> None:
    """Skips without ser2net, except where CI is set: there it must be installed."""
    if ser2net_program() is None:
        if "CI" in os.environ:
            case.fail("ser2net is not installed (.ci/install-deps)")
        case.skipTest("ser2net is not installed: the tests through a terminal server are skipped")
