// The device names that reach a bus behind a terminal server on the network:
// "SCHEME://HOST:PORT", the scheme one of the transports (transports.h):
// "tcp://HOST:PORT" (the link's bytes as they are) and "rfc2217://HOST:PORT"
// (Telnet with the COM port control option). HOST is an IPv4 address, a host
// name, or an IPv6 address in brackets ("[::1]").
#pragma once

#include <string>
#include <string_view>

namespace qm4170 {

struct Transport;

struct NetworkAddress {
  const Transport* transport = nullptr;
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;      // 1..65535
};

// Whether `device` names a network device (by its scheme) rather than a path.
bool names_network_device(std::string_view device);

// Reads a network device name: empty, or the words for what is wrong with it
// ("no port after the host").
std::string parse_network_address(std::string_view device, NetworkAddress& address);

}  // namespace qm4170
