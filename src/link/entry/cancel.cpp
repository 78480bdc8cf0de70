// Cancelling the calls that run on a port, from another thread or a signal
// handler. Cancelling takes no lock: it raises the port's cancel, which ends
// the reads and pauses of every call on the port; the link and the function
// set's waits turn that into qm4170_ERR_CANCELLED.
#include "library_state.h"

extern "C" QM4170_API int QM4170_CALL qm4170_cancel(int COMPort) {
  // No call scope: it must end the calls on the port from any thread or a signal handler, async-signal-safe.
  if (COMPort < 1 || COMPort > qm4170::kMaxPort) return -1;
  qm4170::port_table().cancel(COMPort);
  return qm4170_SUCCESS;
}
