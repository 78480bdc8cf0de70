// A port's cancel signal for a port table on a clock of the test's own: its
// waits advance the clock to their end, and no cancel comes while one waits.
#pragma once

#include <algorithm>

#include "serial_ports.h"

namespace qm4170::testing {

class ClockSignal final : public CancelSignal {
 public:
  explicit ClockSignal(double& clock) : clock_(clock) {}
  int wait_until(double deadline) override {
    clock_ = std::max(clock_, deadline);
    return kSerialOk;
  }

 private:
  double& clock_;
};

}  // namespace qm4170::testing
