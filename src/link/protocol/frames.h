// Frames of the link protocol. A select frame carries a message to the
// addressed instrument:
//   EOT, group digit twice, user digit twice, "sr", STX, text, ETX [, check]
// and a poll frame asks it for its answer:
//   EOT, group digit twice, user digit twice, "po", ENQ
// The block check is the XOR of the text and its ETX with the top bit set, so
// it is never a control character and never NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library_state.h"

namespace qm4170 {

// The longest text of a select frame: with EOT, the four address digits, the
// code, STX, ETX, the block check and a NUL it fills the frame buffer.
inline constexpr std::size_t kMaxFrameText = kBufferSize - 11;

inline constexpr std::string_view kSelectCode = "sr";
inline constexpr std::string_view kPollCode = "po";

// Block check of a NUL-terminated text that ends in ETX.
std::uint8_t compute_block_check(const char* text);

// Builds the frame for `slot` in the frame buffer and returns its length. An
// empty text gives a poll-shaped frame. The text must fit (kMaxFrameText);
// the check buffer receives the text and its ETX.
std::size_t build_frame(const InstrumentSlot& slot, std::string_view code, std::string_view text);

}  // namespace qm4170
