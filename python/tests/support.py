"""What the tests share: the package on the path, the simulator, opening its instruments.

``$QM4170_LIBRARY`` and ``$QM4170_SIM`` name the library and the simulator
(CTest sets both); without them the source tree's build is used.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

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


SER2NET_TEMPLATE = SOURCE_ROOT / "tests/support/ser2net.yaml.in"


def ser2net_program() -> Optional[str]:
    """ser2net on PATH or in the system's sbin directories."""
    return shutil.which("ser2net", path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/local/sbin")


def need_ser2net(case: unittest.TestCase) -> None:
    """Skips without ser2net, except where CI is set: there it must be installed."""
    if ser2net_program() is None:
        if "CI" in os.environ:
            case.fail("ser2net is not installed (.ci/install-deps)")
        case.skipTest("ser2net is not installed: the tests through a terminal server are skipped")


def _listening(port: int) -> bool:
    """Whether a socket listens on 127.0.0.1:port, from the kernel's table: a
    connection of our own would take the server's one client place."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(fields[1] == local and fields[3] == "0A" for fields in map(str.split, table))


class Ser2net:
    """ser2net in the foreground bridging ``device`` to two ports on the
    loopback, raw and with RFC 2217, from the tests' configuration template."""

    def __init__(self, device: str) -> None:
        self._directory = tempfile.TemporaryDirectory(prefix="qm4170-ser2net-")
        sockets = [socket.socket() for _ in range(2)]
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        self.raw_port, self.rfc2217_port = (s.getsockname()[1] for s in sockets)
        for s in sockets:
            s.close()
        self._config = Path(self._directory.name) / "ser2net.yaml"
        self._config.write_text(SER2NET_TEMPLATE.read_text().replace("@DEVICE@", os.path.realpath(device))
                                .replace("@RAW_PORT@", str(self.raw_port))
                                .replace("@RFC2217_PORT@", str(self.rfc2217_port)))
        self._process: Optional[subprocess.Popen] = None

    def start(self) -> None:
        self._process = subprocess.Popen([ser2net_program(), "-n", "-d", "-c", str(self._config)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (_listening(self.raw_port) and _listening(self.rfc2217_port)):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not listen on its ports")
            time.sleep(0.005)

    def stop(self) -> None:
        """Stops ser2net and removes its directory."""
        if self._process is not None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        self._directory.cleanup()
