"""The time-out of an open instrument's port, and the address an opening takes by default."""

import time
import unittest

from support import BAUD, qm4170
from qm4170.sim import Simulator

DELAY = 0.4  # s that 0:1 holds every reply back


class PortTimeout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.simulator = Simulator(instruments=[(0, 0), (0, 1)], instrument_faults={(0, 1): {"delay": DELAY}})
        cls.simulator.start()
        cls.addClassCleanup(cls.simulator.stop)

    def setUp(self):
        self.first = qm4170.open(device=self.simulator.device, baud=BAUD, timeout=1.0)  # the default address
        self.slow = qm4170.open(device=self.simulator.device, baud=BAUD, timeout=1.0, address="0:1")
        self.addCleanup(self.first.close)
        self.addCleanup(self.slow.close)

    def test_the_default_address_is_0_0(self):
        self.assertEqual(self.first.address, (0, 0))
        self.assertEqual(self.first.identification, "QM,QM4170,SIM-G0-U0,1.0")

    def test_the_time_out_is_the_ports_for_every_instrument_on_it(self):
        self.assertEqual((self.first.timeout, self.slow.timeout), (1.0, 1.0))
        self.first.timeout = DELAY / 2
        self.assertEqual(self.slow.timeout, DELAY / 2)
        with self.assertRaises(qm4170.LinkError):
            self.slow.query("*IDN?")
        time.sleep(DELAY)  # the late reply goes by
        self.first.timeout = 1.0
        self.assertEqual(self.slow.query("*IDN?"), "QM,QM4170,SIM-G0-U1,1.0")

    def test_a_refused_time_out_changes_nothing(self):
        cases = [("1", TypeError, "must be a number, not '1'"),
                 (-1.0, qm4170.ArgumentError, "timeout must be 0.0..72000.0 (seconds), not -1.0"),
                 (72000.5, qm4170.ArgumentError, "timeout must be 0.0..72000.0 (seconds), not 72000.5")]
        for seconds, error, said in cases:
            with self.subTest(seconds=seconds):
                with self.assertRaises(error) as raised:
                    self.first.timeout = seconds
                self.assertIn(said, str(raised.exception))
                self.assertEqual(self.slow.timeout, 1.0)
        with self.assertRaises(TypeError):
            qm4170.open(device=self.simulator.device, timeout="1")

    def test_the_rs485_mode_stays_set(self):
        qm4170.set_rs485(qm4170.Rs485Line.RTS, True)
        self.addCleanup(self.first.__setattr__, "timeout", 1.0)  # the port back to RS-232 after the test
        self.first.timeout = 0.5
        self.assertIs(qm4170.rs485_mode(1), qm4170.Rs485Mode.LIBRARY)

    def test_a_closed_instrument_says_so(self):
        self.slow.close()
        for use in (lambda i: i.timeout, lambda i: i.query("*IDN?")):
            with self.assertRaisesRegex(qm4170.SlotError, r": this Instrument of 0:1 on COM1 is closed \("):
                use(self.slow)


if __name__ == "__main__":
    unittest.main()
