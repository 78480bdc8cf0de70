// The range checks behind every argument check: both bounds are admitted, and
// each check returns 0 when its value passes, else the code it was given.
#pragma once

#include <initializer_list>

namespace qm4170 {

inline constexpr double kLongestTimeout = 72000.0;

// 0 when lowest <= value <= highest; otherwise `code`.
[[nodiscard]] int check_int_range(int value, int lowest, int highest, int code);
[[nodiscard]] int check_baud_range(int value, int lowest, int highest, int code);
// As check_int_range; a value that is not a number fails.
[[nodiscard]] int check_real_range(double value, double lowest, double highest, int code);

// The first code that is not 0, in order, or 0: the checks, which change
// nothing, run in the order they are listed and the first failure wins.
[[nodiscard]] int first_failure(std::initializer_list<int> codes);

// The checks both initialisations share: port 1..4 (-1), rate 1200..38400
// (-2), time-out 0..72000 s (-3), block check 0 or 1 (-4). 0 when all pass.
[[nodiscard]] int check_line_arguments(int port, int baud, double timeout, int block_check);

// The handle check every function with an instrument runs first: 1..100, -1.
[[nodiscard]] int check_handle(int instrument_id);

}  // namespace qm4170
