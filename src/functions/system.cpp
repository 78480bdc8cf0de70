// System: setting memories, display contrast, error queue, keyboard lock,
// security code, and the evaluation of the instrument's status registers.
#include <array>
#include <optional>

#include "call_scope.h"
#include "function_set.h"

using namespace qm4170::functions;

namespace {

constexpr std::array<const char*, 2> kKeyboardCommands{"SYST:KLOC OFF", "SYST:KLOC ON"};

bool has(int bits, int bit) { return (bits & bit) != 0; }

}  // namespace

namespace qm4170::functions {

namespace {

// A status register's answer as a decimal integer; a failed query leaves its
// code in the last status, an answer without one qm4170_ERR_UNREADABLE.
std::optional<int> read_register(int instrument_id, const char* register_query) {
  if (query(instrument_id, register_query) != 0) return std::nullopt;
  const std::optional<int> bits = reply_integer();
  if (!bits) fail(qm4170_ERR_UNREADABLE);
  return bits;
}

}  // namespace

int questionable_status(int instrument_id) {
  const std::optional<int> condition = read_register(instrument_id, "STAT:QUES:COND?");
  if (!condition) return last_status();
  if (has(*condition, qm4170_VOLTAGE_ERROR)) return fail(qm4170_ERR_VOLTAGE);
  if (has(*condition, qm4170_CURRENT_ERROR)) return fail(qm4170_ERR_CURRENT);
  return qm4170_SUCCESS;
}

// The event status tells of an error only with its device-dependent bit; then
// an execution error comes first, else the questionable condition says which.
StatusEvaluation evaluate_status(int instrument_id) {
  if (!checks_pass(instrument_id)) return {last_status(), false};
  const std::optional<int> events = read_register(instrument_id, "*ESR?");
  if (!events) return {last_status(), false};
  if (!has(*events, qm4170_DEVICE_DEPT_ERROR)) return {qm4170_SUCCESS, false};
  if (has(*events, qm4170_EXECUTION_ERROR)) return {fail(qm4170_ERR_EXECUTION), false};
  return {questionable_status(instrument_id), true};
}

}  // namespace qm4170::functions

extern "C" {

QM4170_API int QM4170_CALL qm4170_store_memory(int instrumentID, int memoryNo) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID, {{memoryNo, 1, 16, -2}})) return last_status();
  return send(instrumentID, "*SAV ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_get_status(int instrumentID) {
  const qm4170::CallScope call_scope;
  return evaluate_status(instrumentID).status;
}

QM4170_API int QM4170_CALL qm4170_recall_memory(int instrumentID, int memoryNo) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID, {{memoryNo, 0, 17, -2}})) return last_status();
  return send(instrumentID, "*RCL ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_set_display_contrast(int instrumentID, double contrast) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID) || !real_check_passes(contrast, 0.0, 1.0, -2)) return last_status();
  return send(instrumentID, "DISP:CONT ", contrast);
}

QM4170_API int QM4170_CALL qm4170_read_display_contrast(int instrumentID, double* contrast) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID)) return last_status();
  return query_each(instrumentID, {{"DISP:CONT?", contrast}});
}

// The answer goes to the caller's buffer as it comes, unparsed.
QM4170_API int QM4170_CALL qm4170_system_error(int instrumentID, char* systemError) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID)) return last_status();
  return qm4170::query_message(instrumentID, "SYST:ERR?", systemError);
}

QM4170_API int QM4170_CALL qm4170_system_keyboard(int instrumentID, int keyboard) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID, {{keyboard, 0, 1, -2}})) return last_status();
  return send(instrumentID, kKeyboardCommands[static_cast<std::size_t>(keyboard)]);
}

QM4170_API int QM4170_CALL qm4170_system_security(int instrumentID, int code) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID, {{code, qm4170_SECURITY_CODE_LOWEST, qm4170_SECURITY_CODE_HIGHEST, -2}}))
    return last_status();
  return send(instrumentID, "SYST:SEC ", code);
}

QM4170_API int QM4170_CALL qm4170_read_system_security(int instrumentID, int* code) {
  const qm4170::CallScope call_scope;
  if (!checks_pass(instrumentID)) return last_status();
  return query_each(instrumentID, {{"SYST:SEC?", code}});
}

}  // extern "C"
