/*
 * Passes measurement results through a block's filter into its store of floats, and evaluates such
 * a store. Logger::record picks the block, offer checks for room, and admits decides by what the
 * block recorded or counted before.
 */
#include "logger.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "scpi.h"

namespace qm4170sim {

void Block::clear() {
  values.clear();
  results_seen_ = 0;
}

bool Block::admits(double value, double at, bool in_limits) {
  switch (filter) {
    case kAll:
      return true;
    case kInLimits:
      return in_limits;
    case kOutOfLimits:
      return !in_limits;
    case kEveryXth:
      // With x_value 3, results 1, 4 and 7 are recorded.
      return results_seen_++ % x_value == 0;
    case kTimed:
      // An empty block takes the first result, so clear need not reset last_time_.
      return values.empty() || at - last_time_ >= time;
    case kDelta:
      return values.empty() || std::abs(value - values.back()) >= delta;
    default:
      return false;
  }
}

Logger::Logger() {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    blocks[i].name = "BLOCK" + format_integer(static_cast<long long>(i) + 1);
}

void Block::offer(double value, double at, bool in_limits) {
  // admits comes last because it counts: results that are not finite or find the block full do not
  // advance the every-x-th count.
  if (!std::isfinite(value) || values.size() >= static_cast<std::size_t>(size) || !admits(value, at, in_limits)) return;
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // Converting a double outside float's range is undefined, hence the clamp first.
  values.push_back(static_cast<float>(std::clamp(value, -kFloatMax, kFloatMax)));
  last_time_ = at;
}

void Logger::record(double value, double at, bool in_limits) {
  // selected counts from 1, the array from 0.
  if (state == 1) blocks[static_cast<std::size_t>(selected - 1)].offer(value, at, in_limits);
}

Statistics evaluate(std::span<const float> values) {
  Statistics result;
  if (values.empty()) return result;
  const auto [low, high] = std::ranges::minmax(values);
  result.minimum = low;
  result.maximum = high;
  const auto n = static_cast<double>(values.size());
  result.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  if (values.size() > 1) {
    const double squares = std::accumulate(values.begin(), values.end(), 0.0, [&](double sum, float v) {
      return sum + (v - result.mean) * (v - result.mean);
    });
    // Divides by n - 1: for 1 and 3 the squares sum to 2, giving about 1.414.
    result.deviation = std::sqrt(squares / (n - 1.0));
  }
  return result;
}

}  // namespace qm4170sim
