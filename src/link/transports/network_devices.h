// The devices of the network's device names (network_address.h), on a
// connection that the platform's backend makes: the port table opens them
// in place of a path's device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "byte_stream.h"
#include "network_address.h"
#include "serial_ports.h"

namespace qm4170 {

// Connects to the address within `seconds`.
using StreamConnector = std::function<ConnectedStream(const NetworkAddress& address, double seconds)>;

// The device named `device` (tcp://... or rfc2217://...), connected by
// `connect` within setup_bound(timeout) (`timeout` is the port's), whose
// later waits the port's time-out bounds.
OpenedDevice open_network_device(const std::string& device, double timeout, const StreamConnector& connect);

// A scan shortens the port's time-out to a tenth; the round trips that set up
// a connection over a few hops (connecting, and on rfc2217:// the Telnet
// negotiation and the line settings) still get this long.
inline constexpr double kShortestSetupBound = 1.0;
inline double setup_bound(double timeout) { return std::max(timeout, kShortestSetupBound); }

// A flush drops what has arrived without waiting for more, up to this many
// bytes: far more than a late answer or noise leaves behind, so that a peer
// that sends without pause holds a flush only while this much is read. What
// it leaves is met by the reads as the noise it is.
inline constexpr std::size_t kLongestFlush = 64 * 1024;

// Drops what `receive_at_once` hands over (a count, or a negative error)
// until it reports an error or kLongestFlush bytes have gone: that error
// (kSerialTimeout once nothing more is there), or 0 at the bound.
int drop_arrived(const std::function<int()>& receive_at_once);

// What a server that hangs up says as it does ("Port already in use"): the
// first line of `received`, cut to kLongestServerWords characters, after ": ";
// or nothing when that line is empty or holds what is not printable (an
// instrument's frame, say).
inline constexpr std::size_t kLongestServerWords = 80;
std::string server_words(std::span<const std::uint8_t> received);

// The link's bytes as they are; no modem lines, no line settings, and no
// waits but the reads' and the writes', which their deadlines bound.
std::unique_ptr<PortDevice> make_raw_tcp_device(std::unique_ptr<ByteStream> stream, double timeout);
// Telnet with the COM port control option: the server sets its line as the
// port is configured and switches RTS and DTR as the escape codes ask.
std::unique_ptr<PortDevice> make_com_port_device(std::unique_ptr<ByteStream> stream, double timeout);

}  // namespace qm4170
