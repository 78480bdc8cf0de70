"""The line: binding ports, opening and scanning for instruments, RS-485 and the trace."""

from __future__ import annotations

import ctypes
import os
from typing import Any, Callable, Iterator, Optional, Tuple, Union

from . import handles, lines
from ._library import TRACE_CALLBACK, Library, library, text_argument
from .enums import Rs485Line, Rs485Mode, TraceDirection
from .errors import ArgumentError
from .fields import Field, named
from .lines import LINE_FIELDS, line_call
from .instrument import Instrument
from .records import Address, AddressLike

MAX_INSTRUMENTS = 100  # entries of the scan's arrays
SCAN_IN_PROGRESS = 360

PathLike = Union[str, bytes, "os.PathLike[str]"]

TraceCallback = Callable[[int, TraceDirection, bytes], None]


def set_port_device(port: int, path: Optional[PathLike]) -> None:
    """Binds COM port ``port`` (1..4) to a device path from its next opening on.

    ``tcp://HOST:PORT`` and ``rfc2217://HOST:PORT`` reach a bus behind a
    terminal server. None restores the default, ``/dev/ttyS<port-1>``. A
    port with instruments open keeps its device (:class:`qm4170.InUseError`).
    """
    device = text_argument(path, "qm4170_set_port_device", path=True)
    try:
        handles.bind(port, device)
    except ArgumentError as error:
        error = named(error, LINE_FIELDS[:1] + (Field("path", "a device path"),), (port, device))
        if device is not None and device.startswith((b"tcp://", b"rfc2217://")):
            # The library's words for a network name it refused: "tcp://10.0.0.5: no port after the host".
            reason = library().port_error_text(port)
            error.args = (f"{reason} ({error.operation}, argument check {error.position}: nothing was sent)",)
        raise error from None


def open(port: int = 1, device: Optional[PathLike] = None, baud: int = 9600, timeout: float = 1.0,
         block_check: bool = True, address: AddressLike = (0, 0), reset: bool = False) -> Instrument:
    """Opens the instrument at ``address`` on COM port ``port`` and reads its identification.

    ``address`` is (group, user) or ``"G:U"``, each 0..15. ``device`` binds
    the port first (None keeps its binding). ``baud`` (1200..38400),
    ``timeout`` (seconds for each read) and ``block_check`` apply to every
    open instrument. ``reset`` sends ``*RST`` after opening. An absent
    instrument raises :class:`qm4170.LinkError`.

    An address open already on this port gives a new object sharing its
    handle (the instrument is asked again; when that fails, the handle stays
    open for the objects sharing it). An address open on another port, or a
    device other than the port's while instruments are open on it, raises
    :class:`qm4170.InUseError` and leaves them be.
    """
    at = Address.of(address)
    with library().lock:  # no other opening between the checks and the library's
        handles.check_address("qm4170.open", port, at)
        if device is not None:
            set_port_device(port, device)
        identification, handle = lines.open_address(port, baud, timeout, block_check, at, reset)
        return Instrument(handles.join(handle, port, at), identification)


class _Scan:
    """One run of the library's bus scan, one address per call, over its arrays."""

    def __init__(self, lib: Library, arguments: Tuple[Any, ...]) -> None:
        self.lib = lib
        self.arguments = arguments
        self.handles, self.groups, self.users = ((ctypes.c_int * MAX_INSTRUMENTS)() for _ in range(3))
        self.found = 0
        self.finished = False

    def step(self) -> int:
        """Probes the next address; returns the status.

        A probe that finds no instrument gives back the slot it took; an
        address open already on the port stays open.
        """
        with self.lib.lock:  # the probe takes a slot of the shared table
            status, _ = self.lib.call_status("init_all_devices", *self.arguments, self.handles, self.groups,
                                             self.users)
            self.finished = status == 0
        return status

    def new_instruments(self) -> Iterator[Tuple[int, Address]]:
        """The instruments that answered since the last look: (handle, address)."""
        while self.found < MAX_INSTRUMENTS and self.handles[self.found] != 0:
            yield self.handles[self.found], Address(self.groups[self.found], self.users[self.found])
            self.found += 1

    def finish(self) -> None:
        """Abandons the scan unless it has ended, so that the next one starts afresh at 0:0."""
        if not self.finished:
            self.lib.call("reset_scan", self.arguments[0])


def scan(port: int = 1, device: Optional[PathLike] = None, baud: int = 9600, timeout: float = 1.0,
         block_check: bool = True) -> Iterator[Instrument]:
    """Probes every address 0:0 .. 15:15 on ``port`` and yields an open :class:`Instrument` for each that answers.

    Each instrument comes as soon as it has answered; close each one (or use
    it in a ``with`` block). Every probe waits ``timeout / 10 + 0.1`` s, so a
    full scan takes 256 times that (about 26 s with ``timeout=0``);
    afterwards ``timeout`` is the port's time-out. The scan starts at 0:0
    whatever an earlier one left; leaving the loop early abandons it. A port
    that cannot be opened or a full instrument table raises and abandons the
    scan. :func:`cancel` of the port, from another thread, ends the probe
    under way and the scan with :class:`qm4170.CallCancelled`.

    An instrument open already comes as another object sharing its handle,
    and keeps it when its address stays silent. Instruments open on another port, or a
    scan running on any port, raise :class:`qm4170.InUseError` before
    anything is probed; while the scan runs, openings on other ports raise it.
    """
    lib = library()
    with handles.scanning(port):
        if device is not None:
            set_port_device(port, device)
        run = _Scan(lib, (port, baud, timeout, block_check))
        line_call("reset_scan", LINE_FIELDS[:1], port)
        before = lines.of(port)
        lines.kept(port, lines.Line(baud, timeout / 10 + 0.1, block_check))  # each probe's
        try:
            while not run.finished:
                status = run.step()
                if status not in (0, SCAN_IN_PROGRESS):
                    error = lib.error("init_all_devices", status, port)
                    raise named(error, LINE_FIELDS, run.arguments) if isinstance(error, ArgumentError) else error
                for handle, address in run.new_instruments():
                    yield Instrument(handles.join(handle, port, address))
        finally:
            run.finish()
            lines.kept(port, lines.Line(baud, float(timeout), bool(block_check)) if run.finished else before)


def cancel(port: int) -> None:
    """Cancels the calls running on COM port ``port`` (1..4) now, from any thread.

    They raise :class:`qm4170.CallCancelled`: their waits (the start wait,
    the fetch loop, the tare wait, a scan probe) and reads end within one
    poll step. A cancel with no call running on the port, or before the call
    has begun, has no effect.
    """
    line_call("cancel", LINE_FIELDS[:1], port)


def set_rs485(line: Rs485Line, active_high: bool) -> None:
    """Switches every port to RS-485: ``line`` (RTS or DTR) enables the transmitter around each write.

    Opening an instrument sets RS-232 again, so call this after the last
    :func:`open`. On a device without modem lines every exchange then fails.
    """
    lines.set_rs485(line, active_high)


def rs485_mode(port: int = 1) -> Rs485Mode:
    """Who switches the RS-485 transmitter of ``port``: the library, the port's driver (RTS only), or nobody (RS-232)."""
    return Rs485Mode(library().call("rs485_mode", port))


def trace_supported() -> bool:
    """Whether the loaded library can trace the line (:func:`set_trace`)."""
    return library().has("set_trace")


_installed_trace: Optional[Any] = None  # the C callback, alive while the library holds it


def set_trace(callback: Optional[TraceCallback]) -> None:
    """Calls ``callback(port, direction, data)`` with the bytes of every write and read; None removes it.

    The callback runs inside the library's call, on its thread (so on
    several threads at once when several ports are busy), and must not call
    the library; an exception it raises is raised again when that call returns.
    Raises NotImplementedError when the loaded library has no trace.
    """
    global _installed_trace
    lib = library()
    if not lib.has("set_trace"):
        raise NotImplementedError(f"{lib.path} has no qm4170_set_trace")

    def trampoline(_context: Any, port: int, direction: int, data: Any, count: int) -> None:
        state = lib.trace_state  # this thread's: each port's calls run the callback on their own threads
        state.inside_callback = True
        try:
            kind = TraceDirection(direction) if direction in set(TraceDirection) else direction
            callback(port, kind, ctypes.string_at(data, count))  # type: ignore[arg-type,misc]
        except BaseException as error:  # noqa: B902 - raised again after the library's call
            state.callback_error = state.callback_error or error
        finally:
            state.inside_callback = False

    installed = None if callback is None else TRACE_CALLBACK(trampoline)
    # The library runs no callback once it has installed another, so the one
    # it held may go then; two threads installing at once must not free the winner's.
    with lib.lock:
        lib.call("set_trace", TRACE_CALLBACK() if installed is None else installed, None)
        _installed_trace = installed

