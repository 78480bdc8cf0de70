// Outputs for a call under test, between two guard zones: every byte starts
// as a pattern, so a write past either end shows as a changed guard byte and
// an output the call never wrote still holds the pattern.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qm4170::fuzzing {

template <typename T, std::size_t N = 1>
class Guarded {
 public:
  static constexpr unsigned char kPattern = 0x5A;

  Guarded() { std::memset(&zone_, kPattern, sizeof zone_); }

  T* get() { return zone_.values; }
  [[nodiscard]] bool guards_intact() const { return all_pattern(zone_.before) && all_pattern(zone_.after); }
  [[nodiscard]] bool untouched() const { return untouched_from(0); }
  // Values first..N-1 still hold the pattern.
  [[nodiscard]] bool untouched_from(std::size_t first) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(zone_.values);
    return std::all_of(bytes + std::min(first, N) * sizeof(T), bytes + sizeof zone_.values,
                       [](unsigned char b) { return b == kPattern; });
  }
  // A text output: a NUL within its first `count` bytes.
  [[nodiscard]] bool terminated_within(std::size_t count) const {
    return std::memchr(zone_.values, 0, std::min(count, sizeof zone_.values)) != nullptr;
  }

 private:
  static constexpr std::size_t kGuardBytes = 16;
  template <std::size_t M>
  static bool all_pattern(const unsigned char (&bytes)[M]) {
    return std::all_of(bytes, bytes + M, [](unsigned char b) { return b == kPattern; });
  }
  struct Zone {
    unsigned char before[kGuardBytes];
    T values[N];
    unsigned char after[kGuardBytes];
  } zone_;
};

}  // namespace qm4170::fuzzing
