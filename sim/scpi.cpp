/*
 * Takes command messages apart and converts numbers from and to text. split_message separates
 * header and parameters, header_matches compares a header with a listed pattern, and Params hands
 * out the fields from left to right, throwing a Refusal whose error describe turns into a code and
 * a text. Message and Params hold views into the received text, which must therefore outlive them.
 * Numbers pass through from_chars and to_chars, which ignore the locale.
 */
#include "scpi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace qm4170sim {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// ASCII only: a header's case must not depend on the locale either.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool same_word(std::string_view listed, std::string_view word) {
  return std::ranges::equal(listed, word, [](char a, char b) { return upper(a) == upper(b); });
}

// Indexed by the value of Error, so the rows must keep the order of that enum: kMissingParameter
// is 2 and finds -109. A new error needs its row at the same position.
constexpr std::array<ErrorText, 8> kErrorTexts = {{
    {-104, "Data type error", true},
    {-108, "Parameter not allowed", true},
    {-109, "Missing parameter", true},
    {-113, "Undefined header", true},
    {-222, "Data out of range", false},
    {-223, "Too much data", false},
    {-224, "Illegal parameter value", false},
    {-350, "Queue overflow", false},
}};

}  // namespace

const ErrorText& describe(Error error) { return kErrorTexts.at(static_cast<std::size_t>(error)); }

// The short form ends before the first small letter, index 4 in "AVERage". Nothing in between is
// taken: AVERA matches neither form. A mnemonic without small letters has one form only.
bool keyword_matches(std::string_view mnemonic, std::string_view word) {
  const auto short_length = static_cast<std::size_t>(std::ranges::find_if(mnemonic, is_lower) - mnemonic.begin());
  return same_word(mnemonic, word) || same_word(mnemonic.substr(0, short_length), word);
}

bool header_matches(std::string_view pattern, std::string_view header) {
  const bool query = pattern.ends_with('?');
  if (query != header.ends_with('?')) return false;
  if (query) {
    pattern.remove_suffix(1);
    header.remove_suffix(1);
  }
  for (;;) {
    const auto p = pattern.find(':');
    const auto h = header.find(':');
    if (!keyword_matches(pattern.substr(0, p), header.substr(0, h))) return false;
    // Equal only when both ran out of keywords together; a header that is shorter or longer than
    // the pattern does not match.
    if (p == std::string_view::npos || h == std::string_view::npos) return p == h;
    pattern.remove_prefix(p + 1);
    header.remove_prefix(h + 1);
  }
}

std::optional<Message> split_message(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // Without a blank the search gives npos; min turns that into the length, so the whole text is
  // the header and the parameters are empty.
  const auto end = std::min(text.find_first_of(kBlanks), text.size());
  Message message;
  message.spelled = text.substr(0, end);
  if (message.spelled.starts_with(':')) message.spelled.remove_prefix(1);
  message.query = message.spelled.ends_with('?');
  message.header = message.spelled.substr(0, message.spelled.size() - (message.query ? 1 : 0));
  message.params = trim(text.substr(end));
  return message;
}

// Fields are counted as commas plus one, so "1,,2" has three and "1," has two. The count is needed
// because an empty rest_ alone cannot tell an empty last field from no field.
Params::Params(std::string_view text)
    : rest_(text), remaining_(text.empty() ? 0 : 1 + static_cast<std::size_t>(std::ranges::count(text, ','))) {}

void Params::expect(std::size_t count) const {
  if (remaining_ < count) throw Refusal{Error::kMissingParameter};
  if (remaining_ > count) throw Refusal{Error::kParameterNotAllowed};
}

std::string_view Params::text() {
  if (remaining_ == 0) throw Refusal{Error::kMissingParameter};
  --remaining_;
  const auto comma = rest_.find(',');
  const std::string_view field = trim(rest_.substr(0, comma));
  rest_ = comma == std::string_view::npos ? std::string_view{} : rest_.substr(comma + 1);
  return field;
}

double Params::real(double min, double max) {
  const auto value = parse_number(text());
  if (!value) throw Refusal{Error::kDataType};
  if (*value < min || *value > max) throw Refusal{Error::kOutOfRange};
  return *value;
}

// A whole number may be written as a real: "2.0" and "2E1" pass, while "2.5" is a data type error,
// whatever the range. The range is compared before the cast.
long long Params::integer(long long min, long long max) {
  const auto value = parse_number(text());
  if (!value || *value != std::floor(*value)) throw Refusal{Error::kDataType};
  if (*value < static_cast<double>(min) || *value > static_cast<double>(max)) throw Refusal{Error::kOutOfRange};
  return static_cast<long long>(*value);
}

int Params::word(std::span<const Word> words) {
  const std::string_view field = text();
  const auto found = std::ranges::find_if(words, [&](const Word& w) { return keyword_matches(w.mnemonic, field); });
  if (found == words.end()) throw Refusal{Error::kIllegalValue};
  return static_cast<int>(found - words.begin());
}

std::optional<double> parse_number(std::string_view text) {
  text = trim(text);
  // from_chars takes no leading '+', so it is dropped here; the second test keeps "+-5" from being
  // read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole field, so "12V" is refused. The last test turns away "inf" and
  // "nan", which from_chars reads; the range checks in Params rely on that, as NaN passes both
  // comparisons.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_integer(long long value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), result.ptr};
}

std::string format_real(double value, int decimals) {
  if (value == 0.0) value = 0.0;  // no "-0"
  // Sign, digit, point and an exponent such as "e+308" take 8 characters, which leaves room for 32
  // decimals.
  std::array<char, 40> digits{};
  const auto result =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::scientific, decimals);
  // to_chars writes a minus but no plus, so only the plus is added: -12.345 becomes
  // "-1.234500E+01", 0 becomes "+0.000000E+00".
  std::string text = std::signbit(value) ? "" : "+";
  text.append(digits.data(), result.ptr);
  std::ranges::replace(text, 'e', 'E');
  return text;
}

}  // namespace qm4170sim
