// A connection to a terminal server as the network devices see it: bytes
// sent and received against deadlines on the stream's own clock, every wait
// ended at once by its port's cancel. A backend brings one on its sockets; a
// test brings one on a clock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial_services.h"

namespace qm4170 {

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  // All the bytes, by `deadline`: 0, kSerialTimeout, kSerialCancelled, or
  // kSerialDeviceLost when the connection has dropped.
  virtual int send(std::span<const std::uint8_t> bytes, double deadline) = 0;
  // What has arrived, waiting until `deadline` for the first byte: the count
  // (at least 1), kSerialTimeout, kSerialCancelled, or kSerialDeviceLost when
  // the connection has dropped (the server closed it or reset it).
  virtual int receive(std::span<std::uint8_t> buffer, double deadline) = 0;
  // The clock of the deadlines.
  virtual double now() = 0;
};

// What a connection attempt gave: the stream, or kSerialOpenFailed (or
// kSerialCancelled) and the system's words ("Connection refused").
struct ConnectedStream {
  std::unique_ptr<ByteStream> stream;
  int error = kSerialOk;
  std::string failure;
};

}  // namespace qm4170
