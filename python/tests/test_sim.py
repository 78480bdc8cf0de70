"""The simulator as a context manager, its options, and the trace of the line."""

import os
import unittest

from support import SimulatorCase, open_instrument, qm4170
from qm4170.sim import Simulator, SimulatorError


class Lifecycle(unittest.TestCase):
    def test_serves_a_link_and_removes_it_when_stopped(self):
        simulator = Simulator(instruments=[(1, 2)], block_check=False)
        with simulator:
            device = simulator.device
            self.assertTrue(os.path.islink(device))
            with open_instrument(simulator, (1, 2), block_check=False) as instrument:
                self.assertIn("G1-U2", instrument.identification)
        self.assertFalse(os.path.exists(device))
        self.assertIsNone(simulator.device)
        self.assertIsNone(simulator.stop())

    def test_a_refused_start_says_why(self):
        with self.assertRaisesRegex(SimulatorError, "did not start: qm4170-sim: .*square"):
            Simulator(signal="square").start()


class Faults(SimulatorCase):
    simulator_options = {"instrument_faults": {(0, 3): {"refuse": "INIT"}}}

    def test_instrument_faults_reach_the_caller(self):
        with self.assertRaises(qm4170.NoAnswerError) as raised:
            self.instrument.start_measurement()
        self.assertEqual(raised.exception.operation, "qm4170_start_measure")


class Trace(SimulatorCase):
    @unittest.skipIf(qm4170.trace_supported(), "the library traces")
    def test_missing_trace_is_said(self):
        with self.assertRaises(NotImplementedError):
            qm4170.set_trace(print)

    @unittest.skipUnless(qm4170.trace_supported(), "the library has no qm4170_set_trace")
    def test_traces_writes_and_reads_until_removed(self):
        seen = []
        qm4170.set_trace(lambda port, direction, data: seen.append((port, direction, data)))
        self.addCleanup(qm4170.set_trace, None)
        self.assertIn("QM4170", self.instrument.query("*IDN?"))
        written = b"".join(d for p, k, d in seen if k is qm4170.TraceDirection.WRITE)
        read = b"".join(d for p, k, d in seen if k is qm4170.TraceDirection.READ)
        self.assertEqual({p for p, _, _ in seen}, {1})
        self.assertIn(b"*IDN?", written)
        self.assertIn(b"QM,QM4170", read)
        qm4170.set_trace(None)
        count = len(seen)
        self.instrument.query("*IDN?")
        self.assertEqual(len(seen), count)

    @unittest.skipUnless(qm4170.trace_supported(), "the library has no qm4170_set_trace")
    def test_notes_who_switches_the_rs485_transmitter(self):
        seen = []
        qm4170.set_trace(lambda port, direction, data: seen.append((port, direction, data)))
        self.addCleanup(qm4170.set_trace, None)
        self.assertIs(qm4170.rs485_mode(1), qm4170.Rs485Mode.OFF)
        qm4170.set_rs485(qm4170.Rs485Line.RTS, True)
        self.assertIs(qm4170.rs485_mode(1), qm4170.Rs485Mode.LIBRARY)  # a pty has no RS-485 mode
        self.assertEqual(seen, [(1, qm4170.TraceDirection.NOTE,
                                 b"RS-485: the driver has no RS-485 mode; the library switches RTS")])

    @unittest.skipUnless(qm4170.trace_supported(), "the library has no qm4170_set_trace")
    def test_an_exception_in_the_trace_is_raised_by_the_call(self):
        def fail(port, direction, data):
            raise KeyError("trace")
        qm4170.set_trace(fail)
        self.addCleanup(qm4170.set_trace, None)
        with self.assertRaises(KeyError):
            self.instrument.send("*CLS")


if __name__ == "__main__":
    unittest.main()
