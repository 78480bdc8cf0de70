/*
 * Gives the service's enums their fixed words and supplies the shared UTC millisecond clock and
 * the count-with-noun text.
 */
#include "readings.h"

#include <chrono>

namespace qm4170d {

const char* state_name(InstrumentState state) {
  switch (state) {
    case InstrumentState::kUp:
      return "up";
    case InstrumentState::kDown:
      return "down";
    case InstrumentState::kBackoff:
      return "backoff";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // when a new state has no word here.
  return "?";
}

const char* outcome_name(PollOutcome outcome) {
  switch (outcome) {
    case PollOutcome::kOk:
      return "ok";
    case PollOutcome::kFailed:
      return "failed";
    case PollOutcome::kSkipped:
      return "skipped";
  }
  return "?";
}

std::int64_t utc_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace qm4170d
