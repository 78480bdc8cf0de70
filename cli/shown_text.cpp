#include "shown_text.h"

#include <array>
#include <cstdio>
#include <vector>

namespace qm4170cli {

namespace {

// A line up to this length is shown whole; a longer one keeps its beginning
// and its end, where an error line says what failed and its code.
constexpr std::size_t kLongestLine = 400;
constexpr std::size_t kKeptHead = 240;
constexpr std::size_t kKeptTail = 120;

// The length of the valid UTF-8 sequence at the start of `text` that is a
// printable character, or 0.
std::size_t printable_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  struct Lead {
    unsigned char first, last;  // lead bytes
    std::size_t length;
    unsigned char second_lowest, second_highest;  // no overlong forms, surrogates or code points beyond U+10FFFF
  };
  static constexpr Lead kLeads[] = {{0xC2, 0xC2, 2, 0xA0, 0xBF},  // U+0080..U+009F are control characters
                                    {0xC3, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
                                    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
                                    {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
                                    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F}};
  for (const Lead& l : kLeads) {
    if (lead < l.first || lead > l.last) continue;
    if (text.size() < l.length || byte(1) < l.second_lowest || byte(1) > l.second_highest) return 0;
    for (std::size_t i = 2; i < l.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return l.length;
  }
  return 0;
}

// One line as the pieces it shows: characters and escapes, never parted.
std::vector<std::string> pieces(std::string_view line) {
  std::vector<std::string> all;
  while (!line.empty()) {
    if (const std::size_t length = printable_sequence(line); length > 0) {
      all.emplace_back(line.substr(0, length));
      line.remove_prefix(length);
      continue;
    }
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "\\x%02X", static_cast<unsigned char>(line.front()));
    all.emplace_back(escape.data());
    line.remove_prefix(1);
  }
  return all;
}

std::string shown_line(std::string_view line) {
  const std::vector<std::string> all = pieces(line);
  std::size_t bytes = 0;
  for (const std::string& piece : all) bytes += piece.size();
  std::string head;
  std::size_t at = 0;
  for (; at < all.size() && (bytes <= kLongestLine || head.size() + all[at].size() <= kKeptHead); ++at) head += all[at];
  if (at == all.size()) return head;
  std::string tail;
  std::size_t from = all.size();
  while (from > at && tail.size() + all[from - 1].size() <= kKeptTail) tail.insert(0, all[--from]);
  return head + "[... " + std::to_string(bytes - head.size() - tail.size()) + " bytes ...]" + tail;
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    out += shown_line(text.substr(from, end - from));
    if (end == std::string_view::npos) return out;
    out += '\n';
    from = end + 1;
  }
}

}  // namespace qm4170cli
