// Datalogger: the logger's state, its blocks, their values, parameters and
// evaluation. Block and value numbers go into commands as signed integers and
// into queries as unsigned 32-bit ones, behind two blanks.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "call_scope.h"
#include "function_set.h"

using namespace qm4170::functions;

namespace {

// The number of values one "DA?" query is read for, and so the number of floats that
// qm4170_read_data_block writes to its caller.
constexpr std::size_t kValuesPerBlockRead = 20;

// The filter words the instrument takes, and the four-letter forms it answers.
constexpr std::array<const char*, 6> kFilterCommands{"ALL", "NOF", "FAIL", "XVAL", "YTIME", "DELTA"};
// Parallel to kFilterCommands: a filter has the same position in both, so one that was set as
// "YTIME" (4) is read back as "YTIM" (4). New filters have to be added to both at the same place.
constexpr std::array<std::string_view, 6> kFilterWords{"ALL", "NOF", "FAIL", "XVAL", "YTIM", "DELT"};

// A query word (ending in a blank) with the block number behind one more blank.
template <typename Out>
int query_block(int id, const char* word, int block, Out* out) {
  // The blank that ends `word` and the one added here make the two blanks of a query, as in
  // "DAT:COUNT?  3". A block of -1 would go out as 4294967295.
  if (const int s = query(id, word, " ", Unsigned{block}); s != 0) return s;
  return store(reply(), out);
}

// The name command is the only one whose length the caller decides.
bool name_fits(const char* name, int block) {
  // Tested first, so that a null name never reaches the writer.
  if (name == nullptr) return false;
  std::array<char, qm4170::kBufferSize> text{};
  qm4170::TextWriter command(text.data(), text.size());
  // Builds the same text that qm4170_set_block_parameter sends for the name, so the two must be
  // changed together. The block number counts as well: with block 3, the command takes 16
  // characters besides the name.
  command.text("DAT:STATE:DEF ").text(name).text(",").integer(block);
  // A command of exactly kMaxMessage characters still fits.
  return std::strlen(command.c_str()) <= qm4170::kMaxMessage;
}

}  // namespace

extern "C" {

QM4170_API int QM4170_CALL qm4170_logg_state(int instrumentID, int datenlogger) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Only the instrument number is checked; the state goes out as the caller gave it.
  return send(instrumentID, "DAT:STAT ", datenlogger);
}

QM4170_API int QM4170_CALL qm4170_read_logg_state(int instrumentID, int* data_logger_state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"DAT:STAT?", data_logger_state}});
}

QM4170_API int QM4170_CALL qm4170_clear_block(int instrumentID, int block) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The block number is sent unchecked, as a signed integer behind the single blank of the command
  // word.
  return send(instrumentID, "DAT:CLEAR ", block);
}

QM4170_API int QM4170_CALL qm4170_select_block(int instrumentID, int block) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return send(instrumentID, "DAT:SEL:BLOCK ", block);
}

QM4170_API int QM4170_CALL qm4170_read_selected_block(int instrumentID, int* selectedBlock) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Gives the block chosen with qm4170_select_block; the other functions here name their block in
  // each command and do not depend on that choice.
  return query_each(instrumentID, {{"DAT:SEL:BLOCK?", selectedBlock}});
}

QM4170_API int QM4170_CALL qm4170_read_count(int instrument_ID, int* count, int block) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrument_ID); s != 0) return s;
  // The output pointer comes before the block in the exported function but last in query_block, so
  // the two arguments change places here.
  return query_block(instrument_ID, "DAT:COUNT? ", block, count);
}

QM4170_API int QM4170_CALL qm4170_read_data(int instrumentID, int block, int number, float* value) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The block goes first and the value's number second: block 2 and number 5 give "DAT:DATA:ALL?
  // 2,5".
  if (const int s = query(instrumentID, "DAT:DATA:ALL? ", " ", Unsigned{block}, ",", Unsigned{number}); s != 0) {
    return s;
  }
  std::string_view text = reply();
  // A reply without a number yields kNoNumber and still counts as success, so the caller has to
  // look at the value itself.
  const double read = qm4170::take_real(text).value_or(kNoNumber);
  // The number is read as a double and narrowed only here, because the interface hands out floats.
  if (value != nullptr) *value = static_cast<float>(read);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_read_data_block(int instrumentID, int block, int adresse, float* data) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Takes the block and the address of the first value in the same form as the single read, but
  // with the short header "DA?".
  if (const int s = query(instrumentID, "DA? ", " ", Unsigned{block}, ",", Unsigned{adresse}); s != 0) return s;
  // Starts as zeros, so an element that take_reals does not write is handed out as 0.
  std::array<double, kValuesPerBlockRead> values{};
  take_reals(reply(), values);
  // The whole array is copied, whatever the reply held, so `data` needs room for 20 floats. A null
  // pointer skips the copy, after the query has been made.
  if (data != nullptr) std::ranges::transform(values, data, [](double v) { return static_cast<float>(v); });
  return qm4170_SUCCESS;
}

// A name that is missing or would not fit its command is refused with the
// name's check code, before anything is sent.
QM4170_API int QM4170_CALL qm4170_set_block_parameter(int instrumentID, int block, int size, const char* name,
                                                      int filter, int XVal, double time, double delta) {
  const qm4170::CallScope call_scope;
  // The braces evaluate every check before first_failure chooses, so name_fits also runs for a
  // refused instrument and must cope with a null name. The codes are the argument positions: -4
  // name, -5 filter, -7 time, -8 delta. Block, size and XVal have no check of their own.
  if (const int s = first_failure({check_arguments(instrumentID), name_fits(name, block) ? 0 : -4,
                                   check_int_range(filter, 0, static_cast<int>(kFilterCommands.size()) - 1, -5),
                                   check_finite({{time, -7}, {delta, -8}})});
      s != 0) {
    return s;
  }
  // Six commands follow, and the first error ends the call with the earlier ones already sent. The
  // filter's parameters (delta, XVal, time) go out before the filter itself is selected at the
  // end.
  if (const int s = send(instrumentID, "DAT:FILT:DELTA ", block, ",", delta); s != 0) return s;
  if (const int s = send(instrumentID, "DAT:SIZE ", block, ",", size); s != 0) return s;
  // The only one of the six with the block last; name_fits has measured this very text.
  if (const int s = send(instrumentID, "DAT:STATE:DEF ", name, ",", block); s != 0) return s;
  if (const int s = send(instrumentID, "DAT:FILT:XVAL ", block, ",", XVal); s != 0) return s;
  if (const int s = send(instrumentID, "DAT:FILT:YTIME ", block, ",", time); s != 0) return s;
  // The range check on `filter` keeps the index inside the table: 5 sends "DELTA".
  return send(instrumentID, "DAT:FILT ", block, ",", kFilterCommands[static_cast<std::size_t>(filter)]);
}

QM4170_API int QM4170_CALL qm4170_read_block_parameter(int instrumentID, int* size, int block, char* name, int* filter,
                                                       int* XVal, double* time, double* delta) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The outputs are filled one by one in the order of the queries, so an error part of the way
  // down leaves the later ones as they were.
  if (const int s = query_block(instrumentID, "DAT:SIZE? ", block, size); s != 0) return s;
  if (const int s = query(instrumentID, "DAT:STATE:NAME? ", " ", Unsigned{block}); s != 0) return s;
  if (name != nullptr) {
    // Keeps what stands before the first ';'. Without one, find returns npos and substr takes the
    // whole answer.
    const std::string_view answer = reply().substr(0, reply().find(';'));
    std::memcpy(name, answer.data(), answer.size());
    // The view has no terminating zero of its own, so it is added behind the copied characters; an
    // empty answer gives an empty string.
    name[answer.size()] = '\0';
  }
  if (const int s = query_block(instrumentID, "DAT:FILT:XVAL? ", block, XVal); s != 0) return s;
  if (const int s = query_block(instrumentID, "DAT:FILT:YTIME? ", block, time); s != 0) return s;
  if (const int s = query_block(instrumentID, "DAT:FILT:DELTA? ", block, delta); s != 0) return s;
  if (const int s = query(instrumentID, "DAT:FILT? ", " ", Unsigned{block}); s != 0) return s;
  // A word that is not in kFilterWords is reported as 0, the same as "ALL".
  if (filter != nullptr) *filter = index_of(reply_word(), kFilterWords, 0);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_read_eval(int instrumentID, int block, double* minimum, double* stdDeviation,
                                            double* maximum, double* meanValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The queries run minimum, maximum, average, deviation, while the arguments have the deviation
  // second; each pointer is tied to its query by name, not by position.
  if (const int s = query_block(instrumentID, "DAT:MIN? ", block, minimum); s != 0) return s;
  if (const int s = query_block(instrumentID, "DAT:MAX? ", block, maximum); s != 0) return s;
  if (const int s = query_block(instrumentID, "DAT:AVER? ", block, meanValue); s != 0) return s;
  // As the last query it also gives the result of the call; by then the other three values are
  // already stored.
  return query_block(instrumentID, "DAT:DEV? ", block, stdDeviation);
}

}  // extern "C"
