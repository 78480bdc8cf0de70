"""Threads on different ports run at once, and a cancel from another thread ends a long call or a scan."""

import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from support import BAUD, open_instrument, qm4170
from qm4170.sim import Simulator

GUARD = 5.0  # seconds: only against a hang


class OtherThreads(unittest.TestCase):
    def trace_write(self, port: int) -> threading.Event:
        """An event set at the first write on ``port`` from now on."""
        written = threading.Event()
        qm4170.set_trace(lambda at, direction, _data: written.set()
                         if at == port and direction == qm4170.TraceDirection.WRITE else None)
        self.addCleanup(qm4170.set_trace, None)
        return written

    def test_a_call_on_one_port_completes_while_another_port_waits(self):
        # The instrument on COM1 answers EOT to "*ESR?": its start wait lasts 15 s unless cancelled.
        with Simulator(instruments=[(0, 1)], faults={"refuse": "*ESR"}) as refusing, \
                Simulator(instruments=[(0, 2)]) as answering, \
                open_instrument(refusing, (0, 1)) as waiting, open_instrument(answering, (0, 2), port=2) as other, \
                ThreadPoolExecutor(2) as pool:
            in_wait = self.trace_write(1)
            start = pool.submit(waiting.start_measurement)
            self.assertTrue(in_wait.wait(GUARD))
            try:
                self.assertEqual(pool.submit(other.query, "*IDN?").result(GUARD), "QM,QM4170,SIM-G0-U2,1.0")
                self.assertFalse(start.done())
            finally:
                qm4170.cancel(1)
            with self.assertRaises(qm4170.CallCancelled):
                start.result(GUARD)

    def test_a_cancel_ends_a_scan(self):
        with Simulator(instruments=[(0, 1)]) as simulator, ThreadPoolExecutor(1) as pool:
            probing = self.trace_write(1)
            # Nobody answers at 0:0, and with a 100 s time-out its probe waits 10.1 s; 0:1 would answer next.
            first = pool.submit(lambda: next(qm4170.scan(port=1, device=simulator.device, baud=BAUD, timeout=100.0)))
            self.assertTrue(probing.wait(GUARD))
            qm4170.cancel(1)
            with self.assertRaises(qm4170.CallCancelled):
                first.result(GUARD)
            with open_instrument(simulator, (0, 1)) as instrument:
                self.assertEqual(instrument.identification, "QM,QM4170,SIM-G0-U1,1.0")


if __name__ == "__main__":
    unittest.main()
