// What the link and the serial ports speak: the outcomes of the operations on
// a port (0 or one of the negative SerialError codes, a failure or a
// time-out), the escape codes, the driver's RS-485 mode and the port numbers
// (1..kMaxPort). The port table (serial_ports.h) runs the ports on a backend
// (port_backend.h); nothing else in the library touches a port or the time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qm4170.h"

namespace qm4170 {

// The codes are the header's: initialisation passes them through to the caller.
enum SerialError : int {
  kSerialOk = qm4170_SUCCESS,
  kSerialBadPort = qm4170_ERR_PORT_BAD_NUMBER,          // the number names no port
  kSerialNotOpen = qm4170_ERR_PORT_NOT_OPEN,            // the port was never opened (port 0 never is)
  kSerialOpenFailed = qm4170_ERR_PORT_OPEN_FAILED,      // the device could not be opened
  kSerialConfigFailed = qm4170_ERR_PORT_CONFIG_FAILED,  // the port rejected the rate or the line settings
  kSerialWriteFailed = qm4170_ERR_PORT_WRITE_FAILED,
  kSerialReadFailed = qm4170_ERR_PORT_READ_FAILED,
  kSerialTimeout = qm4170_ERR_PORT_TIMEOUT,
  kSerialNoSuchLine = qm4170_ERR_PORT_NO_SUCH_LINE,  // an escape code the port cannot carry out
  kSerialPortBusy = qm4170_ERR_PORT_BUSY,            // another program (or port number) holds the device
  // A read or a pause that a cancel ended; never passed through: the link
  // turns it into qm4170_ERR_CANCELLED.
  kSerialCancelled = -qm4170_ERR_CANCELLED,
  kSerialDeviceLost = qm4170_ERR_PORT_LOST,  // the device has gone (unplugged, hung up): closed
};

// Escape codes of ComSetEscape. Code 0 (the mode before any initialisation)
// switches nothing and succeeds.
enum EscapeCode : int {
  kEscapeNone = 0,
  kSetRts = 3,
  kClearRts = 4,
  kSetDtr = 5,
  kClearDtr = 6,
};

// The driver's own RS-485 direction control: it switches RTS itself around
// what it sends. Off (the default) hands RTS back to the escape codes.
struct Rs485Settings {
  bool enabled = false;
  bool rts_high_while_sending = true;  // else low while sending, high after
  int delay_after_send_ms = 0;         // RTS stays at its sending level this long after the last bit

  bool operator==(const Rs485Settings&) const = default;
};

inline constexpr int kMaxPort = 4;
inline constexpr std::size_t kMaxDeviceName = 255;

// The outcome of an operation on a port that is not open: port 0 and the
// ports 1..kMaxPort are not open, any other number names no port.
inline int not_open_error(int port) { return port >= 0 && port <= kMaxPort ? kSerialNotOpen : kSerialBadPort; }

// What a write or a text read moved: the bytes written or stored, and 0 or
// the error that ended it early.
struct Transfer {
  std::size_t count = 0;
  int error = kSerialOk;
};

}  // namespace qm4170
