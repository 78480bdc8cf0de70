// PeakDetection and Tare: peak detection state and peak values; tare state and value.
#include <array>

#include "call_scope.h"
#include "clock.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

constexpr double kTareWaitLimit = 30.0;
constexpr double kTarePollDelay = 0.1;

// Polls the operation condition until the instrument reports tare done, with
// a delay after every poll; the first failing query ends the wait with its
// code, as does a cancel of the pause. An answer without a number counts as
// "not done yet".
int wait_for_tare(int id) {
  const double start = qm4170::seconds_now();
  double elapsed = 0.0;
  for (bool done = false; !done && elapsed < kTareWaitLimit;) {
    if (const int s = query(id, ":STAT:OPER:COND?"); s != 0) return s;
    const auto condition = reply_integer();
    done = condition && (*condition & qm4170_DEVICE_TARE) != 0;
    elapsed = qm4170::seconds_since(start);
    if (const int s = qm4170::pause_between_polls(id, kTarePollDelay); s != 0) return s;
  }
  return elapsed < kTareWaitLimit ? qm4170_SUCCESS : qm4170_ERR_TIMEOUT;
}

}  // namespace

extern "C" {

QM4170_API int QM4170_CALL qm4170_peak_detection_state(int instrumentID, int state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(state, facts::kPeakDetectionState, -2)}); s != 0) {
    return s;
  }
  return send(instrumentID, "SENS:EXTR:STAT ", state);
}

QM4170_API int QM4170_CALL qm4170_read_peak_detection_state(int instrumentID, int* state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"SENS:EXTR:STAT?", state}});
}

QM4170_API int QM4170_CALL qm4170_read_peak_values(int instrumentID, double* minValue, double* maxValue,
                                                   double* diffValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query(instrumentID, "SENS:EXTR:DATA?"); s != 0) return s;
  const std::array<double*, 3> outputs{minValue, maxValue, diffValue};
  store_reals(reply(), outputs);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_tare_state(int instrumentID, int state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(state, facts::kTareState, -2)}); s != 0) return s;
  return send(instrumentID, "SENS:CORR:OFFS ", state);
}

QM4170_API int QM4170_CALL qm4170_read_tare_state(int instrumentID, int* state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"SENS:CORR:OFFS?", state}});
}

QM4170_API int QM4170_CALL qm4170_read_tare_value(int instrumentID, double* tareValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = wait_for_tare(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"SENS:CORR:DATA?", tareValue}});
}

}  // extern "C"
