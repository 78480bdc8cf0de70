/*
 * Assembles select and poll frames in the frame buffer of the current call's state. The text and
 * its ETX go to the check buffer first, because compute_block_check stops at a NUL, and are then
 * copied behind STX.
 */
#include "frames.h"

#include <algorithm>
#include <cassert>

namespace qm4170 {

namespace {

// Addresses go into a frame as one hexadecimal digit each; 10..15 as 'a'..'f'.
char address_digit(int address) { return "0123456789abcdef"[address & 0xF]; }

}  // namespace

std::uint8_t compute_block_check(const char* text) {
  unsigned check = 0;
  for (const char* p = text; *p != '\0'; ++p) check ^= static_cast<unsigned char>(*p);
  // For "A", line feed, ETX: 0x41 ^ 0x0A ^ 0x03 = 0x48, and the top bit makes it 0xC8.
  return static_cast<std::uint8_t>(check | 0x80U);
}

std::size_t build_frame(const InstrumentSlot& slot, std::string_view code, std::string_view text) {
  auto& state = call_state();
  assert(text.size() <= kMaxFrameText);
  char* out = state.frame.data();
  *out++ = EOT;
  out = std::fill_n(out, 2, address_digit(slot.group));
  out = std::fill_n(out, 2, address_digit(slot.user));
  out = std::ranges::copy(code, out).out;
  if (text.empty()) {
    *out++ = ENQ;
  } else {
    char* check_end = std::ranges::copy(text, state.check.data()).out;
    *check_end++ = ETX;
    *check_end = '\0';
    *out++ = STX;
    out = std::copy(state.check.data(), check_end, out);
    if (state.link.block_check == 1) *out++ = static_cast<char>(compute_block_check(state.check.data()));
  }
  *out = '\0';
  // The closing NUL is not counted.
  return static_cast<std::size_t>(out - state.frame.data());
}

}  // namespace qm4170
