/*
 * Splits a network device name into protocol, host and port, working from left to right: the
 * scheme picks the protocol, then the host is cut off, and what remains must be a colon and a
 * port. Each step returns its own words on failure, and the caller's address is written only once
 * everything has passed.
 */
#include "network_address.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qm4170 {

namespace {

struct Scheme {
  std::string_view prefix;
  NetworkProtocol protocol;
};

constexpr std::array<Scheme, 2> kSchemes{{
    {"tcp://", NetworkProtocol::kRawTcp},
    {"rfc2217://", NetworkProtocol::kRfc2217},
}};

const Scheme* scheme_of(std::string_view device) {
  const auto* const found =
      std::find_if(kSchemes.begin(), kSchemes.end(), [&](const Scheme& s) { return device.starts_with(s.prefix); });
  return found == kSchemes.end() ? nullptr : &*found;
}

// The port after the host's colon: empty, or what is wrong with it.
std::string parse_port(std::string_view text, int& port) {
  if (text.empty()) return "no port after the host";
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  // Trailing characters fail here, as in "4001x". A number too large for an int is still consumed
  // to its end, so it falls through to the range message.
  if (stop != end || error == std::errc::invalid_argument) return "the port is not a number";
  if (error != std::errc() || port < 1 || port > 65535) return "the port is outside 1..65535";
  return {};
}

}  // namespace

bool names_network_device(std::string_view device) { return scheme_of(device) != nullptr; }

std::string parse_network_address(std::string_view device, NetworkAddress& address) {
  const Scheme* scheme = scheme_of(device);
  if (scheme == nullptr) return "not a network device (tcp://HOST:PORT or rfc2217://HOST:PORT)";
  std::string_view rest = device.substr(scheme->prefix.size());
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "the bracket of the IPv6 address is not closed";
    // For "[::1]:4001" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":4001" remains.
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "no port after the host";
  } else {
    host = rest.substr(0, rest.find(':'));
    rest = rest.substr(host.size());
    // The search skips the colon that ends the host. "fe80::1" leaves "::1", whose second colon
    // gives away an unbracketed IPv6 address.
    if (rest.find(':', 1) != std::string_view::npos) return "an IPv6 address goes in brackets: [::1]:4001";
  }
  if (host.empty()) return "no host";
  if (host.find_first_of("/[] ") != std::string_view::npos) return "the host is not a name or an address";
  if (rest.empty()) return "no port after the host";
  int port = 0;
  if (std::string words = parse_port(rest.substr(1), port); !words.empty()) return words;
  address = {scheme->protocol, std::string(host), port};
  return {};
}

}  // namespace qm4170
