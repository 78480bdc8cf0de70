"""Finding, loading and calling ``libqm4170``.

The library is only ever loaded from an absolute path, never by a bare name
that the dynamic loader would look up on its own. :func:`locate` decides the
path; :class:`Library` declares every function's prototype from the table that
the build writes from the header (``_prototypes.py``) and turns each call into
outputs or an exception.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import operator
import os
import sysconfig
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from ._workers import Job, PortWorkers
from .errors import LibraryError, error_for, unreadable

try:
    from ._prototypes import FUNCTIONS, SETTINGS
except ImportError as error:  # the package's sources, as a clone holds them
    raise ImportError(f"{Path(__file__).parent} is the binding's source, without the table of the library's "
                      "functions that the build writes from include/qm4170.h: build (cmake --preset default && "
                      "cmake --build --preset default) and import the build's copy (PYTHONPATH=build/default/python), "
                      "or install the binding (pip install ./python, cmake --install)") from error


class SettingFacts(NamedTuple):
    """A setting as the header describes it: the tool's name, the binding's field, its values."""

    name: str
    field: str
    lowest: int
    highest: int
    choices: Tuple[Tuple[str, str], ...]  # a selector's (member, name), in the order of their values


# Every setting of the header by the binding's field ("configuration.count").
SETTINGS_BY_FIELD: Mapping[str, SettingFacts] = {row[1]: SettingFacts(*row) for row in SETTINGS}

SONAME = "libqm4170.so.0"
ENVIRONMENT_VARIABLE = "QM4170_LIBRARY"
TEXT_SIZE = 256  # qm4170_MAX_CMD: every text buffer the library writes into
INT_RANGE = (-(2**31), 2**31 - 1)
SERIAL_ERRORS = range(-108, -99)  # qm4170_ERR_PORT_...: the port's own failures

_PACKAGE_DIR = Path(__file__).resolve().parent

# Functions the binding works without: used only when the loaded library exports them.
_OPTIONAL = frozenset({"set_trace"})

# Calls that may wait for seconds (the start wait, the fetch loop, the tare
# wait, a scan probe, an opening with a long time-out): on the main thread
# they run so that Ctrl-C cancels them (see Library.call_status).
_LONG_CALLS = frozenset({"start_measure", "read_measure", "read_string_measure", "read_tare_value",
                         "init_device", "init_all_devices"})
# How long the main thread waits for a long call before it looks for Ctrl-C again.
_WAIT_SLICE = 0.05

# Where the argument check -n does not name the n-th parameter.
_CHECK_NAMES: Mapping[str, Sequence[str]] = {
    "init_device": ("COMPort", "baudRate", "timeout_seconds", "blockCheck", "groupAddress", "userAddress",
                    "resetDevice"),
    "config": ("instrumentID", "averageControl", "averageCounts", "measurementMode", "displayFormat or deviceUnit",
               "startMode"),
}

TRACE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                  ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int)

# Outputs start out as a value the library does not leave in them on success:
# the library writes NaN into a real whose answer held no number, and an int
# still holding the sentinel was not written.
_INT_SENTINEL = INT_RANGE[0]  # no instrument answers it


# Each takes the size the header gives an output array; a single value ignores it.
def _new_int(_size: int) -> Any:
    return ctypes.c_int(_INT_SENTINEL)


def _new_double(_size: int) -> Any:
    return ctypes.c_double(math.nan)


def _new_float(_size: int) -> Any:
    return ctypes.c_float(math.nan)


def _new_floats(size: int) -> Any:
    return (ctypes.c_float * size)(*([math.nan] * size))


def _new_text(_size: int) -> Any:
    return ctypes.create_string_buffer(TEXT_SIZE)


def _holds_number(value: Any) -> bool:
    return not (math.isnan(value) if isinstance(value, float) else value == _INT_SENTINEL)


@dataclass(frozen=True)
class _Kind:
    """How one kind of parameter is declared, passed in and read out."""

    ctype: Any
    new_output: Optional[Callable[[int], Any]] = None  # outputs only
    read: Callable[[Any], Any] = lambda out: out.value
    holds_value: Callable[[Any], bool] = lambda value: True  # false: the answer held none


_TEXT_READ: Callable[[Any], str] = lambda out: out.value.decode("latin-1")

_KINDS: Dict[str, _Kind] = {
    "int": _Kind(ctypes.c_int),
    "double": _Kind(ctypes.c_double),
    "text": _Kind(ctypes.c_char_p),
    "int_array": _Kind(ctypes.POINTER(ctypes.c_int)),
    "pointer": _Kind(ctypes.c_void_p),
    "trace_callback": _Kind(TRACE_CALLBACK),
    "int_out": _Kind(ctypes.POINTER(ctypes.c_int), _new_int, holds_value=_holds_number),
    "double_out": _Kind(ctypes.POINTER(ctypes.c_double), _new_double, holds_value=_holds_number),
    "float_out": _Kind(ctypes.POINTER(ctypes.c_float), _new_float, holds_value=_holds_number),
    "floats_out": _Kind(ctypes.POINTER(ctypes.c_float), _new_floats, read=list,
                        holds_value=lambda values: not any(math.isnan(v) for v in values)),
    "text_out": _Kind(ctypes.POINTER(ctypes.c_char), _new_text, read=_TEXT_READ),
}


class _TraceState(threading.local):
    """The trace callback's state on one thread: the callback runs on the thread of the call it reports."""

    inside_callback = False
    callback_error: Optional[BaseException] = None  # raised by it, to be raised after the call


class Parameter(NamedTuple):
    name: str
    kind: str  # a key of _KINDS
    size: int = 1  # the values of an output array


@dataclass(frozen=True)
class Prototype:
    """One exported function: its name without "qm4170_", its parameters and the kind of its result."""

    name: str
    parameters: Tuple[Parameter, ...]
    result: str = "int"

    @property
    def symbol(self) -> str:
        return "qm4170_" + self.name

    @property
    def input_count(self) -> int:
        return sum(1 for p in self.parameters if _KINDS[p.kind].new_output is None)

    def port(self, inputs: Sequence[Any], otherwise: Optional[int] = None) -> Optional[int]:
        """The COMPort among ``inputs`` (the inputs in order), or ``otherwise`` when the function takes none."""
        names = [p.name for p in self.parameters if _KINDS[p.kind].new_output is None]
        return int(inputs[names.index("COMPort")]) if "COMPort" in names else otherwise

    def argument_name(self, position: int) -> Optional[str]:
        """The parameter that the argument check of ``position`` (1-based) tests."""
        names = _CHECK_NAMES.get(self.name) or [p.name for p in self.parameters]
        return names[position - 1] if 0 < position <= len(names) else None


PROTOTYPES: Dict[str, Prototype] = {
    name: Prototype(name, tuple(Parameter(*p) for p in parameters), result) for name, result, parameters in FUNCTIONS}
BLOCK_VALUES = next(p.size for p in PROTOTYPES["read_data_block"].parameters if p.name == "data")


# ---- Finding the library ---------------------------------------------------

def _system_directories() -> List[Path]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
    return [Path(d) for d in ("/usr/local/lib", f"/usr/local/lib/{multiarch}", f"/usr/lib/{multiarch}",
                              "/usr/lib", f"/lib/{multiarch}", "/usr/lib64", "/lib")]


def _system_candidates() -> Iterator[Path]:
    """The system's copies: the name the loader's cache knows, looked up in the system's directories."""
    found = ctypes.util.find_library("qm4170")
    names = [SONAME] if not found or found == SONAME else [found, SONAME]
    for name in names:
        if os.path.isabs(name):
            yield Path(name)
            continue
        for directory in _system_directories():
            yield directory / name


def candidates(environ: Mapping[str, str] = os.environ, package_dir: Path = _PACKAGE_DIR) -> Iterator[Path]:
    """The absolute paths tried, in order, when no path is given.

    ``$QM4170_LIBRARY`` when it is set (then nothing else), else the library
    next to the package (the build's copy of the package and an installed one
    carry a link to theirs), and the system's.
    """
    given = environ.get(ENVIRONMENT_VARIABLE)
    if given:
        yield Path(os.path.abspath(given))
        return
    yield package_dir / SONAME
    yield from _system_candidates()


def locate(path: Union[str, "os.PathLike[str]", None] = None, **search: Any) -> Path:
    """The absolute path of the library to load.

    A ``path`` given is taken relative to the working directory, never looked
    up by the dynamic loader. Raises :class:`LibraryError` when the file is not
    there.
    """
    tried = [Path(os.path.abspath(path))] if path is not None else list(candidates(**search))
    for candidate in tried:
        if candidate.is_file():
            return candidate
    raise LibraryError("libqm4170 not found; tried " + ", ".join(str(c) for c in tried)
                       + f" (give its path to qm4170.load() or in ${ENVIRONMENT_VARIABLE})")


# ---- Calling ---------------------------------------------------------------

def _int_argument(value: Any, prototype: Prototype, name: str) -> int:
    number = operator.index(value)
    if not INT_RANGE[0] <= number <= INT_RANGE[1]:
        raise OverflowError(f"{prototype.symbol}: {name}={number} does not fit a C int")
    return number


def _double_argument(value: Any, prototype: Prototype, name: str) -> float:
    if isinstance(value, (str, bytes, bytearray)):  # float() would read a text
        raise TypeError(f"{prototype.symbol}: {name} must be a number, not {value!r}")
    return float(value)


def text_argument(value: Any, symbol: str, path: bool = False) -> Optional[bytes]:
    """A text for ``symbol`` as the C string the library reads: one with a NUL in it would end there, so it is refused.

    A ``path`` (and any path-like object) is encoded as the system encodes file names, any other text in
    Latin-1, the instrument's characters; a character that has no such byte raises ValueError.
    """
    if value is None:
        return None
    try:
        if isinstance(value, bytes):
            text = value
        elif path or isinstance(value, os.PathLike):
            text = os.fsencode(value)
        else:
            text = str(value).encode("latin-1")
    except UnicodeEncodeError as error:
        into = "a file name" if path or isinstance(value, os.PathLike) else "the instrument's Latin-1 characters"
        raise ValueError(f"{value!r} holds {error.object[error.start]!r} at {error.start}, which does not encode "
                         f"into {into} ({symbol})") from None
    if b"\0" in text:
        raise ValueError(f"{value!r} holds a NUL character at {text.index(0)}, where the library would end "
                         f"the text ({symbol})")
    return text


class Library:
    """The loaded library: every function of the table, called through :meth:`call`.

    Any thread may call: the library runs calls on different ports in
    parallel and lets calls on one port take turns per exchange, and ctypes
    lets go of the interpreter's lock during each call. :attr:`lock` guards
    only the binding's own bookkeeping (the handles, openings, scans, the
    trace), never an instrument's calls.
    """

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self._dll = ctypes.CDLL(str(path))
        except OSError as error:
            raise LibraryError(f"cannot load {path}: {error}") from error
        self.prototypes = {n: p for n, p in PROTOTYPES.items() if hasattr(self._dll, p.symbol)}
        missing = [p.symbol for n, p in PROTOTYPES.items() if n not in self.prototypes and n not in _OPTIONAL]
        if missing:
            raise LibraryError(f"{path} lacks " + ", ".join(missing))
        for prototype in self.prototypes.values():
            function = getattr(self._dll, prototype.symbol)
            function.argtypes = [_KINDS[p.kind].ctype for p in prototype.parameters]
            function.restype = _KINDS[prototype.result].ctype
        self.lock = threading.RLock()
        self.trace_state = _TraceState()
        self._workers = PortWorkers()  # used by the main thread only

    def has(self, name: str) -> bool:
        """Whether the library exports ``qm4170_<name>``."""
        return name in self.prototypes

    def call_status(self, name: str, *inputs: Any, port: Optional[int] = None,
                    require_numbers: bool = True) -> Tuple[int, Any]:
        """Calls ``qm4170_<name>`` with the inputs in order; returns its status and outputs.

        Outputs are allocated here and returned as a value (one output), a
        tuple (several) or None. Raises :class:`AnswerError` when the call
        succeeded but a numeric output holds no number: a real is NaN, or an
        int was left unwritten (unless ``require_numbers`` is false). ``port`` is the port an instrument's call
        talks on: Ctrl-C cancels a long call on it (see :meth:`_cancellable`).
        """
        prototype = self.prototypes[name]
        if len(inputs) != prototype.input_count:
            raise TypeError(f"{prototype.symbol} takes {prototype.input_count} inputs, not {len(inputs)}")
        arguments: List[Any] = []
        outputs: List[Tuple[str, _Kind, Any]] = []
        given = iter(inputs)
        for parameter in prototype.parameters:
            kind = _KINDS[parameter.kind]
            if kind.new_output is not None:
                out = kind.new_output(parameter.size)
                outputs.append((parameter.name, kind, out))
                arguments.append(out)
            elif parameter.kind == "int":
                arguments.append(_int_argument(next(given), prototype, parameter.name))
            elif parameter.kind == "double":
                arguments.append(_double_argument(next(given), prototype, parameter.name))
            elif parameter.kind == "text":
                arguments.append(text_argument(next(given), prototype.symbol))
            else:
                arguments.append(next(given))
        if self.trace_state.inside_callback:
            raise RuntimeError("the trace callback must not call the library")
        function = getattr(self._dll, prototype.symbol)
        port = prototype.port(inputs, port)
        if name in _LONG_CALLS and port is not None and threading.current_thread() is threading.main_thread():
            status, error = self._cancellable(function, arguments, port)
        else:
            status, error = self._invoke(function, arguments)
        if error is not None:
            raise error
        values = [kind.read(out) for _, kind, out in outputs]
        if status == 0 and require_numbers:
            missing = [p for (p, kind, _), v in zip(outputs, values) if not kind.holds_value(v)]
            if missing:
                raise unreadable(prototype.symbol, "the answer held no value of the expected form for "
                                  + ", ".join(missing))
        return status, (None if not values else values[0] if len(values) == 1 else tuple(values))

    def _invoke(self, function: Any, arguments: List[Any]) -> Tuple[int, Optional[BaseException]]:
        """Calls ``function``; returns its status and what the trace callback raised meanwhile, on this thread."""
        status = function(*arguments)
        error, self.trace_state.callback_error = self.trace_state.callback_error, None
        return int(status), error

    def _cancellable(self, function: Any, arguments: List[Any], port: int) -> Tuple[int, Optional[BaseException]]:
        """Runs a long call as :meth:`_invoke` does, so that Ctrl-C raises KeyboardInterrupt at once and cancels it.

        Python runs its signal handlers on the main thread between bytecodes,
        never inside a C call, so the call runs on the port's worker thread
        while the main thread waits for it in short slices. On
        KeyboardInterrupt a call the worker has not begun is withdrawn; one
        it runs is cancelled on ``port`` (qm4170_cancel, again each slice: a
        cancel that comes before the call has begun is forgotten), and the
        interrupt is raised once the call has ended, so that no call goes on
        behind it. A second Ctrl-C leaves the worker to its call and the
        port's next long call to a new worker.
        """
        job = Job(lambda: self._invoke(function, arguments))
        try:
            self._workers.of(port).submit(job)
            while not job.wait(_WAIT_SLICE):
                pass
        except KeyboardInterrupt:
            if not job.claim():  # the worker runs it
                try:
                    while not job.wait(0):
                        self._dll.qm4170_cancel(port)
                        job.wait(_WAIT_SLICE)
                finally:
                    if not job.wait(0):
                        self._workers.retire(port)
            raise
        if job.error is not None:
            raise job.error
        return job.result

    def call(self, name: str, *inputs: Any, port: Optional[int] = None, require_numbers: bool = True) -> Any:
        """As :meth:`call_status`, returning the outputs and raising the error of any status but 0."""
        status, outputs = self.call_status(name, *inputs, port=port, require_numbers=require_numbers)
        if status != 0:
            raise self.error(name, status, self.prototypes[name].port(inputs))
        return outputs

    def status_text(self, status: int) -> str:
        """The library's text of a status code (``qm4170_status_text``)."""
        return self._dll.qm4170_status_text(status).decode("ascii")

    def port_error_text(self, port: int) -> str:
        """The operating system's words for the port's last failure (``qm4170_port_error_text``)."""
        return str(self.call("port_error_text", port)) if 1 <= port <= 4 else ""

    def error(self, name: str, status: int, port: Optional[int] = None) -> Exception:
        """The exception for ``status`` returned by ``qm4170_<name>``; a serial error on ``port`` carries its text."""
        prototype = self.prototypes[name]
        port_error = self.port_error_text(port) if port is not None and status in SERIAL_ERRORS else ""
        return error_for(status, prototype.symbol, self.status_text(status),
                         prototype.argument_name(-status) if status < 0 else None, port_error)


_loaded: Optional[Library] = None
_loading = threading.Lock()


def load(path: Union[str, "os.PathLike[str]", None] = None) -> Library:
    """Loads the library from ``path`` or from the first of :func:`candidates` that exists.

    Loading again returns the library loaded before; a different path after
    the library has been loaded raises :class:`LibraryError`, since the
    library's state (its open instruments) lives in the first one.
    """
    global _loaded
    with _loading:
        if _loaded is not None:
            if path is not None and Path(os.path.abspath(path)).resolve() != _loaded.path.resolve():
                raise LibraryError(f"libqm4170 is already loaded from {_loaded.path}")
            return _loaded
        _loaded = Library(locate(path))
        return _loaded


def library() -> Library:
    """The loaded library, loading it from the default places at the first use."""
    return _loaded if _loaded is not None else load()
