// Everything a call of the workload writes, in one block of memory that starts
// filled with a pattern: two runs of a call compare with memcmp, and the bytes
// behind each text buffer show an overrun.
#pragma once

#include <array>
#include <cstring>

#include "qm4170.h"

namespace qm4170::soak {

inline constexpr unsigned char kPattern = 0x5A;
inline constexpr std::size_t kGuard = 16;  // bytes behind each text buffer

struct Outputs {
  std::array<int, 9> ints;
  std::array<double, 8> reals;
  std::array<float, 20> floats;
  struct Text {
    std::array<char, qm4170_MAX_CMD> text;
    std::array<unsigned char, kGuard> guard;
  };
  std::array<Text, 2> texts;
  // The scan's arrays.
  std::array<int, qm4170_MAX_INSTR> handles, groups, users;

  Outputs() { std::memset(this, kPattern, sizeof *this); }
  char* text(std::size_t i) { return texts[i].text.data(); }
  unsigned char* utext(std::size_t i) { return reinterpret_cast<unsigned char*>(text(i)); }

  // A text buffer was written past its end, or written without its NUL.
  [[nodiscard]] bool overrun() const {
    for (const Text& t : texts) {
      for (unsigned char g : t.guard) {
        if (g != kPattern) return true;
      }
      const bool untouched = static_cast<unsigned char>(t.text[0]) == kPattern;
      if (!untouched && std::memchr(t.text.data(), '\0', t.text.size() - 2) == nullptr) return true;
    }
    return false;
  }
  friend bool operator==(const Outputs& a, const Outputs& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

}  // namespace qm4170::soak
