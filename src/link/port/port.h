// One serial port and everything that belongs to it: its lock, its device and
// settings, what it has received and not yet read, the words of its latest
// failure, its RS-485 state, its scan position and its cancel. Everything but
// the cancel is read and written under the port's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cancel_signal.h"
#include "platform_lock.h"
#include "port_backend.h"
#include "qm4170.h"

namespace qm4170 {

// The longest failure text a port keeps: what a caller's buffer holds.
inline constexpr std::size_t kMaxFailureText = 255;

// Ten bit times: start bit, eight data bits, stop bit.
inline double character_time_at(int baud) { return 10.0 * (1.0 / baud); }

// The bus scan of a port probes one address per call, group by group.
struct ScanState {
  enum Stage { kStart, kProbing, kFinishing };
  Stage stage = kStart;
  int group = 0;
  int user = 0;
  int found = 0;
  double timeout_before = 0.0;  // the port's time-out when the scan's first call ran
};

// Received bytes not yet read: bytes[begin, end).
struct InputBuffer {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] bool empty() const { return begin >= end; }
  void drop() { begin = end = 0; }
  std::uint8_t take() { return bytes[begin++]; }
};

// What the trace callback of qm4170_set_trace is given; no callback, no trace.
struct TraceHook {
  qm4170_trace_callback callback = nullptr;
  void* context = nullptr;
};

struct Port {
  PlatformLock lock;
  // The backend's cancel signal of the port, which outlives its devices;
  // reached without the lock: any thread or a signal handler may raise it.
  CancelSignal* cancel = nullptr;

  std::unique_ptr<PortDevice> device;  // null while closed
  std::string bound_device;            // empty: the backend's default one
  std::string opened_device;           // the path `device` was opened from
  int baud = 0;                        // the rate last applied, for a reopening and the wire times
  double timeout = 1.0;
  bool lost = false;   // its device went and is closed
  bool fresh = false;  // opened and not yet configured
  InputBuffer input;
  // "<path>: <the system's words>" of the latest opening that failed, cut to
  // a caller's text buffer; kept in place, so that the port holds no heap.
  std::array<char, kMaxFailureText + 1> failure{};

  // An instrument has been opened on the port: the driver's RS-485 mode then
  // follows the link settings.
  bool has_instrument = false;
  // The driver's RS-485 mode last asked of the port, and the one the driver
  // took, which every new device of the port is given: while it is on, the
  // driver, not the bus write, switches RTS.
  Rs485Settings rs485_asked{};
  Rs485Settings rs485{};

  ScanState scan;
  TraceHook trace;
  // Until when a reply that a cancel left on its way may still arrive: the
  // next exchange waits for it before it flushes the input (see exchange.cpp).
  double settle_until = 0.0;

  // How long a written byte takes to leave the port, at the rate last
  // applied; 0 before any.
  [[nodiscard]] double character_time() const { return baud > 0 ? character_time_at(baud) : 0.0; }
};

}  // namespace qm4170
