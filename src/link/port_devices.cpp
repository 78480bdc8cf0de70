// Binding a COM port number to a device path of the application's choice.
#include <cstring>

#include "argument_checks.h"
#include "call_lock.h"
#include "library_state.h"

extern "C" QM4170_API int QM4170_CALL qm4170_set_port_device(int COMPort, const char* deviceName) {
  const qm4170::CallLock call_lock;
  using namespace qm4170;
  begin_call();
  if (check_int_range(COMPort, 1, kMaxPort, -1) != 0) return library_state().last_status;
  const char* device = deviceName == nullptr ? "" : deviceName;
  if (strnlen(device, kMaxDeviceName + 1) > kMaxDeviceName) return library_state().last_status = -2;
  services().bind_device(COMPort, device);
  return qm4170_SUCCESS;
}
