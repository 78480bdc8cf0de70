// When an instrument is due: its regular polls on a grid of its interval, and
// the back-off that replaces them while it does not answer. Pure arithmetic on
// milliseconds of a monotonic clock, so that it runs on any clock.
#pragma once

#include <cstdint>

#include "config.h"

namespace qm4170d {

class PollSchedule {
 public:
  // The first poll is due at start_ms.
  PollSchedule(double interval_s, const BackoffConfig& backoff, std::int64_t start_ms);

  // When the next poll (or, in back-off, the next probe) is due.
  [[nodiscard]] std::int64_t due_ms() const { return waiting_ms_ > 0 ? probe_ms_ : grid_ms_; }
  [[nodiscard]] bool in_backoff() const { return waiting_ms_ > 0; }
  // The wait before the next probe; 0 while the instrument answers.
  [[nodiscard]] std::int64_t backoff_ms() const { return waiting_ms_; }

  // A poll begins at now_ms: it serves the latest due time of the grid that
  // has passed; the earlier ones that passed unserved (a round that ran long,
  // or a back-off) are returned as the polls skipped.
  int begin(std::int64_t now_ms);
  // The poll that began ended: ok ends the back-off; a failure starts it or
  // doubles it, up to the cap, and sets the next probe from now_ms.
  void succeeded();
  void failed(std::int64_t now_ms);

 private:
  std::int64_t interval_ms_;
  std::int64_t first_ms_;
  std::int64_t cap_ms_;
  std::int64_t grid_ms_;
  std::int64_t probe_ms_ = 0;
  std::int64_t waiting_ms_ = 0;
};

}  // namespace qm4170d
