// Comparator: the limit comparator's state, type, control mode and limits.
#include <string_view>

#include "call_scope.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

// The limit commands are acknowledged as a whole: 0 means not accepted, and an
// answer without a number confirms nothing either.
int send_limits(int id, const char* count_command, std::initializer_list<RealCommand> limits) {
  // The count goes first, then the limits, and the acknowledgement is asked for last because it
  // covers the whole group. An error on the way returns at once, with the commands before it
  // already sent and no acknowledgement queried.
  if (const int s = send(id, count_command); s != 0) return s;
  if (const int s = send_reals(id, limits); s != 0) return s;
  if (const int s = query(id, "CALC:LIM:ACKNOWLEDGE?"); s != 0) return s;
  const auto answer = reply_integer();
  // The two failures stay apart: an error of the exchange has already been returned above, so
  // qm4170_ERR_NOT_ACCEPTED means that the instrument was asked and did not confirm. An answer of
  // 1 gives success, 0 or a text without a number does not.
  return answer && *answer != 0 ? qm4170_SUCCESS : qm4170_ERR_NOT_ACCEPTED;
}

}  // namespace

extern "C" {

QM4170_API int QM4170_CALL qm4170_comp_state(int instrumentID, int state) {
  const qm4170::CallScope call_scope;
  // The state is checked first, so a refused one returns its code and leaves the instrument as it
  // was.
  if (const int s = check_arguments(instrumentID, {allowed(state, facts::kComparatorState, -2)}); s != 0) return s;
  return send(instrumentID, "CALC:LIM:STAT ", state);
}

QM4170_API int QM4170_CALL qm4170_read_comp_state(int instrumentID, int* state) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // The same header as in the setter with a '?' in place of the number, so the value read is the
  // one qm4170_comp_state sends.
  return query_each(instrumentID, {{"CALC:LIM:STAT?", state}});
}

// Set as "CALC:LIM:COUN" by the limit setters, read as "COUNT?": both are the
// instrument's own spellings.
QM4170_API int QM4170_CALL qm4170_read_comp_count(int instrumentID, int* count) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"CALC:LIM:COUNT?", count}});
}

QM4170_API int QM4170_CALL qm4170_comp_config(int instrumentID, int comparatorType, int comparatorControl) {
  const qm4170::CallScope call_scope;
  // Both selectors are checked before the first command, so a bad control mode cannot leave the
  // type changed on its own.
  if (const int s = check_arguments(instrumentID, {allowed(comparatorType, facts::kComparatorType, -2),
                                                   allowed(comparatorControl, facts::kComparatorControl, -3)});
      s != 0) {
    return s;
  }
  // The instrument takes words here, not numbers, so each selector is turned into the word of its
  // entry in the choices table.
  if (const int s = send(instrumentID, "CALC:LIM:TYPE ", chosen(facts::kComparatorTypeChoices, comparatorType).word);
      s != 0) {
    return s;
  }
  // Reached only when the type went out. An error here leaves the new type together with the old
  // control mode.
  return send(instrumentID, "CALC:LIM:CONT ", chosen(facts::kComparatorControlChoices, comparatorControl).word);
}

// An unknown control word leaves comparatorControl as it was.
QM4170_API int QM4170_CALL qm4170_read_comp_config(int instrumentID, int* comparatorType, int* comparatorControl) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query(instrumentID, "CALC:LIM:TYPE?"); s != 0) return s;
  // An unknown type word is stored as 0, the same as the first type. The type is written before
  // the control mode is queried, so it stays stored even when that second query fails.
  if (comparatorType != nullptr) *comparatorType = index_of(reply_word(), answers_of(facts::kComparatorTypeChoices), 0);
  if (const int s = query(instrumentID, "CALC:LIM:CONT?"); s != 0) return s;
  // The fallback is -1 because 0 is a real control mode; the next line can then tell an unknown
  // word from the first entry and skip the store.
  const int control = index_of(reply_word(), answers_of(facts::kComparatorControlChoices), -1);
  if (control >= 0 && comparatorControl != nullptr) *comparatorControl = control;
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_comp_two_limit(int instrumentID, double lowerLimit, double upperLimit) {
  const qm4170::CallScope call_scope;
  // Only the single numbers are checked; the two limits are not compared with each other before
  // they are sent.
  if (const int s = check_finite_arguments(instrumentID, {{lowerLimit, -2}, {upperLimit, -3}}); s != 0) return s;
  // The pair of the two-limit mode has the suffix 0, while the four-limit mode uses 1 and 2, so
  // the two modes set different limits on the instrument.
  return send_limits(instrumentID, "CALC:LIM:COUN 2", {{"CALC:LIM:LOW0 ", lowerLimit}, {"CALC:LIM:UPP0 ", upperLimit}});
}

QM4170_API int QM4170_CALL qm4170_read_comp_two_limit(int instrumentID, double* lowerLimit, double* upperLimit) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return query_each(instrumentID, {{"CALC:LIM:LOW0?", lowerLimit}, {"CALC:LIM:UPP0?", upperLimit}});
}

// The limits go out window by window: LOW1, UPP1, then LOW2, UPP2.
QM4170_API int QM4170_CALL qm4170_comp_four_limit(int instrumentID, double lowerLimit1, double lowerLimit2,
                                                  double upperLimit1, double upperLimit2) {
  const qm4170::CallScope call_scope;
  // The codes follow the argument order, both lower limits first: a bad lowerLimit2 gives -3
  // although it would go out as the third limit.
  if (const int s = check_finite_arguments(
          instrumentID, {{lowerLimit1, -2}, {lowerLimit2, -3}, {upperLimit1, -4}, {upperLimit2, -5}});
      s != 0) {
    return s;
  }
  // The arguments come grouped by kind and are regrouped here by window: lower limits 1 and 5 with
  // upper limits 2 and 6 go out as 1, 2, 5, 6, which makes the windows 1 to 2 and 5 to 6.
  return send_limits(instrumentID, "CALC:LIM:COUN 4",
                     {{"CALC:LIM:LOW1 ", lowerLimit1},
                      {"CALC:LIM:UPP1 ", upperLimit1},
                      {"CALC:LIM:LOW2 ", lowerLimit2},
                      {"CALC:LIM:UPP2 ", upperLimit2}});
}

QM4170_API int QM4170_CALL qm4170_read_comp_four_limit(int instrumentID, double* lowerLimit1, double* lowerLimit2,
                                                       double* upperLimit1, double* upperLimit2) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Each query has to stay beside the pointer of its own limit, because the pointers arrive in
  // argument order and the queries run window by window.
  return query_each(instrumentID, {{"CALC:LIM:LOW1?", lowerLimit1},
                                   {"CALC:LIM:UPP1?", upperLimit1},
                                   {"CALC:LIM:LOW2?", lowerLimit2},
                                   {"CALC:LIM:UPP2?", upperLimit2}});
}

}  // extern "C"
