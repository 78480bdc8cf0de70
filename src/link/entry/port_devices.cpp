// The device behind a COM port number: binding it to a path or a network
// device name of the application's choice, and the words for its last
// failure.
#include <algorithm>
#include <cstring>
#include <string>

#include "argument_checks.h"
#include "call_scope.h"
#include "library_state.h"
#include "network_address.h"

extern "C" QM4170_API int QM4170_CALL qm4170_set_port_device(int COMPort, const char* deviceName) {
  const qm4170::CallScope call_scope;
  using namespace qm4170;
  if (const int status = check_int_range(COMPort, 1, kMaxPort, -1); status != 0) return status;
  const char* device = deviceName == nullptr ? "" : deviceName;
  if (strnlen(device, kMaxDeviceName + 1) > kMaxDeviceName) return -2;
  // A network device name is judged now: the binding is kept only when it can
  // connect, and the port's failure text says what is wrong with it.
  const PortLock port_lock(COMPort);
  NetworkAddress address;
  if (const std::string words = names_network_device(device) ? parse_network_address(device, address) : "";
      !words.empty()) {
    port_table().refuse_device(COMPort, device, words);
    return -2;
  }
  port_table().bind_device(COMPort, device);
  return qm4170_SUCCESS;
}

extern "C" QM4170_API int QM4170_CALL qm4170_port_error_text(int COMPort, char* text) {
  const qm4170::CallScope call_scope;
  using namespace qm4170;
  if (const int status = check_int_range(COMPort, 1, kMaxPort, -1); status != 0) return status;
  if (text == nullptr) return qm4170_SUCCESS;
  const PortLock port_lock(COMPort);
  const std::string failure = port_table().failure_text(COMPort);
  const std::size_t length = std::min<std::size_t>(failure.size(), qm4170_MAX_CMD - 1);
  std::memcpy(text, failure.data(), length);
  text[length] = '\0';
  return qm4170_SUCCESS;
}
