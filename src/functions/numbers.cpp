/*
 * Formats and parses the text exchanged with the instrument. Writing appends through one bounded
 * copy: numbers are first rendered into a local array, then take the same path as plain text.
 * Reading works on a copy of the caller's view and moves that view only on success, so a failed
 * read can be retried as something else.
 */
#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace qm4170 {

namespace {

// A fixed-point real longer than this goes out in exponent form instead.
constexpr std::ptrdiff_t kLongestFixedReal = 40;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// from_chars takes a '-' but no '+'; "+-1" stays unreadable.
void drop_plus(std::string_view& text) {
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
}

}  // namespace

// Needs a size of at least 1, since the terminator is written at once.
TextWriter::TextWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

TextWriter& TextWriter::text(std::string_view piece) {
  // length_ never exceeds size_ - 1, so this cannot wrap below zero: with size 8 and length 5, two
  // characters still fit.
  const std::size_t room = size_ - 1 - length_;
  const std::size_t count = std::min(piece.size(), room);
  std::memcpy(buffer_ + length_, piece.data(), count);
  length_ += count;
  buffer_[length_] = '\0';
  return *this;
}

TextWriter& TextWriter::integer(long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return text({digits, static_cast<std::size_t>(end - digits)});
}

TextWriter& TextWriter::real(double value) {
  char digits[64];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  // 1e50 needs 51 fixed digits and becomes 1e+50; 1e300 overflows the array and takes the same way
  // out.
  if (result.ec != std::errc{} || result.ptr - digits > kLongestFixedReal) {
    result = std::to_chars(digits, digits + sizeof digits, value);
  }
  return text({digits, static_cast<std::size_t>(result.ptr - digits)});
}

std::optional<int> take_integer(std::string_view& text) {
  std::string_view rest = text;
  skip_blanks(rest);
  drop_plus(rest);
  long long value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Parsing as long long lets 3000000000 be read and then refused here, with the caller's text
  // untouched.
  if (error != std::errc{} || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  text = rest.substr(static_cast<std::size_t>(end - rest.data()));
  return static_cast<int>(value);
}

// Stops at the first character that cannot continue the number: "+1.25 V" gives 1.25 and leaves "
// V". A value out of double's range gives nullopt.
std::optional<double> take_real(std::string_view& text) {
  std::string_view rest = text;
  skip_blanks(rest);
  drop_plus(rest);
  double value = 0.0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc{}) return std::nullopt;
  text = rest.substr(static_cast<std::size_t>(end - rest.data()));
  return value;
}

std::string_view first_word(std::string_view text) {
  skip_blanks(text);
  return text.substr(0, static_cast<std::size_t>(std::ranges::find_if(text, is_blank) - text.begin()));
}

}  // namespace qm4170
