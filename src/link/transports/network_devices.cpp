#include "network_devices.h"

#include "transports.h"

namespace qm4170 {

OpenedDevice open_network_device(const std::string& device, double timeout, const StreamConnector& connect) {
  NetworkAddress address;
  if (std::string words = parse_network_address(device, address); !words.empty()) {
    return {nullptr, kSerialOpenFailed, words};
  }
  ConnectedStream connected = connect(address, setup_bound(timeout));
  if (connected.stream == nullptr) return {nullptr, connected.error, connected.failure};
  return {address.transport->make_device(std::move(connected.stream), timeout), kSerialOk, {}};
}

int drop_arrived(const std::function<int()>& receive_at_once) {
  for (std::size_t dropped = 0; dropped < kLongestFlush;) {
    const int received = receive_at_once();
    if (received < 0) return received;
    dropped += static_cast<std::size_t>(received);
  }
  return kSerialOk;
}

}  // namespace qm4170
