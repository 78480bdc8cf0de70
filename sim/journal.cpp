/*
 * Turns journal entries into lines of text and back. The writer escapes every blank in the message
 * text, while the parser cuts fields off the front of the line with next_field and hands what is
 * left to unescaped. A field that does not fit makes the whole line nullopt, so no half-filled
 * entry comes back.
 */
#include "journal.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qm4170sim {

namespace {

// Indexed by JournalEntry::Kind, and the parser casts a position found here back to Kind, so both
// must keep the same order.
constexpr std::array<std::string_view, 5> kKindNames{"taken", "refused", "answer", "none", "overrun"};

// The backslash is left out because it starts an escape.
bool printable(unsigned char c) { return c > ' ' && c <= '~' && c != '\\'; }

template <typename Number = int>
std::optional<Number> number_at(std::string_view text, int base = 10) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up: "12x" and an empty text both give nothing.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits off the text up to the next blank.
std::string_view next_field(std::string_view& rest) {
  const std::size_t blank = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(std::min(blank + 1, rest.size()));
  return field;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // "\xHH": four characters.
    if (i + 4 > text.size() || text[i + 1] != 'x') return std::nullopt;
    const auto byte = number_at(text.substr(i + 2, 2), 16);
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
    // The loop's own step makes it four, the length of one escape.
    i += 3;
  }
  return out;
}

}  // namespace

std::string journal_line(const JournalEntry& entry) {
  if (entry.kind == JournalEntry::kOverrun) return std::string(kKindNames[entry.kind]) + ' ' + std::to_string(entry.lost);
  std::string line = std::to_string(entry.address.group) + ':' + std::to_string(entry.address.user) + ' ';
  line += kKindNames[entry.kind];
  line += entry.blind ? " 1 " : " 0 ";
  constexpr std::string_view kHex = "0123456789abcdef";
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 127; a carriage return becomes
  // \x0d.
  for (unsigned char c : entry.text) {
    if (printable(c)) {
      line += static_cast<char>(c);
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
    }
  }
  return line;
}

std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  JournalEntry entry;
  const std::string_view address = next_field(line);
  if (address == kKindNames[JournalEntry::kOverrun]) {
    const auto lost = number_at<std::size_t>(line);
    if (!lost) return std::nullopt;
    entry.kind = JournalEntry::kOverrun;
    entry.lost = *lost;
    return entry;
  }
  const std::size_t colon = address.find(':');
  const auto group = number_at(address.substr(0, colon));
  // Without the colon test, npos + 1 would wrap to 0 and "3" would be read as group 3, user 3.
  const auto user = colon == std::string_view::npos ? std::nullopt : number_at(address.substr(colon + 1));
  if (!group || !user) return std::nullopt;
  entry.address = {*group, *user};
  const std::string_view kind = next_field(line);
  const auto* found = std::find(kKindNames.begin(), kKindNames.end(), kind);
  // An overrun has no address, so its name is refused after one.
  if (found == kKindNames.end() || *found == kKindNames[JournalEntry::kOverrun]) return std::nullopt;
  entry.kind = static_cast<JournalEntry::Kind>(found - kKindNames.begin());
  const std::string_view blind = next_field(line);
  if (blind != "0" && blind != "1") return std::nullopt;
  entry.blind = blind == "1";
  auto text = unescaped(line);
  if (!text) return std::nullopt;
  entry.text = std::move(*text);
  return entry;
}

}  // namespace qm4170sim
