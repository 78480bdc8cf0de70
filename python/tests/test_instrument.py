"""An instrument of qm4170-sim through the binding: opening, settings, measuring, errors."""

import copy
import dataclasses
import math
import re
import types
import typing
import unittest

from support import SimulatorCase, open_instrument, qm4170
from qm4170 import (AnalogOutputType, AveragingType, CalibrationPoint, CalibrationPoints, ComparatorConfiguration,
                    ComparatorControl, ComparatorType, Configuration, FourLimits, InputConfiguration, InputFilter,
                    InstrumentStatus, Measurement, MeasurementMode, Memory, OutputConfiguration, OutputShape,
                    OutputSupply, ReferencePoint, SerialParameters, TwoLimits, Unit, VoltageRange)
from qm4170._library import BLOCK_VALUES, library

LEVEL = 2.5  # mV at the input


def points(low, high):
    return CalibrationPoints(CalibrationPoint(*low), CalibrationPoint(*high))


class Opening(SimulatorCase):
    simulator_options = {"level": LEVEL}

    def test_identifies_and_closes_its_handle_once(self):
        self.instrument.close()
        with open_instrument(self.simulator) as instrument:
            self.assertEqual(instrument.identification, "QM,QM4170,SIM-G0-U3,1.0")
            self.assertEqual(instrument.address, (0, 3))
            handle = instrument.handle
        self.assertTrue(instrument.closed)
        with self.assertRaises(qm4170.SlotError) as freed:
            library().call("close", handle)
        self.assertEqual(freed.exception.status, 232)
        instrument.close()
        with self.assertRaises(qm4170.SlotError):
            instrument.query("*IDN?")

    def test_failures_of_the_line(self):
        device = self.simulator.device
        cases = [  # port 1 holds the device, and its instrument stays open throughout
            ("a device that port 1 holds", {"port": 2}, qm4170.PortBusyError, -108,
             f"{device}: held by another port number of this program"),
            ("an absent address", {}, qm4170.LinkError, 231, None),
            ("a device that is not there", {"port": 3, "device": "/nonexistent/com"}, qm4170.SerialPortError, -102,
             "/nonexistent/com: No such file or directory"),
        ]
        for description, options, error, status, port_error in cases:
            with self.subTest(description):
                with self.assertRaises(error) as raised:
                    qm4170.open(**{"device": device, "baud": 38400, "timeout": 0.2, "address": (5, 5), **options})
                self.assertIsInstance(raised.exception, qm4170.LinkError)
                self.assertEqual((raised.exception.status, raised.exception.operation), (status, "qm4170_init_device"))
                if port_error is not None:
                    self.assertEqual(raised.exception.port_error, port_error)
                    self.assertTrue(str(raised.exception).endswith(f"status {status}): {port_error}"),
                                    str(raised.exception))
        self.assertEqual(self.instrument.query("*IDN?"), "QM,QM4170,SIM-G0-U3,1.0")  # none took its handle


class Settings(SimulatorCase):
    simulator_options = {"level": LEVEL}

    def test_each_group_reads_back_as_set(self):
        cases = [
            ("configuration", Configuration(AveragingType.REPEAT, 250, MeasurementMode.CONTINUOUS, 2, Unit.KG, 1)),
            ("input_configuration", InputConfiguration(ReferencePoint.BALANCED, InputFilter.ON, VoltageRange.MV12_5)),
            ("input_configuration", InputConfiguration(ReferencePoint.UNBALANCED, InputFilter.OFF, VoltageRange.V12)),
            ("output_configuration", OutputConfiguration(OutputShape.ALTR, OutputSupply.BALANCED_20V)),
            ("output_configuration", OutputConfiguration(OutputShape.LOW, OutputSupply.UNBALANCED_2_5V)),
            ("analog_output", AnalogOutputType.VOLTAGE),
            ("comparator_configuration", ComparatorConfiguration(ComparatorType.STATIC, ComparatorControl.MINIMUM)),
            ("comparator_state", True),
            ("two_limits", TwoLimits(-1.5, 1000.25)),
            ("four_limits", FourLimits(1.0, 3.0, 2.0, 4.0)),
            ("calibration_state", True),
            ("calibration_unit", 1),
            ("input_calibration", points((0.5, 10.0), (2.0, 50.0))),
            ("output_calibration", points((4.0, 0.0), (20.0, 100.0))),
            ("peak_detection_state", True),
            ("logger_state", True),
            ("serial_parameters", SerialParameters(2, 4, 5, 7, 4, 1, False, True)),
            ("contrast", 0.25),
            ("security_code", 9999),
        ]
        for name, value in cases:
            with self.subTest(name, value=value):
                setattr(self.instrument, name, value)
                read = getattr(self.instrument, name)
                self.assertEqual(read, value)
                self.assertIs(type(read), type(value))
                if dataclasses.is_dataclass(read):
                    for field, kind in typing.get_type_hints(type(read)).items():
                        self.assertIs(type(getattr(read, field)), kind, field)

    def test_four_limits_make_four_the_count(self):
        self.assertEqual(self.instrument.limit_count, 2)
        self.instrument.four_limits = FourLimits(0.0, 1.0, 2.0, 3.0)
        self.assertEqual(self.instrument.limit_count, 4)

    def test_memories(self):
        instrument = self.instrument
        instrument.contrast = 0.25
        instrument.store_memory(3)
        instrument.contrast = 0.75
        for memory, contrast in [(3, 0.25), (Memory.BEFORE_LAST_RECALL, 0.75), (Memory.FACTORY, 0.5)]:
            with self.subTest(memory=memory):
                instrument.recall_memory(memory)
                self.assertEqual(instrument.contrast, contrast)

    def test_keyboard_lock_and_raw_messages(self):
        self.instrument.lock_keyboard()
        self.assertEqual(self.instrument.query("SYST:KLOC?"), "ON")
        self.instrument.lock_keyboard(False)
        self.assertEqual(self.instrument.query("SYST:KLOC?"), "OFF")


class Measuring(SimulatorCase):
    simulator_options = {"level": LEVEL}

    def setUp(self):
        super().setUp()
        self.instrument.configuration = Configuration(count=1)

    def test_measure_gives_value_unit_and_comparator(self):
        self.assertEqual(self.instrument.measure(), Measurement(LEVEL, "mV", "OFF"))
        self.assertEqual(self.instrument.read_measurement_text(), ("+2.500000E+00mV", "OFF"))

    def test_comparator_texts(self):
        instrument = self.instrument
        instrument.comparator_state = True
        cases = [("two_limits", TwoLimits(1.0, 9.0), "GO"), ("two_limits", TwoLimits(3.0, 9.0), "LO"),
                 ("four_limits", FourLimits(0.0, 1.0, 2.0, 3.0), "HI/GO")]
        for name, limits, text in cases:
            with self.subTest(limits=limits):
                setattr(instrument, name, limits)
                self.assertEqual(instrument.measure().comparator, text)

    def test_every_unit_has_its_text(self):
        self.instrument.configuration = Configuration(count=1, mode=MeasurementMode.CONTINUOUS)
        self.instrument.start_measurement()
        self.addCleanup(self.instrument.stop_measurement)
        for unit in Unit:
            with self.subTest(unit=unit):
                self.instrument.send(f"CALC:MATH:EXPR {int(unit)}")
                self.assertEqual(self.instrument.read_measurement().unit, unit.text)

    def test_input_calibration_scales_the_value(self):
        self.instrument.input_calibration = points((0.5, 10.0), (2.0, 50.0))
        self.instrument.accept_calibration()
        self.assertAlmostEqual(self.instrument.measure().value, 10.0 + (LEVEL - 0.5) * 40.0 / 1.5, places=3)
        self.instrument.input_calibration = points((1.0, 10.0), (1.0, 50.0))
        with self.assertRaises(qm4170.NotAcceptedError):
            self.instrument.accept_calibration()

    def test_measured_calibration_point_is_the_input(self):
        self.instrument.measure_calibration_point(qm4170.CalibrationLevel.HIGH)
        self.assertEqual(self.instrument.sensor_values(), (0.0, LEVEL))

    def test_tare_is_subtracted(self):
        self.instrument.tare_state = True
        self.assertEqual(self.instrument.tare_value(), LEVEL)
        self.assertEqual(self.instrument.measure().value, 0.0)
        self.instrument.tare_state = False
        self.assertEqual(self.instrument.measure().value, LEVEL)

    def test_status_evaluates_the_registers(self):
        # The current output's points give 5 mA at 0 and 15 mA at 10: 7.5 mA is in range, and would not be
        # were value and scale exchanged.
        cases = [
            ("clean", lambda i: setattr(i, "output_calibration", points((5.0, 0.0), (15.0, 10.0))),
             InstrumentStatus.OK),
            ("refused command", lambda i: i.send("NO:SUCH:HEADER"), InstrumentStatus.EXECUTION_ERROR),
            ("input over range", lambda i: setattr(i, "input_configuration",
                                                   InputConfiguration(range=VoltageRange.MV1_25)),
             InstrumentStatus.VOLTAGE_ERROR),
            ("current out of range", lambda i: setattr(i, "output_calibration", points((30.0, 0.0), (40.0, 10.0))),
             InstrumentStatus.CURRENT_ERROR),
        ]
        for description, change, status in cases:
            with self.subTest(description):
                change(self.instrument)
                self.instrument.send("INIT")  # the result taken under the condition flags it
                self.instrument.read_measurement()
                got = self.instrument.status()
                self.assertIs(got, status)
                self.assertEqual((str(got), f"{got}"), (status.name, status.name))
                self.instrument.recall_memory(Memory.FACTORY)


class Errors(SimulatorCase):
    def test_refused_limits_give_way_to_those_read_before(self):
        cases = [("two_limits", TwoLimits(1.0, 9.0), TwoLimits(5.0, 1.0), "two_limits.lower 1.0, two_limits.upper 9.0"),
                 ("four_limits", FourLimits(1.0, 3.0, 2.0, 4.0), FourLimits(1.0, 0.0, 2.0, 3.0),
                  "four_limits.lower1 1.0, four_limits.lower2 2.0, four_limits.upper1 3.0, four_limits.upper2 4.0")]
        for name, before, refused, shown in cases:
            with self.subTest(name):
                setattr(self.instrument, name, before)
                with self.assertRaises(qm4170.NotAcceptedError) as raised:
                    setattr(self.instrument, name, refused)
                self.assertEqual(getattr(self.instrument, name), before)
                self.assertEqual(raised.exception.status, 330)
                self.assertIs(raised.exception.limits_restored, True)
                self.assertTrue(str(raised.exception).endswith(f"; the limits read before are written back: {shown}"),
                                str(raised.exception))

    def test_limits_that_cannot_be_written_back_are_said_so(self):
        self.instrument.send("CALC:LIM:UPP0 -1")  # limits the instrument holds but would not acknowledge
        with self.assertRaises(qm4170.NotAcceptedError) as raised:
            self.instrument.two_limits = TwoLimits(5.0, 1.0)
        self.assertIs(raised.exception.limits_restored, False)
        self.assertIn("; writing back the limits read before failed too (qm4170_comp_two_limit: ",
                      str(raised.exception))
        self.assertTrue(str(raised.exception).endswith(": two_limits.lower 0.0, two_limits.upper -1.0"),
                        str(raised.exception))

    def test_a_refused_query_has_no_answer(self):
        with self.assertRaises(qm4170.NoAnswerError):
            self.instrument.query("NO:SUCH:HEADER?")
        self.assertEqual(self.instrument.next_error(), (-113, "Undefined header"))
        self.assertEqual(self.instrument.next_error(), (0, "No error"))

    def test_argument_errors_name_the_field_and_send_nothing(self):
        instrument = self.instrument
        cases = [  # call, C function, check, its C argument, the field named, its values
            (lambda: setattr(instrument, "input_configuration",
                             InputConfiguration(ReferencePoint.BALANCED, InputFilter.ON, 17)),
             "qm4170_config_input", 4, "voltageRange", "input_configuration.range", "a VoltageRange (0..16)"),
            (lambda: setattr(instrument, "configuration", Configuration(count=500, start_mode=2)),
             "qm4170_config", 6, "startMode", "configuration.start_mode", "0..1"),
            (lambda: setattr(instrument, "configuration", Configuration(count=0)),
             "qm4170_config", 3, "averageCounts", "configuration.count", "1..9999"),
            (lambda: setattr(instrument, "configuration", Configuration(count=500, unit=44)),
             "qm4170_config", 5, "displayFormat or deviceUnit", "configuration.unit", "a Unit (0..43)"),
            (lambda: setattr(instrument, "configuration", Configuration(decimals=7)),
             "qm4170_config", 5, "displayFormat or deviceUnit", "configuration.decimals", "0..6"),
            (lambda: setattr(instrument, "output_configuration", OutputConfiguration(OutputShape.ALTR, 6)),
             "qm4170_config_output", 3, "outputSupply", "output_configuration.supply", "an OutputSupply (0..5)"),
            (lambda: setattr(instrument, "comparator_configuration",
                             ComparatorConfiguration(ComparatorType.STATIC, 4)), "qm4170_comp_config", 3,
             "comparatorControl", "comparator_configuration.control", "a ComparatorControl (0..3)"),
            (lambda: setattr(instrument, "serial_parameters", SerialParameters(2, char_delay=2)),
             "qm4170_system_serial_set_para", 9, "charDelay", "serial_parameters.char_delay", "True or False"),
            (lambda: setattr(instrument, "contrast", 1.5), "qm4170_set_display_contrast", 2, "contrast", "contrast",
             "0.0..1.0"),
            (lambda: setattr(instrument, "two_limits", TwoLimits(math.nan, 2.0)), "qm4170_comp_two_limit", 2,
             "lowerLimit", "two_limits.lower", "a finite number"),
            (lambda: setattr(instrument, "four_limits", FourLimits(0.0, 1.0, 2.0, math.inf)),
             "qm4170_comp_four_limit", 5, "upperLimit2", "four_limits.upper2", "a finite number"),
            (lambda: setattr(instrument, "output_calibration", points((4.0, 0.0), (20.0, math.nan))),
             "qm4170_cal_analogue_output", 5, "high_Scale", "output_calibration.high.scale", "a finite number"),
            (lambda: setattr(instrument, "security_code", 10000), "qm4170_system_security", 2, "code",
             "security_code", "0..9999"),
            (lambda: instrument.store_memory(17), "qm4170_store_memory", 2, "memoryNo", "memory", "1..16"),
            (lambda: instrument.send("X" * 249), "qm4170_send_scpi", 2, "sendSCPIMessage", "text",
             "a text of at most 248 characters"),
            (lambda: instrument.query("X" * 249), "qm4170_receive_scpi", 2, "sendSCPIMessage", "text",
             "a text of at most 248 characters"),
            (lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("N" * 240)),
             "qm4170_set_block_parameter", 4, "name", "parameters.name", None),
            (lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("LINE1", 500, filter=6)),
             "qm4170_set_block_parameter", 5, "filter", "parameters.filter", "a LoggerFilter (0..5)"),
            (lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("LINE1", 500, delta=-math.inf)),
             "qm4170_set_block_parameter", 8, "delta", "parameters.delta", "a finite number"),
            (lambda: open_instrument(self.simulator, baud=300), "qm4170_init_device", 2, "baudRate", "baud",
             "1200..38400"),
            (lambda: open_instrument(self.simulator, timeout=-1), "qm4170_init_device", 3, "timeout_seconds",
             "timeout", "0.0..72000.0 (seconds)"),
            (lambda: open_instrument(self.simulator, address="16:0"), "qm4170_init_device", 5, "groupAddress",
             "address group", "0..15"),
            (lambda: open_instrument(self.simulator, reset=2), "qm4170_init_device", 7, "resetDevice", "reset",
             "True or False"),
            (lambda: qm4170.scan(port=1, baud=300).__next__(), "qm4170_init_all_devices", 2, "baudRate", "baud",
             "1200..38400"),
            (lambda: qm4170.set_rs485(2, True), "qm4170_init_rs485", 1, "RS485CtrlBit", None, None),
            (lambda: qm4170.set_port_device(5, "/dev/null"), "qm4170_set_port_device", 1, "COMPort", "port", "1..4"),
        ]
        before = self.snapshot()
        for call, operation, position, argument, field, valid in cases:
            with self.subTest(operation, argument=argument):
                with self.assertRaises(qm4170.ArgumentError) as raised:
                    call()
                error = raised.exception
                self.assertEqual((error.operation, error.position, error.argument, error.status, error.field),
                                 (operation, position, argument, -position, field))
                if valid is not None:
                    self.assertRegex(str(error), rf"^{re.escape(field)} must be {re.escape(valid)}, not ")
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(instrument.next_error().code, 0)

    def test_a_refused_network_name_says_what_is_wrong(self):
        for device, reason in [("tcp://127.0.0.1", "tcp://127.0.0.1: no port after the host"),
                               ("rfc2217://127.0.0.1:99999", "rfc2217://127.0.0.1:99999: the port is outside 1..65535")]:
            with self.subTest(device):
                with self.assertRaises(qm4170.ArgumentError) as raised:
                    qm4170.open(port=3, device=device)
                self.assertTrue(str(raised.exception).startswith(reason + " (qm4170_set_port_device"),
                                str(raised.exception))

    def test_commands_the_instrument_refuses_raise_its_error(self):
        instrument = self.instrument
        instrument.set_block_parameters(2, qm4170.BlockParameters("LINE1", 500))
        selected = instrument.selected_block
        cases = [  # what the library passes on unchecked, and the instrument refuses
            (lambda: instrument.select_block(17), "qm4170_select_block", (-222, "Data out of range")),
            (lambda: setattr(instrument, "selected_block", 0), "qm4170_select_block", (-222, "Data out of range")),
            (lambda: instrument.clear_block(17), "qm4170_clear_block", (-222, "Data out of range")),
            (lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("N" * 17)),
             "qm4170_set_block_parameter", (-223, "Too much data")),
            (lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("LINE1", size=0)),
             "qm4170_set_block_parameter", (-222, "Data out of range")),
        ]
        for call, operation, entry in cases:
            with self.subTest(operation, entry=entry):
                with self.assertRaises(qm4170.InstrumentStatusError) as raised:
                    call()
                error = raised.exception
                self.assertEqual((error.status, error.operation, error.instrument_errors), (309, operation, [entry]))
                self.assertTrue(str(error).startswith(f'{operation}: the instrument did not execute the command: '
                                                      f'{entry[0]} "{entry[1]}"'), str(error))
                self.assertEqual(instrument.next_error().code, 0)  # taken into the error
        self.assertEqual(instrument.selected_block, selected)

    def test_a_refusal_left_by_a_raw_command_is_not_the_next_settings(self):
        self.instrument.send("NO:SUCH:HEADER")  # a raw command is not checked: status() tells
        self.addCleanup(self.instrument.send, "*CLS")  # a reset keeps the error queue and the selected block
        self.addCleanup(setattr, self.instrument, "selected_block", 1)
        self.instrument.selected_block = 3
        self.assertEqual(self.instrument.selected_block, 3)
        self.assertIs(self.instrument.status(), InstrumentStatus.OK)

    def test_texts_with_a_nul_are_refused(self):
        instrument = self.instrument
        before = instrument.block_parameters(2)
        cases = [
            ("query", lambda: instrument.query("*IDN?\x00*RST")),
            ("send", lambda: instrument.send("*RST\x00")),
            ("block name", lambda: instrument.set_block_parameters(2, qm4170.BlockParameters("A\x00B"))),
            ("device", lambda: qm4170.open(port=2, device=self.simulator.device + "\x00junk", address=(5, 5))),
            ("bytes device", lambda: qm4170.set_port_device(2, b"/dev/null\x00")),
        ]
        for description, call in cases:
            with self.subTest(description):
                with self.assertRaisesRegex(ValueError, r"holds a NUL character at \d+, where the library would end"):
                    call()
        self.assertEqual(instrument.block_parameters(2), before)  # nothing was sent
        self.assertEqual(instrument.next_error().code, 0)

    def test_texts_without_bytes_for_their_characters_are_refused(self):
        instrument = self.instrument
        cases = [
            ("query", lambda: instrument.query("\u20ac"),
             r"holds '\u20ac' at 0, which does not encode into the instrument's Latin-1 characters "
             r"\(qm4170_receive_scpi\)"),
            ("device", lambda: qm4170.open(port=2, device="\ud800", address=(5, 5)),
             r"at 0, which does not encode into a file name \(qm4170_set_port_device\)"),
        ]
        for description, call, said in cases:
            with self.subTest(description):
                with self.assertRaisesRegex(ValueError, said) as raised:
                    call()
                self.assertNotIsInstance(raised.exception, UnicodeError)
        self.assertEqual(instrument.next_error().code, 0)

    def test_unknown_attributes_are_refused(self):
        with self.assertRaises(AttributeError):
            self.instrument.comparator_sate = True
        with self.assertRaises(AttributeError):
            self.instrument.comparator_sate  # noqa: B018
        self.assertFalse(self.instrument.comparator_state)

    def snapshot(self):
        i = self.instrument
        return (i.configuration, i.input_configuration, i.output_configuration, i.comparator_configuration,
                i.serial_parameters, i.contrast, i.security_code, i.block_parameters(2))

    def test_numbers_beyond_a_c_int_are_refused_here(self):
        with self.assertRaises(OverflowError):
            self.instrument.select_block(2**32 + 1)
        self.assertEqual(self.instrument.selected_block, 1)

    def test_the_start_waits_time_out_is_a_time_out(self):
        error = library().error("start_measure", -3)
        self.assertIsInstance(error, qm4170.Qm4170Timeout)
        self.assertIsInstance(error, TimeoutError)
        self.assertEqual(error.name, "qm4170_ERR_START_TIMEOUT")
        check = library().error("config", -3)
        self.assertIsInstance(check, qm4170.ArgumentError)
        self.assertEqual((check.name, check.argument), ("qm4170_ERR_ARGUMENT(3)", "averageCounts"))
        self.assertEqual(error.meaning, check.meaning)  # the library's one text of -3
        self.assertIsInstance(library().error("cal_input_meas", -2), qm4170.ArgumentError)

    def test_every_status_raises_its_class(self):
        cases = [(220, qm4170.SlotError), (221, qm4170.SlotError), (232, qm4170.SlotError),
                 (231, qm4170.LinkError), (300, qm4170.LinkError), (-106, qm4170.SerialPortError),
                 (-108, qm4170.PortBusyError),
                 (301, qm4170.NoAnswerError), (302, qm4170.AnswerError), (309, qm4170.InstrumentStatusError),
                 (310, qm4170.InstrumentStatusError), (311, qm4170.InstrumentStatusError),
                 (330, qm4170.NotAcceptedError), (351, qm4170.Qm4170Timeout), (999, qm4170.Qm4170Error)]
        for status, cls in cases:
            with self.subTest(status=status):
                error = library().error("read_tare_value", status)
                self.assertIs(type(error), cls)
                self.assertEqual((error.status, error.operation), (status, "qm4170_read_tare_value"))
                self.assertEqual(error.meaning, library().status_text(status))
                self.assertIn(error.meaning, str(error))
        self.assertEqual(library().error("read_tare_value", 999).meaning, "unknown status")


class Answers(unittest.TestCase):
    """What the binding makes of a reader's outputs, with the library's functions played here."""

    def call(self, name, function, *inputs):
        stub = copy.copy(library())
        stub._dll = types.SimpleNamespace(**{"qm4170_" + name: function,
                                             "qm4170_status_text": library()._dll.qm4170_status_text})
        return stub.call(name, *inputs)

    def test_a_real_without_a_number_is_an_answer_error(self):
        def limits(handle, lower, upper):
            lower.value, upper.value = 1.5, math.nan
            return 0

        with self.assertRaises(qm4170.AnswerError) as raised:
            self.call("read_comp_two_limit", limits, 1)
        self.assertEqual((raised.exception.status, raised.exception.operation), (0, "qm4170_read_comp_two_limit"))
        self.assertIn("upperLimit", str(raised.exception))
        self.assertNotIn("lowerLimit", str(raised.exception))

    def test_a_block_of_fewer_than_twenty_values_is_an_answer_error(self):
        def three_values(handle, block, address, data):
            for i in range(BLOCK_VALUES):
                data[i] = float(i) if i < 3 else math.nan
            return 0

        with self.assertRaises(qm4170.AnswerError):
            self.call("read_data_block", three_values, 1, 2, 1)

    def test_an_int_without_a_number_is_an_answer_error(self):
        with self.assertRaises(qm4170.AnswerError) as raised:
            self.call("read_cal_state", lambda handle, state: 302, 1)
        self.assertEqual((raised.exception.status, raised.exception.name), (302, "qm4170_ERR_UNREADABLE"))
        self.assertEqual(self.call("read_cal_state", lambda handle, state: setattr(state, "value", 0) or 0, 1), 0)


if __name__ == "__main__":
    unittest.main()
