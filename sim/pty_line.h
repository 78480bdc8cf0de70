// The bus behind a pseudo-terminal: the library opens the terminal's device
// (or a link to it) as its serial port. With pacing, every byte is held back
// for its wire time in each direction, so timings look like a real line.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "bus.h"

namespace qm4170sim {

struct LineOptions {
  bool pace = false;
  int baud = 0;  // 0: the rate the library set on the terminal
};

// The link's path holds what the simulator did not make: a file, or the link
// of a terminal that is still there.
class LinkRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PtyLine {
 public:
  // Creates the terminal and a symbolic link `link` to its device, in place of
  // a dangling link only; throws LinkRefused when something else is there, and
  // std::runtime_error when the terminal or the link cannot be made.
  explicit PtyLine(std::string link);
  // Removes the link, unless it no longer leads to this terminal (another
  // simulator took the path over).
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }

  // Serves the bus until `stop` is raised (checked whenever a signal arrives
  // or a byte is handled). Returns the bytes lost to overruns of the paced
  // input (see input_queue.h).
  std::size_t serve(Bus& bus, const LineOptions& options, const std::atomic<bool>& stop);

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so the terminal stays up between the library's openings
  std::string device_;
  std::string link_;
};

}  // namespace qm4170sim
