// The seam between the link layer and the operating system: serial ports by
// number (1..4), a clock and a delay. Nothing else in the library touches a
// port or the time. Every port operation records its outcome, which
// GetRs232Err reports until the next port operation: 0 after success, one of
// the negative SerialError codes after a failure or a time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qm4170.h"

namespace qm4170 {

// The codes are the header's: initialisation passes them through to the caller.
enum SerialError : int {
  kSerialOk = qm4170_SUCCESS,
  kSerialBadPort = qm4170_ERR_PORT_BAD_NUMBER,         // the number names no port
  kSerialNotOpen = qm4170_ERR_PORT_NOT_OPEN,           // the port was never opened (port 0 never is)
  kSerialOpenFailed = qm4170_ERR_PORT_OPEN_FAILED,     // the device could not be opened
  kSerialConfigFailed = qm4170_ERR_PORT_CONFIG_FAILED, // the port rejected the rate or the line settings
  kSerialWriteFailed = qm4170_ERR_PORT_WRITE_FAILED,
  kSerialReadFailed = qm4170_ERR_PORT_READ_FAILED,
  kSerialTimeout = qm4170_ERR_PORT_TIMEOUT,
  kSerialNoSuchLine = qm4170_ERR_PORT_NO_SUCH_LINE,    // an escape code the port cannot carry out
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

inline constexpr int kMaxPort = 4;
inline constexpr std::size_t kMaxDeviceName = 255;

class SerialServices {
 public:
  virtual ~SerialServices() = default;

  // Binds a port number to a device path for its next opening; empty restores
  // the platform's default device.
  virtual void BindDevice(int port, const char* device) = 0;
  // Opens (or reopens and reconfigures) the port: 8 data bits, no parity, one
  // stop bit at the given rate.
  virtual void OpenComConfig(int port, int baud) = 0;
  // Time-out of every later read and write on the port.
  virtual void SetComTime(int port, double seconds) = 0;
  virtual int ComWrt(int port, std::span<const std::uint8_t> bytes) = 0;
  // Bytes written and not yet sent; negative on an error.
  virtual int GetOutQLen(int port) = 0;
  virtual void ComSetEscape(int port, int code) = 0;
  virtual void FlushInQ(int port) = 0;
  // The next byte received (0..255), or negative after a time-out or error.
  virtual int ComRdByte(int port) = 0;
  // Reads into `buffer` up to `terminator` (consumed, not stored) or until the
  // buffer is full; returns the count stored. The whole call is bounded by the
  // port's time-out.
  virtual int ComRdTerm(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) = 0;
  virtual int GetRs232Err() = 0;
  virtual void Delay(double seconds) = 0;
  // Seconds from a fixed point; never goes back.
  virtual double Timer() = 0;
};

// The backend of the platform the library was built for.
SerialServices& platform_services();

}  // namespace qm4170
