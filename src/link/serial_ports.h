// The port table that every serial backend shares, written once: port
// numbers, the device each is bound to, opening (again, on a new binding or
// when the path names another device now) and closing, reopening a lost
// device, the time-out, the escape codes, and the received bytes that wait in
// the library with the two reads over them. A backend brings only what
// differs: the device a path opens (a PortDevice), a connection to a
// terminal server (a ByteStream: the network devices of tcp:// and
// rfc2217:// names run on it), the default path of a port number, the clock,
// the delay, and what wakes a port's waits on a cancel (a CancelSignal).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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
// a SerialError, as the seam's do; kSerialDeviceLost when the system reports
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
  // refused, for the port's failure text.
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

// The longest failure text a port keeps: what a caller's buffer holds.
inline constexpr std::size_t kMaxFailureText = 255;

// Every operation on a port runs under the port's lock, which the link holds;
// the cancel signals alone are reached without it.
class SerialPorts : public SerialServices {
 public:
  int bind_device(int port, const char* device) final;
  std::string failure_text(int port) final;
  int open_port(int port, int baud) final;
  int set_timeout(int port, double seconds) final;
  void set_opening_timeout(int port, double seconds) final;
  double timeout(int port) final;
  Transfer write(int port, std::span<const std::uint8_t> bytes) final;
  int output_queue_length(int port) final;
  int set_escape(int port, int code) final;
  int set_rs485(int port, const Rs485Settings& settings) final;
  int flush_input(int port) final;
  int read_byte(int port) final;
  Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) final;
  int pause(int port, double seconds) final;
  void cancel(int port) final;
  void begin_on_port(int port) final;
  void end_on_port(int port) final;
  void forget_other_calls(int port, bool this_thread_on_port) final;
  void begin_call() final;
  bool device_lost(int port) final;

 protected:
  // The path of port `port` while no other device is bound to it.
  [[nodiscard]] virtual std::string default_device(int port) const = 0;
  // The device at `path`, opened for port `port` and for this process alone.
  virtual OpenedDevice open_device(int port, const std::string& path) = 0;
  // A connection to a terminal server for port `port`, made within `seconds`;
  // its waits end on the port's cancel.
  virtual ConnectedStream connect_stream(int port, const NetworkAddress& address, double seconds) = 0;
  // The cancel signal of port 1..kMaxPort; it outlives the port's devices.
  virtual CancelSignal& cancel_signal(int port) = 0;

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
    Rs485Settings rs485;  // handed to every new device of the port
    bool lost = false;    // its device went and is closed
    bool fresh = false;   // opened and not yet configured
    InputBuffer input;
    // "<path>: <the system's words>" of the latest opening that failed, cut to
    // a caller's text buffer; kept in place, so that the port holds no heap.
    std::array<char, kMaxFailureText + 1> failure{};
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
  int open_device_at(int port, const std::string& path, Port& p);
  // Gives the device the rate and time-out last applied; one that does not
  // take them is closed. Clears the loss once it does, and gives a new device
  // the driver's RS-485 mode the port was last given.
  static int configure(Port& p);
  // Passes an operation's outcome through; one that found the device gone
  // closes it and marks the port lost.
  static int checked(Port& p, int result);
  static void lose(Port& p);
  static void close(Port& p);
  // Closes the port, records why opening or setting up `path` failed (the
  // status text where the system gave no words) and returns `error`.
  static int failed(Port& p, const std::string& path, const std::string& words, int error);
  // Records the failure text alone.
  static int note_failure(Port& p, const std::string& path, const std::string& words, int error);
  // Makes at least one received byte available by `deadline`; 0 or the
  // error, kSerialCancelled at once while the port's call is cancelled.
  int fill(int port, Port& p, double deadline);

  std::array<Port, kMaxPort> ports_{};
};

}  // namespace qm4170
