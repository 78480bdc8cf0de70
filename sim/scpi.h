// The instrument's side of its command language: a message split into header
// and parameters, keywords in their short and long forms, parameters read one
// by one, and numbers read and written the same way in every locale.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm4170sim {

// The errors the instrument queues. Those of the first group are command
// errors: the message could not be understood at all.
enum class Error {
  kDataType,
  kParameterNotAllowed,
  kMissingParameter,
  kUndefinedHeader,
  kOutOfRange,
  kTooMuchData,
  kIllegalValue,
  kQueueOverflow,
};

struct ErrorText {
  int code;
  std::string_view text;
  bool command_error;
};
[[nodiscard]] const ErrorText& describe(Error error);

// Thrown by the parameter readers: the message is refused with this error.
struct Refusal {
  Error error;
};

// A keyword or parameter word as the instrument lists it: the leading capitals
// are the short form, the whole word the long form. "AVERage" takes AVER and
// AVERAGE, in either case.
[[nodiscard]] bool keyword_matches(std::string_view mnemonic, std::string_view word);

// A listed header ("SENSe:AVERage:COUNt?") against a received one
// ("SENS:AVER:COUNT?"), keyword by keyword; a '?' must stand on both or neither.
[[nodiscard]] bool header_matches(std::string_view pattern, std::string_view header);

struct Message {
  std::string_view spelled;  // the header as received, '?' kept, leading ':' dropped
  std::string_view header;   // the same without the '?'
  bool query = false;
  std::string_view params;  // the text after the header, blanks trimmed
};

// Nothing for a message of nothing but blanks.
[[nodiscard]] std::optional<Message> split_message(std::string_view text);

// A selector word and the text the instrument answers for it.
struct Word {
  std::string_view mnemonic;
  std::string_view answer;
};

// The comma-separated parameters of one message, read in order. A reader that
// finds its field missing or malformed throws a Refusal.
class Params {
 public:
  explicit Params(std::string_view text);

  void expect(std::size_t count) const;  // exactly this many fields remain
  void end() const { expect(0); }

  std::string_view text();
  double real(double min, double max);
  long long integer(long long min, long long max);  // a whole number
  int word(std::span<const Word> words);            // the index of the word

 private:
  std::string_view rest_;
  std::size_t remaining_;
};

// Leading and trailing blanks, a '+' and an exponent are accepted.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

[[nodiscard]] std::string format_integer(long long value);
// As instruments write reals: sign, one digit, `decimals` decimals, exponent
// ("+1.234500E+01").
[[nodiscard]] std::string format_real(double value, int decimals = 6);

}  // namespace qm4170sim
