"""Handles shared by the objects of one address, and openings that must not take them from one another."""

import gc
import threading
import time
import unittest

from support import BAUD, TIMEOUT, SimulatorCase, open_instrument, qm4170
from qm4170._library import library

IDENTIFICATION = "QM,QM4170,SIM-G0-U3,1.0"


class Sharing(SimulatorCase):
    def assert_freed(self, handle):
        with self.assertRaises(qm4170.SlotError) as freed:
            library().call("close", handle)
        self.assertEqual(freed.exception.status, 232)

    def test_a_nested_with_leaves_the_outer_one_open(self):
        outer = self.instrument
        for address in [(0, 3), "0:3", qm4170.Address(0, 3), [0, 3]]:
            with self.subTest(address=address):
                with open_instrument(self.simulator, address) as inner:
                    self.assertIsNot(inner, outer)
                    self.assertEqual(inner.handle, outer.handle)
                    self.assertEqual(inner.identification, IDENTIFICATION)
                self.assertTrue(inner.closed)
                self.assertEqual(outer.query("*IDN?"), IDENTIFICATION)
        handle = outer.handle
        outer.close()
        self.assert_freed(handle)  # by the last one

    def test_an_object_dropped_unclosed_lets_go_of_its_share(self):
        handle = self.instrument.handle
        open_instrument(self.simulator)
        gc.collect()
        self.instrument.close()
        self.assert_freed(handle)

    def test_an_object_collected_while_another_thread_calls_is_let_go_later(self):
        handle = self.instrument.handle
        other = open_instrument(self.simulator)
        held, done = threading.Event(), threading.Event()

        def call():  # as a long call does: the lock held while its worker thread runs
            with library().lock:
                held.set()
                done.wait(2.0)

        thread = threading.Thread(target=call)
        thread.start()
        held.wait()
        started = time.monotonic()
        del other
        gc.collect()  # the finalizer runs here, on a thread the lock holder may be waiting for
        self.assertLess(time.monotonic() - started, 1.0)
        done.set()
        thread.join()
        self.instrument.close()
        self.assert_freed(handle)

    def test_addresses_that_are_no_address(self):
        for address in ["0-3", "0:", "a:b", (0, 3, 1), 3]:
            with self.subTest(address=address):
                with self.assertRaisesRegex(ValueError, r"address must be 'G:U' or \(group, user\)"):
                    open_instrument(self.simulator, address)

    def test_openings_that_would_take_an_open_handle_are_refused(self):
        cases = [  # the library finds a slot by its address alone, and reopens a port bound to another path
            ("the address on another port", {"port": 2}, r"0:3 on COM1 is open: the library holds each address once"),
            ("another device on its port", {"address": (5, 5), "device": "/nonexistent/com"},
             r"0:3 on COM1 open: binding COM1 to /nonexistent/com would close their port"),
        ]
        for description, options, message in cases:
            with self.subTest(description):
                with self.assertRaisesRegex(qm4170.InUseError, message):
                    open_instrument(self.simulator, **options)
                self.assertEqual(self.instrument.query("*IDN?"), IDENTIFICATION)
        with self.assertRaisesRegex(qm4170.InUseError, "0:3 on COM1 open: a scan of COM2 probes every address"):
            next(qm4170.scan(port=2, device=self.simulator.device))
        self.assertEqual(self.instrument.query("*IDN?"), IDENTIFICATION)

    def test_a_failed_opening_again_leaves_every_object_open(self):
        other = open_instrument(self.simulator)
        self.addCleanup(other.close)
        # The simulator checks blocks: without one it answers nothing.
        with self.assertRaises(qm4170.LinkError):
            qm4170.open(device=self.simulator.device, baud=BAUD, timeout=TIMEOUT, address=(0, 3), block_check=False)
        for instrument in (self.instrument, other):
            self.assertFalse(instrument.closed)
        with open_instrument(self.simulator) as again:  # the link's settings as they were, on the same handle
            self.assertEqual(again.handle, self.instrument.handle)
            for instrument in (self.instrument, other):
                self.assertEqual(instrument.query("*IDN?"), IDENTIFICATION)


if __name__ == "__main__":
    unittest.main()
