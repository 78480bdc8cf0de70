"""An installed qm4170 binding as a program outside the source tree uses it.

    open_instrument.py LIBRARY PACKAGE

imports qm4170, which must be the package in the directory PACKAGE, starts
qm4170-sim through qm4170.sim (found on PATH), opens the instrument 0:3 on it,
checks that the binding loaded the library LIBRARY and prints the
instrument's identification.
"""

import sys
from pathlib import Path

import qm4170
from qm4170.sim import Simulator

expected_library, expected_package = (Path(a).resolve() for a in sys.argv[1:3])
package = Path(qm4170.__file__).resolve()
if package.parent != expected_package:
    sys.exit(f"qm4170 is imported from {package.parent}, not from {expected_package}")
with Simulator(instruments=[(0, 3)]) as simulator:
    with qm4170.open(device=simulator.device, address=(0, 3), baud=38400) as instrument:
        identification = instrument.identification
loaded = qm4170.load().path.resolve()
if loaded != expected_library:
    sys.exit(f"the binding in {package.parent} loaded {loaded}, not {expected_library}")
print(f"{identification} (package {package.parent}, library {loaded})")
