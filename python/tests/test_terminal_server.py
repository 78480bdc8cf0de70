"""The binding on a bus behind a terminal server: ser2net bridging the simulator to the loopback."""

from support import BAUD, TIMEOUT, Ser2net, SimulatorCase, need_ser2net, qm4170


class ThroughSer2net(SimulatorCase):
    def setUp(self):
        need_ser2net(self)
        self.server = Ser2net(self.simulator.device)
        self.server.start()
        self.addCleanup(self.server.stop)

    def test_opens_an_instrument_at_a_tcp_device(self):
        device = f"tcp://127.0.0.1:{self.server.raw_port}"
        with qm4170.open(device=device, baud=BAUD, timeout=TIMEOUT, address=self.address) as instrument:
            self.assertIn("SIM-G0-U3", instrument.identification)
            self.assertEqual(instrument.query("*IDN?"), instrument.identification)
