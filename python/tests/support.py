"""What the tests share: the package on the path, the simulator, opening its instruments.

``$QM4170_LIBRARY`` and ``$QM4170_SIM`` name the library and the simulator
(CTest sets both); without them the source tree's build is used.
"""

import sys
import unittest
from pathlib import Path
from typing import Any, Dict, Tuple

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
if str(PACKAGE_ROOT) not in sys.path:
    sys.path.insert(0, str(PACKAGE_ROOT))

import qm4170  # noqa: E402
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
