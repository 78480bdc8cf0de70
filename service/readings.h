// What qm4170d's workers commit and its sinks read: readings, instrument state
// changes, poll counts and logger blocks, as the store keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_traffic.h"

namespace qm4170d {

// One row of the readings table; seq is the store's, given at commit.
struct Reading {
  std::int64_t seq = 0;
  std::int64_t time_ms = 0;  // UTC, milliseconds since 1970
  std::string bus;
  std::string instrument;
  std::string quantity;         // "value", "peak_min", "peak_max", "peak_diff", "tare"
  std::optional<double> value;  // none: the answer held no number (NaN), or the poll failed
  std::string unit;
  std::string comparator;  // "" when not read; "OFF", "LO", "GO", "HI", or one word per window
  int status = 0;          // the poll's status code: 0 ok
};

enum class InstrumentState { kUp, kDown, kBackoff };
const char* state_name(InstrumentState state);  // "up", "down", "backoff"

struct StateChange {
  std::int64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string bus;
  std::string instrument;
  InstrumentState state = InstrumentState::kUp;
  int status = 0;  // the status that caused it; 0 for up
};

enum class PollOutcome { kOk, kFailed, kSkipped };
const char* outcome_name(PollOutcome outcome);  // "ok", "failed", "skipped"

// "1 bus", "8 buses": a count with its noun, for the service's own lines.
std::string counted(std::size_t count, const char* one, const char* many);

// Now, as readings, state changes and the line's counts take their times:
// UTC, milliseconds since 1970.
std::int64_t utc_now_ms();

// One poll's end, added to the instrument's counts at commit.
struct PollCount {
  std::string bus;
  std::string instrument;
  PollOutcome outcome = PollOutcome::kOk;
  int status = 0;  // failed: its status code; else 0
};

struct LoggerBlock {
  std::int64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string bus;
  std::string instrument;
  int block = 0;
  std::vector<double> values;
  std::optional<double> minimum, maximum, mean, deviation;
  int status = 0;
};

// The store's count of one instrument's polls with one outcome and status.
struct PollTotal {
  std::string bus;
  std::string instrument;
  PollOutcome outcome = PollOutcome::kOk;
  int status = 0;
  std::int64_t count = 0;
};

// What one round of one bus commits, as one transaction.
struct Round {
  std::vector<Reading> readings;
  std::vector<StateChange> states;
  std::vector<PollCount> polls;
  std::vector<LoggerBlock> blocks;
  std::optional<LineTraffic> traffic;  // what the bus's line carried since the round before
};

// Where a worker's rounds go: the store, or a test's own.
class RoundCommitter {
 public:
  virtual ~RoundCommitter() = default;
  // Returns once the round is durable; throws on failure.
  virtual void commit(Round& round) = 0;
};

}  // namespace qm4170d
