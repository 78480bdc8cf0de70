// The bus behind a pseudo-terminal: the library opens the terminal's device
// (or a link to it) as its serial port. With pacing, every byte is held back
// for its wire time in each direction, so timings look like a real line.
#pragma once

#include <atomic>
#include <string>

#include "bus.h"

namespace qm4170sim {

struct LineOptions {
  bool pace = false;
  int baud = 0;  // 0: the rate the library set on the terminal
};

class PtyLine {
 public:
  // Creates the terminal and a symbolic link `link` to its device; throws
  // std::runtime_error when either cannot be made.
  explicit PtyLine(std::string link);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }

  // Serves the bus until `stop` is raised (checked whenever a signal arrives
  // or a byte is handled).
  void serve(Bus& bus, const LineOptions& options, const std::atomic<bool>& stop);

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so the terminal stays up between the library's openings
  std::string device_;
  std::string link_;
};

}  // namespace qm4170sim
