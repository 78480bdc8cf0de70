"""The serial ports of this machine, as sysfs and udev's stable links show them.

The same list as ``qm4170 ports``, read the same way, without the library. No
port is opened: opening a tty raises its DTR and RTS lines (and closing drops
them), which resets boards and keys RS-485 transceivers. ``$QM4170_PORTS_ROOT``
names a directory to read instead of ``/`` (its ``sys/`` and ``dev/``), as the
tests do; the kernel's ``/proc/locks``, which lists the locks on every file,
tells which ports are held.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Tuple

PORTS_ROOT_VARIABLE = "QM4170_PORTS_ROOT"
_LOCKS = Path("/proc/locks")
# The record's fields read from a USB device, and their files there.
_USB_ATTRIBUTES = (("vendor_id", "idVendor"), ("product_id", "idProduct"), ("manufacturer", "manufacturer"),
                   ("product", "product"), ("serial_number", "serial"))


class SerialPort(NamedTuple):
    """One serial port, with the fields (and names) of ``qm4170 --format json ports``.

    ``device`` is the node (``/dev/ttyUSB0``), ``by_id`` its stable name in
    ``/dev/serial/by-id``, ``driver`` the hardware's driver (``ftdi_sio``,
    ``cdc_acm``, ``serial``). USB adapters have the USB device's ``vendor_id`` and
    ``product_id`` (four hex digits), ``manufacturer``, ``product`` and
    ``serial_number``. ``held`` is true while a program holds a lock on the node,
    and ``holder`` is its process id where the kernel names it. ``None`` stands
    for what a port lacks.
    """

    device: str
    by_id: Optional[str] = None
    driver: Optional[str] = None
    vendor_id: Optional[str] = None
    product_id: Optional[str] = None
    manufacturer: Optional[str] = None
    product: Optional[str] = None
    serial_number: Optional[str] = None
    held: bool = False
    holder: Optional[int] = None


def list_ports() -> List[SerialPort]:
    """The serial ports, in natural order (``ttyS2`` before ``ttyS10``).

    Slots of the serial core without a UART (most ``ttyS`` ports of a PC),
    consoles and pseudo-terminals are left out; an empty list means none.
    """
    root = Path(os.environ.get(PORTS_ROOT_VARIABLE) or "/")
    ttys = root / "sys/class/tty"
    try:
        names = sorted(os.listdir(ttys), key=_natural_key)
    except OSError:
        return []
    by_id = _stable_names(root)
    locks = _read_locks(_LOCKS)
    top = (root / "sys/devices").resolve()
    ports = []
    for name in names:
        tty = ttys / name
        # Consoles and pseudo-terminals have no device behind them; a slot of
        # the serial core without a UART has the type 0 (unknown).
        try:
            device = (tty / "device").resolve(strict=True)
        except (OSError, RuntimeError):
            continue
        if _attribute(tty / "type") == "0":
            continue
        node_name = name.replace("!", "/")  # sysfs writes a '/' in a node's name as '!'
        node = os.path.normpath(root / "dev" / node_name)
        usb = _usb_device(device, top)
        usb_fields = {field: _attribute(usb / attribute) for field, attribute in _USB_ATTRIBUTES} if usb else {}
        ports.append(SerialPort(device="/dev/" + node_name, by_id=by_id.get(node),
                                driver=_link_name(_hardware(device) / "driver"), **usb_fields,
                                **_holder(node, locks)))
    return ports



def _natural_key(name: str) -> Tuple[str, int]:
    prefix, digits = re.fullmatch(r"(.*?)(\d*)", name).groups()
    return prefix, int(digits or 0)


def _attribute(path: Path) -> Optional[str]:
    """The first line of a sysfs attribute, without its line end."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            line = file.readline()
    except OSError:
        return None
    return line.rstrip() if line else None


def _link_name(link: Path) -> Optional[str]:
    """The last part of a link's target: the name of a driver or a bus."""
    try:
        return Path(os.readlink(link)).name
    except OSError:
        return None


def _hardware(device: Path) -> Path:
    """The device that carries the port, above the serial core's own port and controller devices ("serial-base")."""
    while _link_name(device / "subsystem") == "serial-base":
        device = device.parent
    return device


def _usb_device(device: Path, top: Path) -> Optional[Path]:
    """The first directory up that has an idVendor: all attributes come from it, never from a hub further up."""
    while device not in (top, device.parent):
        if (device / "idVendor").exists():
            return device
        device = device.parent
    return None


def _stable_names(root: Path) -> Dict[str, str]:
    """udev's stable names by the device node they lead to; the first by name where a node has several."""
    directory = root / "dev/serial/by-id"
    try:
        links = sorted(os.listdir(directory))
    except OSError:
        return {}
    names: Dict[str, str] = {}
    for link in links:
        try:
            target = os.readlink(directory / link)
        except OSError:
            continue
        # udev writes relative links ("../../ttyUSB0"); an absolute one is taken within the root.
        node = root / target.lstrip("/") if os.path.isabs(target) else directory / target
        names.setdefault(os.path.normpath(node), "/dev/serial/by-id/" + link)
    return names


class _Lock(NamedTuple):
    major: int
    minor: int
    inode: int
    pid: int


def _read_locks(path: Path) -> List[_Lock]:
    """The kernel's table of locks, one a line: ``1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF``.

    Device numbers are in hex. A line ``1: -> FLOCK ...`` is a process waiting for the lock above it, no holder.
    """
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return []
    locks = []
    for line in lines:
        fields = line.split()
        if len(fields) < 6 or fields[1] == "->":
            continue
        where = re.fullmatch(r"([0-9a-fA-F]+):([0-9a-fA-F]+):(\d+)", fields[5])
        if where and re.fullmatch(r"-?\d+", fields[4]):
            locks.append(_Lock(int(where[1], 16), int(where[2], 16), int(where[3]), int(fields[4])))
    return locks


def _holder(node: str, locks: List[_Lock]) -> Dict[str, object]:
    """A lock of any kind on the node marks the port held.

    The kernel shows no process id for an open file description's lock (-1), nor for a holder outside this
    process's namespace (0).
    """
    try:
        status = os.stat(node)
    except OSError:
        return {}
    for lock in locks:
        if (lock.major, lock.minor, lock.inode) == (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino):
            return {"held": True, "holder": lock.pid if lock.pid > 0 else None}
    return {}
