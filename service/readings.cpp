#include "readings.h"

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

}  // namespace qm4170d
