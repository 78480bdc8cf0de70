// System: setting memories, display contrast, error queue, keyboard lock,
// security code, and the evaluation of the instrument's status registers.
#include <optional>

#include "call_scope.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

bool has(int bits, int bit) { return (bits & bit) != 0; }

}  // namespace

namespace qm4170::functions {

namespace {

// A status register's answer as a decimal integer, into `bits`; an answer
// without one fails with qm4170_ERR_UNREADABLE.
int read_register(int instrument_id, const char* register_query, int& bits) {
  if (const int s = query(instrument_id, register_query); s != 0) return s;
  const std::optional<int> answer = reply_integer();
  if (!answer) return qm4170_ERR_UNREADABLE;
  bits = *answer;
  return qm4170_SUCCESS;
}

}  // namespace

int questionable_status(int instrument_id) {
  int condition = 0;
  if (const int s = read_register(instrument_id, "STAT:QUES:COND?", condition); s != 0) return s;
  if (has(condition, qm4170_VOLTAGE_ERROR)) return qm4170_ERR_VOLTAGE;
  if (has(condition, qm4170_CURRENT_ERROR)) return qm4170_ERR_CURRENT;
  return qm4170_SUCCESS;
}

// The event status tells of an error only with its device-dependent bit; then
// an execution error comes first, else the questionable condition says which.
StatusEvaluation evaluate_status(int instrument_id) {
  if (const int s = check_arguments(instrument_id); s != 0) return {s, false};
  int events = 0;
  if (const int s = read_register(instrument_id, "*ESR?", events); s != 0) return {s, false};
  if (!has(events, qm4170_DEVICE_DEPT_ERROR)) return {qm4170_SUCCESS, false};
  if (has(events, qm4170_EXECUTION_ERROR)) return {qm4170_ERR_EXECUTION, false};
  return {questionable_status(instrument_id), true};
}

}  // namespace qm4170::functions

extern "C" {

QM4170_API int QM4170_CALL qm4170_store_memory(int instrumentID, int memoryNo) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {{memoryNo, 1, 16, -2}}); s != 0) return s;
  return send(instrumentID, "*SAV ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_get_status(int instrumentID) {
  const qm4170::CallScope call_scope;
  return evaluate_status(instrumentID).status;
}

QM4170_API int QM4170_CALL qm4170_recall_memory(int instrumentID, int memoryNo) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {{memoryNo, 0, 17, -2}}); s != 0) return s;
  return send(instrumentID, "*RCL ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_set_display_contrast(int instrumentID, double contrast) {
  const qm4170::CallScope call_scope;
  if (const int s = first_failure({check_arguments(instrumentID), check_real_range(contrast, 0.0, 1.0, -2)}); s != 0) {
    return s;
  }
  return send(instrumentID, "DISP:CONT ", contrast);
}

QM4170_API int QM4170_CALL qm4170_read_display_contrast(int instrumentID, double* contrast) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"DISP:CONT?", contrast}});
}

// The answer goes to the caller's buffer as it comes, unparsed.
QM4170_API int QM4170_CALL qm4170_system_error(int instrumentID, char* systemError) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return qm4170::query_message(instrumentID, "SYST:ERR?", systemError);
}

QM4170_API int QM4170_CALL qm4170_system_keyboard(int instrumentID, int keyboard) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(keyboard, facts::kKeyboardLocked, -2)}); s != 0) {
    return s;
  }
  return send(instrumentID, "SYST:KLOC ", chosen(facts::kKeyboardLockedChoices, keyboard).word);
}

QM4170_API int QM4170_CALL qm4170_system_security(int instrumentID, int code) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(code, facts::kSecurityCode, -2)}); s != 0) {
    return s;
  }
  return send(instrumentID, "SYST:SEC ", code);
}

QM4170_API int QM4170_CALL qm4170_read_system_security(int instrumentID, int* code) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"SYST:SEC?", code}});
}

}  // extern "C"
