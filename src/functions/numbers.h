// Numbers and words in the instrument's texts, the same whatever the
// application's locale: written with std::to_chars, read with std::from_chars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm4170 {

// Builds a text in a fixed buffer and never writes past it: what does not fit
// is cut off, and the text is then one character longer than the room a
// message has, so that the link refuses to send it.
class TextWriter {
 public:
  TextWriter(char* buffer, std::size_t size);
  TextWriter& text(std::string_view piece);
  TextWriter& integer(long long value);
  // Fixed-point, the shortest text that reads back as the same double; an
  // exponent form only for values whose fixed-point text would be too long.
  TextWriter& real(double value);
  [[nodiscard]] const char* c_str() const { return buffer_; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
};

// Readers take a number from the front of `text` and leave `text` behind it.
// Leading white space and a '+' are accepted; reals may carry an exponent.
std::optional<int> take_integer(std::string_view& text);
std::optional<double> take_real(std::string_view& text);

// The first word of a text: leading white space skipped, up to the next.
std::string_view first_word(std::string_view text);

}  // namespace qm4170
