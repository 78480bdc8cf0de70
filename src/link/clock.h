// Time for the waits of the function set, from the serial services: a test
// line runs them on its virtual clock.
#pragma once

#include "library_state.h"

namespace qm4170 {

inline double seconds_now() { return services().now(); }
inline void wait_seconds(double seconds) { services().delay(seconds); }

}  // namespace qm4170
