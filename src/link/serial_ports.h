// The port table that every serial backend shares, written once: port
// numbers, the device each is bound to, opening (again, on a new binding or
// when the path names another device now) and closing, reopening a lost
// device, the time-out, the escape codes, and the received bytes that wait in
// the library with the two reads over them. A backend brings only what
// differs: the device a path opens (a PortDevice), the default path of a port
// number, the clock and the delay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial_services.h"

namespace qm4170 {

enum class ModemLine { kRts, kDtr };

// One opened device. Closing it is destroying it. Its operations return 0 or
// a SerialError, as the seam's do; kSerialDeviceLost when the system reports
// the device gone (a hang-up, a removed device), which closes it.
class PortDevice {
 public:
  PortDevice() = default;
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;
  virtual ~PortDevice() = default;

  // 8N1 at `baud`, raw, no flow control; 0, kSerialConfigFailed when the
  // device refuses the rate or a setting, or kSerialDeviceLost.
  virtual int configure(int baud) = 0;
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
  // Drops what the system holds received; 0, kSerialReadFailed or kSerialDeviceLost.
  virtual int flush_input() = 0;
  // Hands over into `buffer` what has arrived, waiting until `deadline` for
  // the first byte: the count (at least 1), or a negative error
  // (kSerialTimeout when nothing came).
  virtual int receive(std::span<std::uint8_t> buffer, double deadline) = 0;
};

class SerialPorts : public SerialServices {
 public:
  int bind_device(int port, const char* device) final;
  int open_port(int port, int baud) final;
  int set_timeout(int port, double seconds) final;
  Transfer write(int port, std::span<const std::uint8_t> bytes) final;
  int output_queue_length(int port) final;
  int set_escape(int port, int code) final;
  int flush_input(int port) final;
  int read_byte(int port) final;
  Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) final;
  void begin_call() final;
  bool device_lost(int port) final;

 protected:
  // The path of port `port` while no other device is bound to it.
  [[nodiscard]] virtual std::string default_device(int port) const = 0;
  // The device at `path`, opened; null when it cannot be opened.
  virtual std::unique_ptr<PortDevice> open_device(const std::string& path) = 0;

 private:
  // Received bytes not yet read: bytes[begin, end).
  struct InputBuffer {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;

    [[nodiscard]] bool empty() const { return begin >= end; }
    void drop() { begin = end = 0; }
    std::uint8_t take() { return bytes[begin++]; }
  };

  struct Port {
    std::unique_ptr<PortDevice> device;  // null while closed
    std::string bound_device;            // empty: the default one
    std::string opened_device;           // the path `device` was opened from
    int baud = 0;                        // the rate last applied, for a reopening
    double timeout = 1.0;
    bool lost = false;           // its device went and is closed
    bool reopen_tried = false;   // in this exported call
    InputBuffer input;
  };

  Port* numbered(int port);
  [[nodiscard]] std::string path_of(int port) const;
  // The port when it is open, after one reopening per call of a lost device;
  // else null.
  Port* opened(int port);
  // What an operation on a port that is not open gives.
  int closed_error(int port);
  // Opens the device at `path` for the port: 0, kSerialOpenFailed, or
  // kSerialDeviceLost for a port whose device went.
  int open_device_at(const std::string& path, Port& p);
  // Gives the device the rate and time-out last applied; one that does not
  // take them is closed. Clears the loss once it does.
  static int configure(Port& p);
  // Passes an operation's outcome through; one that found the device gone
  // closes it and marks the port lost.
  static int checked(Port& p, int result);
  static void lose(Port& p);
  static void close(Port& p);
  // Makes at least one received byte available by `deadline`; 0 or the error.
  int fill(Port& p, double deadline);

  std::array<Port, kMaxPort> ports_{};
};

}  // namespace qm4170
