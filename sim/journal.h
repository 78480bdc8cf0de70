// What the instruments meant to do with each message and poll, recorded as it
// happens: the messages they took or refused and the answers they meant to
// send, before any fault changed them on the line. A program that drives the
// bus through faults holds what it received against this record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "instrument.h"

namespace qm4170sim {

struct JournalEntry {
  enum Kind { kTaken, kRefused, kAnswer, kNoAnswer, kOverrun };
  Address address;     // not of an overrun, which belongs to the line
  Kind kind = kTaken;
  std::string text;    // the message taken or refused; the answer meant, without CR LF
  bool blind = false;  // the answer went out corrupted in a way its block check cannot show
  std::size_t lost = 0;  // an overrun's bytes lost
};

class Journal {
 public:
  virtual ~Journal() = default;
  virtual void record(const JournalEntry& entry) = 0;
};

// One entry as one line of text, "G:U kind blind text", the text with every
// byte outside '!'..'~' and the backslash written as \xHH, or "overrun N" for
// N bytes lost on the line; and back.
std::string journal_line(const JournalEntry& entry);
std::optional<JournalEntry> parse_journal_line(std::string_view line);

}  // namespace qm4170sim
