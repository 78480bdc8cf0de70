"""Logging several instruments round by round, as the tool's measure does, and writing the rows as CSV."""

import csv
import io
import re
import unittest

from support import BAUD, TIMEOUT, open_instrument, qm4170
from qm4170.sim import Simulator

LEVEL = 2.5  # mV at every input
MEASURING = 16  # the operation condition's bit


class Logging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # 0:1 answers EOT to every start, so each of its readings fails.
        cls.simulator = Simulator(instruments=[(0, 0), (0, 1)], level=LEVEL,
                                  instrument_faults={(0, 1): {"refuse": "INIT"}})
        cls.simulator.start()
        cls.addClassCleanup(cls.simulator.stop)

    def setUp(self):
        self.good = open_instrument(self.simulator, (0, 0), reset=True)
        self.refusing = open_instrument(self.simulator, (0, 1), reset=True)
        self.addCleanup(self.good.close)
        self.addCleanup(self.refusing.close)

    def test_a_failed_reading_is_a_row_and_the_log_goes_on(self):
        file = io.StringIO()
        failed = qm4170.write_csv(qm4170.log([self.good, self.refusing], interval=0.05, count=3), file)
        self.assertEqual(failed, 3)
        file.seek(0)
        reader = csv.DictReader(file)
        self.assertEqual(tuple(reader.fieldnames), qm4170.LOG_FIELDS)
        rows = list(reader)
        self.assertEqual([(r["index"], r["address"]) for r in rows],
                         [(str(i), a) for i in (1, 2, 3) for a in ("0:0", "0:1")])
        good = {"value": str(LEVEL), "unit": "mV", "comparator": "OFF", "status": "0", "status_name": "qm4170_SUCCESS"}
        refused = {"value": "", "unit": "", "comparator": "", "status": "301", "status_name": "qm4170_ERR_NO_ANSWER"}
        for row in rows:
            with self.subTest(row=row):
                expected = good if row["address"] == "0:0" else refused
                self.assertEqual({k: row[k] for k in expected}, expected)
                self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        elapsed = [float(r["elapsed"]) for r in rows]
        self.assertEqual(elapsed, sorted(elapsed))

    def test_the_log_ends_by_count_duration_or_leaving_it(self):
        self.good.configuration = qm4170.Configuration(count=1, mode=qm4170.MeasurementMode.CONTINUOUS)
        rows = list(qm4170.log([self.good], interval=0.05, duration=0.2))
        # Rounds are at least 0.05 s apart and none begins at 0.2 s or later.
        self.assertLessEqual(len(rows), 4)
        self.assertEqual([r["index"] for r in rows], list(range(1, len(rows) + 1)))
        for row in qm4170.log([self.good], interval=0.05):
            self.assertEqual(row["status"], 0)
            break
        # Left early, the log stopped the continuous measurement.
        self.assertEqual(int(self.good.query("STAT:OPER:COND?")) & MEASURING, 0)

    def test_arguments_are_checked_before_anything_is_sent(self):
        cases = [({"interval": 0}, "interval"), ({"interval": 86401}, "interval"), ({"count": 0}, "count"),
                 ({"duration": 0}, "duration")]
        for options, named in cases:
            with self.subTest(options=options):
                with self.assertRaisesRegex(ValueError, "^" + re.escape(named)):
                    next(qm4170.log([self.good], **options))
        with self.assertRaises(ValueError):
            next(qm4170.log([]))


if __name__ == "__main__":
    unittest.main()
