// The calls the soak makes: short scenarios of the function set, run in order
// on one instrument, each call with the status codes it may return besides
// those of every exchange, and the waits it may spend besides its messages.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "outputs.h"

namespace qm4170::soak {

struct Call {
  const char* name;
  int (*run)(int handle, Outputs& out);
  std::vector<int> also_returns = {};  // codes beyond 0, 231, 300 and 301
  double wait = 0.0;                   // the longest wait of its own, seconds
  int round = 0;                       // messages of one round of that wait
  bool scans = false;                  // a probe of the bus scan: it touches every address
  // The select frame (counted from 0) that begins the first pass of its wait,
  // for a wait whose later passes depend on whether the first one failed;
  // else -1.
  int first_pass = -1;
};

struct Scenario {
  std::vector<Call> calls;  // run in order; the first failure ends the scenario
  int repeat = 1;           // times the calls run in a row
};

// The scan's arguments: the soak's port, rate, time-out and block check.
struct ScanSettings {
  int port = 1;
  int baud = 9600;
  double timeout = 0.5;
};
void set_scan_settings(const ScanSettings& settings);

std::span<const Scenario> scenarios();

}  // namespace qm4170::soak
