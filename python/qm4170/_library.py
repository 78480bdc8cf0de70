"""Finding, loading and calling ``libqm4170``.

The library is only ever loaded from an absolute path, never by a bare name
that the dynamic loader would look up on its own. :func:`locate` decides the
path; :class:`Library` declares every function's prototype from the table
below and turns each call into outputs or an exception.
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
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from .errors import LibraryError, error_for, unreadable

SONAME = "libqm4170.so.0"
ENVIRONMENT_VARIABLE = "QM4170_LIBRARY"
TEXT_SIZE = 256  # qm4170_MAX_CMD: every text buffer the library writes into
BLOCK_VALUES = 20  # values that qm4170_read_data_block writes
INT_RANGE = (-(2**31), 2**31 - 1)

_PACKAGE_DIR = Path(__file__).resolve().parent
_SOURCE_TREE_LIBRARY = _PACKAGE_DIR.parent.parent / "build" / "default" / "src" / SONAME

# Every exported function, without its "qm4170_" prefix, with its parameters
# in order as name:kind (an indented line goes on with the parameters). Kinds
# ending in "_out" are outputs that the call allocates and returns; the
# others are the caller's inputs.
_PROTOTYPES = """
init_device                     COMPort:int baudRate:int timeout_seconds:double blockCheck:int groupAddress:int
                                userAddress:int instrumentIDString:text_out resetDevice:int instrumentID:int_out
init_all_devices                COMPort:int baudRate:int timeout_seconds:double blockCheck:int instrumentID:int_array
                                groupAddresses:int_array userAddresses:int_array instrNumbers:int_out
init_rs485                      RS485CtrlBit:int ctrlBitState:int
cal_state                       instrumentID:int state:int
read_cal_state                  instrumentID:int state:int_out
cal_set_unit                    instrumentID:int calibrationUnit:int
read_cal_unit                   instrumentID:int calibrationUnit:int_out
cal_input                       instrumentID:int lowCalValue:double highCalValue:double lowScaleValue:double
                                highScaleValue:double
read_cal_input                  instrumentID:int lowCalValue:double_out highCalValue:double_out
                                lowScaleValue:double_out highScaleValue:double_out
cal_analogue_output             instrumentID:int lowValue:double low_Scale:double highValue:double high_Scale:double
read_cal_analogue_output        instrumentID:int lowValue:double_out low_Scale:double_out highValue:double_out
                                high_Scale:double_out
cal_input_meas                  instrumentID:int measure:int
read_cal_input_meas             instrumentID:int kal1:double_out kal2:double_out
cal_accept_datas                instrumentID:int
config                          instrumentID:int averageControl:int averageCounts:int measurementMode:int
                                displayFormat:int deviceUnit:int startMode:int
read_config                     instrumentID:int averageControl:int_out averageCounts:int_out measurementMode:int_out
                                displayFormat:int_out deviceUnit:int_out start_mode:int_out
config_output                   instrumentID:int outputShape:int outputSupply:int
read_config_output              instrumentID:int outputShape:int_out outputSupply:int_out
config_analog_output            instrumentID:int analogOutputType:int
read_config_analog_output       instrumentID:int analogOutputType:int_out
config_input                    instrumentID:int referencePoint:int inputFilter:int voltageRange:int
read_config_input               instrumentID:int referencePoint:int_out inputFilter:int_out voltageRange:int_out
comp_state                      instrumentID:int state:int
read_comp_state                 instrumentID:int state:int_out
read_comp_count                 instrumentID:int count:int_out
comp_config                     instrumentID:int comparatorType:int comparatorControl:int
read_comp_config                instrumentID:int comparatorType:int_out comparatorControl:int_out
comp_two_limit                  instrumentID:int lowerLimit:double upperLimit:double
read_comp_two_limit             instrumentID:int lowerLimit:double_out upperLimit:double_out
comp_four_limit                 instrumentID:int lowerLimit1:double lowerLimit2:double upperLimit1:double
                                upperLimit2:double
read_comp_four_limit            instrumentID:int lowerLimit1:double_out lowerLimit2:double_out upperLimit1:double_out
                                upperLimit2:double_out
peak_detection_state            instrumentID:int state:int
read_peak_detection_state       instrumentID:int state:int_out
read_peak_values                instrumentID:int minValue:double_out maxValue:double_out diffValue:double_out
tare_state                      instrumentID:int state:int
read_tare_state                 instrumentID:int state:int_out
read_tare_value                 instrumentID:int tareValue:double_out
start_measure                   instrumentID:int
read_measure                    instrumentID:int value:double_out unit:text_out comparatorValue:text_out
read_string_measure             instrumentID:int value:text_out comp_value:text_out
stop_measure                    instrumentID:int
system_serial_set_para          instrumentID:int interfaceType:int groupAddress:int userAddress:int baudRate:int
                                DBitsParitySBits:int parity:int blockCheck:int charDelay:int
read_system_serial_para         instrumentID:int interfaceType:int_out groupAddress:int_out userAddress:int_out
                                baudRate:int_out DBitsParitySBits:int_out parity:int_out blockCheck:int_out
                                charDelay:int_out
system_serial_accept            instrumentID:int
send_scpi                       instrumentID:int sendSCPIMessage:text
receive_scpi                    instrumentID:int sendSCPIMessage:text instrumentAnswers:text_out
store_memory                    instrumentID:int memoryNo:int
get_status                      instrumentID:int
recall_memory                   instrumentID:int memoryNo:int
set_display_contrast            instrumentID:int contrast:double
read_display_contrast           instrumentID:int contrast:double_out
system_error                    instrumentID:int systemError:text_out
system_keyboard                 instrumentID:int keyboard:int
system_security                 instrumentID:int code:int
read_system_security            instrumentID:int code:int_out
logg_state                      instrumentID:int datenlogger:int
read_logg_state                 instrumentID:int data_logger_state:int_out
clear_block                     instrumentID:int block:int
select_block                    instrumentID:int block:int
read_selected_block             instrumentID:int selectedBlock:int_out
read_count                      instrument_ID:int count:int_out block:int
read_data                       instrumentID:int block:int number:int value:float_out
read_data_block                 instrumentID:int block:int adresse:int data:floats_out
set_block_parameter             instrumentID:int block:int size:int name:text filter:int XVal:int time:double
                                delta:double
read_block_parameter            instrumentID:int size:int_out block:int name:text_out filter:int_out XVal:int_out
                                time:double_out delta:double_out
read_eval                       instrumentID:int block:int minimum:double_out stdDeviation:double_out
                                maximum:double_out meanValue:double_out
close                           instrumentID:int
set_port_device                 COMPort:int deviceName:text
status_text                     status:int
reset_scan                      COMPort:int
cancel                          COMPort:int
"""

# What a function returns, where it is not its status.
_RESULT_TYPES: Mapping[str, Any] = {"status_text": ctypes.c_char_p}

# Calls that may wait for seconds (the start wait, the fetch loop, the tare
# wait, a scan probe, an opening with a long time-out): on the main thread
# they run so that Ctrl-C cancels them (see Library.call_status).
_LONG_CALLS = frozenset({"start_measure", "read_measure", "read_string_measure", "read_tare_value",
                         "init_device", "init_all_devices"})
# The calls whose first input is their port.
_PORT_CALLS = frozenset({"init_device", "init_all_devices"})
# How long the main thread waits for a long call before it looks for Ctrl-C again.
_WAIT_SLICE = 0.05
# How long a worker thread may take to start running.
_START_GRACE = 1.0

# Optional functions: used only when the loaded library exports them.
_OPTIONAL_PROTOTYPES = """
set_trace                       callback:trace_callback context:pointer
"""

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


def _new_int() -> Any:
    return ctypes.c_int(_INT_SENTINEL)


def _new_double() -> Any:
    return ctypes.c_double(math.nan)


def _new_float() -> Any:
    return ctypes.c_float(math.nan)


def _new_floats() -> Any:
    return (ctypes.c_float * BLOCK_VALUES)(*([math.nan] * BLOCK_VALUES))


def _new_text() -> Any:
    return ctypes.create_string_buffer(TEXT_SIZE)


def _holds_number(value: Any) -> bool:
    return not (math.isnan(value) if isinstance(value, float) else value == _INT_SENTINEL)


@dataclass(frozen=True)
class _Kind:
    """How one kind of parameter is declared, passed in and read out."""

    ctype: Any
    new_output: Optional[Callable[[], Any]] = None  # outputs only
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


@dataclass(frozen=True)
class Prototype:
    """One exported function: its C name and its parameters as (name, kind)."""

    name: str
    parameters: Tuple[Tuple[str, str], ...]

    @property
    def symbol(self) -> str:
        return "qm4170_" + self.name

    @property
    def input_count(self) -> int:
        return sum(1 for _, kind in self.parameters if _KINDS[kind].new_output is None)

    def argument_name(self, position: int) -> Optional[str]:
        """The parameter that the argument check of ``position`` (1-based) tests."""
        names = _CHECK_NAMES.get(self.name) or [name for name, _ in self.parameters]
        return names[position - 1] if 0 < position <= len(names) else None


def _parse_prototypes(table: str) -> Dict[str, Prototype]:
    entries: List[List[str]] = []
    for line in table.strip().splitlines():
        if line[:1].isspace():
            entries[-1] += line.split()
        else:
            entries.append(line.split())
    return {name: Prototype(name, tuple(tuple(p.split(":")) for p in parameters))  # type: ignore[misc]
            for name, *parameters in entries}


PROTOTYPES = _parse_prototypes(_PROTOTYPES)
OPTIONAL_PROTOTYPES = _parse_prototypes(_OPTIONAL_PROTOTYPES)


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


def candidates(environ: Mapping[str, str] = os.environ, package_dir: Path = _PACKAGE_DIR,
               source_tree_library: Path = _SOURCE_TREE_LIBRARY) -> Iterator[Path]:
    """The absolute paths tried, in order, when no path is given.

    ``$QM4170_LIBRARY`` when it is set (then nothing else), else the library
    next to the package, the build tree's, and the system's.
    """
    given = environ.get(ENVIRONMENT_VARIABLE)
    if given:
        yield Path(os.path.abspath(given))
        return
    yield package_dir / SONAME
    yield source_tree_library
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


def _text_argument(value: Any) -> Optional[bytes]:
    if value is None or isinstance(value, bytes):
        return value
    return os.fsencode(value) if isinstance(value, os.PathLike) else str(value).encode("latin-1")


class Library:
    """The loaded library: every function of the table, called through :meth:`call`.

    Calls are serialised by a lock, so that instruments may be used from
    several threads; the library itself takes one call at a time.
    """

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self._dll = ctypes.CDLL(str(path))
        except OSError as error:
            raise LibraryError(f"cannot load {path}: {error}") from error
        missing = [p.symbol for p in PROTOTYPES.values() if not hasattr(self._dll, p.symbol)]
        if missing:
            raise LibraryError(f"{path} lacks " + ", ".join(missing))
        self.prototypes = dict(PROTOTYPES)
        self.prototypes.update((n, p) for n, p in OPTIONAL_PROTOTYPES.items() if hasattr(self._dll, p.symbol))
        for prototype in self.prototypes.values():
            function = getattr(self._dll, prototype.symbol)
            function.argtypes = [_KINDS[kind].ctype for _, kind in prototype.parameters]
            function.restype = _RESULT_TYPES.get(prototype.name, ctypes.c_int)
        self.lock = threading.RLock()
        self.in_callback = False  # set while the trace callback runs
        self.callback_error: Optional[BaseException] = None  # raised by it, to be raised after the call

    def has(self, name: str) -> bool:
        """Whether the library exports ``qm4170_<name>``."""
        return name in self.prototypes

    def call_status(self, name: str, *inputs: Any, port: Optional[int] = None) -> Tuple[int, Any]:
        """Calls ``qm4170_<name>`` with the inputs in order; returns its status and outputs.

        Outputs are allocated here and returned as a value (one output), a
        tuple (several) or None. Raises :class:`AnswerError` when the call
        succeeded but a numeric output holds no number: a real is NaN, or an
        int was left unwritten. ``port`` is the port an instrument's call
        talks on: Ctrl-C cancels a long call on it (see :meth:`_cancellable`).
        """
        prototype = self.prototypes[name]
        if len(inputs) != prototype.input_count:
            raise TypeError(f"{prototype.symbol} takes {prototype.input_count} inputs, not {len(inputs)}")
        arguments: List[Any] = []
        outputs: List[Tuple[str, _Kind, Any]] = []
        given = iter(inputs)
        for parameter, kind_name in prototype.parameters:
            kind = _KINDS[kind_name]
            if kind.new_output is not None:
                out = kind.new_output()
                outputs.append((parameter, kind, out))
                arguments.append(out)
            elif kind_name == "int":
                arguments.append(_int_argument(next(given), prototype, parameter))
            elif kind_name == "double":
                arguments.append(float(next(given)))
            elif kind_name == "text":
                arguments.append(_text_argument(next(given)))
            else:
                arguments.append(next(given))
        with self.lock:
            if self.in_callback:
                raise RuntimeError("the trace callback must not call the library")
            function = getattr(self._dll, prototype.symbol)
            port = inputs[0] if name in _PORT_CALLS else port
            if name in _LONG_CALLS and port is not None and threading.current_thread() is threading.main_thread():
                status = self._cancellable(function, arguments, port)
            else:
                status = function(*arguments)
            error, self.callback_error = self.callback_error, None
        if error is not None:
            raise error
        values = [kind.read(out) for _, kind, out in outputs]
        if status == 0:
            missing = [p for (p, kind, _), v in zip(outputs, values) if not kind.holds_value(v)]
            if missing:
                raise unreadable(prototype.symbol, "the answer held no value of the expected form for "
                                  + ", ".join(missing))
        return status, (None if not values else values[0] if len(values) == 1 else tuple(values))

    def _cancellable(self, function: Any, arguments: List[Any], port: int) -> int:
        """Runs a long call so that Ctrl-C raises KeyboardInterrupt at once and cancels it.

        Python runs its signal handlers on the main thread between bytecodes,
        never inside a C call, so the call runs in a worker thread while the
        main thread waits for it in short slices. On KeyboardInterrupt it
        cancels the call on ``port`` (qm4170_cancel, again each slice: a cancel
        that comes before the call has begun is forgotten) and raises the
        interrupt once the call has ended, so that no call goes on behind it.
        """
        outcome: List[Any] = []
        started, done = threading.Event(), threading.Event()

        def run() -> None:
            started.set()
            try:
                outcome.append(function(*arguments))
            except BaseException as error:  # noqa: B902 - raised again on the calling thread
                outcome.append(error)
            finally:
                done.set()

        try:
            threading.Thread(target=run, daemon=True, name="qm4170 call").start()
            while not done.wait(_WAIT_SLICE):
                pass
        except KeyboardInterrupt:
            # Ctrl-C inside start() may have come before the thread existed: then nothing runs.
            if started.wait(_START_GRACE):
                while not done.is_set():
                    self._dll.qm4170_cancel(port)
                    done.wait(_WAIT_SLICE)
            raise
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return int(outcome[0])

    def call(self, name: str, *inputs: Any, port: Optional[int] = None) -> Any:
        """As :meth:`call_status`, returning the outputs and raising the error of any status but 0."""
        status, outputs = self.call_status(name, *inputs, port=port)
        if status != 0:
            raise self.error(name, status)
        return outputs

    def status_text(self, status: int) -> str:
        """The library's text of a status code (``qm4170_status_text``)."""
        return self._dll.qm4170_status_text(status).decode("ascii")

    def error(self, name: str, status: int) -> Exception:
        """The exception for ``status`` returned by ``qm4170_<name>``."""
        prototype = self.prototypes[name]
        return error_for(status, prototype.symbol, self.status_text(status),
                         prototype.argument_name(-status) if status < 0 else None)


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
