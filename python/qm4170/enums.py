"""The selector values of the instrument's settings, named after the texts they stand for."""

from __future__ import annotations

from enum import IntEnum

from ._library import SETTINGS_BY_FIELD


class _Named(IntEnum):
    """An IntEnum that prints as its name (``OK``); it passes and compares as its number."""

    def __str__(self) -> str:
        return self.name


class CalibrationLevel(_Named):
    """Which input calibration point the instrument measures (``CAL:INIT:SENSE:LOW``/``HIGH``)."""

    LOW = 0
    HIGH = 1


class AveragingType(_Named):
    """``SENS:AVER:TCON``: a moving mean or a mean repeated every ``count`` readings."""

    MOVING = 0  # MOV
    REPEAT = 1  # REP


class MeasurementMode(_Named):
    """``INIT:CONT``: one result per start, or results until stopped."""

    SINGLE = 0
    CONTINUOUS = 1


class Unit(_Named):
    """The unit shown with the value (``CALC:MATH:EXPR`` 0..43); :attr:`text` is its text."""

    MV = 0
    V = 1
    MV_PER_V = 2
    G = 3
    KG = 4
    T = 5
    LB = 6
    N = 7
    KN = 8
    MN = 9
    NM = 10
    KNM = 11
    MBAR = 12
    BAR = 13
    PA = 14
    KPA = 15
    MPA = 16
    PSI = 17
    UM = 18
    MM = 19
    CM = 20
    M = 21
    KM = 22
    IN = 23
    FT = 24
    ML = 25
    L = 26
    M3 = 27
    L_PER_S = 28
    L_PER_MIN = 29
    M3_PER_H = 30
    S = 31
    MIN = 32
    H = 33
    HZ = 34
    RPM = 35
    DEGC = 36
    DEGF = 37
    K = 38
    PERCENT = 39
    PPM = 40
    MA = 41
    A = 42
    W = 43

    @property
    def text(self) -> str:
        """The unit as the instrument writes it after a value (``"mV"``, ``"l/min"``)."""
        return _UNIT_TEXTS[self]


_UNIT_TEXTS = tuple(name for _, name in SETTINGS_BY_FIELD["configuration.unit"].choices)


class OutputShape(_Named):
    """``SOUR:FUNC``: the shape of the supply output."""

    DC = 0
    LOW = 1
    DCR = 2
    ACR = 3
    ALTR = 4


class OutputSupply(_Named):
    """The supply output's type and voltage in one (``OUTP:TYPE`` and ``SOUR:VOLT``)."""

    UNBALANCED_2_5V = 0
    UNBALANCED_5V = 1
    UNBALANCED_10V = 2
    BALANCED_5V = 3
    BALANCED_10V = 4
    BALANCED_20V = 5


class AnalogOutputType(_Named):
    """``SOUR:FUNC:MODE``: the analogue output is a current or a voltage."""

    CURRENT = 0  # CURR
    VOLTAGE = 1  # VOLT


class ReferencePoint(_Named):
    """``INP:TYPE``: an unbalanced or a balanced input."""

    UNBALANCED = 0  # UNB
    BALANCED = 1  # BAL


class InputFilter(_Named):
    """``INP:FILT``."""

    OFF = 0
    ON = 1


class VoltageRange(_Named):
    """``SENS:VOLT:RANG``: the input's full scale; ``MV1_25`` is 1.25 mV."""

    MV1_25 = 0
    MV2_5 = 1
    MV5 = 2
    MV10 = 3
    MV12_5 = 4
    MV25 = 5
    MV50 = 6
    MV100 = 7
    MV125 = 8
    MV250 = 9
    MV500 = 10
    V1 = 11
    V1_25 = 12
    V2_5 = 13
    V5 = 14
    V10 = 15
    V12 = 16


class ComparatorType(_Named):
    """``CALC:LIM:TYPE``."""

    DYNAMIC = 0  # DYN
    STATIC = 1  # STAT


class ComparatorControl(_Named):
    """``CALC:LIM:CONT``: the value that the limits judge."""

    SINGLE = 0  # the last single reading
    AVERAGE = 1  # the result
    MINIMUM = 2  # the minimum of peak detection
    MAXIMUM = 3  # the maximum of peak detection


class LoggerFilter(_Named):
    """``DAT:FILT``: which results a logger block records."""

    ALL = 0  # every result
    NOF = 1  # results within the comparator's limits ("no fail")
    FAIL = 2  # results outside them
    XVAL = 3  # the first result and then every x-th
    YTIME = 4  # a result once the time has passed since the last recorded one
    DELTA = 5  # a result that differs from the last recorded one by the delta


class InstrumentStatus(_Named):
    """The evaluated status of the instrument's registers (:meth:`Instrument.status`)."""

    OK = 0
    EXECUTION_ERROR = 309
    VOLTAGE_ERROR = 310
    CURRENT_ERROR = 311


class Rs485Line(_Named):
    """The modem line that switches an RS-485 transmitter."""

    RTS = 0
    DTR = 1


class Rs485Mode(_Named):
    """Who switches a port's RS-485 transmitter."""

    OFF = 0  # RS-232
    LIBRARY = 1  # RTS or DTR, around every write
    KERNEL = 2  # the port's driver, in its own RS-485 mode


class TraceDirection(_Named):
    """Which way traced bytes went; NOTE: a text of the library's, not on the line."""

    WRITE = 0
    READ = 1
    NOTE = 2


class Memory(_Named):
    """The two memories that only recall reaches; 1..16 are the stored ones."""

    FACTORY = 0  # the factory settings
    BEFORE_LAST_RECALL = 17  # the settings in force before the latest recall
