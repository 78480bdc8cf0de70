/*
 * Holds the fixed table that pairs each scheme with its device factory, and looks device names up
 * in it.
 */
#include "transports.h"

#include <algorithm>
#include <array>

#include "network_devices.h"

namespace qm4170 {

namespace {

constexpr std::array<Transport, 2> kTransports{{
    {"tcp", make_raw_tcp_device},
    {"rfc2217", make_com_port_device},
}};

}  // namespace

std::span<const Transport> transports() { return kTransports; }

const Transport* transport_of(std::string_view device) {
  const auto* found = std::ranges::find_if(kTransports, [&](const Transport& t) {
    return device.starts_with(t.scheme) && device.substr(t.scheme.size()).starts_with(kSchemeEnd);
  });
  return found == kTransports.end() ? nullptr : &*found;
}

}  // namespace qm4170
