// What the library writes, read as an instrument reads it: a select frame
// (EOT, the group and user address twice each, "sr", STX, the message and
// its line feed, ETX, the block check when on) or a poll (EOT, the address,
// "po", ENQ). Anything else, the library's ACK of an answer among them, is
// neither.
#pragma once

#include <string>
#include <string_view>

#include "qm4170.h"

namespace qm4170::testing {

struct LibraryFrame {
  enum Kind { kOther, kSelect, kPoll };
  Kind kind = kOther;
  std::string address;  // "0033": group, group, user, user
  std::string message;  // of a select, without its line feed
};

inline LibraryFrame read_frame(std::string_view bytes) {
  constexpr std::size_t kAddress = 1;
  constexpr std::size_t kCode = 5;
  constexpr std::size_t kText = 8;  // behind STX
  if (bytes.size() < kText || bytes[0] != EOT) return {};
  const std::string_view code = bytes.substr(kCode, 2);
  LibraryFrame frame{LibraryFrame::kOther, std::string(bytes.substr(kAddress, 4)), {}};
  if (code == "po") frame.kind = LibraryFrame::kPoll;
  if (code != "sr" || bytes.size() <= kText) return frame;
  frame.kind = LibraryFrame::kSelect;
  std::string_view text = bytes.substr(kText, bytes.find(ETX, kText) - kText);
  if (text.ends_with('\n')) text.remove_suffix(1);
  frame.message = std::string(text);
  return frame;
}

}  // namespace qm4170::testing
