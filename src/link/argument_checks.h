// The range checks behind every argument check: both bounds are admitted, and
// a failing check writes its code into the last status.
#pragma once

namespace qm4170 {

inline constexpr double kLongestTimeout = 72000.0;

// 0 when lowest <= value <= highest; otherwise -1, with `code` in the last status.
int check_int_range(int value, int lowest, int highest, int code);
int check_baud_range(int value, int lowest, int highest, int code);
// As check_int_range; a value that is not a number fails.
int check_real_range(double value, double lowest, double highest, int code);

// Resets the last status at the start of an exported call.
void begin_call();

// The checks both initialisations share: port 1..4 (-1), rate 1200..38400
// (-2), time-out 0..72000 s (-3), block check 0 or 1 (-4). 0 when all pass.
int check_line_arguments(int port, int baud, double timeout, int block_check);

// The handle check every function with an instrument runs first: 1..100, -1.
int check_handle(int instrument_id);

}  // namespace qm4170
