// The two lines the soak drives: the simulated bus in process on the virtual
// clock, and qm4170-sim over a pseudo-terminal. Each gives the clock the
// library's waits run by and the journal of what the instruments meant.
#pragma once

#include <memory>
#include <vector>

#include "journal.h"

namespace qm4170::soak {

struct LineOptions {
  int baud = 9600;
  double fault_rate = 0.05;
  double late_by = 0.5;  // longest hold-back of a late reply
  unsigned random_start = 1;
};

class SoakLine {
 public:
  virtual ~SoakLine() = default;
  // Seconds on the clock the library's time-outs and waits run by.
  virtual double now() = 0;
  // The entries recorded since the last call, in order.
  virtual std::vector<qm4170sim::JournalEntry> journal() = 0;
  virtual void faults_on(bool on) = 0;
  // Takes the device away `after` seconds from now for `away` seconds, unless
  // it is away already: the simulator stops, and a new one starts behind the
  // port's link. A line that cannot does nothing.
  virtual void lose_device(double /*after*/, double /*away*/) {}
  // When the device last came back, on now()'s clock; negative before.
  virtual double back_at() { return -1.0; }
};

// The instruments at these addresses; the library's port 1 is bound to the line.
std::unique_ptr<SoakLine> in_process_line(const LineOptions& options, const std::vector<qm4170sim::Address>& at);
std::unique_ptr<SoakLine> pty_line(const LineOptions& options, const std::vector<qm4170sim::Address>& at);

}  // namespace qm4170::soak
