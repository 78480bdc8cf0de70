// Serial services on the Win32 communications API. COM port n is \\.\COM<n>
// (a form that also reaches ports above COM9) unless the application binds
// another device. One handle is kept per port number and reconfigured when the
// port is opened again. A read first takes what has arrived, without waiting;
// only when nothing has, it waits for one byte at most the time left, so a
// time-out really bounds it. Delays wait on a timer; the clock is the
// performance counter.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "serial_ports.h"

namespace qm4170 {

namespace {

constexpr double kDefaultTimeout = 1.0;
constexpr DWORD kQueueSize = 512;
// The longest wait that COMMTIMEOUTS can express: MAXDWORD is reserved.
constexpr double kLongestWaitMs = 4294967294.0;
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which the MinGW headers lack.
constexpr DWORD kHighResolutionTimer = 0x00000002;

double performance_now() {
  static const double period = [] {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return 1.0 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart) * period;
}

// Whole milliseconds, rounded up so that a wait never ends before its time.
DWORD milliseconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return static_cast<DWORD>(std::fmin(std::ceil(seconds * 1000.0), kLongestWaitMs));
}

struct Port {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string opened_device;
  std::string bound_device;
  double timeout = kDefaultTimeout;
  DWORD read_wait_ms = 0;         // the read wait of the time-outs last given to the port
  bool timeouts_in_force = false;  // whether the port took them
  // The levels the escape codes left, kept across a reconfiguration.
  bool rts_on = true;
  bool dtr_on = true;
  InputBuffer input;

  [[nodiscard]] bool is_open() const { return handle != INVALID_HANDLE_VALUE; }
  [[nodiscard]] std::string device(int number) const {
    return bound_device.empty() ? R"(\\.\COM)" + std::to_string(number) : bound_device;
  }
  // Time-outs for a read wait of `wait_ms`: with 0 a read returns at once
  // with what has arrived; otherwise it returns when the bytes asked for are
  // there, or with what it has once `wait_ms` have passed. A write may take
  // the port's time-out (at least 1 ms: 0 would mean no time-out at all).
  [[nodiscard]] COMMTIMEOUTS timeouts(DWORD wait_ms) const {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = wait_ms == 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = wait_ms;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = std::max<DWORD>(milliseconds(timeout), 1);
    return t;
  }
};

// 8N1 at `baud`, binary, no flow control of any kind. RTS and DTR are plain
// outputs (enabled or disabled, never handshake or toggle) so that
// EscapeCommFunction may switch them.
bool configure(const Port& p, int baud) {
  if (SetupComm(p.handle, kQueueSize, kQueueSize) == 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(p.handle, &dcb) == 0) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = p.dtr_on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = p.rts_on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (SetCommState(p.handle, &dcb) == 0) return false;
  DCB taken{};
  taken.DCBlength = sizeof taken;
  return GetCommState(p.handle, &taken) != 0 && taken.BaudRate == dcb.BaudRate;
}

class Win32Serial final : public SerialPorts<Port> {
 public:
  Win32Serial() = default;
  Win32Serial(const Win32Serial&) = delete;
  Win32Serial& operator=(const Win32Serial&) = delete;
  ~Win32Serial() override {
    for (Port& p : ports_) {
      if (p.is_open()) close_port(p);
    }
    if (timer_ != nullptr) CloseHandle(timer_);
  }

  void BindDevice(int port, const char* device) override {
    if (Port* p = port_by_number(port); p != nullptr) p->bound_device = device;
  }

  void OpenComConfig(int port, int baud) override {
    Port* p = port_by_number(port);
    if (p == nullptr) return fail(kSerialBadPort);
    const std::string device = p->device(port);
    if (p->is_open() && p->opened_device != device) close_port(*p);
    if (!p->is_open()) {
      p->handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
      if (!p->is_open()) return fail(kSerialOpenFailed);
      p->opened_device = device;
      p->rts_on = p->dtr_on = true;
      p->timeouts_in_force = false;
      p->input.drop();
    }
    if (!configure(*p, baud) || !apply_timeouts(*p, p->read_wait_ms)) {
      close_port(*p);
      return fail(kSerialConfigFailed);
    }
    succeed();
  }

  void SetComTime(int port, double seconds) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    p->timeout = seconds;
    if (!apply_timeouts(*p, p->read_wait_ms)) return fail(kSerialConfigFailed);
    succeed();
  }

  int ComWrt(int port, std::span<const std::uint8_t> bytes) override {
    Port* p = open_port(port);
    if (p == nullptr) return last_error_;
    DWORD written = 0;
    if (WriteFile(p->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == 0) {
      fail(kSerialWriteFailed);
    } else if (written < bytes.size()) {
      fail(kSerialTimeout);
    } else {
      succeed();
    }
    return static_cast<int>(written);
  }

  int GetOutQLen(int port) override {
    Port* p = open_port(port);
    if (p == nullptr) return last_error_;
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(p->handle, &errors, &status) == 0) {
      fail(kSerialWriteFailed);
      return last_error_;
    }
    succeed();
    return static_cast<int>(status.cbOutQue);
  }

  void ComSetEscape(int port, int code) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    DWORD function = 0;
    bool* level = nullptr;
    bool on = false;
    switch (code) {
      case kEscapeNone: return succeed();
      case kSetRts: function = SETRTS; level = &p->rts_on; on = true; break;
      case kClearRts: function = CLRRTS; level = &p->rts_on; on = false; break;
      case kSetDtr: function = SETDTR; level = &p->dtr_on; on = true; break;
      case kClearDtr: function = CLRDTR; level = &p->dtr_on; on = false; break;
      default: return fail(kSerialNoSuchLine);
    }
    if (EscapeCommFunction(p->handle, function) == 0) return fail(kSerialNoSuchLine);
    *level = on;
    succeed();
  }

  void FlushInQ(int port) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    p->input.drop();
    if (PurgeComm(p->handle, PURGE_RXCLEAR) == 0) return fail(kSerialReadFailed);
    succeed();
  }

  // Waits on a timer in the kernel until the performance counter has passed
  // the end; Sleep serves when no timer can be had.
  void Delay(double seconds) override {
    if (!(seconds > 0.0)) return;
    const double end = performance_now() + seconds;
    for (double left = seconds; left > 0.0; left = end - performance_now()) {
      LARGE_INTEGER due{};
      due.QuadPart = -static_cast<LONGLONG>(std::ceil(left * 1e7));  // relative, in 100 ns
      if (HANDLE t = delay_timer(); t != nullptr && SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE) != 0) {
        WaitForSingleObject(t, INFINITE);
      } else {
        Sleep(std::max<DWORD>(milliseconds(left), 1));
      }
    }
  }

  double Timer() override { return performance_now(); }

 private:
  static void close_port(Port& p) {
    CloseHandle(p.handle);
    p.handle = INVALID_HANDLE_VALUE;
    p.opened_device.clear();
    p.input.drop();
  }

  // Sets the port's time-outs for a read wait of `wait_ms` and the port's
  // write time-out.
  static bool apply_timeouts(Port& p, DWORD wait_ms) {
    COMMTIMEOUTS t = p.timeouts(wait_ms);
    p.read_wait_ms = wait_ms;
    p.timeouts_in_force = SetCommTimeouts(p.handle, &t) != 0;
    return p.timeouts_in_force;
  }

  // Makes at least one received byte available: what has arrived, or else
  // the first byte that arrives before the deadline.
  bool fill(Port& p, double deadline) override {
    if (!p.input.empty()) return true;
    p.input.drop();
    DWORD n = 0;
    if (!read(p, 0, p.input.bytes.size(), n)) return false;
    if (n == 0) {
      const DWORD wait_ms = milliseconds(deadline - performance_now());
      if (wait_ms > 0 && !read(p, wait_ms, 1, n)) return false;
    }
    if (n == 0) {
      fail(kSerialTimeout);
      return false;
    }
    p.input.end = n;
    return true;
  }

  // One ReadFile into the port's input buffer under the read wait `wait_ms`.
  bool read(Port& p, DWORD wait_ms, std::size_t count, DWORD& n) {
    if ((wait_ms != p.read_wait_ms || !p.timeouts_in_force) && !apply_timeouts(p, wait_ms)) {
      fail(kSerialReadFailed);
      return false;
    }
    if (ReadFile(p.handle, p.input.bytes.data(), static_cast<DWORD>(count), &n, nullptr) == 0) {
      fail(kSerialReadFailed);
      return false;
    }
    return true;
  }

  HANDLE delay_timer() {
    if (timer_ == nullptr) {
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
      if (timer_ == nullptr) timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    }
    return timer_;
  }

  HANDLE timer_ = nullptr;
};

}  // namespace

SerialServices& platform_services() {
  static Win32Serial backend;
  return backend;
}

}  // namespace qm4170
