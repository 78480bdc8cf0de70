/*
 * Splits the configured buses into groups by first fit: in config order, each bus joins the
 * earliest group that accepts it, or starts a new one. Buses in a group have equal link settings
 * and share no instrument address with one another.
 */
#include "bus_groups.h"

#include <algorithm>
#include <set>
#include <utility>

namespace qm4170d {

namespace {

using Address = std::pair<int, int>;

bool same_link_settings(const BusConfig& a, const BusConfig& b) {
  const auto rs485 = [](const BusConfig& bus) {
    // Two buses without RS-485 both give (-1, -1) and so compare equal.
    return bus.rs485 ? std::pair(bus.rs485->control_line, bus.rs485->active_state) : std::pair(-1, -1);
  };
  return a.baud == b.baud && a.block_check == b.block_check && rs485(a) == rs485(b);
}

struct Group {
  std::vector<std::size_t> buses;
  std::set<Address> addresses;
};

bool fits(const Group& group, const Config& config, const BusConfig& bus) {
  if (group.buses.size() >= kPortsPerProcess) return false;
  // Checking the first member is enough, as later ones had to match it to join; front() relies on
  // group_buses adding a bus to each new group at once.
  if (!same_link_settings(config.buses[group.buses.front()], bus)) return false;
  return std::none_of(bus.instruments.begin(), bus.instruments.end(), [&](const InstrumentConfig& i) {
    return group.addresses.count({i.group, i.user}) != 0;
  });
}

}  // namespace

std::vector<std::vector<std::size_t>> group_buses(const Config& config) {
  std::vector<Group> groups;
  for (std::size_t b = 0; b < config.buses.size(); ++b) {
    const BusConfig& bus = config.buses[b];
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return fits(g, config, bus); });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{});
    group->buses.push_back(b);
    for (const InstrumentConfig& i : bus.instruments) group->addresses.insert({i.group, i.user});
  }
  std::vector<std::vector<std::size_t>> buses;
  // Indices within each group ascend, because buses were visited in order.
  for (Group& g : groups) buses.push_back(std::move(g.buses));
  return buses;
}

}  // namespace qm4170d
