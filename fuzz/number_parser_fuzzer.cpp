// Arbitrary text to the readers of numbers and answer words, and doubles to
// the writer: every reader leaves the text behind what it took, writes an int
// output only with a value and a real output always (NaN without a value); a finite double that TextWriter writes reads
// back as the same double, by the library and by the simulated instrument, and
// what the instrument writes reads back as what it reads itself. The first
// eight bytes are also taken as a double, the first byte as a size.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "function_set.h"
#include "guarded.h"
#include "numbers.h"
#include "scpi.h"

using qm4170::TextWriter;
using qm4170::fuzzing::Guarded;

namespace {

void require(bool property) {
  if (!property) std::abort();
}

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// A reader that took something leaves a tail of the text; one that took
// nothing leaves the text as it was.
void check_rest(std::string_view text, std::string_view rest, bool took) {
  if (!took) return require(rest.data() == text.data() && rest.size() == text.size());
  require(rest.data() > text.data() && rest.data() + rest.size() == text.data() + text.size());
}

void check_integer(std::string_view text) {
  std::string_view rest = text;
  const auto value = qm4170::take_integer(rest);
  check_rest(text, rest, value.has_value());
  int stored = 0x5A5A;
  const int status = qm4170::functions::store(text, &stored);
  require(stored == value.value_or(0x5A5A) && status == (value ? qm4170_SUCCESS : qm4170_ERR_UNREADABLE));
  if (!value) return;
  std::array<char, qm4170::kBufferSize> written{};
  TextWriter(written.data(), written.size()).integer(*value);
  std::string_view again = written.data();
  require(qm4170::take_integer(again) == value && again.empty());
}

void check_round_trip(double value) {
  std::array<char, qm4170::kBufferSize> written{};
  TextWriter(written.data(), written.size()).real(value);
  std::string_view text = written.data();
  const auto library_read = qm4170::take_real(text);
  require(library_read && same(*library_read, value) && text.empty());
  // The instrument reads what the library writes.
  const auto instrument_read = qm4170sim::parse_number(written.data());
  require(instrument_read && *instrument_read == value);
  // And the library reads what the instrument writes as the instrument does.
  const std::string answer = qm4170sim::format_real(value);
  std::string_view answer_text = answer;
  const auto answer_read = qm4170::take_real(answer_text);
  require(answer_read && answer_text.empty() && *answer_read == qm4170sim::parse_number(answer));
}

void check_real(std::string_view text) {
  std::string_view rest = text;
  const auto value = qm4170::take_real(rest);
  check_rest(text, rest, value.has_value());
  double stored = 0.0;
  require(qm4170::functions::store(text, &stored) == qm4170_SUCCESS);
  require(value ? same(stored, *value) : std::isnan(stored));
  if (value && std::isfinite(*value)) check_round_trip(*value);
}

void check_word(std::string_view text) {
  const std::string_view word = qm4170::first_word(text);
  require(word.data() >= text.data() && word.data() + word.size() <= text.data() + text.size());
  require(word.find_first_of(" \t\r\n\v\f") == std::string_view::npos);
  require(word.empty() == (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos));
  constexpr std::array<std::string_view, 4> kWords{"ALL", "NOF", "YTIM", "DELT"};
  const int index = qm4170::functions::index_of(word, kWords, -7);
  require(index == -7 || (index >= 0 && index < 4 && kWords[static_cast<std::size_t>(index)] == word));
}

// Readers of several reals write each output they are given and nothing
// else: the numbers of a prefix, NaN after it.
void check_reals(std::string_view text, std::size_t wanted) {
  Guarded<double, 8> values;
  const std::size_t count = qm4170::functions::take_reals(text, std::span(values.get(), wanted));
  require(count <= wanted && values.guards_intact() && values.untouched_from(wanted));
  require(std::all_of(values.get() + count, values.get() + wanted, [](double v) { return std::isnan(v); }));

  std::array<double, 4> read{};
  qm4170::functions::take_reals(text, read);
  std::array<Guarded<double>, 3> outputs;
  const std::array<double*, 4> targets{outputs[0].get(), nullptr, outputs[1].get(), outputs[2].get()};
  qm4170::functions::store_reals(text, targets);
  constexpr std::array<std::size_t, 3> kPosition{0, 2, 3};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    require(outputs[i].guards_intact() && same(*outputs[i].get(), read[kPosition[i]]));
  }
}

// The reply buffer, as a query leaves it, read by the helpers of the function set.
void check_reply(std::string_view text) {
  auto& reply = qm4170::call_state().reply;
  const std::size_t length = std::min(text.size(), reply.size() - 1);
  std::memcpy(reply.data(), text.data(), length);
  reply[length] = '\0';
  const std::string_view held = reply.data();
  std::string_view rest = held;
  require(qm4170::functions::reply_integer() == qm4170::take_integer(rest));
  require(qm4170::functions::reply_word() == qm4170::first_word(held));
  reply = {};
}

// A writer with too little room cuts the text short and stays inside its buffer.
void check_cut_off(std::string_view text, double value, std::size_t room) {
  std::array<char, 3 * qm4170::kBufferSize> full{};
  TextWriter(full.data(), full.size()).text(text).integer(-123456789012LL).real(value);
  Guarded<char, 64> cut;
  TextWriter(cut.get(), room).text(text).integer(-123456789012LL).real(value);
  require(cut.guards_intact() && cut.untouched_from(room) && cut.terminated_within(room));
  require(std::string_view(full.data()).starts_with(cut.get()));
  if (text.find('\0') == std::string_view::npos) {
    require(std::strlen(cut.get()) == std::min(room - 1, std::strlen(full.data())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_integer(text);
  check_real(text);
  check_word(text);
  check_reply(text);
  const std::size_t room = size == 0 ? 1 : 1 + data[0] % 64;
  check_reals(text, std::min<std::size_t>(room, 8));
  double pattern = 0.0;
  if (size >= sizeof pattern) {
    std::memcpy(&pattern, data, sizeof pattern);
    if (std::isfinite(pattern)) check_round_trip(pattern);
  }
  check_cut_off(text, pattern, room);
  return 0;
}
