"""The simulator as a context manager, its options, and the trace of the line."""

import contextlib
import os
import re
import resource
import shutil
import tempfile
import time
import unittest
from unittest import mock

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

    def test_unknown_attributes_are_refused(self):
        with self.assertRaises(AttributeError):
            Simulator().devcie = "/dev/null"

    def test_a_refused_start_says_why(self):
        with self.assertRaisesRegex(SimulatorError, "did not start: qm4170-sim: .*square"):
            Simulator(signal="square").start()


class Starting(unittest.TestCase):
    def fake(self, body):
        """A program that writes its process id to a file and then does ``body``; returns it and the file."""
        directory = tempfile.mkdtemp(prefix="qm4170-fake-sim-")
        self.addCleanup(shutil.rmtree, directory)
        program, pid_file = os.path.join(directory, "qm4170-sim"), os.path.join(directory, "pid")
        with open(program, "w") as script:
            script.write(f"#!/bin/sh\necho $$ > {pid_file}\n{body}\n")
        os.chmod(program, 0o755)
        return program, pid_file

    def test_a_failed_start_leaves_no_program_running(self):
        def interrupted(simulator):
            while not os.path.exists(pid_file):  # the program runs
                time.sleep(0.01)
            raise KeyboardInterrupt

        cases = [  # what the program does, how the start ends
            ("a wrong first line", "echo hello; exec sleep 30", SimulatorError, "did not start: it printed 'hello'"),
            ("no line in time", "exec sleep 30", SimulatorError, "did not start: it printed nothing within 0.3 s"),
            ("half a line in time", "printf /tmp/x; exec sleep 30", SimulatorError,
             "did not start: it printed '/tmp/x'"),
            ("Ctrl-C while waiting", "exec sleep 30", KeyboardInterrupt, ""),
        ]
        for description, body, error, message in cases:
            with self.subTest(description):
                program, pid_file = self.fake(body)
                simulator = Simulator(program=program, start_timeout=0.3)
                with mock.patch.object(Simulator, "_first_line", interrupted) if error is KeyboardInterrupt \
                        else contextlib.nullcontext(), self.assertRaisesRegex(error, re.escape(message)):
                    simulator.start()
                with open(pid_file) as file:
                    pid = int(file.read())
                with self.assertRaises(ProcessLookupError):  # ended, and its status collected
                    os.kill(pid, 0)
                self.assertIsNone(simulator.pid)

    def test_starts_with_more_than_1023_descriptors_open(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 1200
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"this process may open {hard} descriptors")
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        descriptors = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
        self.addCleanup(lambda: [os.close(d) for d in descriptors])
        with Simulator(instruments=[(0, 3)]) as simulator, open_instrument(simulator) as instrument:
            self.assertIn("G0-U3", instrument.identification)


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
        # Every open port notes it; ports that other tests opened may be among them.
        self.assertEqual([s for s in seen if s[0] == 1],
                         [(1, qm4170.TraceDirection.NOTE, b"RS-485: the driver has no RS-485 mode; the library switches RTS")])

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
