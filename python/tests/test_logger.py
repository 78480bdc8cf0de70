"""The data logger and peak detection on a ramping input."""

import statistics
import time

from support import SimulatorCase, qm4170
from qm4170 import BlockParameters, Configuration, LoggerFilter, MeasurementMode

BLOCK = 2
SIZE = 47  # two reads of twenty values and seven single ones


class Logger(SimulatorCase):
    simulator_options = {"signal": "ramp", "level": 2.0, "amplitude": 1.0}

    def record(self, size):
        """Records a full block of ``size`` values in continuous measuring."""
        instrument = self.instrument
        instrument.set_block_parameters(BLOCK, BlockParameters("LINE1", size))
        instrument.select_block(BLOCK)
        instrument.clear_block(BLOCK)
        instrument.configuration = Configuration(count=1, mode=MeasurementMode.CONTINUOUS, decimals=4)
        instrument.logger_state = True
        instrument.start_measurement()
        deadline = time.monotonic() + 5.0
        while instrument.block_count(BLOCK) < size and time.monotonic() < deadline:
            time.sleep(0.05)
        instrument.logger_state = False
        instrument.stop_measurement()

    def test_a_recorded_block_reads_back(self):
        self.record(SIZE)
        instrument = self.instrument
        self.assertEqual(instrument.selected_block, BLOCK)
        self.assertEqual(instrument.block_count(BLOCK), SIZE)
        values = instrument.read_block(BLOCK)
        self.assertEqual(len(values), SIZE)
        self.assertGreater(values[0], 2.0)
        self.assertEqual(values, sorted(values))  # the input ramps up
        self.assertEqual([instrument.read_value(BLOCK, n) for n in (1, 21, SIZE)],
                         [values[0], values[20], values[-1]])
        self.assertEqual(values[0], round(values[0], 4))  # as the instrument wrote it, not its float's digits
        evaluation = instrument.block_evaluation(BLOCK)
        self.assertEqual((evaluation.minimum, evaluation.maximum), (values[0], values[-1]))
        self.assertAlmostEqual(evaluation.mean, statistics.mean(values), places=4)
        self.assertAlmostEqual(evaluation.std_deviation, statistics.stdev(values), places=4)
        with self.assertRaises(qm4170.NoAnswerError):
            instrument.read_value(BLOCK, SIZE + 1)
        instrument.clear_block(BLOCK)
        self.assertEqual(instrument.read_block(BLOCK), [])

    def test_block_parameters_read_back_with_every_filter(self):
        for number, filter in enumerate(LoggerFilter):
            parameters = BlockParameters(f"F{filter.name}", 100 + number, filter, 3 + number, 0.5 + number, 0.25)
            with self.subTest(filter=filter):
                self.instrument.set_block_parameters(BLOCK, parameters)
                read = self.instrument.block_parameters(BLOCK)
                self.assertEqual(read, parameters)
                self.assertIs(type(read.filter), LoggerFilter)

    def test_peak_values_follow_the_results(self):
        instrument = self.instrument
        instrument.configuration = Configuration(count=1, decimals=4)
        instrument.peak_detection_state = True
        results = [instrument.measure().value for _ in range(3)]
        peaks = instrument.peak_values()
        self.assertLess(peaks.minimum, peaks.maximum)
        self.assertEqual((peaks.minimum, peaks.maximum), (min(results), max(results)))
        self.assertAlmostEqual(peaks.difference, peaks.maximum - peaks.minimum, places=6)
