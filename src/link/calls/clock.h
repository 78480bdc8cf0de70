// Time for the waits of the function set, from the port table's backend: a
// test line runs them on its virtual clock. The pauses between polls are the
// link's (pause_between_polls), since a cancel ends them.
#pragma once

#include <cmath>

#include "library_state.h"

namespace qm4170 {

inline double seconds_now() { return port_table().now(); }
// Seconds since `start`, a reading of seconds_now().
inline double seconds_since(double start) { return std::abs(seconds_now() - start); }

}  // namespace qm4170
