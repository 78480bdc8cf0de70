#include "function_set.h"

#include <algorithm>
#include <limits>

#include "argument_checks.h"

namespace qm4170::functions {

int check_arguments(int instrument_id, std::initializer_list<Range> ranges) {
  if (const int status = check_handle(instrument_id); status != 0) return status;
  for (const Range& r : ranges) {
    if (const int status = check_int_range(r.value, r.lowest, r.highest, r.code); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

int check_finite(std::initializer_list<Finite> reals) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  for (const Finite& r : reals) {
    if (const int status = check_real_range(r.value, -kLargest, kLargest, r.code); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

int check_finite_arguments(int instrument_id, std::initializer_list<Finite> reals) {
  if (const int status = check_handle(instrument_id); status != 0) return status;
  return check_finite(reals);
}

// The view ends at the first null character and points into the shared buffer, so its text changes
// with the next query.
std::string_view reply() { return call_state().reply.data(); }

std::optional<int> reply_integer() {
  std::string_view text = reply();
  return take_integer(text);
}

int store(std::string_view text, int* out) {
  if (out == nullptr) return qm4170_SUCCESS;
  const auto value = take_integer(text);
  if (!value) return qm4170_ERR_UNREADABLE;
  *out = *value;
  return qm4170_SUCCESS;
}

int store(std::string_view text, double* out) {
  if (out != nullptr) *out = take_real(text).value_or(kNoNumber);
  return qm4170_SUCCESS;
}

std::size_t take_reals(std::string_view text, std::span<double> values) {
  // Filled first, so that leaving the loop early needs no cleanup.
  std::ranges::fill(values, kNoNumber);
  std::size_t count = 0;
  for (; count < values.size(); ++count) {
    const auto value = take_real(text);
    if (!value) break;
    values[count] = *value;
    // Moves behind the next comma; without one the text becomes empty and the next round stops.
    // "1.5,2,x" into four values gives 1.5, 2, NaN, NaN and returns 2.
    const std::size_t comma = text.find(',');
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return count;
}

void store_reals(std::string_view text, std::span<double* const> outputs) {
  std::array<double, 8> values{};
  // Handles at most eight outputs, the size of the local array.
  const std::span<double> wanted = std::span(values).first(std::min(outputs.size(), values.size()));
  take_reals(text, wanted);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (outputs[i] != nullptr) *outputs[i] = values[i];
  }
}

int index_of(std::string_view word, std::span<const std::string_view> words, int fallback) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<int>(i);
  }
  return fallback;
}

namespace {

template <typename Query>
int query_and_store_each(int instrument_id, std::initializer_list<Query> queries) {
  for (const Query& q : queries) {
    if (const int status = query_and_store(instrument_id, q.query, q.out); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

template <typename Command>
int send_commands(int instrument_id, std::initializer_list<Command> commands) {
  for (const Command& c : commands) {
    if (const int status = send(instrument_id, c.header, c.value); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

int check_row(const IntegerSetting& row, int value) {
  return check_int_range(value, row.lowest, row.highest, row.code);
}
int check_row(const RealSetting& row, double value) { return check_finite({{value, row.code}}); }

template <typename Row>
int set_each_row(int instrument_id, std::span<const Row> rows, std::span<const typename Row::Value> values) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const int status = check_row(rows[i], values[i]); status != 0) return status;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const int status = send(instrument_id, rows[i].command, values[i]); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

template <typename Row>
int read_each_row(int instrument_id, std::span<const Row> rows, std::span<typename Row::Value* const> outputs) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const int status = query_and_store(instrument_id, rows[i].query, outputs[i]); status != 0) return status;
  }
  return qm4170_SUCCESS;
}

}  // namespace

int set_rows(int instrument_id, std::span<const IntegerSetting> rows, std::span<const int> values) {
  return set_each_row(instrument_id, rows, values);
}
int set_rows(int instrument_id, std::span<const RealSetting> rows, std::span<const double> values) {
  return set_each_row(instrument_id, rows, values);
}
int read_rows(int instrument_id, std::span<const IntegerSetting> rows, std::span<int* const> outputs) {
  return read_each_row(instrument_id, rows, outputs);
}
int read_rows(int instrument_id, std::span<const RealSetting> rows, std::span<double* const> outputs) {
  return read_each_row(instrument_id, rows, outputs);
}

int query_each(int instrument_id, std::initializer_list<IntegerQuery> queries) {
  return query_and_store_each(instrument_id, queries);
}
int query_each(int instrument_id, std::initializer_list<RealQuery> queries) {
  return query_and_store_each(instrument_id, queries);
}
int send_integers(int instrument_id, std::initializer_list<IntegerCommand> commands) {
  return send_commands(instrument_id, commands);
}
int send_reals(int instrument_id, std::initializer_list<RealCommand> commands) {
  return send_commands(instrument_id, commands);
}

}  // namespace qm4170::functions
