"""The library's handles, shared by every :class:`Instrument` object opened on the same address.

The library's instrument table holds each address (group, user) once, whatever
the port: opening an address again gives its handle again (and keeps it open
when that opening fails, on the same port); an opening on another port takes
the slot there. A port bound to another device is closed and opened anew at
the next opening. So that opening one instrument never silently takes another
one's handle away, the binding keeps here what it has open:

- an address open on one port cannot be opened on another (:class:`InUseError`);
- a port with instruments open keeps its device: binding it to another one
  raises :class:`InUseError`;
- a handle the library gave to another address since (which the binding never
  lets happen, but a caller of the library beside it may) is lost: every
  object sharing it raises, at its next use, a :class:`SlotError` that says so.

A scan probes every address, so while one runs no other port may open an
address or scan, and its own port runs no second scan.

The handle is closed in the library when the last object sharing it is closed.
What is kept here is guarded by the binding's bookkeeping lock
(``Library.lock``), which the calls on open instruments never take: those run
in parallel on different ports, as the library runs them.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Dict, Iterator, List, Optional, Set

from ._library import library
from .errors import Qm4170Error
from .records import Address

_shares: Dict[Address, "Share"] = {}
_bindings: Dict[int, Optional[bytes]] = {}  # the device each port was bound to here; None: its default
_dropped: List["Share"] = []  # the shares of objects collected while another thread held the lock
_scanning: Set[int] = set()  # the ports a scan runs on


class InUseError(Qm4170Error):
    """An opening, a scan or a binding would take a handle or a port away from an open instrument."""

    def __init__(self, operation: str, meaning: str) -> None:
        super().__init__(0, operation, "IN_USE", meaning)
        self.args = (f"{operation}: {meaning}",)


class Share:
    """One open handle: its port and address, the objects that use it, and why it was lost, if it was."""

    __slots__ = ("handle", "port", "address", "users", "lost")

    def __init__(self, handle: int, port: int, address: Address) -> None:
        self.handle = handle
        self.port = port
        self.address = address
        self.users = 0
        self.lost: Optional[str] = None


def _where(share: Share) -> str:
    return f"{share.address.group}:{share.address.user} on COM{share.port}"


def open_on(port: int) -> List[Share]:
    with library().lock:
        return [s for s in _shares.values() if s.port == port]


def check_address(operation: str, port: int, address: Address) -> None:
    """Raises :class:`InUseError` when ``address`` is open, or a scan runs, on another port than ``port``."""
    with library().lock:
        share = _shares.get(address)
        if share is not None and share.port != port:
            raise InUseError(operation, f"{_where(share)} is open: the library holds each address once, "
                                        f"so close it there before opening it on COM{port}")
        elsewhere = _scanning - {port}
        if elsewhere:
            raise InUseError(operation, f"a scan of COM{min(elsewhere)} runs: it probes every address and would take "
                                        f"the handle of {address.group}:{address.user} on COM{port}")


def check_not_scanning(operation: str, port: int) -> None:
    """Raises :class:`InUseError` while a scan runs on ``port``."""
    with library().lock:
        if port in _scanning:
            raise InUseError(operation, f"a scan of COM{port} runs: it sets the port's time-out for each probe")


@contextmanager
def scanning(port: int) -> Iterator[None]:
    """Marks a scan of ``port`` as running for the block.

    Raises :class:`InUseError` instead while a scan runs on any port or
    instruments are open on another: the scan probes every address.
    """
    with library().lock:
        if port in _scanning:
            raise InUseError("qm4170.scan", f"a scan of COM{port} runs already: the library keeps one scan's place "
                                            "per port")
        if _scanning:
            raise InUseError("qm4170.scan", f"a scan of COM{min(_scanning)} runs: both would probe every address")
        elsewhere = [_where(s) for s in _shares.values() if s.port != port]
        if elsewhere:
            raise InUseError("qm4170.scan", f"{', '.join(elsewhere)} open: a scan of COM{port} probes every "
                                            "address and would take their handles; close them first")
        _scanning.add(port)
    try:
        yield
    finally:
        with library().lock:
            _scanning.discard(port)


def bind(port: int, device: Optional[bytes]) -> None:
    """Binds ``port`` to ``device`` unless instruments are open on it at another device."""
    with library().lock:
        users = open_on(port)
        if users and device != _bindings.get(port):
            raise InUseError("qm4170.set_port_device",
                             f"{', '.join(map(_where, users))} open: binding COM{port} to "
                             f"{device.decode(errors='replace') if device else 'its default'} would close "
                             "their port; close them first, or use another port number")
        library().call("set_port_device", port, device)
        _bindings[port] = device


def join(handle: int, port: int, address: Address) -> Share:
    """The share of a handle the library has just given for ``address``, with one more user."""
    with library().lock:
        _leave_dropped()
        share = _shares.get(address)
        if share is not None and share.handle != handle:  # freed behind the binding's back
            share.lost = f"the library gave {_where(share)} handle {handle} since"
        if share is None or share.lost is not None:
            share = _shares[address] = Share(handle, port, address)
        share.users += 1
        return share


def leave(share: Share) -> None:
    """One user fewer; the last one closes the handle, unless the library has freed it already."""
    with library().lock:
        _leave_dropped()
        _leave(share)


def drop(share: Share) -> None:
    """:func:`leave` for an object collected unclosed, which may happen on any thread at any time.

    A thread that holds the lock may be waiting for this one (a long call
    waits for its worker thread): the share is then left at the next
    :func:`join` or :func:`leave`.
    """
    lock = library().lock
    if not lock.acquire(blocking=False):
        _dropped.append(share)
        return
    try:
        _leave(share)
    finally:
        lock.release()


def _leave_dropped() -> None:
    while _dropped:
        _leave(_dropped.pop())


def _leave(share: Share) -> None:
    share.users -= 1
    if share.users > 0 or share.lost is not None:
        return
    if _shares.get(share.address) is share:
        del _shares[share.address]
    library().call("close", share.handle)
