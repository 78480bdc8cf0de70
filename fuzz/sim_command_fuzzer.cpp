// Message texts straight to one simulated instrument's command interpreter:
// the first byte picks the input signal and how far the clock moves between
// messages; the rest is one message per line. Each message is followed by
// polls for its answer. Whatever the messages, the instrument must not crash,
// and every answer must be one the library can read: at most 253 printable
// characters (no control character that would end or corrupt a frame).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "instrument.h"

namespace {

constexpr std::size_t kLongestAnswer = 253;

constexpr std::array kLevels{1.0, -250.0, 1e7, 0.0};
constexpr std::array kAmplitudes{0.0, 3.5, 1e6, -0.01};
constexpr std::array kSteps{0.004, 0.05, 0.37, 3.1};

qm4170sim::Signal signal_of(std::uint8_t choice) {
  qm4170sim::Signal signal;
  signal.shape = static_cast<qm4170sim::Signal::Shape>(choice & 3U);
  signal.level = kLevels[(choice >> 2U) & 3U];
  signal.amplitude = kAmplitudes[(choice >> 4U) & 3U];
  signal.period = 0.5;
  signal.random_start = 7;
  return signal;
}

void check(const std::optional<std::string>& answer) {
  if (!answer) return;
  if (answer->size() > kLongestAnswer) std::abort();
  if (!std::ranges::all_of(*answer, [](char c) { return c >= ' ' && c <= '~'; })) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qm4170sim::Instrument instrument({0, 3}, 1, signal_of(data[0]));
  const double step = kSteps[data[0] >> 6U];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  double now = 0.0;
  for (std::size_t start = 0; start <= input.size(); now += step) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    instrument.receive(input.substr(start, end - start), now);
    // At once, as the bus polls, and once more later for a result that takes time.
    check(instrument.poll(now));
    check(instrument.poll(now + step / 2));
    start = end + 1;
  }
  return 0;
}
