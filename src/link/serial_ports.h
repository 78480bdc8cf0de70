// What both serial backends share: ports by number, the outcome of the latest
// operation, and the received bytes that wait in the library to be read, with
// the two reads over them. A backend brings its Port (with is_open(),
// `timeout` and `input`) and fill(), which makes at least one byte available.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "serial_services.h"

namespace qm4170 {

struct InputBuffer {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] bool empty() const { return begin >= end; }
  void drop() { begin = end = 0; }
  std::uint8_t take() { return bytes[begin++]; }
};

template <typename Port>
class SerialPorts : public SerialServices {
 public:
  int ComRdByte(int port) final {
    Port* p = open_port(port);
    if (p == nullptr) return last_error_;
    if (!fill(*p, Timer() + p->timeout)) return last_error_;
    succeed();
    return p->input.take();
  }

  // The whole read is bounded by one time-out of the port.
  int ComRdTerm(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) final {
    Port* p = open_port(port);
    if (p == nullptr) return 0;
    const double deadline = Timer() + p->timeout;
    std::size_t count = 0;
    while (count < buffer.size()) {
      if (!fill(*p, deadline)) return static_cast<int>(count);
      const std::uint8_t byte = p->input.take();
      if (byte == terminator) break;
      buffer[count++] = byte;
    }
    succeed();
    return static_cast<int>(count);
  }

  int GetRs232Err() final { return last_error_; }

 protected:
  // Makes at least one received byte available in p.input by `deadline`;
  // false with the error recorded when none came.
  virtual bool fill(Port& p, double deadline) = 0;

  Port* port_by_number(int port) {
    return port >= 1 && port <= kMaxPort ? &ports_[static_cast<std::size_t>(port - 1)] : nullptr;
  }

  // The open port, or null with the error recorded (port 0 is never open).
  Port* open_port(int port) {
    Port* p = port_by_number(port);
    if (p == nullptr || !p->is_open()) {
      fail(p == nullptr && port != 0 ? kSerialBadPort : kSerialNotOpen);
      return nullptr;
    }
    return p;
  }

  void fail(int error) { last_error_ = error; }
  void succeed() { last_error_ = kSerialOk; }

  std::array<Port, kMaxPort> ports_{};
  int last_error_ = kSerialOk;
};

}  // namespace qm4170
