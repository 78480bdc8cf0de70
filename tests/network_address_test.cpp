// The network device names: what each gives, and why a bad one is refused,
// at binding time by qm4170_set_port_device as well.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "network_address.h"
#include "transports.h"
#include "qm4170.h"

namespace qm4170 {
namespace {

// Each name is first parsed directly and then bound to port 1, so the parser and the exported call
// must agree on it. An IPv6 host comes out without its brackets but with its zone:
// "[fe80::1%eth0]:65535" gives host "fe80::1%eth0" and port 65535.
TEST(NetworkAddress, GoodNamesGiveTheirTransportHostAndPort) {
  const struct {
    const char* name;
    std::string_view scheme;
    const char* host;
    int port;
  } cases[] = {
      {"tcp://10.0.0.5:4001", "tcp", "10.0.0.5", 4001},
      {"rfc2217://localhost:4002", "rfc2217", "localhost", 4002},
      {"tcp://[::1]:1", "tcp", "::1", 1},
      {"rfc2217://[fe80::1%eth0]:65535", "rfc2217", "fe80::1%eth0", 65535},
      {"tcp://bus-7.plant.example:23", "tcp", "bus-7.plant.example", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names_network_device(c.name));
    NetworkAddress address;
    // An empty string means success; otherwise the result is the reason for the refusal.
    EXPECT_EQ(parse_network_address(c.name, address), "");
    // Must stop the test here, since the next check dereferences the pointer.
    ASSERT_NE(address.transport, nullptr);
    EXPECT_EQ(address.transport->scheme, c.scheme);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(qm4170_set_port_device(1, c.name), 0);
  }
}

// The rows also fix which reason is given: "-1" and 99999999999, too big for a 32-bit int, count
// as numbers out of range, while "40x1" and "4001/" are not numbers. After a closing bracket only
// a colon introduces the port, so "[::1]4001" has none.
TEST(NetworkAddress, BadNamesAreRefusedWithWhatIsWrong) {
  const struct {
    const char* name;
    const char* words;
  } cases[] = {
      {"tcp://10.0.0.5", "no port after the host"},
      {"tcp://10.0.0.5:", "no port after the host"},
      {"tcp://[::1]", "no port after the host"},
      {"tcp://[::1]4001", "no port after the host"},
      {"tcp://:4001", "no host"},
      {"rfc2217://[]:4001", "no host"},
      {"tcp://host:0", "the port is outside 1..65535"},
      {"tcp://host:65536", "the port is outside 1..65535"},
      {"tcp://host:99999999999", "the port is outside 1..65535"},
      {"tcp://host:-1", "the port is outside 1..65535"},
      {"tcp://host:40x1", "the port is not a number"},
      {"tcp://host:4001/", "the port is not a number"},
      {"tcp://[::1:4001", "the bracket of the IPv6 address is not closed"},
      {"tcp://::1:4001", "an IPv6 address goes in brackets: [::1]:4001"},
      {"tcp://a/b:4001", "the host is not a name or an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkAddress address;
    EXPECT_EQ(parse_network_address(c.name, address), c.words);
    EXPECT_EQ(qm4170_set_port_device(1, c.name), -2);
    char text[qm4170_MAX_CMD] = {};
    // Reading the text succeeds with 0 although the binding before it failed.
    EXPECT_EQ(qm4170_port_error_text(1, text), 0);
    EXPECT_EQ(text, std::string(c.name) + ": " + c.words);
  }
  // Paths stay paths, whatever they look like.
  for (const char* path : {"/dev/ttyUSB0", "./tcp://x", "TCP://host:1", "tcp:/host:1"}) {
    SCOPED_TRACE(path);
    // Only a lower-case scheme with "://" at the very start makes a network name.
    EXPECT_FALSE(names_network_device(path));
    EXPECT_EQ(qm4170_set_port_device(1, path), 0);
  }
  // Null is accepted too, and takes the last path off port 1.
  EXPECT_EQ(qm4170_set_port_device(1, nullptr), 0);
}

}  // namespace
}  // namespace qm4170
