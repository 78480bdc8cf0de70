// Who switches a port's transmitter on an RS-485 bus: the port's driver, in
// its own RS-485 mode, where it has one and the line is RTS; else the bus
// write, with the escape codes around every write.
#pragma once

namespace qm4170 {

// Brings the driver's RS-485 mode of `port` in line with the link settings:
// on in RS-485 mode on RTS (RTS after sending for one character time at the
// port's rate), off otherwise. The driver is asked only when that changes.
void apply_direction_control(int port);
// The same for every port opened so far.
void apply_direction_control_to_every_port();

}  // namespace qm4170
