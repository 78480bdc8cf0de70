// qm4170-sim of this build (QM4170_SIM_PATH) as a child process serving a
// pseudo-terminal, for the end-to-end tests and the benchmarks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "simulator_process.h"

namespace qm4170::testing {

class SimProcess : public qm4170sim::SimulatorProcess {
 public:
  // Starts the simulator with `arguments` and waits until it serves the link.
  explicit SimProcess(std::vector<std::string> arguments = {})
      : SimulatorProcess(QM4170_SIM_PATH, std::move(arguments)) {}
};

}  // namespace qm4170::testing
