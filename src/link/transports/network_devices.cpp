/*
 * Opens a network device by parsing its name, connecting and handing the stream to the transport's
 * device, a failed parse or connection ending it with its words; two helpers serve the devices'
 * flushes and hang-up messages.
 */
#include "network_devices.h"

#include <algorithm>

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
  // The bound is checked between receives, so the last one may pass it by less than its own size.
  for (std::size_t dropped = 0; dropped < kLongestFlush;) {
    const int received = receive_at_once();
    if (received < 0) return received;
    dropped += static_cast<std::size_t>(received);
  }
  return kSerialOk;
}

std::string server_words(std::span<const std::uint8_t> received) {
  const auto line_end = std::ranges::find_if(received, [](std::uint8_t b) { return b == '\r' || b == '\n'; });
  const std::string line(received.begin(), line_end);
  // Judged before the cut to 80: an unprintable byte at position 100 still suppresses the whole
  // line.
  const bool printable = std::ranges::all_of(line, [](char c) { return c >= ' ' && c <= '~'; });
  return line.empty() || !printable ? std::string() : ": " + line.substr(0, kLongestServerWords);
}

}  // namespace qm4170
