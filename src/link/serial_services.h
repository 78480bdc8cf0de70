// The seam between the link layer and the operating system: serial ports by
// number (1..4), a clock and a delay. Nothing else in the library touches a
// port or the time. Every port operation returns its own outcome, 0 or one of
// the negative SerialError codes (a failure or a time-out); one that also
// yields a byte or a count returns the error in its place or beside it. No
// outcome depends on the operations before it. Each method names the
// run-time operation it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

class SerialServices {
 public:
  virtual ~SerialServices() = default;

  // Binds a port number (1..kMaxPort) to a device path for its next opening;
  // empty restores the platform's default device.
  virtual int bind_device(int port, const char* device) = 0;
  // OpenComConfig: opens (or reopens and reconfigures) the port, 8 data bits,
  // no parity, one stop bit at the given rate.
  virtual int open_port(int port, int baud) = 0;
  // The operating system's words for the last failure to open or set up the
  // port, after the device's path; empty when its latest opening succeeded.
  virtual std::string failure_text(int port) = 0;
  // SetComTime: the time-out of every later read and write on the port.
  virtual int set_timeout(int port, double seconds) = 0;
  // Not a run-time operation: the time-out that an opening of a port that is
  // not open (or whose device has gone) starts with, before set_timeout can
  // reach it; a connection to a terminal server is made within it. An open
  // port is left as it is.
  virtual void set_opening_timeout(int port, double seconds) = 0;
  // Not a run-time operation: the time-out the port's reads and writes take,
  // the one set_timeout last gave it or the backend's own before any (also
  // while the port is closed); 0 for a number that names no port.
  virtual double timeout(int port) = 0;
  // ComWrt: all the bytes, within the port's time-out.
  virtual Transfer write(int port, std::span<const std::uint8_t> bytes) = 0;
  // GetOutQLen: the bytes written and not yet sent, or a negative error.
  virtual int output_queue_length(int port) = 0;
  // ComSetEscape: one of the EscapeCodes.
  virtual int set_escape(int port, int code) = 0;
  // Hands RTS direction control to the port's driver, or (not enabled) takes
  // it back: 0 when the driver does as asked, kSerialNoSuchLine when it has
  // no RS-485 mode (the escape codes then switch the line). Kept for the
  // port's later openings of a new device.
  virtual int set_rs485(int port, const Rs485Settings& settings) = 0;
  // FlushInQ: drops the bytes received and not yet read.
  virtual int flush_input(int port) = 0;
  // ComRdByte: the next byte received (0..255) within the port's time-out, or
  // a negative error (kSerialTimeout when none came).
  virtual int read_byte(int port) = 0;
  // ComRdTerm: reads into `buffer` up to `terminator` (consumed, not stored)
  // or until the buffer is full, the whole call bounded by the port's
  // time-out. The error is that of a read that ended before either.
  virtual Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) = 0;
  // Not run-time operations: the bookkeeping of a lost device. A port whose
  // device has gone is closed at once; the next operation that needs it
  // opens it again by its path with the rate and time-out last applied, at
  // most once per exported call on each port: begin_call starts the call on
  // the calling thread (the call scope calls it); calls on other threads keep
  // their own marks.
  virtual void begin_call() = 0;
  // Whether the port's device has gone and has not been opened again since.
  virtual bool device_lost(int port) = 0;
  // Delay. It is never cut short, so that a frame goes out whole.
  virtual void delay(double seconds) = 0;
  // A delay between the polls of a call on the port: 0, or kSerialCancelled
  // when a cancel ended it (at once when one is already pending).
  virtual int pause(int port, double seconds) = 0;
  // Ends the calls on the port when it comes: their pauses and their reads,
  // the ones waiting now and every later one, end with kSerialCancelled; a
  // call that begins on the port afterwards is not cancelled by it. Any
  // thread or a signal handler may call it: it takes no lock and does only
  // async-signal-safe work. A number that names no port is ignored.
  virtual void cancel(int port) = 0;
  // The calling thread's call begins on the port (the first time it takes
  // the port's lock), or ends there: the call a cancel ends is the one that
  // was on the port when it came.
  virtual void begin_on_port(int port) = 0;
  virtual void end_on_port(int port) = 0;
  // In a forked child: the calls of the parent's other threads are on no
  // port any more.
  virtual void forget_other_calls(int port, bool this_thread_on_port) = 0;
  // Timer: seconds from a fixed point; never goes back.
  virtual double now() = 0;
};

// The backend of the platform the library was built for.
SerialServices& platform_services();

}  // namespace qm4170
