// The instrument's data logger: numbered blocks that record measurement
// results while logging is on, each with its own size and filter, and the
// evaluation of the values a block holds.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

namespace qm4170sim {

inline constexpr int kLoggerBlocks = 16;     // numbered 1..16
inline constexpr int kMaxBlockSize = 10000;  // values per block at the most

struct Block {
  // The filter decides which results the block records.
  enum Filter { kAll, kInLimits, kOutOfLimits, kEveryXth, kTimed, kDelta };

  std::string name;
  int size = 1000;
  int filter = kAll;
  int x_value = 1;     // kEveryXth: the first result and every x-th after it
  double time = 1.0;   // kTimed: seconds at least between two values
  double delta = 0.0;  // kDelta: change at least from the last value
  std::vector<float> values;

  void clear();
  // Records the result when the block has room and its filter lets it in.
  void offer(double value, double at, bool in_limits);

 private:
  bool admits(double value, double at, bool in_limits);
  long long results_seen_ = 0;
  double last_time_ = 0.0;
};

struct Logger {
  Logger();

  int state = 0;     // 1 while logging
  int selected = 1;  // the block that records
  std::array<Block, kLoggerBlocks> blocks;

  // One measurement result, offered to the selected block while logging.
  void record(double value, double at, bool in_limits);
};

struct Statistics {
  double minimum = 0.0;
  double maximum = 0.0;
  double mean = 0.0;
  double deviation = 0.0;  // sample standard deviation; 0 below two values
};
[[nodiscard]] Statistics evaluate(std::span<const float> values);

}  // namespace qm4170sim
