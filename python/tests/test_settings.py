"""The binding's settings against the header's: one vocabulary, one set of values."""

import inspect
import typing
import unittest
from dataclasses import fields

from support import qm4170  # noqa: F401  (the package of this source tree)

from qm4170 import Instrument
from qm4170._library import SETTINGS_BY_FIELD
from qm4170.enums import AnalogOutputType
from qm4170.records import (ComparatorConfiguration, Configuration, InputConfiguration, OutputConfiguration,
                            SerialParameters)

# Where each of the header's setting fields lives in the binding: a record's field, a property,
# or a method's parameter.
RECORDS = {"configuration": Configuration, "input_configuration": InputConfiguration,
           "output_configuration": OutputConfiguration, "comparator_configuration": ComparatorConfiguration,
           "serial_parameters": SerialParameters}
PROPERTY_TYPES = {"analog_output": AnalogOutputType, "security_code": int, "calibration_state": bool,
                  "calibration_unit": int, "comparator_state": bool, "peak_detection_state": bool,
                  "tare_state": bool}


def field_type(path: str):
    record, _, name = path.rpartition(".")
    if not record:
        assert isinstance(getattr(Instrument, name), property), f"Instrument has no setting {name}"
        return PROPERTY_TYPES[name]
    if record not in RECORDS:
        parameters = inspect.signature(getattr(Instrument, record)).parameters
        assert name in parameters, f"Instrument.{record} takes no {name}"
        return typing.get_type_hints(getattr(Instrument, record))[name]
    cls = RECORDS[record]
    assert name in {f.name for f in fields(cls)}, f"{cls.__name__} has no field {name}"
    return typing.get_type_hints(cls)[name]


class SettingsFollowTheHeader(unittest.TestCase):
    def test_each_selector_is_an_enum_of_the_headers_values(self):
        for path, setting in SETTINGS_BY_FIELD.items():
            with self.subTest(setting=setting.name):
                kind = field_type(path)
                if kind is bool:  # a flag: two values, named or a number 0..1
                    self.assertEqual((setting.lowest, setting.highest), (0, 1))
                elif setting.choices:
                    self.assertEqual([(m.name, m.value) for m in kind],
                                     [(member, value) for value, (member, _) in enumerate(setting.choices)])
                else:
                    self.assertIs(kind, int)

    def test_a_unit_names_itself_as_the_header_does(self):
        from qm4170.enums import Unit
        self.assertEqual([u.text for u in Unit], [name for _, name in SETTINGS_BY_FIELD["configuration.unit"].choices])


if __name__ == "__main__":
    unittest.main()
