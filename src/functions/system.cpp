// System: setting memories, display contrast, error queue, keyboard lock,
// security code, and the evaluation of the instrument's status registers.
#include <array>

#include "call_lock.h"
#include "function_set.h"

using namespace qm4170::functions;

namespace {

constexpr std::array<const char*, 2> kKeyboardCommands{"SYST:KLOC OFF", "SYST:KLOC ON"};

bool has(int bits, int bit) { return (bits & bit) != 0; }

}  // namespace

namespace qm4170::functions {

// The event status tells of an error only with its device-dependent bit; then
// an execution error comes first, else the questionable condition says which.
// An answer without a number reports nothing.
int instrument_status(int instrument_id) {
  if (!checks_pass(instrument_id)) return last_status();
  if (query(instrument_id, "*ESR?") != 0) return last_status();
  const int events = reply_integer().value_or(0);
  if (!has(events, qm4170_DEVICE_DEPT_ERROR)) return qm4170_SUCCESS;
  if (has(events, qm4170_EXECUTION_ERROR)) return fail(qm4170_ERR_EXECUTION);
  if (query(instrument_id, "STAT:QUES:COND?") != 0) return last_status();
  const int condition = reply_integer().value_or(0);
  if (has(condition, qm4170_VOLTAGE_ERROR)) return fail(qm4170_ERR_VOLTAGE);
  if (has(condition, qm4170_CURRENT_ERROR)) return fail(qm4170_ERR_CURRENT);
  return qm4170_SUCCESS;
}

}  // namespace qm4170::functions

extern "C" {

QM4170_API int QM4170_CALL qm4170_store_memory(int instrumentID, int memoryNo) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID, {{memoryNo, 1, 16, -2}})) return last_status();
  return send(instrumentID, "*SAV ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_get_status(int instrumentID) {
  const qm4170::CallLock call_lock;
  return instrument_status(instrumentID);
}

QM4170_API int QM4170_CALL qm4170_recall_memory(int instrumentID, int memoryNo) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID, {{memoryNo, 0, 17, -2}})) return last_status();
  return send(instrumentID, "*RCL ", memoryNo);
}

QM4170_API int QM4170_CALL qm4170_set_display_contrast(int instrumentID, double contrast) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID) || !real_check_passes(contrast, 0.0, 1.0, -2)) return last_status();
  return send(instrumentID, "DISP:CONT ", contrast);
}

QM4170_API int QM4170_CALL qm4170_read_display_contrast(int instrumentID, double* contrast) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID)) return last_status();
  return query_each(instrumentID, {{"DISP:CONT?", contrast}});
}

// The answer goes to the caller's buffer as it comes, unparsed.
QM4170_API int QM4170_CALL qm4170_system_error(int instrumentID, char* systemError) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID)) return last_status();
  return qm4170::query_message(instrumentID, "SYST:ERR?", systemError);
}

QM4170_API int QM4170_CALL qm4170_system_keyboard(int instrumentID, int keyboard) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID, {{keyboard, 0, 1, -2}})) return last_status();
  return send(instrumentID, kKeyboardCommands[static_cast<std::size_t>(keyboard)]);
}

QM4170_API int QM4170_CALL qm4170_system_security(int instrumentID, int code) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID, {{code, 0, 9999, -2}})) return last_status();
  return send(instrumentID, "SYST:SEC ", code);
}

QM4170_API int QM4170_CALL qm4170_read_system_security(int instrumentID, int* code) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID)) return last_status();
  return query_each(instrumentID, {{"SYST:SEC?", code}});
}

}  // extern "C"
