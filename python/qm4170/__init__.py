"""Python binding of libqm4170, the driver library of the QM4170 process-measuring indicator.

::

    import qm4170

    with qm4170.open(port=1, device="/dev/ttyUSB0", address=(0, 3)) as instrument:
        print(instrument.identification)
        instrument.input_configuration = qm4170.InputConfiguration(range=qm4170.VoltageRange.V10)
        print(instrument.measure())

The library is loaded from an absolute path at the first call: the one given
to :func:`load` or in ``$QM4170_LIBRARY``, else ``libqm4170.so.0`` next to this
package (the build's copy of the package, in ``build/default/python``, and an
installed one carry a link to theirs), else the system's library directories. :mod:`qm4170.sim` runs the simulated instruments;
:func:`list_ports` lists the machine's serial ports without the library.
"""

from ._library import Library, candidates, load, locate
from .bus import cancel, open, rs485_mode, scan, set_port_device, set_rs485, set_trace, trace_supported
from .enums import (AnalogOutputType, AveragingType, CalibrationLevel, ComparatorControl, ComparatorType,
                    InputFilter, InstrumentStatus, LoggerFilter, MeasurementMode, Memory, OutputShape, OutputSupply,
                    ReferencePoint, Rs485Line, Rs485Mode, TraceDirection, Unit, VoltageRange)
from .errors import (AnswerError, ArgumentError, CallCancelled, InstrumentStatusError, LibraryError, LinkError,
                     NoAnswerError, NotAcceptedError, PortBusyError, Qm4170Error, Qm4170Timeout, SerialPortError,
                     SlotError)
from .handles import InUseError
from .instrument import Instrument
from .logbook import LOG_FIELDS, log, write_csv
from .ports import SerialPort, list_ports
from .records import (Address, BlockParameters, CalibrationPoint, CalibrationPoints, ComparatorConfiguration,
                      Configuration, ErrorEntry, Evaluation, FourLimits, InputConfiguration, Measurement,
                      MeasurementText, OutputConfiguration, PeakValues, SensorValues, SerialParameters, TwoLimits)

__version__ = "0.1.0"

# Not "open", which would shadow the builtin in a star import: it is qm4170.open.
__all__ = [
    "Library", "candidates", "load", "locate",
    "cancel", "rs485_mode", "scan", "set_port_device", "set_rs485", "set_trace", "trace_supported",
    "AnalogOutputType", "AveragingType", "CalibrationLevel", "ComparatorControl", "ComparatorType", "InputFilter",
    "InstrumentStatus", "LoggerFilter", "MeasurementMode", "Memory", "OutputShape", "OutputSupply",
    "ReferencePoint", "Rs485Line", "Rs485Mode", "TraceDirection", "Unit", "VoltageRange",
    "AnswerError", "ArgumentError", "CallCancelled", "InstrumentStatusError", "LibraryError", "LinkError",
    "NoAnswerError", "NotAcceptedError", "PortBusyError", "Qm4170Error", "Qm4170Timeout", "SerialPortError",
    "SlotError", "InUseError",
    "Instrument",
    "LOG_FIELDS", "log", "write_csv",
    "SerialPort", "list_ports",
    "Address", "BlockParameters", "CalibrationPoint", "CalibrationPoints", "ComparatorConfiguration",
    "Configuration", "ErrorEntry", "Evaluation", "FourLimits", "InputConfiguration", "Measurement",
    "MeasurementText", "OutputConfiguration", "PeakValues", "SensorValues", "SerialParameters", "TwoLimits",
]
