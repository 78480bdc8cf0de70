// The vocabulary every function of the instrument function set is written in:
// argument checks, sending a command built from pieces, querying, and storing
// what an answer holds. Every exported function is a few lines of it.
//
// Each output is written from its answer as soon as that arrives, never
// through a null pointer. An answer without a number of the form expected
// gives a real output NaN and the call goes on; it leaves an int output as it
// was and ends the call with qm4170_ERR_UNREADABLE, as a failing exchange
// would. An answer word always maps to a selector, a fallback included.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "argument_checks.h"
#include "library_state.h"
#include "messages.h"
#include "numbers.h"

namespace qm4170::functions {

// Every check and step below returns its status: 0, or the code that ends
// the call, which the exported function returns at once.
using qm4170::check_int_range;
using qm4170::check_real_range;
using qm4170::first_failure;

// An int argument that must lie in lowest..highest, else fails with `code`.
struct Range {
  int value;
  int lowest;
  int highest;
  int code;
};

// Checks the handle (1..100, -1), then each range in order; the code of the
// first that fails, or 0.
[[nodiscard]] int check_arguments(int instrument_id, std::initializer_list<Range> ranges = {});

// A real argument that the instrument must not be sent unless it is finite.
struct Finite {
  double value;
  int code;
};
// Each in order; the code of the first that is NaN or infinite, or 0.
[[nodiscard]] int check_finite(std::initializer_list<Finite> reals);
// The handle check, then check_finite.
[[nodiscard]] int check_finite_arguments(int instrument_id, std::initializer_list<Finite> reals);

// A number that goes into a query as its unsigned 32-bit value (-1 as 4294967295).
struct Unsigned {
  int value;
};

inline void append(TextWriter& out, std::string_view piece) { out.text(piece); }
inline void append(TextWriter& out, const char* piece) { out.text(piece); }
inline void append(TextWriter& out, int value) { out.integer(value); }
inline void append(TextWriter& out, Unsigned value) { out.integer(static_cast<std::uint32_t>(value.value)); }
inline void append(TextWriter& out, double value) { out.real(value); }

// Sends the command made of `pieces` (texts, ints, reals) by the set pattern.
template <typename... Pieces>
[[nodiscard]] int send(int instrument_id, const Pieces&... pieces) {
  TextWriter command(call_state().command.data(), kBufferSize);
  (append(command, pieces), ...);
  return send_message(instrument_id, command.c_str());
}

// Sends the query made of `pieces`; the answer lands in the reply buffer.
template <typename... Pieces>
[[nodiscard]] int query(int instrument_id, const Pieces&... pieces) {
  std::array<char, kBufferSize> text{};
  TextWriter message(text.data(), text.size());
  (append(message, pieces), ...);
  return query_message(instrument_id, message.c_str(), call_state().reply.data());
}

// The reply buffer as the latest query left it, and its first word.
std::string_view reply();
inline std::string_view reply_word() { return first_word(reply()); }

// The integer at the front of the reply, when it holds one.
std::optional<int> reply_integer();

// What a real output holds after an answer without a number of the form expected.
inline constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// The integer at the front of `text`, into `out`; without one, `out` stays as
// it was and the call fails with qm4170_ERR_UNREADABLE. A null `out` asks for
// nothing and cannot fail.
[[nodiscard]] int store(std::string_view text, int* out);
// The real at the front of `text`, into `out`; NaN without one. Returns 0.
[[nodiscard]] int store(std::string_view text, double* out);
// The query `text`, its answer stored as `store` stores it.
template <typename Out>
[[nodiscard]] int query_and_store(int instrument_id, const char* text, Out* out) {
  if (const int status = query(instrument_id, text); status != 0) return status;
  return store(reply(), out);
}
// Reads values.size() reals separated by commas (and blanks), in order;
// returns how many the text held, and the values after them become NaN.
std::size_t take_reals(std::string_view text, std::span<double> values);
// The same, one real per output in order.
void store_reals(std::string_view text, std::span<double* const> outputs);

// The index of `word` in `words`, or `fallback` when it is none of them.
int index_of(std::string_view word, std::span<const std::string_view> words, int fallback);

// One query whose answer is stored as an int or a real.
struct IntegerQuery {
  const char* query;
  int* out;
};
struct RealQuery {
  const char* query;
  double* out;
};
// One command: its text (ending in a blank) followed by a number.
struct IntegerCommand {
  const char* header;
  int value;
};
struct RealCommand {
  const char* header;
  double value;
};

// Each in order, storing each answer at once; the first failure, of an
// exchange or of an int answer, ends the call with its code, leaving the
// outputs of the queries before it written.
[[nodiscard]] int query_each(int instrument_id, std::initializer_list<IntegerQuery> queries);
[[nodiscard]] int query_each(int instrument_id, std::initializer_list<RealQuery> queries);
[[nodiscard]] int send_integers(int instrument_id, std::initializer_list<IntegerCommand> commands);
[[nodiscard]] int send_reals(int instrument_id, std::initializer_list<RealCommand> commands);

// One setting of the instrument as one row: the command that sets it (its
// text ends where the value follows), the query that reads it back, and the
// check its argument passes before anything is sent: an int within
// lowest..highest, a real that is finite; else the call fails with `code`.
struct IntegerSetting {
  using Value = int;
  const char* command;
  const char* query;
  int lowest;
  int highest;
  int code;
};
struct RealSetting {
  using Value = double;
  const char* command;
  const char* query;
  int code;
};

// Checks every value against its row, then sends each row's command with its
// value; the first failure, of a check or an exchange, ends the call.
[[nodiscard]] int set_rows(int instrument_id, std::span<const IntegerSetting> rows, std::span<const int> values);
[[nodiscard]] int set_rows(int instrument_id, std::span<const RealSetting> rows, std::span<const double> values);
// Each row's query, each answer stored at once as query_each stores it.
[[nodiscard]] int read_rows(int instrument_id, std::span<const IntegerSetting> rows, std::span<int* const> outputs);
[[nodiscard]] int read_rows(int instrument_id, std::span<const RealSetting> rows, std::span<double* const> outputs);

// The same with one value or one output for each row, in the order of the rows.
template <typename Row, std::size_t N, std::same_as<typename Row::Value>... Values>
[[nodiscard]] int set_settings(int instrument_id, const std::array<Row, N>& rows,
                               Values... values) requires(sizeof...(Values) == N) {
  return set_rows(instrument_id, rows, std::array<typename Row::Value, N>{values...});
}
template <typename Row, std::size_t N, std::same_as<typename Row::Value*>... Outputs>
[[nodiscard]] int read_settings(int instrument_id, const std::array<Row, N>& rows,
                                Outputs... outputs) requires(sizeof...(Outputs) == N) {
  return read_rows(instrument_id, rows, std::array<typename Row::Value*, N>{outputs...});
}

// What qm4170_get_status reports, for a call that already holds the lock, and
// whether it read the questionable condition to find it.
struct StatusEvaluation {
  int status;
  bool condition_read;
};
[[nodiscard]] StatusEvaluation evaluate_status(int instrument_id);
// "STAT:QUES:COND?" alone: 0, 310, 311, 302 or the query's code.
[[nodiscard]] int questionable_status(int instrument_id);

}  // namespace qm4170::functions
