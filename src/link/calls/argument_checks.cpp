/*
 * Turns values and their bounds into a status, 0 or the code the caller chose, without touching
 * any shared state. The composite checks are built from the single range checks, so a bound is
 * compared in one place only.
 */
#include "argument_checks.h"

#include <algorithm>

#include "library_state.h"

namespace qm4170 {

int check_int_range(int value, int lowest, int highest, int code) {
  return lowest <= value && value <= highest ? qm4170_SUCCESS : code;
}

int check_baud_range(int value, int lowest, int highest, int code) {
  return check_int_range(value, lowest, highest, code);
}

int check_real_range(double value, double lowest, double highest, int code) {
  // Written so that NaN fails both comparisons' negations.
  return lowest > value || !(highest >= value) ? code : qm4170_SUCCESS;
}

int first_failure(std::initializer_list<int> codes) {
  const auto* failed = std::ranges::find_if(codes, [](int code) { return code != qm4170_SUCCESS; });
  return failed != codes.end() ? *failed : qm4170_SUCCESS;
}

// All four checks are evaluated before one is picked, so list order decides: port 5 with baud 600
// gives -1, not -2.
int check_line_arguments(int port, int baud, double timeout, int block_check) {
  return first_failure({check_int_range(port, 1, kMaxPort, -1), check_baud_range(baud, 1200, 38400, -2),
                        check_real_range(timeout, 0.0, kLongestTimeout, -3), check_int_range(block_check, 0, 1, -4)});
}

int check_handle(int instrument_id) { return check_int_range(instrument_id, 1, qm4170_MAX_INSTR, -1); }

}  // namespace qm4170
