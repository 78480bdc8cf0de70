// A port's cancel signal for a port table on a clock of the test's own: its
// pauses advance the clock to their end, and no cancel comes while one waits.
#pragma once

#include "cancel_signal.h"
#include "serial_services.h"

namespace qm4170::testing {

class ClockSignal final : public CancelSignal {
 public:
  explicit ClockSignal(double& clock) : clock_(clock) {}
  int pause(double seconds) override {
    if (raised()) return kSerialCancelled;
    if (seconds > 0.0) clock_ += seconds;
    return kSerialOk;
  }

 private:
  double& clock_;
};

}  // namespace qm4170::testing
