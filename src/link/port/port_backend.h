// The seam between the port table and the operating system: what a platform
// (or a test) brings. The table does the rest, the same for every backend:
// port numbers and bindings, openings and reopenings, time-outs, the bytes
// received and not yet read, cancels and the trace. A backend brings the
// device a path opens (a PortDevice), a connection to a terminal server (a
// ByteStream: the network devices of tcp:// and rfc2217:// names run on it),
// the default path of a port number, the clock, the delay, and what wakes a
// port's waits on a cancel (a CancelSignal).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "byte_stream.h"
#include "cancel_signal.h"
#include "network_address.h"
#include "serial_services.h"

namespace qm4170 {

enum class ModemLine { kRts, kDtr };

// One opened device. Closing it is destroying it. Its operations return 0 or
// a SerialError, as the port table's do; kSerialDeviceLost when the system reports
// the device gone (a hang-up, a removed device), which closes it.
class PortDevice {
 public:
  PortDevice() = default;
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;
  virtual ~PortDevice() = default;

  // 8N1 at `baud`, raw, no flow control; 0, kSerialConfigFailed when the
  // device refuses the rate or a setting, kSerialDeviceLost, or
  // kSerialCancelled when a cancel ended the wait for a server's answers.
  virtual int configure(int baud) = 0;
  // The system's words for what the latest configure() or set_timeout()
  // refused, or for the loss of the device, for the port's failure text.
  [[nodiscard]] virtual std::string failure() const { return {}; }
  // Whether `path` still names this device (a link may point elsewhere now,
  // or nowhere). A system without such identities cannot tell: yes.
  [[nodiscard]] virtual bool still_at(const std::string& /*path*/) const { return true; }
  // The port's time-out, given at every opening and at every change; false
  // when the device does not take it. A device that only counts from the
  // deadlines it is handed has nothing to do.
  virtual bool set_timeout(double /*seconds*/) { return true; }
  virtual Transfer write(std::span<const std::uint8_t> bytes, double deadline) = 0;
  virtual int output_queue_length() = 0;
  // 0, or kSerialNoSuchLine when the line cannot be switched.
  virtual int set_line(ModemLine line, bool on) = 0;
  // ComSetEscape: one of the EscapeCodes, each switching its line; code 0
  // switches nothing.
  virtual int set_escape(int code);
  // The driver's RS-485 mode: 0, or kSerialNoSuchLine when the driver has
  // none, or keeps it off when asked for it (a device without one refuses).
  virtual int set_rs485(const Rs485Settings& /*settings*/) { return kSerialNoSuchLine; }
  // Drops what the system holds received; 0, kSerialReadFailed or kSerialDeviceLost.
  virtual int flush_input() = 0;
  // Hands over into `buffer` what has arrived, waiting until `deadline` for
  // the first byte: the count (at least 1), or a negative error
  // (kSerialTimeout when nothing came).
  virtual int receive(std::span<std::uint8_t> buffer, double deadline) = 0;
};

// What opening a device gave: the device, or else the error
// (kSerialOpenFailed, kSerialPortBusy, kSerialCancelled for a connection that
// a cancel ended) and the system's words for it.
struct OpenedDevice {
  std::unique_ptr<PortDevice> device;
  int error = kSerialOk;
  std::string failure;
};

// What a platform, or a test, brings to the port table.
class PortBackend {
 public:
  PortBackend() = default;
  PortBackend(const PortBackend&) = delete;
  PortBackend& operator=(const PortBackend&) = delete;
  virtual ~PortBackend() = default;

  // The path of port `port` (1..kMaxPort) while no other device is bound to it.
  [[nodiscard]] virtual std::string default_device(int port) const = 0;
  // The device at `path`, opened for port `port` and for this process alone.
  virtual OpenedDevice open_device(int port, const std::string& path) = 0;
  // A connection to a terminal server for port `port`, made within `seconds`;
  // its waits end on the port's cancel.
  virtual ConnectedStream connect_stream(int port, const NetworkAddress& address, double seconds) = 0;
  // The cancel signal of port 1..kMaxPort; it outlives the port's devices.
  virtual CancelSignal& cancel_signal(int port) = 0;
  // Timer: seconds from a fixed point; never goes back.
  virtual double now() = 0;
  // Delay. It is never cut short, so that a frame goes out whole.
  virtual void delay(double seconds) = 0;
  // An exported call begins: a platform has nothing to do; a test line counts them.
  virtual void begin_call() {}
};

// The backend of the platform the library was built for.
PortBackend& platform_backend();

}  // namespace qm4170
