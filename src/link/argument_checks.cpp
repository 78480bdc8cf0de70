/*
 * Range checks that report through two channels: the return value says only pass or fail, while
 * the specific code goes into the call state's last status.
 */
#include "argument_checks.h"

#include "library_state.h"

namespace qm4170 {

namespace {

int fail_check(int code) {
  call_state().last_status = code;
  return -1;
}

}  // namespace

int check_int_range(int value, int lowest, int highest, int code) {
  return lowest <= value && value <= highest ? 0 : fail_check(code);
}

int check_baud_range(int value, int lowest, int highest, int code) {
  return check_int_range(value, lowest, highest, code);
}

int check_real_range(double value, double lowest, double highest, int code) {
  // Written so that NaN fails both comparisons' negations.
  return lowest > value || !(highest >= value) ? fail_check(code) : 0;
}

int check_line_arguments(int port, int baud, double timeout, int block_check) {
  // Stops at the first failure, so the leftmost bad argument sets the code: port 0 with baud 600
  // leaves -1, not -2.
  return check_int_range(port, 1, kMaxPort, -1) != 0 || check_baud_range(baud, 1200, 38400, -2) != 0 ||
                 check_real_range(timeout, 0.0, kLongestTimeout, -3) != 0 || check_int_range(block_check, 0, 1, -4) != 0
             ? -1
             : 0;
}

// Passing checks write nothing, so without this reset an earlier call's code would remain.
void begin_call() { call_state().last_status = qm4170_SUCCESS; }

int check_handle(int instrument_id) { return check_int_range(instrument_id, 1, qm4170_MAX_INSTR, -1); }

}  // namespace qm4170
