"""Ctrl-C during a long call: KeyboardInterrupt comes within 0.2 s, the call is cancelled, the next runs normally.

The main thread's long calls run on one worker thread per port, which a forked child starts anew.
"""

import os
import signal
import threading
import time
import unittest
import warnings
from contextlib import ExitStack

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


class PortWorkers(unittest.TestCase):
    def calling_threads(self) -> dict:
        """The threads that wrote on each port from now on, by port."""
        threads: dict = {}
        qm4170.set_trace(lambda port, direction, _data: threads.setdefault(port, set()).add(threading.current_thread())
                         if direction == qm4170.TraceDirection.WRITE else None)
        self.addCleanup(qm4170.set_trace, None)
        return threads

    def test_one_worker_per_port_runs_every_long_call(self):
        with ExitStack() as stack:
            threads = self.calling_threads()
            for port, address in ((1, (0, 1)), (2, (0, 2))):
                simulator = stack.enter_context(Simulator(instruments=[address]))
                instrument = stack.enter_context(open_instrument(simulator, address, port=port))
                instrument.start_measurement()
                for _ in range(2):
                    instrument.read_measurement()
        self.assertEqual(set(threads), {1, 2})
        for port, workers in threads.items():
            with self.subTest(port=port):
                self.assertEqual(len(workers), 1)
                self.assertIsNot(next(iter(workers)), threading.main_thread())
        self.assertNotEqual(threads[1], threads[2])

    @unittest.skipUnless(hasattr(os, "fork"), "no fork() here")
    def test_a_forked_child_makes_long_calls(self):
        with Simulator(instruments=[(0, 3)]) as simulator, open_instrument(simulator) as instrument:
            instrument.start_measurement()  # the parent's worker of COM1 exists from here on
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
                child = os.fork()
            if child == 0:
                code = 1
                try:
                    instrument.read_measurement()
                    code = 0
                finally:
                    os._exit(code)
            self.assertEqual(self.exit_code(child), 0)

    @staticmethod
    def exit_code(child: int):
        """The child's exit code; None, and the child killed, when it has not ended within 5 s (a hang)."""
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        return None


if __name__ == "__main__":
    unittest.main()
