// RS-485 direction control: the line that switches the transmitter, and its
// state while sending. The port's driver switches RTS where it can; otherwise
// the bus write issues the codes around every write.
#include "rs485.h"

#include <array>
#include <cmath>

#include "argument_checks.h"
#include "call_scope.h"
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

// The driver counts its delay in whole milliseconds: a character time rounded
// up, so that the last character is never cut off (1.04 ms at 9600 baud is
// 2 ms). The margin keeps a time of exactly n ms at n.
int whole_milliseconds_up(double seconds) { return static_cast<int>(std::ceil(seconds * 1000.0 - 1e-9)); }

// What the link settings ask of the driver of a port whose characters take
// `character_time`: its RS-485 mode when RTS switches the transmitter, else
// nothing (DTR has no such mode).
Rs485Settings wanted_rs485(const LinkSettings& link, double character_time) {
  const int sending = link.escape_before_write;
  if (link.interface_mode != qm4170_RS48X || (sending != kSetRts && sending != kClearRts)) return {};
  return {true, sending == kSetRts, whole_milliseconds_up(character_time)};
}

// Nothing is written to any port: under the escape codes the line takes its
// idle state after the next write, under the driver at once.
int init_rs485(int control_line, int active_state) {
  if (const int status =
          first_failure({check_int_range(control_line, 0, 1, -1), check_int_range(active_state, 0, 1, -2)});
      status != 0) {
    return status;
  }
  const EscapeCodes codes =
      kDirectionControl[static_cast<std::size_t>(control_line)][static_cast<std::size_t>(active_state)];
  change_link([&](LinkSettings& link) {
    link.interface_mode = qm4170_RS48X;
    link.escape_before_write = codes.before_write;
    link.escape_after_write = codes.after_write;
  });
  apply_direction_control_to_every_port();
  return qm4170_SUCCESS;
}

int rs485_mode(int port, int* mode) {
  if (const int status = check_int_range(port, 1, kMaxPort, -1); status != 0) return status;
  if (mode == nullptr) return -2;
  const PortLock port_lock(port);
  const bool driver = port_table()[port].rs485.enabled;
  *mode = call_state().link.interface_mode != qm4170_RS48X ? QM4170_RS485_MODE_OFF
          : driver                                         ? QM4170_RS485_MODE_KERNEL
                                                           : QM4170_RS485_MODE_LIBRARY;
  return qm4170_SUCCESS;
}

}  // namespace

// A port that is not open keeps what it was last asked, and is asked again
// next time; one that no instrument was opened on is not asked. A driver that
// never took the mode is not asked to leave it. The settings are the latest,
// read under the port's lock: whichever of two initialisations applies last
// on a port applies the mode the link is in, whatever order they changed it
// in.
void apply_direction_control(int port) {
  const PortLock port_lock(port);
  Port& p = port_table()[port];
  if (!p.has_instrument) return;
  const Rs485Settings settings = wanted_rs485(latest_link(), p.character_time());
  if (settings == p.rs485_asked) return;
  if (!settings.enabled && !p.rs485.enabled) {
    p.rs485_asked = settings;
    return;
  }
  const int result = port_table().set_rs485(port, settings);
  if (result == kSerialOk || result == kSerialNoSuchLine) p.rs485_asked = settings;
}

void apply_direction_control_to_every_port() {
  for (int port = 1; port <= kMaxPort; ++port) apply_direction_control(port);
}

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_init_rs485(int RS485CtrlBit, int ctrlBitState) {
  const qm4170::CallScope call_scope;
  return qm4170::init_rs485(RS485CtrlBit, ctrlBitState);
}

extern "C" QM4170_API int QM4170_CALL qm4170_rs485_mode(int COMPort, int* mode) {
  const qm4170::CallScope call_scope;
  return qm4170::rs485_mode(COMPort, mode);
}
