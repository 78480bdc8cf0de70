#include "schedule.h"

#include <algorithm>
#include <cmath>

namespace qm4170d {
namespace {

// At least 1 ms, so that the grid always moves on.
std::int64_t to_ms(double seconds) { return std::max<std::int64_t>(1, std::llround(seconds * 1000.0)); }

}  // namespace

PollSchedule::PollSchedule(double interval_s, const BackoffConfig& backoff, std::int64_t start_ms)
    : interval_ms_(to_ms(interval_s)),
      first_ms_(to_ms(backoff.first_s)),
      cap_ms_(std::max(to_ms(backoff.cap_s), to_ms(backoff.first_s))),
      grid_ms_(start_ms) {}

int PollSchedule::begin(std::int64_t now_ms) {
  if (now_ms < grid_ms_) return 0;  // a probe ahead of the grid serves no due time
  const std::int64_t passed = (now_ms - grid_ms_) / interval_ms_ + 1;
  grid_ms_ += passed * interval_ms_;
  return static_cast<int>(passed - 1);
}

void PollSchedule::succeeded() { waiting_ms_ = 0; }

void PollSchedule::failed(std::int64_t now_ms) {
  waiting_ms_ = waiting_ms_ == 0 ? first_ms_ : std::min(2 * waiting_ms_, cap_ms_);
  probe_ms_ = now_ms + waiting_ms_;
}

}  // namespace qm4170d
