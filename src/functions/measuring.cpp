// Measuring: start a measurement, fetch its result, stop it.
#include <algorithm>
#include <string_view>

#include "call_scope.h"
#include "clock.h"
#include "function_set.h"

using namespace qm4170::functions;

namespace {

constexpr double kStartWaitLimit = 15.0;
constexpr double kStartPollDelay = 0.1;
constexpr double kFetchLimit = 30.0;
// A result counts only when it came this soon after the read began.
constexpr double kFetchAcceptance = 10.0;

// The instrument answers EOT until it has a result; polls follow each other
// without pause. Returns the status of the read; on 0 the reply buffer holds
// the measurement reply: the value directly followed by its unit, a ',' and
// the comparator word. A cancel ends the loop with its own code, however long
// it ran.
int fetch_result(int id) {
  const double start = qm4170::seconds_now();
  int result = qm4170_ERR_NO_ANSWER;
  double elapsed = 0.0;
  while (result == qm4170_ERR_NO_ANSWER && elapsed < kFetchLimit) {
    result = query(id, "fetch?");
    elapsed = qm4170::seconds_since(start);
  }
  if (result != qm4170_ERR_CANCELLED && elapsed >= kFetchAcceptance) return qm4170_ERR_TIMEOUT;
  return result;
}

struct MeasurementReply {
  std::string_view value_text;  // up to the first ','
  std::string_view comparator;  // the word after it
};

MeasurementReply split(std::string_view reply_text) {
  const std::size_t comma = reply_text.find(',');
  if (comma == std::string_view::npos) return {reply_text, {}};
  return {reply_text.substr(0, comma), qm4170::first_word(reply_text.substr(comma + 1))};
}

// An empty word may have no data at all (a reply without a comma), so it is
// copied character by character rather than by memcpy from a null pointer.
template <typename Char>
void copy_word(std::string_view word, Char* out) {
  if (out == nullptr) return;
  std::ranges::copy(word, out);
  out[word.size()] = '\0';
}

// One evaluation of the start wait. "*ESR?" clears on reading, so a clean
// answer says only that no event came since the pass before; after a pass that
// was not clean (an error, or an answer lost or unreadable that may have
// carried one) the questionable condition, which shows the state now, must
// confirm it, unless this pass has just read it.
int start_pass(int id, bool confirm) {
  const StatusEvaluation evaluation = evaluate_status(id);
  if (evaluation.status != 0 || !confirm || evaluation.condition_read) return evaluation.status;
  return questionable_status(id);
}

}  // namespace

extern "C" {

// "INIT", then the instrument's status until it is clean. Every status but a
// clean one goes on waiting, an execution error included: that bit tells of
// any command since "*ESR?" was last read, not only of "INIT", and no register
// shows whether the start was taken. Only a cancel (the caller's wish), a
// lost device (no answer can come) and the instrument closed by another
// thread (there is nothing left to wait for) end the wait early.
QM4170_API int QM4170_CALL qm4170_start_measure(int instrumentID) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = send(instrumentID, "INIT"); s != 0) return s;
  const double start = qm4170::seconds_now();
  int status = qm4170_ERR_START_TIMEOUT;
  double elapsed = 0.0;
  for (bool first = true; status != 0 && elapsed < kStartWaitLimit; first = false) {
    if (const int s = qm4170::pause_between_polls(instrumentID, kStartPollDelay); s != 0) return s;
    status = start_pass(instrumentID, !first);
    elapsed = qm4170::seconds_since(start);
    if (status == qm4170_ERR_CANCELLED || status == qm4170_ERR_CLOSED_DURING_CALL ||
        (status != 0 && qm4170::device_lost(instrumentID))) {
      return status;
    }
  }
  return elapsed < kStartWaitLimit ? status : qm4170_ERR_START_TIMEOUT;
}

QM4170_API int QM4170_CALL qm4170_read_measure(int instrumentID, double* value, char* unit, char* comparatorValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = fetch_result(instrumentID); s != 0) return s;
  const MeasurementReply measurement = split(reply());
  std::string_view rest = measurement.value_text;
  const double number = qm4170::take_real(rest).value_or(kNoNumber);
  if (value != nullptr) *value = number;
  copy_word(qm4170::first_word(rest), unit);
  copy_word(measurement.comparator, comparatorValue);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_read_string_measure(int instrumentID, unsigned char* value,
                                                      unsigned char* comp_value) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = fetch_result(instrumentID); s != 0) return s;
  const MeasurementReply measurement = split(reply());
  copy_word(qm4170::first_word(measurement.value_text), value);
  copy_word(measurement.comparator, comp_value);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_stop_measure(int instrumentID) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return send(instrumentID, "ABORT");
}

}  // extern "C"
