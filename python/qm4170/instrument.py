"""An open instrument and everything it does."""

from __future__ import annotations

import struct
import typing
import weakref
from dataclasses import fields
from typing import Any, Callable, List, Optional, Type, TypeVar

from ._library import BLOCK_VALUES, library
from .enums import AnalogOutputType, CalibrationLevel, InstrumentStatus, LoggerFilter
from .errors import unreadable
from .records import (Address, BlockParameters, CalibrationPoint, CalibrationPoints, ComparatorConfiguration,
                      Configuration, ErrorEntry, Evaluation, FourLimits, InputConfiguration, Measurement,
                      MeasurementText, OutputConfiguration, PeakValues, SensorValues, SerialParameters, TwoLimits)

R = TypeVar("R")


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


def _setting(setter: str, reader: str, kind: Callable[[Any], Any], doc: str) -> property:
    """A property that reads with ``qm4170_<reader>`` and writes with ``qm4170_<setter>``."""

    def get(self: "Instrument") -> Any:
        return _decode(kind, self._call(reader), reader)

    def set(self: "Instrument", value: Any) -> None:
        self._call(setter, value)

    return property(get, set, doc=doc)


def _grouped(setter: str, reader: str, cls: type, doc: str) -> property:
    """A property whose value is the settings dataclass ``cls``, in the order of both functions' parameters."""

    def get(self: "Instrument") -> Any:
        return _record(cls, self._call(reader), reader)

    def set(self: "Instrument", value: Any) -> None:
        self._call(setter, *_fields(value))

    return property(get, set, doc=doc)


def _calibration(setter: str, reader: str, order: str, doc: str) -> property:
    """A property of two calibration points, whose four numbers both functions take in ``order``."""
    keys = order.split()

    def get(self: "Instrument") -> CalibrationPoints:
        n = dict(zip(keys, self._call(reader)))
        return CalibrationPoints(CalibrationPoint(n["low"], n["low_scale"]),
                                 CalibrationPoint(n["high"], n["high_scale"]))

    def set(self: "Instrument", points: CalibrationPoints) -> None:
        n = {"low": points.low.value, "low_scale": points.low.scale,
             "high": points.high.value, "high_scale": points.high.scale}
        self._call(setter, *(n[key] for key in keys))

    return property(get, set, doc=doc)


def _single(value: float) -> float:
    """A single-precision value as the shortest decimal that reads back to it (2.1, not 2.0999999)."""
    for digits in range(6, 10):
        shortest = float(f"{value:.{digits}g}")
        if struct.unpack("f", struct.pack("f", shortest))[0] == value:
            return shortest
    return value


class Instrument:
    """An instrument opened with :func:`qm4170.open` or found by :func:`qm4170.scan`.

    A context manager: leaving the ``with`` block closes the handle. Opening
    an address that is already open gives the same object again. Settings are
    properties (read from the instrument every time, nothing is cached);
    grouped settings are frozen dataclasses. Every failure raises a
    :class:`qm4170.Qm4170Error`.
    """

    _open: "weakref.WeakValueDictionary[int, Instrument]" = weakref.WeakValueDictionary()

    def __init__(self, handle: int, port: int, address: Address, identification: Optional[str] = None) -> None:
        self._handle: Optional[int] = handle
        self.port = port
        self.address = address
        self._identification = identification

    @classmethod
    def _adopt(cls, handle: int, port: int, address: Address, identification: Optional[str] = None) -> "Instrument":
        """The object of an open handle: the one made before, moved to ``port``, or a new one."""
        instrument = cls._open.get(handle)
        if instrument is None:
            instrument = cls._open[handle] = cls(handle, port, address, identification)
        else:
            instrument.port = port
            instrument._identification = identification or instrument._identification
        return instrument

    @classmethod
    def _forget(cls, address: Address) -> None:
        """Marks the object at ``address`` closed: the library freed its slot when opening or probing it failed."""
        for handle, instrument in list(cls._open.items()):
            if instrument.address == address:
                instrument._handle = None
                del cls._open[handle]

    # ---- Handle ----------------------------------------------------------

    @property
    def handle(self) -> Optional[int]:
        """The library's handle (1..99), None once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def _checked_handle(self, name: str) -> int:
        if self._handle is None:
            raise library().error(name, 232)
        return self._handle

    def _call(self, name: str, *inputs: Any) -> Any:
        return library().call(name, self._checked_handle(name), *inputs, port=self.port)

    def close(self) -> None:
        """Frees the handle; nothing is sent. Closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._open.pop(handle, None)
            library().call("close", handle)

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        where = "closed" if self.closed else f"handle {self._handle}"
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
        self._call("send_scpi", text)

    def query(self, text: str) -> str:
        """Sends a query and returns the answer without its closing CR LF.

        An instrument that refuses the query answers nothing:
        :class:`qm4170.NoAnswerError`.
        """
        return self._call("receive_scpi", text)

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
        self._call("cal_input_meas", level)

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

        Raises :class:`qm4170.NotAcceptedError` unless lower < upper.
        """
        return TwoLimits(*self._call("read_comp_two_limit"))

    @two_limits.setter
    def two_limits(self, limits: TwoLimits) -> None:
        self._call("comp_two_limit", *limits)

    @property
    def four_limits(self) -> FourLimits:
        """The four-limit comparator's windows; setting them makes it the one in use.

        Raises :class:`qm4170.NotAcceptedError` unless each window's lower
        limit lies below its upper one.
        """
        lower1, lower2, upper1, upper2 = self._call("read_comp_four_limit")
        return FourLimits(lower1, upper1, lower2, upper2)

    @four_limits.setter
    def four_limits(self, limits: FourLimits) -> None:
        self._call("comp_four_limit", limits.lower1, limits.lower2, limits.upper1, limits.upper2)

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

    def read_measurement_text(self) -> MeasurementText:
        """As :meth:`read_measurement`, with the number and its unit as the instrument wrote them."""
        return MeasurementText(*self._call("read_string_measure"))

    def measure(self) -> Measurement:
        """Starts a measurement and returns its result."""
        self.start_measurement()
        return self.read_measurement()

    def stop_measurement(self) -> None:
        """Stops a measurement (a continuous one, or one still running)."""
        self._call("stop_measure")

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
        self._call("store_memory", memory)

    def recall_memory(self, memory: int) -> None:
        """Puts back the settings of memory 1..16, or those of :class:`qm4170.Memory`."""
        self._call("recall_memory", memory)

    def lock_keyboard(self, locked: bool = True) -> None:
        """Locks or unlocks the instrument's keyboard."""
        self._call("system_keyboard", locked)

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
        """The block (1..16) that records."""
        return self._call("read_selected_block")

    def select_block(self, block: int) -> None:
        """Makes ``block`` the one that records."""
        self._call("select_block", block)

    def clear_block(self, block: int) -> None:
        """Empties ``block``; its parameters stay."""
        self._call("clear_block", block)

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
        self._call("set_block_parameter", block, p.size, p.name, p.filter, p.x_value, p.time, p.delta)

    def block_evaluation(self, block: int) -> Evaluation:
        """Minimum, maximum, mean and standard deviation of the values in ``block``."""
        minimum, deviation, maximum, mean = self._call("read_eval", block)
        return Evaluation(minimum, maximum, mean, deviation)
