#include "library_state.h"

#include "call_lock.h"

namespace qm4170 {

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

void begin_port_call() { services().begin_call(); }

}  // namespace qm4170
