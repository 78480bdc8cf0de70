// The transports of the network's device names: one row each, the scheme
// that names it ("tcp" for "tcp://HOST:PORT") and what makes a port's device
// on a connection to the server. Reading a device name and opening its
// device both go by this table, so that a new transport is its own file and
// one row here.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "byte_stream.h"
#include "serial_ports.h"

namespace qm4170 {

// What follows the scheme in a device name.
inline constexpr std::string_view kSchemeEnd = "://";

struct Transport {
  std::string_view scheme;
  // The device on a connection made within the set-up bound; `timeout` is
  // the port's time-out, which bounds the device's later waits.
  std::unique_ptr<PortDevice> (*make_device)(std::unique_ptr<ByteStream> stream, double timeout);
};

std::span<const Transport> transports();

// The transport whose scheme and "://" begin `device`, or null.
const Transport* transport_of(std::string_view device);

}  // namespace qm4170
