"""An open instrument and everything it does."""

from __future__ import annotations

import struct
import typing
import weakref
from dataclasses import fields
from typing import Any, Callable, List, Optional, Sequence, Type, TypeVar

from . import handles, lines
from ._library import BLOCK_VALUES, SETTINGS_BY_FIELD, library
from .enums import AnalogOutputType, CalibrationLevel, InstrumentStatus, LoggerFilter
from .errors import ArgumentError, NotAcceptedError, Qm4170Error, error_for, unreadable
from .fields import FINITE, Field, named, valid_values
from .records import (Address, BlockParameters, CalibrationPoint, CalibrationPoints, ComparatorConfiguration,
                      Configuration, ErrorEntry, Evaluation, FourLimits, InputConfiguration, Measurement,
                      MeasurementText, OutputConfiguration, PeakValues, SensorValues, SerialParameters, TwoLimits)

R = TypeVar("R")

_ERROR_QUEUE_LENGTH = 32  # entries taken at most after a refused command: more than an instrument keeps


def _decode(kind: Callable[[Any], R], value: Any, reader: str) -> R:
    """``value`` as ``kind`` (an IntEnum, bool, int, float), or an :class:`AnswerError`."""
    try:
        return kind(value)
    except ValueError:
        raise unreadable("qm4170_" + reader, f"the instrument answered {value!r}, no {kind.__name__}") from None


def _record(cls: Type[R], values: Any, reader: str) -> R:
    """A settings dataclass from a reader's outputs, which stand in the order of its fields."""
    hints = typing.get_type_hints(cls)
    return cls(*(_decode(hints[f.name], v, reader) for f, v in zip(fields(cls), values)))  # type: ignore


def _fields(record: Any) -> List[Any]:
    return [getattr(record, f.name) for f in fields(record)]


# The values of the fields whose type does not tell them, as the library checks them: the
# header's numbers, and the rest.
_RANGES = {
    **{field: f"{s.lowest}..{s.highest}" for field, s in SETTINGS_BY_FIELD.items() if not s.choices},
    "contrast": "0.0..1.0",
}


def _field(name: str, kind: Any) -> Field:
    # A flag the header counts as 0..1 is True or False here.
    return Field(name, valid_values(kind, None if kind is bool else _RANGES.get(name)))


class _Setting(property):
    """A setting read with ``qm4170_<reader>`` and written with ``qm4170_<setter>``.

    ``read`` makes the value of the reader's outputs, ``inputs`` the setter's
    inputs of a value, and ``fields_of`` their fields from the property's name.
    """

    def __init__(self, setter: str, reader: str, read: Callable[[Any], Any], inputs: Callable[[Any], Sequence[Any]],
                 fields_of: Callable[[str], Sequence[Field]], doc: str) -> None:
        self.setter, self.fields_of = setter, fields_of
        self.fields: Sequence[Field] = ()
        super().__init__(lambda instrument: read(instrument._call(reader)),
                         lambda instrument, value: instrument._command(setter, self.fields, *inputs(value)), doc=doc)

    def __set_name__(self, owner: type, name: str) -> None:
        self.fields = tuple(self.fields_of(name))


def _setting(setter: str, reader: str, kind: Callable[[Any], Any], doc: str) -> property:
    """A property of one value of type ``kind``."""
    return _Setting(setter, reader, lambda out: _decode(kind, out, reader), lambda value: (value,),
                    lambda name: [_field(name, kind)], doc)


def _grouped(setter: str, reader: str, cls: type, doc: str) -> property:
    """A property whose value is the settings dataclass ``cls``, in the order of both functions' parameters."""

    def fields_of(name: str) -> List[Field]:
        hints = typing.get_type_hints(cls)
        return [_field(f"{name}.{f.name}", hints[f.name]) for f in fields(cls)]

    return _Setting(setter, reader, lambda out: _record(cls, out, reader), _fields, fields_of, doc)


# The calibration points' numbers by the keys of _calibration's order.
_POINT_FIELDS = {"low": "low.value", "low_scale": "low.scale", "high": "high.value", "high_scale": "high.scale"}


def _calibration(setter: str, reader: str, order: str, doc: str) -> property:
    """A property of two calibration points, whose four numbers both functions take in ``order``."""
    keys = order.split()

    def read(outputs: Any) -> CalibrationPoints:
        n = dict(zip(keys, outputs))
        return CalibrationPoints(CalibrationPoint(n["low"], n["low_scale"]),
                                 CalibrationPoint(n["high"], n["high_scale"]))

    def inputs(points: CalibrationPoints) -> List[float]:
        n = {"low": points.low.value, "low_scale": points.low.scale,
             "high": points.high.value, "high_scale": points.high.scale}
        return [n[key] for key in keys]

    return _Setting(setter, reader, read, inputs, lambda name: [Field(f"{name}.{_POINT_FIELDS[k]}", FINITE)
                                                                 for k in keys], doc)


def _single(value: float) -> float:
    """A single-precision value as the shortest decimal that reads back to it (2.1, not 2.0999999)."""
    for digits in range(6, 10):
        shortest = float(f"{value:.{digits}g}")
        if struct.unpack("f", struct.pack("f", shortest))[0] == value:
            return shortest
    return value


_TEXT = (Field("text", "a text of at most 248 characters"),)
_TWO_LIMITS = tuple(Field(f"two_limits.{name}", FINITE) for name in TwoLimits._fields)
_FOUR_LIMITS = tuple(Field(f"four_limits.{name}", FINITE) for name in ("lower1", "lower2", "upper1", "upper2"))
_BLOCK_PARAMETERS = (Field("block", "1..16"), Field("parameters.size", "1..10000"),
                     Field("parameters.name", "a text of at most 16 printable characters without ';'"),
                     Field("parameters.filter", valid_values(LoggerFilter)), Field("parameters.x_value", "a whole number"),
                     Field("parameters.time", FINITE), Field("parameters.delta", FINITE))


class Instrument:
    """An instrument opened with :func:`qm4170.open` or found by :func:`qm4170.scan`.

    A context manager: leaving the ``with`` block closes this object. Opening
    an address that is open already gives another object that shares its
    handle; the handle is closed when the last of them is closed (or
    collected). Settings are properties, read from the instrument every time
    (nothing is cached) and written with a check that the instrument executed
    them; grouped settings are frozen dataclasses. Readings that ask the
    instrument for something new each time, or take time, or take an argument
    are methods (:meth:`measure`, :meth:`peak_values`, :meth:`status`,
    :meth:`block_count`). Every failure raises a :class:`qm4170.Qm4170Error`;
    an unknown attribute raises AttributeError.
    """

    __slots__ = ("_share", "_closed", "_identification", "_release", "__weakref__")

    def __init__(self, share: handles.Share, identification: Optional[str] = None) -> None:
        self._share = share
        self._closed = False
        self._identification = identification
        self._release = weakref.finalize(self, handles.drop, share)

    # ---- Handle ----------------------------------------------------------

    @property
    def port(self) -> int:
        """The COM port number (1..4) the instrument is on."""
        return self._share.port

    @property
    def address(self) -> Address:
        """The instrument's bus address (group, user)."""
        return self._share.address

    @property
    def handle(self) -> Optional[int]:
        """The library's handle (1..99), None once closed or lost."""
        return None if self.closed else self._share.handle

    @property
    def timeout(self) -> float:
        """The time-out of the instrument's port: seconds each read waits for an answer.

        It is the port's, shared by every instrument on it: the latest
        opening or finished scan of the port set it. Setting it (0.0..72000.0)
        opens this address again at the port's rate and block check, which
        asks the instrument for its identification and sets every port to
        RS-232; the RS-485 mode of :func:`qm4170.set_rs485` is then set again.
        A failed argument check changes nothing; an instrument that does not
        answer raises, and the port keeps the new time-out all the same.
        """
        self._checked_handle("init_device")
        line = lines.of(self.port)
        assert line is not None, "every instrument's port was opened or scanned"
        return line.timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._checked_handle("init_device")
        handles.check_not_scanning("Instrument.timeout", self.port)
        lines.set_timeout(self.port, self.address, seconds)

    @property
    def closed(self) -> bool:
        """Whether this object was closed, or its handle lost (see :mod:`qm4170.handles`)."""
        return self._closed or self._share.lost is not None

    def _checked_handle(self, name: str) -> int:
        if self._closed:
            error = library().error(name, 232)
            error.meaning = f"this Instrument of {self.address.group}:{self.address.user} on COM{self.port} is closed"
            error.args = (f"{error.operation}: {error.meaning} ({error.name}, status {error.status})",)
            raise error
        if self._share.lost is not None:
            error = library().error(name, 232)
            error.args = (f"{error.args[0]}: {self._share.lost}",)
            raise error
        return self._share.handle

    def _call(self, name: str, *inputs: Any, names: Sequence[Field] = ()) -> Any:
        """Calls ``qm4170_<name>`` with this handle; a failed argument check names the field of ``names``."""
        try:
            return library().call(name, self._checked_handle(name), *inputs, port=self.port)
        except ArgumentError as error:
            raise named(error, names, inputs) from None

    def _command(self, name: str, names: Sequence[Field], *inputs: Any) -> None:
        """Runs a command of ``qm4170_<name>`` and raises when the instrument did not execute it.

        The instrument acknowledges a command it refuses (a block it does not
        have, a value out of its range) and reports it in its event status,
        which is read before (to clear what earlier messages left there) and
        after: only an execution error there is the command's (a voltage or
        current error concerns the input and output; a status that cannot be
        read tells nothing, and the command was acknowledged). A refusal raises :class:`InstrumentStatusError` with
        the entries of the instrument's error queue. An argument check that
        fails names the field of ``names`` (those of the inputs) it concerns.
        """
        handle = self._checked_handle(name)
        lib = library()
        lib.call_status("get_status", handle)
        self._call(name, *inputs, names=names)
        status, _ = lib.call_status("get_status", handle)
        if status == 309:
            entries = self._error_queue()
            refused = error_for(309, lib.prototypes[name].symbol, lib.status_text(309))
            said = f": {entries[-1].code} \"{entries[-1].text}\"" if entries else ""
            refused.args = (f"{refused.operation}: the instrument did not execute the command{said} "
                            f"({refused.name}, status 309)",)
            refused.instrument_errors = entries
            raise refused

    def _error_queue(self) -> List[ErrorEntry]:
        """Takes every entry of the instrument's error queue, oldest first."""
        entries: List[ErrorEntry] = []
        for _ in range(_ERROR_QUEUE_LENGTH):
            entry = self.next_error()
            if entry.code == 0:
                break
            entries.append(entry)
        return entries

    def close(self) -> None:
        """Lets go of the handle; the last object of an address frees it (nothing is sent). Again, does nothing."""
        with library().lock:  # closed once, whichever threads close it
            if self._closed:
                return
            self._closed = True
        self._release.detach()
        handles.leave(self._share)

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        where = "closed" if self._closed else "lost" if self.closed else f"handle {self._share.handle}"
        return f"<Instrument {self.address.group}:{self.address.user} on COM{self.port}, {where}>"

    @property
    def identification(self) -> str:
        """The answer to ``*IDN?``: maker, model, serial number, firmware (``QM,QM4170,SIM-G0-U3,1.0``)."""
        if self._identification is None:
            self._identification = self.query("*IDN?")
        return self._identification

    # ---- Raw messages ----------------------------------------------------

    def send(self, text: str) -> None:
        """Sends one command (at most 248 characters; the library appends the line feed)."""
        self._call("send_scpi", text, names=_TEXT)

    def query(self, text: str) -> str:
        """Sends a query and returns the answer without its closing CR LF.

        An instrument that refuses the query answers nothing:
        :class:`qm4170.NoAnswerError`.
        """
        return self._call("receive_scpi", text, names=_TEXT)

    # ---- Calibration -----------------------------------------------------

    calibration_state = _setting("cal_state", "read_cal_state", bool, "The calibration state (on/off).")
    calibration_unit = _setting("cal_set_unit", "read_cal_unit", int, "The calibration unit, 0 or 1.")

    input_calibration = _calibration("cal_input", "read_cal_input", "low high low_scale high_scale",
                                     "The input's two points: each a sensor value with its scale value.")
    output_calibration = _calibration("cal_analogue_output", "read_cal_analogue_output",
                                      "low low_scale high high_scale",
                                      "The analogue output's two points: each an output value with its scale value.")

    def measure_calibration_point(self, level: CalibrationLevel) -> None:
        """Has the instrument take the present input as the low or the high sensor value."""
        self._command("cal_input_meas", (Field("level", valid_values(CalibrationLevel)),), level)

    def sensor_values(self) -> SensorValues:
        """The low and high sensor values, as measured or set."""
        return SensorValues(*self._call("read_cal_input_meas"))

    def accept_calibration(self) -> None:
        """Asks whether the instrument can use the calibration points.

        Raises :class:`qm4170.NotAcceptedError` when it cannot (equal sensor
        values, equal scale values).
        """
        self._call("cal_accept_datas")

    # ---- Configuration ---------------------------------------------------

    configuration = _grouped("config", "read_config", Configuration,
                             "Averaging, count, measurement mode, decimals, unit and start mode.")
    input_configuration = _grouped("config_input", "read_config_input", InputConfiguration,
                                   "Reference point, input filter and voltage range.")
    output_configuration = _grouped("config_output", "read_config_output", OutputConfiguration,
                                    "The supply output's shape, and its type and voltage.")
    analog_output = _setting("config_analog_output", "read_config_analog_output", AnalogOutputType,
                             "The analogue output's type, current or voltage.")

    # ---- Comparator ------------------------------------------------------

    comparator_state = _setting("comp_state", "read_comp_state", bool, "Whether the comparator judges results.")
    comparator_configuration = _grouped("comp_config", "read_comp_config", ComparatorConfiguration,
                                        "The comparator's type and the value it judges.")

    @property
    def limit_count(self) -> int:
        """The number of limits in use: 2 or 4."""
        return self._call("read_comp_count")

    @property
    def two_limits(self) -> TwoLimits:
        """The two-limit comparator's limits; setting them makes it the one in use.

        Raises :class:`qm4170.NotAcceptedError` unless lower < upper, after
        writing back the limits read before.
        """
        return TwoLimits(*self._call("read_comp_two_limit"))

    @two_limits.setter
    def two_limits(self, limits: TwoLimits) -> None:
        self._write_limits("comp_two_limit", "read_comp_two_limit", _TWO_LIMITS, *limits)

    @property
    def four_limits(self) -> FourLimits:
        """The four-limit comparator's windows; setting them makes it the one in use.

        Raises :class:`qm4170.NotAcceptedError` unless each window's lower
        limit lies below its upper one, after writing back the limits read before.
        """
        lower1, lower2, upper1, upper2 = self._call("read_comp_four_limit")
        return FourLimits(lower1, upper1, lower2, upper2)

    @four_limits.setter
    def four_limits(self, limits: FourLimits) -> None:
        self._write_limits("comp_four_limit", "read_comp_four_limit", _FOUR_LIMITS, limits.lower1, limits.lower2,
                           limits.upper1, limits.upper2)

    def _write_limits(self, setter: str, reader: str, names: Sequence[Field], *limits: float) -> None:
        """Writes limits with ``qm4170_<setter>``; when the instrument does not acknowledge them, writes back
        those ``qm4170_<reader>`` read before (it keeps limits it refused) and says in the error whether they are back.

        The reader gives them in the setter's order.
        """
        before = self._call(reader)
        try:
            self._command(setter, names, *limits)
        except NotAcceptedError as refused:
            shown = ", ".join(f"{field.name} {value!r}" for field, value in zip(names, before))
            try:
                self._call(setter, *before)
                refused.limits_restored, note = True, "the limits read before are written back"
            except Qm4170Error as failed:
                refused.limits_restored, note = False, f"writing back the limits read before failed too ({failed})"
            refused.args = (f"{refused.args[0]}; {note}: {shown}",)
            raise

    # ---- Peak detection and tare -----------------------------------------

    peak_detection_state = _setting("peak_detection_state", "read_peak_detection_state", bool,
                                    "Peak detection; switching it on starts it afresh.")

    def peak_values(self) -> PeakValues:
        """The minimum, maximum and their difference since peak detection was switched on."""
        return PeakValues(*self._call("read_peak_values"))

    tare_state = _setting("tare_state", "read_tare_state", bool,
                          "Tare; switching it on tares to the input at that moment.")

    def tare_value(self) -> float:
        """The tare value, once taring has finished (waits up to 30 s: :class:`qm4170.Qm4170Timeout`)."""
        return self._call("read_tare_value")

    # ---- Measuring -------------------------------------------------------

    def start_measurement(self) -> None:
        """Starts a measurement and waits (up to 15 s) until the instrument's status is clean."""
        self._call("start_measure")

    def read_measurement(self) -> Measurement:
        """Waits for the result (up to 10 s: :class:`qm4170.Qm4170Timeout`) and returns it."""
        return Measurement(*self._call("read_measure"))

    def _reading(self) -> Measurement:
        """As :meth:`read_measurement`, with NaN for a value the answer held no number for (``OVFL``)."""
        name = "read_measure"
        return Measurement(*library().call(name, self._checked_handle(name), port=self.port, require_numbers=False))

    def read_measurement_text(self) -> MeasurementText:
        """As :meth:`read_measurement`, with the number and its unit as the instrument wrote them."""
        return MeasurementText(*self._call("read_string_measure"))

    def measure(self) -> Measurement:
        """Starts a measurement and returns its result."""
        self.start_measurement()
        return self.read_measurement()

    def stop_measurement(self) -> None:
        """Stops a measurement (a continuous one, or one still running)."""
        self._command("stop_measure", ())

    def status(self) -> InstrumentStatus:
        """The evaluated status registers; reading them clears the event status."""
        status, _ = library().call_status("get_status", self._checked_handle("get_status"))
        if status not in set(InstrumentStatus):
            raise library().error("get_status", status)
        return InstrumentStatus(status)

    # ---- Serial settings of the instrument -------------------------------

    serial_parameters = _grouped("system_serial_set_para", "read_system_serial_para", SerialParameters,
                                 "The instrument's own serial settings, staged until accepted.")

    def accept_serial_parameters(self) -> None:
        """Makes the instrument take over its staged serial settings.

        From then on it answers at its new address and with its new block
        check; this object keeps talking to the old ones.
        """
        self._call("system_serial_accept")

    # ---- System ----------------------------------------------------------

    contrast = _setting("set_display_contrast", "read_display_contrast", float, "The display contrast, 0.0..1.0.")
    security_code = _setting("system_security", "read_system_security", int, "The security code, 0..9999.")

    def store_memory(self, memory: int) -> None:
        """Stores the settings in memory 1..16."""
        self._command("store_memory", (Field("memory", "1..16"),), memory)

    def recall_memory(self, memory: int) -> None:
        """Puts back the settings of memory 1..16, or those of :class:`qm4170.Memory`."""
        self._command("recall_memory", (Field("memory", "1..16 or a Memory (0, 17)"),), memory)

    def lock_keyboard(self, locked: bool = True) -> None:
        """Locks or unlocks the instrument's keyboard."""
        self._command("system_keyboard", (Field("locked", "True or False"),), locked)

    def next_error(self) -> ErrorEntry:
        """Takes the oldest entry of the instrument's error queue (code 0 when it is empty)."""
        answer = self._call("system_error")
        code, _, text = answer.partition(",")
        try:
            return ErrorEntry(int(code), text.strip().strip('"'))
        except ValueError:
            raise unreadable("qm4170_system_error", f"the instrument answered {answer!r}") from None

    # ---- Data logger -----------------------------------------------------

    logger_state = _setting("logg_state", "read_logg_state", bool,
                            "Logging: while on, each result is offered to the selected block.")

    @property
    def selected_block(self) -> int:
        """The block (1..16) that records; setting it is :meth:`select_block`."""
        return self._call("read_selected_block")

    @selected_block.setter
    def selected_block(self, block: int) -> None:
        self._command("select_block", (), block)

    def select_block(self, block: int) -> None:
        """Makes ``block`` the one that records; the instrument refuses one it does not have."""
        self.selected_block = block

    def clear_block(self, block: int) -> None:
        """Empties ``block``; its parameters stay."""
        self._command("clear_block", (), block)

    def block_count(self, block: int) -> int:
        """The number of values recorded in ``block``."""
        return self._call("read_count", block)

    def read_value(self, block: int, number: int) -> float:
        """Value ``number`` (from 1) of ``block``; one not recorded raises :class:`qm4170.NoAnswerError`."""
        return _single(self._call("read_data", block, number))

    def read_block(self, block: int) -> List[float]:
        """Every value recorded in ``block``: twenty at a time, the rest one by one."""
        count = self.block_count(block)
        values: List[float] = []
        while count - len(values) >= BLOCK_VALUES:
            values += map(_single, self._call("read_data_block", block, len(values) + 1))
        values += (self.read_value(block, number) for number in range(len(values) + 1, count + 1))
        return values

    def block_parameters(self, block: int) -> BlockParameters:
        """The parameters of ``block``."""
        size, name, filter, x_value, time, delta = self._call("read_block_parameter", block)
        return BlockParameters(name, size, _decode(LoggerFilter, filter, "read_block_parameter"), x_value, time,
                               delta)

    def set_block_parameters(self, block: int, parameters: BlockParameters) -> None:
        """Sets every parameter of ``block``."""
        p = parameters
        self._command("set_block_parameter", _BLOCK_PARAMETERS, block, p.size, p.name, p.filter, p.x_value, p.time,
                      p.delta)

    def block_evaluation(self, block: int) -> Evaluation:
        """Minimum, maximum, mean and standard deviation of the values in ``block``."""
        minimum, deviation, maximum, mean = self._call("read_eval", block)
        return Evaluation(minimum, maximum, mean, deviation)
