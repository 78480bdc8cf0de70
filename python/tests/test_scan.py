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


if __name__ == "__main__":
    unittest.main()
