// The devices of the network's device names (network_address.h), on a
// connection that the platform's backend makes: the port table opens them
// in place of a path's device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "network_address.h"
#include "serial_ports.h"

namespace qm4170 {

// Connects to the address within `seconds`.
using StreamConnector = std::function<ConnectedStream(const NetworkAddress& address, double seconds)>;

// The device named `device` (tcp://... or rfc2217://...), connected by
// `connect` within `timeout` (the port's time-out, at least
// kShortestConnectBound), whose later waits the port's time-out bounds.
OpenedDevice open_network_device(const std::string& device, double timeout, const StreamConnector& connect);

// A scan shortens the port's time-out to a tenth; a connection over a few
// hops still gets this long.
inline constexpr double kShortestConnectBound = 1.0;

// The link's bytes as they are; no modem lines, no line settings.
std::unique_ptr<PortDevice> make_raw_tcp_device(std::unique_ptr<ByteStream> stream);
// Telnet with the COM port control option: the server sets its line as the
// port is configured and switches RTS and DTR as the escape codes ask.
std::unique_ptr<PortDevice> make_com_port_device(std::unique_ptr<ByteStream> stream, double timeout);

}  // namespace qm4170
