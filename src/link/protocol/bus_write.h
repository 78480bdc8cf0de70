// Writing to the line. In RS-485 mode the transmitter is switched on with the
// before-write escape code and off with the after-write one, but only once the
// bytes have left the port and one more character time has passed, so that
// the last character is never cut off. A port whose driver switches RTS
// itself gets no escape codes, only the same wait.
#pragma once

#include <cstdint>
#include <span>

namespace qm4170 {

// Returns 0, or the serial error of the write or of what followed it.
int bus_write(int port, std::span<const std::uint8_t> bytes);
int bus_write_byte(int port, std::uint8_t byte);

}  // namespace qm4170
