// The port table, written once for every backend: a Port per port number
// (1..kMaxPort), reached by that number; the device each is bound to, opening
// (again, on a new binding or when the path names another device now) and
// closing, reopening a lost device, the time-out, the escape codes, the
// received bytes that wait in the library with the two reads over them, the
// pauses a cancel ends, and the trace. Every operation returns its own
// outcome, 0 or one of the negative SerialError codes (a failure or a
// time-out); one that also yields a byte or a count returns the error in its
// place or beside it. Each names the run-time operation it stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "port.h"
#include "port_backend.h"
#include "serial_services.h"

namespace qm4170 {

// Every operation on a port runs under the port's lock, which the link holds;
// the cancels alone are reached without it.
class SerialPorts {
 public:
  explicit SerialPorts(PortBackend& backend) { use(backend); }

  // Runs the ports on `backend` from now on, each with the backend's cancel
  // signal. Only while nothing runs on any port.
  void use(PortBackend& backend);
  [[nodiscard]] PortBackend& backend() const { return *backend_; }

  // The port numbered `port`, 1..kMaxPort.
  Port& operator[](int port) { return ports_[static_cast<std::size_t>(port)]; }

  // Binds a port number to a device path for its next opening; empty
  // restores the backend's default device.
  int bind_device(int port, const char* device);
  // Records why a binding of the port to `device` was refused, as its failure text.
  void refuse_device(int port, const std::string& device, const std::string& words);
  // OpenComConfig: opens (or reopens and reconfigures) the port, 8 data bits,
  // no parity, one stop bit at the given rate.
  int open_port(int port, int baud);
  // The operating system's words for the last failure to open or set up the
  // port (or to bind it), after the device's path; empty when its latest
  // opening succeeded.
  std::string failure_text(int port);
  // SetComTime: the time-out of every later read and write on the port.
  int set_timeout(int port, double seconds);
  // Not a run-time operation: the time-out that an opening of a port that is
  // not open (or whose device has gone) starts with, before set_timeout can
  // reach it; a connection to a terminal server is made within it. An open
  // port is left as it is.
  void set_opening_timeout(int port, double seconds);
  // Not a run-time operation: the time-out the port's reads and writes take,
  // the one set_timeout last gave it or 1 s before any (also while the port
  // is closed); 0 for a number that names no port.
  double timeout(int port);
  // ComWrt: all the bytes, within the port's time-out.
  Transfer write(int port, std::span<const std::uint8_t> bytes);
  // GetOutQLen: the bytes written and not yet sent, or a negative error.
  int output_queue_length(int port);
  // ComSetEscape: one of the EscapeCodes.
  int set_escape(int port, int code);
  // Hands RTS direction control to the port's driver, or (not enabled) takes
  // it back: 0 when the driver does as asked, kSerialNoSuchLine when it has
  // no RS-485 mode (the escape codes then switch the line). What the driver
  // took is given to the port's later devices.
  int set_rs485(int port, const Rs485Settings& settings);
  // FlushInQ: drops the bytes received and not yet read.
  int flush_input(int port);
  // ComRdByte: the next byte received (0..255) within the port's time-out, or
  // a negative error (kSerialTimeout when none came).
  int read_byte(int port);
  // ComRdTerm: reads into `buffer` up to `terminator` (consumed, not stored)
  // or until the buffer is full, the whole call bounded by the port's
  // time-out. The error is that of a read that ended before either.
  Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator);
  // The bookkeeping of a lost device: a port whose device has gone is closed
  // at once; the next operation that needs it opens it again by its path with
  // the rate and time-out last applied, at most once per exported call on
  // each port. begin_call starts the call on the calling thread (the call
  // scope calls it); calls on other threads keep their own marks.
  void begin_call();
  // Whether the port's device has gone and has not been opened again since.
  bool device_lost(int port);
  // A delay between the polls of a call on the port: 0, or kSerialCancelled
  // when a cancel ended it (at once when one is already pending).
  int pause(int port, double seconds);
  // Ends the calls on the port when it comes: their pauses and their reads,
  // the ones waiting now and every later one, end with kSerialCancelled; a
  // call that begins on the port afterwards is not cancelled by it. Any
  // thread or a signal handler may call it: it takes no lock and does only
  // async-signal-safe work. A number that names no port is ignored.
  void cancel(int port);
  // The calling thread's call begins on the port (the first time it takes
  // the port's lock), or ends there: the call a cancel ends is the one that
  // was on the port when it came.
  void begin_on_port(int port);
  void end_on_port(int port);
  // In a forked child: the calls of the parent's other threads are on no
  // port any more.
  void forget_other_calls(int port, bool this_thread_on_port);
  // The backend's clock and delay.
  double now() { return backend_->now(); }
  void delay(double seconds) { backend_->delay(seconds); }

 private:
  // The port numbered `port`, or null for a number that names none.
  Port* numbered(int port);
  [[nodiscard]] std::string path_of(int port);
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
  // the driver's RS-485 mode the port took.
  static int configure(Port& p);
  // Makes at least one received byte available by `deadline`; 0 or the
  // error, kSerialCancelled at once while the port's call is cancelled.
  static int fill(Port& p, double deadline);

  PortBackend* backend_ = nullptr;
  std::array<Port, kMaxPort + 1> ports_{};  // by port number; 0 names none
};

}  // namespace qm4170
