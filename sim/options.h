// The command line of qm4170-sim: its options with their values checked, and
// its help.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "pty_line.h"

namespace qm4170sim {

extern const char* const kUsage;

struct Options {
  enum Request { kServe, kHelp, kVersion };
  Request request = kServe;
  std::string link;
  std::string journal;
  std::vector<Address> instruments{{0, 0}};
  bool block_check = true;
  LineOptions line;
  Signal signal;
  ErrorEvents error_events = ErrorEvents::kPerResult;
  std::uint32_t random_start = 1;
  FaultPlan line_faults;
  std::map<std::pair<int, int>, FaultPlan> instrument_faults;
};

// A command line that cannot be served; the text is one line that names the
// option and the values it takes.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The options of `argv`, every value checked before anything is opened.
Options parse_options(int argc, char** argv);

}  // namespace qm4170sim
