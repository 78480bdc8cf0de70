"""Ctrl-C during a long call: KeyboardInterrupt comes within 0.2 s, the call is cancelled, the next runs normally."""

import os
import signal
import threading
import time
import unittest

from support import BAUD, open_instrument, qm4170
from qm4170._library import library
from qm4170.sim import Simulator

PROMPT = 0.2  # seconds from Ctrl-C to KeyboardInterrupt


class CtrlC(unittest.TestCase):
    def interrupt_after(self, seconds: float) -> list:
        """Sends SIGINT to this process after ``seconds``; the list receives the time it was sent."""
        sent: list = []

        def send() -> None:
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(seconds, send)
        timer.start()
        self.addCleanup(timer.cancel)
        return sent

    def assert_interrupted_promptly(self, call) -> None:
        sent = self.interrupt_after(0.3)
        with self.assertRaises(KeyboardInterrupt):
            call()
        self.assertTrue(sent, "the call ended before Ctrl-C")
        self.assertLess(time.monotonic() - sent[0], PROMPT)

    def test_long_waits_of_an_instrument(self):
        # EOT to every "fetch?" and "*ESR?": the fetch loop runs 30 s, the start wait 15 s.
        with Simulator(instruments=[(0, 3)], faults={"refuse": "fetch"}) as fetching, \
                Simulator(instruments=[(0, 3)], faults={"refuse": "*ESR"}) as starting:
            for simulator, wait in ((fetching, "read_measurement"), (starting, "start_measurement")):
                with self.subTest(wait=wait), open_instrument(simulator) as instrument:
                    self.assert_interrupted_promptly(getattr(instrument, wait))
                    instrument.stop_measurement()  # the next call runs normally

    def test_a_scan_probe(self):
        with Simulator(instruments=[(0, 3)]) as simulator:
            # Nobody answers at 0:0, and with a 100 s time-out a probe waits 10.1 s.
            scan = qm4170.scan(port=1, device=simulator.device, baud=BAUD, timeout=100.0)
            self.assert_interrupted_promptly(lambda: next(scan))
            scan.close()
            with open_instrument(simulator) as instrument:
                self.assertEqual(instrument.identification, "QM,QM4170,SIM-G0-U3,1.0")


    def test_an_opening_of_an_open_address(self):
        with Simulator(instruments=[(0, 3)]) as simulator, open_instrument(simulator) as instrument:
            handle = instrument.handle
            # Frames without a block check go unanswered: the opening waits out its 100 s time-out.
            self.assert_interrupted_promptly(lambda: qm4170.open(device=simulator.device, baud=BAUD, timeout=100.0,
                                                                 address=(0, 3), block_check=False))
            self.assertFalse(instrument.closed)  # the handle stays open, for the objects that share it
            with open_instrument(simulator) as again:  # the link's settings as they were
                self.assertEqual(again.handle, handle)
                self.assertEqual(instrument.query("*IDN?"), "QM,QM4170,SIM-G0-U3,1.0")


if __name__ == "__main__":
    unittest.main()
