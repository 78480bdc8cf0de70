// Which buses share a worker process. The library gives a process four
// ports, and its link settings (character time from the rate, block check,
// RS-485 mode) and its table of open addresses are the process's: buses in
// one process must agree on those settings and not share an address.
#pragma once

#include <cstddef>
#include <vector>

#include "config.h"

namespace qm4170d {

inline constexpr std::size_t kPortsPerProcess = 4;

// The buses of each worker process, as indices into config.buses: each bus
// joins the first process, in the file's order, that it fits in.
std::vector<std::vector<std::size_t>> group_buses(const Config& config);

}  // namespace qm4170d
