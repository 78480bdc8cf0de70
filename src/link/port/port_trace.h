// What a port reports to the trace callback, under the port's lock: every
// write, every byte read, and a note of who switches its RS-485 transmitter.
// Without a callback it costs a test of one pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port.h"

namespace qm4170 {

inline void trace_bytes(const Port& p, int port, int direction, const std::uint8_t* bytes, std::size_t count) {
  if (p.trace.callback != nullptr && count > 0) {
    p.trace.callback(p.trace.context, port, direction, bytes, static_cast<int>(count));
  }
}

// What came of handing RTS to the driver, or of taking it back; nothing for
// a port that is not open.
void trace_rs485(const Port& p, int port, const Rs485Settings& settings, int result);

}  // namespace qm4170
