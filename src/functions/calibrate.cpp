// Calibrate: the two-point calibration of the sensor input and of the analogue output.
#include <array>
#include <string_view>

#include "call_scope.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

// The position in the array is the unit selector: qm4170_cal_set_unit sends entry 0 or 1 as it
// stands, with the number already part of the text.
constexpr std::array<const char*, 2> kUnitCommands{"CAL:MATH:EXPR 0", "CAL:MATH:EXPR 1"};
// Entry 0 measures the low point, entry 1 the high one. The range 0 to 1 checked in
// qm4170_cal_input_meas has to change together with this array, since the checked value is used as
// the index.
constexpr std::array<const char*, 2> kMeasureCommands{"CAL:INIT:SENSE:LOW", "CAL:INIT:SENSE:HIGH"};

// The input's calibration points, in the order of the arguments and on the
// wire. The instrument's sensor values are read back as "SENS" and as
// "SENSE", both its own spellings: "SENSE:HIGH?" here, "SENSE:LOW?" and
// "SENS:HIGH?" after a measured point (qm4170_read_cal_input_meas).
constexpr std::array<RealSetting, 4> kInputPoints{{
    {"CAL:DATA:SENS:LOW ", "CAL:DATA:SENS:LOW?", -2},
    {"CAL:DATA:SENS:HIGH ", "CAL:DATA:SENSE:HIGH?", -3},
    {"CAL:DATA:SCAL:LOW ", "CAL:DATA:SCAL:LOW?", -4},
    {"CAL:DATA:SCAL:HIGH ", "CAL:DATA:SCAL:HIGH?", -5},
}};

// An analogue-output point goes out and comes back scale first, value second.
struct OutputPoint {
  // Ends in a blank because the scale is appended directly behind it.
  const char* command;
  const char* query;
};
constexpr OutputPoint kLowOutput{"CAL:DATA:SOUR:LOW ", "CAL:DATA:SOUR:LOW?"};
constexpr OutputPoint kHighOutput{"CAL:DATA:SOUR:HIGH ", "CAL:DATA:SOUR:HIGH?"};

// The parameters stand in wire order, scale before value, while the exported functions take the
// value first. Both are doubles, so a call with the two swapped would still compile and would
// exchange them on the instrument.
int send_output_point(int id, const OutputPoint& point, double scale, double value) {
  return send(id, point.command, scale, ",", value);
}

// Takes the value before the scale, as the exported functions do, and turns the pair round only
// for reading the reply.
int read_output_point(int id, const OutputPoint& point, double* value, double* scale) {
  if (const int s = query(id, point.query); s != 0) return s;
  // The first number of the reply belongs to the scale, the second to the value: "0,4" gives scale
  // 0 and value 4.
  const std::array<double*, 2> scale_then_value{scale, value};
  // reply() takes no instrument and refers to the query just made, so it has to be used before the
  // next query is sent.
  store_reals(reply(), scale_then_value);
  // Success means that the query went through; whatever store_reals found in the reply does not
  // change the result.
  return qm4170_SUCCESS;
}

}  // namespace

extern "C" {

QM4170_API int QM4170_CALL qm4170_cal_state(int instrumentID, int state) {
  const qm4170::CallScope call_scope;
  // A refused state returns here with the check's code, before anything is sent.
  if (const int s = check_arguments(instrumentID, {allowed(state, facts::kCalibrationState, -2)}); s != 0) {
    return s;
  }
  return send(instrumentID, "CAL:STAT ", state);
}

QM4170_API int QM4170_CALL qm4170_read_cal_state(int instrumentID, int* state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"CAL:STAT?", state}});
}

QM4170_API int QM4170_CALL qm4170_cal_set_unit(int instrumentID, int calibrationUnit) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(calibrationUnit, facts::kCalibrationUnit, -2)}); s != 0) {
    return s;
  }
  // The check above is what keeps this index inside the two entries; the cast alone would turn a
  // negative selector into a huge index.
  return send(instrumentID, kUnitCommands[static_cast<std::size_t>(calibrationUnit)]);
}

QM4170_API int QM4170_CALL qm4170_read_cal_unit(int instrumentID, int* calibrationUnit) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"CAL:MATH:EXPR?", calibrationUnit}});
}

QM4170_API int QM4170_CALL qm4170_cal_input(int instrumentID, double lowCalValue, double highCalValue,
                                            double lowScaleValue, double highScaleValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The four values are matched to the rows of kInputPoints by position, and the rows carry the
  // codes -2 to -5 of these arguments. Reordering either side alone would send a value under the
  // wrong command.
  return set_settings(instrumentID, kInputPoints, lowCalValue, highCalValue, lowScaleValue, highScaleValue);
}

QM4170_API int QM4170_CALL qm4170_read_cal_input(int instrumentID, double* lowCalValue, double* highCalValue,
                                                 double* lowScaleValue, double* highScaleValue) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Uses the same table as the setter, so the pointers must keep the same order: both sensor
  // values, then both scale values.
  return read_settings(instrumentID, kInputPoints, lowCalValue, highCalValue, lowScaleValue, highScaleValue);
}

QM4170_API int QM4170_CALL qm4170_cal_analogue_output(int instrumentID, double lowValue, double low_Scale,
                                                      double highValue, double high_Scale) {
  const qm4170::CallScope call_scope;
  // All four numbers are checked before the first point goes out, so a bad high value cannot leave
  // only the low point changed. The codes follow the argument positions, not the wire order.
  if (const int s =
          check_finite_arguments(instrumentID, {{lowValue, -2}, {low_Scale, -3}, {highValue, -4}, {high_Scale, -5}});
      s != 0) {
    return s;
  }
  // The low point goes first. If the high point then fails to go out, the low one has already been
  // sent and is not taken back.
  if (const int s = send_output_point(instrumentID, kLowOutput, low_Scale, lowValue); s != 0) return s;
  return send_output_point(instrumentID, kHighOutput, high_Scale, highValue);
}

QM4170_API int QM4170_CALL qm4170_read_cal_analogue_output(int instrumentID, double* lowValue, double* low_Scale,
                                                           double* highValue, double* high_Scale) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The low pair is stored before the high point is queried, so an error from the second query can
  // come with lowValue and low_Scale already filled.
  if (const int s = read_output_point(instrumentID, kLowOutput, lowValue, low_Scale); s != 0) return s;
  return read_output_point(instrumentID, kHighOutput, highValue, high_Scale);
}

QM4170_API int QM4170_CALL qm4170_cal_input_meas(int instrumentID, int measure) {
  const qm4170::CallScope call_scope;
  // Here the limits are written out as 0 and 1, with -2 as the code of a refused selector.
  if (const int s = check_arguments(instrumentID, {{measure, 0, 1, -2}}); s != 0) return s;
  return send(instrumentID, kMeasureCommands[static_cast<std::size_t>(measure)]);
}

QM4170_API int QM4170_CALL qm4170_read_cal_input_meas(int instrumentID, double* kal1, double* kal2) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"CAL:DATA:SENSE:LOW?", kal1}, {"CAL:DATA:SENS:HIGH?", kal2}});
}

// The instrument answers 1 when it cannot use the calibration data; an answer
// without a number confirms nothing and counts as not accepted.
QM4170_API int QM4170_CALL qm4170_cal_accept_datas(int instrumentID) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query(instrumentID, "CAL:ALL?"); s != 0) return s;
  // Holds nothing when the reply has no number, which is why the next line tests it before
  // comparing.
  const auto answer = reply_integer();
  // An answer of 0 gives success, 1 gives qm4170_ERR_NOT_ACCEPTED. The sense is the reverse of the
  // limit acknowledgement in the comparator, where 0 is the refusal.
  return answer && *answer != 1 ? qm4170_SUCCESS : qm4170_ERR_NOT_ACCEPTED;
}

}  // extern "C"
