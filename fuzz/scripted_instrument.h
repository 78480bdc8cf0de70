// An instrument whose answers come from a fuzz input, as records separated by
// line feeds, and which keeps the handshake well-formed around them so that
// most inputs reach the library's answer parsers:
//   - a select frame gets ACK, unless the next record starts with 's': then
//     the rest of that record, as raw bytes (empty: silence);
//   - a poll frame takes the next record: "." answers EOT, "!bytes" raw
//     bytes, "~text" the text with a wrong block check, any other record is
//     the answer text itself, framed with CR LF, ETX and a correct check;
//     with no record left the instrument stays silent;
//   - the library's ACK gets the closing EOT; its NAK gets the answer again,
//     correct, unless the next record starts with '~' (wrong once more).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "fake_line.h"

namespace qm4170::fuzzing {

class ScriptedInstrument {
 public:
  ScriptedInstrument(std::string_view script, bool block_check);

  // The FakeLine peer: sees each write of the library and delivers the reply.
  void on_write(testing::FakeLine& line, int port, std::span<const std::uint8_t> bytes, double after);

 private:
  testing::Bytes poll_reply();
  [[nodiscard]] testing::Bytes answer(std::string_view text, bool wrong_check) const;
  // The text with a wrong check; a NAK then gets it with the right one.
  testing::Bytes wrong_answer(std::string_view text);
  // The front record when it starts with `mark`, without the mark.
  bool take_marked(char mark, std::string_view& rest);

  std::deque<std::string_view> records_;
  bool block_check_;
  testing::Bytes last_answer_;
};

}  // namespace qm4170::fuzzing
