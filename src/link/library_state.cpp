#include "library_state.h"

#include "call_lock.h"

namespace qm4170 {

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

namespace {

// Built as the library loads, so that no call builds it later, a cancel from
// a signal handler before any other call included.
[[maybe_unused]] const LibraryState* const kBuiltAtLoad = &library_state();

}  // namespace

void begin_port_call() { services().begin_call(); }

}  // namespace qm4170
