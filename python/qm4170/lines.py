"""The line settings the binding gave each port, so that a port's time-out can be read and changed later.

The library sets a port's rate and time-out, and the block check of every
instrument, only when it opens an instrument (or finishes a scan); it has no
call that reads them back. Opening an address again with a new time-out is how
the time-out of its port changes, and an opening sets RS-232 again: the
RS-485 mode set here is then set again. What is kept here is guarded by the
binding's bookkeeping lock (``Library.lock``).
"""

from __future__ import annotations

from typing import Any, Dict, NamedTuple, Optional, Tuple

from ._library import library
from .enums import Rs485Line
from .errors import ArgumentError, Qm4170Error
from .fields import Field, named
from .records import Address

# What the opening and the scan send, as their parameters name it.
LINE_FIELDS = (Field("port", "1..4"), Field("baud", "1200..38400"), Field("timeout", "0.0..72000.0 (seconds)"),
               Field("block_check", "True or False"))
OPEN_FIELDS = LINE_FIELDS + (Field("address group", "0..15"), Field("address user", "0..15"),
                             Field("reset", "True or False"))


class Line(NamedTuple):
    """A port's rate and time-out, and the block check that the latest opening set for every instrument."""

    baud: int
    timeout: float
    block_check: bool


_lines: Dict[int, Line] = {}
_rs485: Optional[Tuple[Rs485Line, bool]] = None  # as set_rs485 set it, until an opening sets RS-232 again


def line_call(name: str, fields: Tuple[Field, ...], *inputs: Any) -> Any:
    """Calls ``qm4170_<name>`` with the inputs of ``fields``; a failed argument check names the field."""
    try:
        return library().call(name, *inputs)
    except ArgumentError as error:
        raise named(error, fields, inputs) from None


def open_address(port: int, baud: int, timeout: float, block_check: bool, address: Address,
                 reset: bool) -> Tuple[str, int]:
    """``qm4170_init_device``: the identification and the handle; the port's line is kept on success."""
    global _rs485
    with library().lock:
        identification, handle = line_call("init_device", OPEN_FIELDS, port, baud, timeout, block_check, *address,
                                           reset)
        _lines[port] = Line(baud, float(timeout), bool(block_check))
        _rs485 = None
        return identification, handle


def of(port: int) -> Optional[Line]:
    with library().lock:
        return _lines.get(port)


def kept(port: int, line: Optional[Line]) -> None:
    """Records ``line`` as the port's (None: unknown), as a scan leaves it."""
    with library().lock:
        if line is None:
            _lines.pop(port, None)
        else:
            _lines[port] = line


def set_timeout(port: int, address: Address, seconds: float) -> None:
    """Gives ``port`` the time-out ``seconds`` by opening ``address`` on it again at its rate and block check."""
    with library().lock:
        line, rs485 = _lines[port], _rs485
        sent = True
        try:
            open_address(port, line.baud, seconds, line.block_check, address, False)
        except ArgumentError:
            sent = False
            raise
        except Qm4170Error:
            _lines[port] = line._replace(timeout=float(seconds))  # the port takes it before the instrument answers
            raise
        finally:
            if sent and rs485 is not None:
                set_rs485(*rs485)


def set_rs485(line: Rs485Line, active_high: bool) -> None:
    global _rs485
    with library().lock:
        library().call("init_rs485", line, active_high)
        _rs485 = (line, active_high)
