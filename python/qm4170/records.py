"""The grouped settings and readings that instruments exchange.

Settings are frozen dataclasses: read one, change a field with
:func:`dataclasses.replace`, and assign it back. Readings are named tuples.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple, Tuple, Union

from .enums import (AveragingType, ComparatorControl, ComparatorType, InputFilter, LoggerFilter,
                    MeasurementMode, OutputShape, OutputSupply, ReferencePoint, Unit, VoltageRange)


class Address(NamedTuple):
    """An instrument's bus address: group and user address, 0..15 each."""

    group: int
    user: int

    @classmethod
    def of(cls, address: "AddressLike") -> "Address":
        """An address given as (group, user) or as ``"G:U"`` (``"0:3"``); the library checks the range."""
        if isinstance(address, str):
            group, colon, user = address.partition(":")
            if colon and group.strip().isdigit() and user.strip().isdigit():
                return cls(int(group), int(user))
        elif isinstance(address, (tuple, list)) and len(address) == 2:
            return cls(*address)
        raise ValueError(f"address must be 'G:U' or (group, user), each 0..15, not {address!r}")


AddressLike = Union[Address, Tuple[int, int], str]


@dataclass(frozen=True)
class Configuration:
    """The general measuring settings.

    ``count`` readings (1..9999, 10 ms each) make one result; ``decimals``
    (0..6) is the display format the result is rounded to; ``start_mode``
    (0/1) is the instrument's start state.
    """

    averaging: AveragingType = AveragingType.MOVING
    count: int = 10
    mode: MeasurementMode = MeasurementMode.SINGLE
    decimals: int = 3
    unit: Unit = Unit.MV
    start_mode: int = 0


@dataclass(frozen=True)
class InputConfiguration:
    """The sensor input: reference point, filter and voltage range."""

    reference: ReferencePoint = ReferencePoint.UNBALANCED
    filter: InputFilter = InputFilter.OFF
    range: VoltageRange = VoltageRange.V10


@dataclass(frozen=True)
class OutputConfiguration:
    """The supply output: its shape, and its type and voltage."""

    shape: OutputShape = OutputShape.DC
    supply: OutputSupply = OutputSupply.UNBALANCED_10V


@dataclass(frozen=True)
class ComparatorConfiguration:
    """The comparator's type and the value its limits judge."""

    type: ComparatorType = ComparatorType.DYNAMIC
    control: ComparatorControl = ComparatorControl.AVERAGE


class TwoLimits(NamedTuple):
    """The limits of the two-limit comparator: a result between them, both included, is ``GO``."""

    lower: float
    upper: float


class FourLimits(NamedTuple):
    """The two windows of the four-limit comparator, window 1 first."""

    lower1: float
    upper1: float
    lower2: float
    upper2: float


class CalibrationPoint(NamedTuple):
    """One calibration point: the value (an input's sensor value, an output's value) and its scale value."""

    value: float
    scale: float


class CalibrationPoints(NamedTuple):
    """The two points of a linear calibration."""

    low: CalibrationPoint
    high: CalibrationPoint


class SensorValues(NamedTuple):
    """The low and the high sensor value of the input calibration."""

    low: float
    high: float


@dataclass(frozen=True)
class SerialParameters:
    """The instrument's own serial settings, as its codes.

    ``interface_type`` 0..2, ``group``/``user`` 0..15, ``baud_code`` 0..7 (a
    code, not a rate), ``framing`` 0..4 (data bits, parity and stop bits),
    ``parity`` 0..1. They take effect with :meth:`Instrument.accept_serial_parameters`.
    """

    interface_type: int = 0
    group: int = 0
    user: int = 0
    baud_code: int = 3
    framing: int = 0
    parity: int = 0
    block_check: bool = True
    char_delay: bool = False


class Measurement(NamedTuple):
    """A measurement result: the value, its unit text and the comparator text (``OFF``, ``GO``, ``GO/HI``…)."""

    value: float
    unit: str
    comparator: str


class MeasurementText(NamedTuple):
    """A measurement result as the instrument wrote it: number and unit in one (``+1.234000E+01kg``)."""

    value: str
    comparator: str


class PeakValues(NamedTuple):
    """Peak detection's minimum, maximum and their difference."""

    minimum: float
    maximum: float
    difference: float


class ErrorEntry(NamedTuple):
    """One entry of the instrument's error queue; code 0 is ``No error``."""

    code: int
    text: str


@dataclass(frozen=True)
class BlockParameters:
    """A logger block's parameters.

    ``name`` has at most 16 printable characters without ';'; ``size``
    values (1..10000) fit the block. The filter's parameters: ``x_value`` for
    :attr:`LoggerFilter.XVAL`, ``time`` in seconds for
    :attr:`LoggerFilter.YTIME`, ``delta`` for :attr:`LoggerFilter.DELTA`.
    """

    name: str
    size: int = 1000
    filter: LoggerFilter = LoggerFilter.ALL
    x_value: int = 1
    time: float = 1.0
    delta: float = 0.0


class Evaluation(NamedTuple):
    """The evaluation of a logger block's values (all 0 for an empty block)."""

    minimum: float
    maximum: float
    mean: float
    std_deviation: float
