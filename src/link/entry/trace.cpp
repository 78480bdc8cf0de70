// The trace of the line: a caller's callback sees every write and every byte
// read, and a note of who switches a port's RS-485 transmitter. Each port
// reports to it (see port_trace.h); without it a port pays a test of one
// pointer. The callback runs on the thread of the call, under the lock of the
// port it reports, so that it may run on several threads at once (one per
// port); a call into the library from it would wait for that lock for ever.
#include "call_scope.h"
#include "library_state.h"

// Under every port's lock: each port reads its hook under its own.
extern "C" QM4170_API int QM4170_CALL qm4170_set_trace(qm4170_trace_callback callback, void* context) {
  const qm4170::CallScope call_scope;
  using namespace qm4170;
  const AllPortsLock all_ports;
  for (int port = 1; port <= kMaxPort; ++port)
    port_table()[port].trace = {callback, callback != nullptr ? context : nullptr};
  return qm4170_SUCCESS;
}
