// RS-485 direction control: the line that switches the transmitter, and its
// state while sending. The bus write issues the codes around every write.
#include <array>

#include "argument_checks.h"
#include "call_lock.h"
#include "library_state.h"

namespace qm4170 {

namespace {

struct EscapeCodes {
  int before_write;
  int after_write;
};

// By control line (RTS, DTR) and active state (low, high).
constexpr std::array<std::array<EscapeCodes, 2>, 2> kDirectionControl{{
    {{{kClearRts, kSetRts}, {kSetRts, kClearRts}}},
    {{{kClearDtr, kSetDtr}, {kSetDtr, kClearDtr}}},
}};

// The last status is left as it is unless a check fails; nothing is written
// to any port: the line takes its idle state after the next write.
int init_rs485(int control_line, int active_state) {
  auto& state = library_state();
  if (check_int_range(control_line, 0, 1, -1) != 0 || check_int_range(active_state, 0, 1, -2) != 0) {
    return state.last_status;
  }
  const EscapeCodes codes =
      kDirectionControl[static_cast<std::size_t>(control_line)][static_cast<std::size_t>(active_state)];
  state.link.interface_mode = qm4170_RS48X;
  state.link.escape_before_write = codes.before_write;
  state.link.escape_after_write = codes.after_write;
  return qm4170_SUCCESS;
}

}  // namespace

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_init_rs485(int RS485CtrlBit, int ctrlBitState) {
  const qm4170::CallLock call_lock;
  return qm4170::init_rs485(RS485CtrlBit, ctrlBitState);
}
