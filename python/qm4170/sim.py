"""``qm4170-sim``, the simulated instruments, as a context manager.

::

    with Simulator(instruments=[(0, 3), (2, 7)]) as sim:
        with qm4170.open(device=sim.device, address=(0, 3)) as instrument:
            print(instrument.identification)
"""

from __future__ import annotations

import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Iterable, List, Mapping, Optional, Tuple, Union

PROGRAM = "qm4170-sim"
ENVIRONMENT_VARIABLE = "QM4170_SIM"
_PACKAGE_DIR = Path(__file__).resolve().parent

Faults = Mapping[str, Union[int, float, str]]


class SimulatorError(RuntimeError):
    """``qm4170-sim`` could not be found or did not start."""


def find_program(path: Union[str, "os.PathLike[str]", None] = None) -> Path:
    """The simulator: ``path``, ``$QM4170_SIM``, next to the package (the build's copy links to it), or on PATH."""
    given = path or os.environ.get(ENVIRONMENT_VARIABLE)
    on_path = None if given else shutil.which(PROGRAM)
    candidates = [Path(given)] if given else [_PACKAGE_DIR / PROGRAM]
    candidates += [Path(on_path)] if on_path else []
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate.resolve()
    raise SimulatorError(f"{PROGRAM} not found; tried " + ", ".join(map(str, candidates))
                         + ("" if given else " and PATH") + f" (give its path, or set ${ENVIRONMENT_VARIABLE})")


def _fault_options(faults: Faults) -> List[str]:
    """``{"nak": 2, "delay": 0.1}`` as ``--nak 2 --delay 0.1``."""
    return [option for name, value in faults.items() for option in ("--" + name.replace("_", "-"), str(value))]


def arguments(instruments: Iterable[Tuple[int, int]] = ((0, 0),), block_check: bool = True,
              signal: str = "constant", level: float = 1.0, amplitude: float = 0.0, period: float = 1.0,
              pace: bool = False, baud: Optional[int] = None, faults: Optional[Faults] = None,
              instrument_faults: Optional[Mapping[Tuple[int, int], Faults]] = None) -> List[str]:
    """The simulator's options for :class:`Simulator`'s parameters (the link excepted)."""
    options = ["--instruments", ",".join(f"{g}:{u}" for g, u in instruments),
               "--block-check", str(int(block_check)),
               "--signal", signal, "--level", repr(float(level)), "--amplitude", repr(float(amplitude)),
               "--period", repr(float(period))]
    options += ["--pace"] if pace else []
    options += ["--baud", str(baud)] if baud is not None else []
    options += _fault_options(faults or {})
    for (group, user), some in (instrument_faults or {}).items():
        options += ["--at", f"{group}:{user}"] + _fault_options(some)
    return options


class Simulator:
    """Runs ``qm4170-sim`` on a pseudo-terminal linked in a temporary directory.

    ``instruments`` are (group, user) addresses; ``signal`` (constant, ramp,
    sine, noise) with ``level``, ``amplitude`` and ``period`` is every
    instrument's input in millivolts; ``pace`` holds each byte back for its
    wire time (at ``baud``, else at the rate the library sets). ``faults``
    apply to the whole line and ``instrument_faults`` to one address each, as
    the simulator's options without their dashes: ``{"nak": 2}``,
    ``{"refuse": "INIT"}``, ``{"fault_rate": 0.1, "random_start": 7}``. ``program``
    is the simulator's path (see :func:`find_program`).

    Use as a context manager, or call :meth:`start` and :meth:`stop`;
    :attr:`device` is the path to bind a port to.
    """

    __slots__ = ("program", "options", "start_timeout", "device", "_process", "_directory")

    def __init__(self, instruments: Iterable[Tuple[int, int]] = ((0, 0),), *, block_check: bool = True,
                 signal: str = "constant", level: float = 1.0, amplitude: float = 0.0, period: float = 1.0,
                 pace: bool = False, baud: Optional[int] = None, faults: Optional[Faults] = None,
                 instrument_faults: Optional[Mapping[Tuple[int, int], Faults]] = None,
                 program: Union[str, "os.PathLike[str]", None] = None, start_timeout: float = 5.0) -> None:
        self.program = find_program(program)
        self.options = arguments(instruments, block_check, signal, level, amplitude, period, pace, baud, faults,
                                 instrument_faults)
        self.start_timeout = start_timeout
        self.device: Optional[str] = None
        self._process: Optional[subprocess.Popen] = None  # type: ignore[type-arg]
        self._directory: Optional[tempfile.TemporaryDirectory] = None  # type: ignore[type-arg]

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process else None

    def start(self) -> str:
        """Starts the simulator and returns the device path once it serves."""
        if self._process is not None:
            raise SimulatorError("the simulator runs already")
        self._directory = tempfile.TemporaryDirectory(prefix="qm4170-sim-")
        link = os.path.join(self._directory.name, "com")
        errors = open(os.path.join(self._directory.name, "stderr"), "w+b")
        # Whatever ends the start early (a wrong line, no line, Ctrl-C) stops the program again.
        try:
            self._process = subprocess.Popen([str(self.program), "--link", link, *self.options],
                                             stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL)
            printed = self._first_line()
            if printed != link:
                errors.seek(0)
                message = errors.read().decode(errors="replace").strip().split("\n")[0]
                said = message or (f"it printed {printed!r}" if printed else
                                   f"it printed nothing within {self.start_timeout} s")
                raise SimulatorError(f"{PROGRAM} did not start: {said}")
        except BaseException:
            self.stop()
            raise
        finally:
            errors.close()
        self.device = link
        return link

    def _first_line(self) -> str:
        """The first line the program prints, or what came of it within the start's time-out.

        Waited for with the system's selector (epoll, poll), which takes a
        descriptor of any number, unlike select().
        """
        assert self._process is not None and self._process.stdout is not None
        out = self._process.stdout
        deadline = time.monotonic() + self.start_timeout
        printed = b""
        with selectors.DefaultSelector() as selector:
            selector.register(out, selectors.EVENT_READ)
            while b"\n" not in printed and selector.select(max(0.0, deadline - time.monotonic())):
                chunk = os.read(out.fileno(), 4096)
                if not chunk:
                    break
                printed += chunk
        out.close()  # it prints nothing more
        return printed.split(b"\n")[0].decode(errors="replace")

    def stop(self) -> Optional[int]:
        """Stops the simulator (SIGTERM, then waits) and returns its exit status; again, does nothing."""
        process, self._process = self._process, None
        status = None
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                status = process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                status = process.wait()
        if self._directory is not None:
            self._directory.cleanup()
            self._directory = None
        self.device = None
        return status

    def __enter__(self) -> "Simulator":
        self.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<Simulator {self.device or 'stopped'} ({' '.join(self.options)})>"

