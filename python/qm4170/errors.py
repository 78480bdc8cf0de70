"""The exceptions raised for the library's status codes.

Every status other than 0 becomes one of the classes below; each carries the
code (``status``), its name (``name``), what it means (``meaning``) and the C
function that returned it (``operation``).
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple, Type


class LibraryError(OSError):
    """libqm4170 could not be found or loaded, or lacks a function."""


class Qm4170Error(Exception):
    """A call of the library returned a status other than 0."""

    def __init__(self, status: int, operation: str, name: str, meaning: str) -> None:
        super().__init__(f"{operation}: {meaning} ({name}, status {status})")
        self.status = status
        self.operation = operation
        self.name = name
        self.meaning = meaning


class ArgumentError(Qm4170Error, ValueError):
    """An argument check failed (-1..-9); nothing was sent.

    ``position`` is the number of the check (the status negated), ``argument``
    the name of the C parameter it tests.
    """

    def __init__(self, status: int, operation: str, name: str, meaning: str, argument: Optional[str] = None) -> None:
        super().__init__(status, operation, name, meaning)
        self.position = -status
        self.argument = argument


class LinkError(Qm4170Error):
    """The line failed: a write or read failed or timed out (231), or NAK and bad checks went on (300)."""


class SerialPortError(LinkError):
    """The serial port itself failed (-100..-107)."""


class NoAnswerError(Qm4170Error):
    """The instrument answered EOT: it had no answer (301)."""


class NotAcceptedError(Qm4170Error):
    """The instrument did not accept the limits or the calibration data (330)."""


class Qm4170Timeout(Qm4170Error, TimeoutError):
    """The instrument took longer than the wait allows (351; the start wait's time-out)."""


class InstrumentStatusError(Qm4170Error):
    """The instrument reports an execution (309), voltage (310) or current (311) error."""


class SlotError(Qm4170Error):
    """The instrument table: no free slot (220), a slot not in use (221), a handle not open (232)."""


class AnswerError(Qm4170Error):
    """An answer held no value of the form expected.

    Either the call returned 302 (an int it reads was not in its answer), or it
    returned 0 with a real that is NaN or a value it left unwritten
    (``status`` 0, see :func:`unreadable`).
    """


def unreadable(operation: str, meaning: str) -> AnswerError:
    """The :class:`AnswerError` of a call that returned 0 without a value of the form expected."""
    return AnswerError(0, operation, "ANSWER_UNREADABLE", meaning)


# Status → (name, meaning, class).
STATUSES: Dict[int, Tuple[str, str, Type[Qm4170Error]]] = {
    220: ("qm4170_ERR_NO_FREE_SLOT", "the instrument table has no free slot", SlotError),
    221: ("qm4170_ERR_SLOT_NOT_IN_USE", "a slot to be released holds no instrument", SlotError),
    231: ("qm4170_ERR_SERIAL_IO", "writing a frame or reading the reply failed, time-out included", LinkError),
    232: ("qm4170_ERR_NOT_OPEN", "the handle's slot holds no instrument", SlotError),
    300: ("qm4170_ERR_RETRIES_EXHAUSTED", "NAK or a bad block check once more after the retry limit", LinkError),
    301: ("qm4170_ERR_NO_ANSWER", "the instrument answered EOT instead of ACK or an answer", NoAnswerError),
    302: ("qm4170_ERR_UNREADABLE", "the answer held no value of the form expected", AnswerError),
    309: ("qm4170_ERR_EXECUTION", "the instrument reports an execution error", InstrumentStatusError),
    310: ("qm4170_ERR_VOLTAGE", "the instrument reports a voltage error", InstrumentStatusError),
    311: ("qm4170_ERR_CURRENT", "the instrument reports a current error", InstrumentStatusError),
    330: ("qm4170_ERR_NOT_ACCEPTED", "the instrument did not accept the limits or calibration data",
          NotAcceptedError),
    351: ("qm4170_ERR_TIMEOUT", "the instrument took longer than the wait allows", Qm4170Timeout),
    360: ("qm4170_SCAN_IN_PROGRESS", "the bus scan probed one more address", Qm4170Error),
    -100: ("SERIAL_BAD_PORT", "the port number names no port", SerialPortError),
    -101: ("SERIAL_NOT_OPEN", "the port is not open", SerialPortError),
    -102: ("SERIAL_OPEN_FAILED", "the device could not be opened", SerialPortError),
    -103: ("SERIAL_CONFIG_FAILED", "the port rejected its settings", SerialPortError),
    -104: ("SERIAL_WRITE_FAILED", "writing to the port failed", SerialPortError),
    -105: ("SERIAL_READ_FAILED", "reading from the port failed", SerialPortError),
    -106: ("SERIAL_TIMEOUT", "the operation timed out", SerialPortError),
    -107: ("SERIAL_NO_SUCH_LINE", "the port has no such line (RTS/DTR) or escape code", SerialPortError),
}

# Codes that one function gives a meaning of its own.
SPECIAL_STATUSES: Dict[Tuple[str, int], Tuple[str, str, Type[Qm4170Error]]] = {
    ("qm4170_start_measure", -3): ("START_TIMEOUT", "no clean status came within 15 s of INIT", Qm4170Timeout),
}


def error_for(status: int, operation: str, argument: Optional[str] = None) -> Qm4170Error:
    """The exception for ``status`` returned by the C function ``operation``.

    ``argument`` names the parameter whose check failed, for -1..-9.
    """
    special = SPECIAL_STATUSES.get((operation, status))
    if special is not None:
        name, meaning, cls = special
        return cls(status, operation, name, meaning)
    if -9 <= status <= -1:
        what = f"argument {-status}" + (f" ({argument})" if argument else "")
        return ArgumentError(status, operation, "ARGUMENT_CHECK", f"{what} is out of range; nothing was sent",
                             argument)
    name, meaning, cls = STATUSES.get(status, ("UNKNOWN", "an unknown status", Qm4170Error))
    return cls(status, operation, name, meaning)
