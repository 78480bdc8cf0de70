// Rates without a Bxxx constant, through termios2. Kept apart because the
// kernel's termios headers clash with the C library's <termios.h>.
#pragma once

namespace qm4170::posix {

// Sets any whole input and output rate on a configured descriptor and reads it
// back; false when the driver does not take exactly that rate.
bool set_custom_rate(int fd, int baud);

}  // namespace qm4170::posix
