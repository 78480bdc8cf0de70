/*
 * Parses the name, connects through the supplied connector and wraps the stream in the device for
 * its protocol; a failure at either step returns no device, only an error and its words.
 */
#include "network_devices.h"

#include <algorithm>

namespace qm4170 {

OpenedDevice open_network_device(const std::string& device, double timeout, const StreamConnector& connect) {
  NetworkAddress address;
  if (std::string words = parse_network_address(device, address); !words.empty()) {
    return {nullptr, kSerialOpenFailed, words};
  }
  ConnectedStream connected = connect(address, std::max(timeout, kShortestConnectBound));
  if (connected.stream == nullptr) return {nullptr, connected.error, connected.failure};
  if (address.protocol == NetworkProtocol::kRawTcp) {
    return {make_raw_tcp_device(std::move(connected.stream)), kSerialOk, {}};
  }
  // This device gets the unraised time-out: at 0.1 s, connecting may take 1.0 s.
  return {make_com_port_device(std::move(connected.stream), timeout), kSerialOk, {}};
}

}  // namespace qm4170
