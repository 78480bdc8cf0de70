"""list_ports on the made-up machine of tests/ports/tree, held against the records the tool's JSON has there."""

import fcntl
import json
import os
import shutil
import struct
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from support import SOURCE_ROOT, qm4170

PORTS_DATA = SOURCE_ROOT / "tests/ports"


class ListPorts(unittest.TestCase):
    def setUp(self):
        # A copy for each test, so that the locks one test takes stay its own.
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.root = Path(directory.name) / "machine"
        shutil.copytree(PORTS_DATA / "tree", self.root, symlinks=True)
        environment = mock.patch.dict(os.environ, {"QM4170_PORTS_ROOT": str(self.root)})
        environment.start()
        self.addCleanup(environment.stop)

    def node(self, name):
        descriptor = os.open(self.root / "dev" / name, os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, descriptor)
        return descriptor

    def test_records_have_the_tools_fields_and_values(self):
        expected = json.loads((PORTS_DATA / "expected.json").read_text())
        self.assertEqual(list(qm4170.SerialPort._fields), list(expected[0]))
        self.assertEqual([port._asdict() for port in qm4170.list_ports()], expected)

    def test_a_held_port_names_its_holder_where_the_kernel_does(self):
        fcntl.flock(self.node("ttyUSB10"), fcntl.LOCK_EX | fcntl.LOCK_NB)
        # An open file description's lock (struct flock: type, whence, start, length, pid) has no process.
        fcntl.fcntl(self.node("ttyACM0"), fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
        held = {port.device: (port.held, port.holder) for port in qm4170.list_ports()}
        self.assertEqual(held, {"/dev/ttyACM0": (True, None), "/dev/ttyS0": (False, None), "/dev/ttyUSB1": (False, None),
                                "/dev/ttyUSB2": (False, None), "/dev/ttyUSB10": (True, os.getpid())})

    def test_a_machine_without_ports_gives_an_empty_list(self):
        shutil.rmtree(self.root / "sys")
        (self.root / "sys/class/tty").mkdir(parents=True)
        self.assertEqual(qm4170.list_ports(), [])


if __name__ == "__main__":
    unittest.main()
