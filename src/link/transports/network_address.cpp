/*
 * Splits a device name from front to back: the scheme picks the transport, brackets or the first
 * colon bound the host, and parse_port reads what follows the colon. The first check that fails
 * ends the parse with its words. The caller's address is written only after the last check, so a
 * failure leaves it as it was.
 */
#include "network_address.h"

#include <charconv>

#include "transports.h"

namespace qm4170 {

namespace {

// "tcp://HOST:PORT or rfc2217://HOST:PORT", from the table of transports.
std::string accepted_forms() {
  std::string forms;
  for (const Transport& t : transports()) {
    forms += (forms.empty() ? "" : " or ") + std::string(t.scheme) + "://HOST:PORT";
  }
  return forms;
}

// The port after the host's colon: empty, or what is wrong with it.
std::string parse_port(std::string_view text, int& port) {
  if (text.empty()) return "no port after the host";
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  // "40a" stops short of the end and is no number; "99999999999" is read to its end but overflows,
  // so it falls to the range check below.
  if (stop != end || error == std::errc::invalid_argument) return "the port is not a number";
  if (error != std::errc() || port < 1 || port > 65535) return "the port is outside 1..65535";
  return {};
}

}  // namespace

bool names_network_device(std::string_view device) { return transport_of(device) != nullptr; }

std::string parse_network_address(std::string_view device, NetworkAddress& address) {
  const Transport* transport = transport_of(device);
  if (transport == nullptr) return "not a network device (" + accepted_forms() + ")";
  std::string_view rest = device.substr(transport->scheme.size() + kSchemeEnd.size());
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "the bracket of the IPv6 address is not closed";
    // For "[::1]:4001" close is 4: the host becomes "::1" and rest ":4001".
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "no port after the host";
  } else {
    host = rest.substr(0, rest.find(':'));
    rest = rest.substr(host.size());
    // Comes before the empty-host check, so that "::1:4001", whose host ends at its first colon
    // and is empty, gets the hint about brackets.
    if (rest.find(':', 1) != std::string_view::npos) return "an IPv6 address goes in brackets: [::1]:4001";
  }
  if (host.empty()) return "no host";
  if (host.find_first_of("/[] ") != std::string_view::npos) return "the host is not a name or an address";
  if (rest.empty()) return "no port after the host";
  int port = 0;
  if (std::string words = parse_port(rest.substr(1), port); !words.empty()) return words;
  address = {transport, std::string(host), port};
  return {};
}

}  // namespace qm4170
