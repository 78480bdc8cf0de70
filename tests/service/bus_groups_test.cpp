// Which buses share a worker process: at most four, with the same link
// settings and no address twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_groups.h"

namespace {

using qm4170d::BusConfig;
using qm4170d::Config;
using qm4170d::group_buses;

// Sets only the rate, the block check and the addresses, each pair being group then user; other
// settings, rs485 among them, keep their defaults, so cases differ only where they say so.
BusConfig bus(int baud, std::vector<std::pair<int, int>> addresses, bool block_check = true) {
  BusConfig b;
  b.baud = baud;
  b.block_check = block_check;
  for (const auto& [group, user] : addresses) {
    b.instruments.push_back({});
    b.instruments.back().group = group;
    b.instruments.back().user = user;
  }
  return b;
}

TEST(BusGroups, FourAProcessWithTheSameSettingsAndNoAddressTwice) {
  struct Case {
    const char* what;
    std::vector<BusConfig> buses;
    // Positions in buses, not addresses. The comparison is exact, so the order of the groups and
    // within them counts too.
    std::vector<std::vector<std::size_t>> groups;
  };
  // Its address differs from that of the bus it is paired with, so only the RS-485 setting can
  // separate them.
  BusConfig rs485 = bus(9600, {{0, 2}});
  rs485.rs485 = qm4170d::Rs485{};
  // In "an address on two buses", bus 1 repeats 0:2 and opens a second group; bus 2 would fit
  // either and is expected in the first.
  const std::vector<Case> cases = {
      {"one bus", {bus(9600, {{0, 1}})}, {{0}}},
      {"eight buses with their own addresses",
       {bus(9600, {{0, 1}}), bus(9600, {{0, 2}}), bus(9600, {{0, 3}}), bus(9600, {{0, 4}}), bus(9600, {{0, 5}}),
        bus(9600, {{0, 6}}), bus(9600, {{0, 7}}), bus(9600, {{0, 8}})},
       {{0, 1, 2, 3}, {4, 5, 6, 7}}},
      {"an address on two buses",
       {bus(9600, {{0, 1}, {0, 2}}), bus(9600, {{0, 2}}), bus(9600, {{0, 3}})},
       {{0, 2}, {1}}},
      {"two rates", {bus(9600, {{0, 1}}), bus(38400, {{0, 2}}), bus(9600, {{0, 3}})}, {{0, 2}, {1}}},
      {"block check off", {bus(9600, {{0, 1}}), bus(9600, {{0, 2}}, false)}, {{0}, {1}}},
      {"RS-485 on one", {bus(9600, {{0, 1}}), rs485}, {{0}, {1}}},
  };
  for (const Case& c : cases) {
    Config config;
    config.buses = c.buses;
    EXPECT_EQ(group_buses(config), c.groups) << c.what;
  }
}

}  // namespace
