"""The bus scan over every address, run once: it takes about 26 s with the shortest probes."""

import unittest

from support import open_instrument, qm4170
from qm4170.sim import Simulator

ADDRESSES = [(0, 3), (2, 7), (15, 15)]


class Scan(unittest.TestCase):
    def test_finds_every_instrument_once_in_address_order(self):
        with Simulator(instruments=ADDRESSES) as simulator:
            # timeout 0: probes of 0.1 s, and afterwards a port time-out of 0 that opening again replaces
            found = list(qm4170.scan(port=1, device=simulator.device, baud=38400, timeout=0.0))
            self.addCleanup(lambda: [instrument.close() for instrument in found])
            self.assertEqual([instrument.address for instrument in found], ADDRESSES)
            self.assertEqual(len({instrument.handle for instrument in found}), len(ADDRESSES))
            for instrument in found:
                with self.subTest(address=instrument.address):
                    with open_instrument(simulator, instrument.address) as again:
                        self.assertEqual(again.handle, instrument.handle)
                    group, user = instrument.address
                    self.assertEqual(instrument.identification, f"QM,QM4170,SIM-G{group}-U{user},1.0")

    def test_a_running_scan_refuses_other_scans_and_openings_elsewhere(self):
        with Simulator(instruments=[(0, 0)]) as simulator, Simulator(instruments=[(5, 5)]) as other:
            scan = qm4170.scan(port=1, device=simulator.device, baud=38400, timeout=0.0)
            with next(scan):  # 0:0 answered: the scan waits between its probes
                refusals = [  # every one would share the table's addresses with the probes to come
                    ("a scan of another port", lambda: next(qm4170.scan(port=2, device=other.device)),
                     "a scan of COM1 runs: both would probe every address"),
                    ("a scan of its port", lambda: next(qm4170.scan(port=1, device=simulator.device)),
                     "a scan of COM1 runs already"),
                    ("an opening on another port", lambda: open_instrument(other, (5, 5), port=2),
                     "a scan of COM1 runs: it probes every address and would take the handle of 5:5 on COM2"),
                ]
                for description, call, message in refusals:
                    with self.subTest(description), self.assertRaisesRegex(qm4170.InUseError, message):
                        call()
                scan.close()
            with open_instrument(other, (5, 5), port=2) as instrument:
                self.assertEqual(instrument.identification, "QM,QM4170,SIM-G5-U5,1.0")


if __name__ == "__main__":
    unittest.main()
