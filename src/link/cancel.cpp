// Cancelling the call that runs on a port, from another thread or a signal
// handler. The call holds the library-wide lock, so cancelling takes none: it
// raises the port's cancel in the serial services, which end the call's reads
// and pauses; the link and the function set's waits turn that into
// qm4170_ERR_CANCELLED.
#include "call_lock.h"
#include "library_state.h"

namespace qm4170 {

void clear_cancels() { services().clear_cancels(); }

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_cancel(int COMPort) {
  // No call lock: it must end the call that holds the lock; it does only async-signal-safe work.
  if (COMPort < 1 || COMPort > qm4170::kMaxPort) return -1;
  qm4170::services().cancel(COMPort);
  return qm4170_SUCCESS;
}
