// The driver's own RS-485 direction control on Linux (TIOCSRS485), apart from
// the rest of the backend so that a test can hand it an ioctl of its own:
// ptys have no RS-485 mode.
#pragma once

#include <linux/serial.h>

#include "serial_services.h"

namespace qm4170::posix {

// ioctl(fd, request, settings); the serial core writes back what it took.
using Rs485Ioctl = int (*)(int fd, unsigned long request, serial_rs485* settings);

int system_rs485_ioctl(int fd, unsigned long request, serial_rs485* settings);

// TIOCSRS485 with `settings`: 0, or kSerialNoSuchLine when the driver refuses
// the call or, asked for the mode, takes the call but leaves the mode off.
int set_rs485(int fd, const Rs485Settings& settings, Rs485Ioctl control = system_rs485_ioctl);

}  // namespace qm4170::posix
