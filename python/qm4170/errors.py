"""The exceptions raised for the library's status codes.

Every status other than 0 becomes one of the classes below; each carries the
code (``status``), its name in the header (``name``), the library's text for it
(``meaning``, from ``qm4170_status_text``) and the C function that returned it
(``operation``). A :class:`SerialPortError` also carries the operating
system's words for the port's failure (``port_error``, from
``qm4170_port_error_text``), which end its message as well.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple, Type


class LibraryError(OSError):
    """libqm4170 could not be found or loaded, or lacks a function."""


class Qm4170Error(Exception):
    """A call of the library returned a status other than 0."""

    def __init__(self, status: int, operation: str, name: str, meaning: str, about: str = "") -> None:
        super().__init__(f"{operation}: {meaning}{about} ({name}, status {status})")
        self.status = status
        self.operation = operation
        self.name = name
        self.meaning = meaning


class ArgumentError(Qm4170Error, ValueError):
    """An argument check failed (-1..-9); nothing was sent.

    ``position`` is the number of the check (the status negated), ``argument``
    the name of the C parameter it tests, ``field`` the Python name of what
    the caller gave (``configuration.count``; None where the binding has no
    name of its own), which the message then names with its valid values.
    """

    def __init__(self, status: int, operation: str, name: str, meaning: str, argument: Optional[str] = None) -> None:
        super().__init__(status, operation, name, meaning, f": {argument}" if argument else "")
        self.position = -status
        self.argument = argument
        self.field: Optional[str] = None


class LinkError(Qm4170Error):
    """The line failed: a write or read failed or timed out (231), or NAK and bad checks went on (300)."""


class SerialPortError(LinkError):
    """The serial port itself failed (-100..-109).

    ``port_error`` holds the system's words with the device's path, such as
    "/dev/ttyUSB0: No such file or directory"; "" when the library has none.
    """

    def __init__(self, status: int, operation: str, name: str, meaning: str, port_error: str = "") -> None:
        super().__init__(status, operation, name, meaning)
        self.port_error = port_error
        if port_error:
            self.args = (f"{self.args[0]}: {port_error}",)


class PortBusyError(SerialPortError):
    """Another program holds the port (-108)."""


class NoAnswerError(Qm4170Error):
    """The instrument answered EOT: it had no answer (301)."""


class NotAcceptedError(Qm4170Error):
    """The instrument did not accept the limits or the calibration data (330).

    The instrument keeps limits it refused, so a limits property writes back
    those it read before; ``limits_restored`` says whether that worked (None
    for calibration data).
    """

    limits_restored: Optional[bool] = None


class Qm4170Timeout(Qm4170Error, TimeoutError):
    """The instrument took longer than the wait allows (351; the start wait's time-out)."""


class InstrumentStatusError(Qm4170Error):
    """The instrument reports an execution (309), voltage (310) or current (311) error.

    A setting or command the instrument did not execute raises it with 309
    and ``instrument_errors``, the entries its error queue held then (the
    newest, which the message ends with, last); otherwise that is empty.
    """

    def __init__(self, status: int, operation: str, name: str, meaning: str, about: str = "") -> None:
        super().__init__(status, operation, name, meaning, about)
        self.instrument_errors: List[Any] = []


class CallCancelled(Qm4170Error):
    """The call was cancelled with qm4170_cancel, from another thread or a signal handler (240)."""


class SlotError(Qm4170Error):
    """The instrument table: no free slot (220), a slot not in use (221), a handle not open (232),
    an instrument closed, or its handle reused, while the call ran (233)."""


class AnswerError(Qm4170Error):
    """An answer held no value of the form expected.

    Either the call returned 302 (an int it reads was not in its answer), or it
    returned 0 with a real that is NaN or a value it left unwritten
    (``status`` 0, see :func:`unreadable`).
    """


def unreadable(operation: str, meaning: str) -> AnswerError:
    """The :class:`AnswerError` of a call that returned 0 without a value of the form expected."""
    return AnswerError(0, operation, "ANSWER_UNREADABLE", meaning)


# Status → (its name in the header, class); the texts are the library's.
STATUSES: Dict[int, Tuple[str, Type[Qm4170Error]]] = {
    220: ("qm4170_ERR_NO_FREE_SLOT", SlotError),
    221: ("qm4170_ERR_SLOT_NOT_IN_USE", SlotError),
    231: ("qm4170_ERR_SERIAL_IO", LinkError),
    232: ("qm4170_ERR_NOT_OPEN", SlotError),
    233: ("qm4170_ERR_CLOSED_DURING_CALL", SlotError),
    240: ("qm4170_ERR_CANCELLED", CallCancelled),
    300: ("qm4170_ERR_RETRIES_EXHAUSTED", LinkError),
    301: ("qm4170_ERR_NO_ANSWER", NoAnswerError),
    302: ("qm4170_ERR_UNREADABLE", AnswerError),
    309: ("qm4170_ERR_EXECUTION", InstrumentStatusError),
    310: ("qm4170_ERR_VOLTAGE", InstrumentStatusError),
    311: ("qm4170_ERR_CURRENT", InstrumentStatusError),
    330: ("qm4170_ERR_NOT_ACCEPTED", NotAcceptedError),
    351: ("qm4170_ERR_TIMEOUT", Qm4170Timeout),
    360: ("qm4170_SCAN_IN_PROGRESS", Qm4170Error),
    -100: ("qm4170_ERR_PORT_BAD_NUMBER", SerialPortError),
    -101: ("qm4170_ERR_PORT_NOT_OPEN", SerialPortError),
    -102: ("qm4170_ERR_PORT_OPEN_FAILED", SerialPortError),
    -103: ("qm4170_ERR_PORT_CONFIG_FAILED", SerialPortError),
    -104: ("qm4170_ERR_PORT_WRITE_FAILED", SerialPortError),
    -105: ("qm4170_ERR_PORT_READ_FAILED", SerialPortError),
    -106: ("qm4170_ERR_PORT_TIMEOUT", SerialPortError),
    -107: ("qm4170_ERR_PORT_NO_SUCH_LINE", SerialPortError),
    -108: ("qm4170_ERR_PORT_BUSY", PortBusyError),
    -109: ("qm4170_ERR_PORT_LOST", SerialPortError),
}

# Codes that one function gives a meaning of its own.
SPECIAL_STATUSES: Dict[Tuple[str, int], Tuple[str, Type[Qm4170Error]]] = {
    ("qm4170_start_measure", -3): ("qm4170_ERR_START_TIMEOUT", Qm4170Timeout),
}


def error_for(status: int, operation: str, meaning: str, argument: Optional[str] = None,
              port_error: str = "") -> Qm4170Error:
    """The exception for ``status`` returned by the C function ``operation``.

    ``meaning`` is the library's text of ``status``; ``argument`` names the
    parameter whose check failed, for -1..-9; ``port_error`` is the port's
    failure text, for a serial error.
    """
    special = SPECIAL_STATUSES.get((operation, status))
    if special is not None:
        name, cls = special
        return cls(status, operation, name, meaning)
    if -9 <= status <= -1:
        return ArgumentError(status, operation, f"qm4170_ERR_ARGUMENT({-status})", meaning, argument)
    name, cls = STATUSES.get(status, ("unknown", Qm4170Error))
    if issubclass(cls, SerialPortError):
        return cls(status, operation, name, meaning, port_error)
    return cls(status, operation, name, meaning)
