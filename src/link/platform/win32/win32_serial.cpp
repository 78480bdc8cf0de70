// The serial backend on the Win32 communications API. COM port n is \\.\COM<n>
// (a form that also reaches ports above COM9) unless the application binds
// another device. A read first takes what has arrived, without waiting; only
// when nothing has, it waits for one byte at most the time left, so a time-out
// really bounds it. Delays wait on a timer; the clock is the performance
// counter. A synchronous read cannot be woken, so a read waits in slices and
// looks at its port's cancel between them; a pause waits on the cancel's
// event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "port_backend.h"
#include "win32_port_errors.h"
#include "win32_socket_stream.h"
#include "win32_waits.h"

namespace qm4170 {

namespace {

using win32::milliseconds;
using win32::performance_now;

constexpr DWORD kQueueSize = 512;
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which the MinGW headers lack.
constexpr DWORD kHighResolutionTimer = 0x00000002;
// The longest wait of a read between two looks at its port's cancel.
constexpr DWORD kReadSliceMs = 20;

// The errors by which Windows says that the device itself has gone: an
// adapter unplugged or reset, a handle the driver has dropped.
bool device_gone(DWORD error) {
  return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED || error == ERROR_OPERATION_ABORTED ||
         error == ERROR_INVALID_HANDLE;
}

// The outcome of a call that failed: the device lost, or `otherwise`.
int lost_or(int otherwise) { return device_gone(GetLastError()) ? kSerialDeviceLost : otherwise; }

// A communications device. Its reads and writes are bounded by COMMTIMEOUTS,
// which hold the read wait and the port's time-out together.
class Win32Device final : public PortDevice {
 public:
  Win32Device(HANDLE handle, const CancelSignal& cancel) : handle_(handle), cancel_(cancel) {}
  ~Win32Device() override { CloseHandle(handle_); }

  int configure(int baud) override {
    SetLastError(ERROR_SUCCESS);
    if (apply_settings(baud)) {
      failure_.clear();
      return kSerialOk;
    }
    const DWORD error = GetLastError();
    failure_ = win32::refused("8N1 at " + std::to_string(baud) + " baud", error);
    return device_gone(error) ? kSerialDeviceLost : kSerialConfigFailed;
  }

  bool set_timeout(double seconds) override {
    timeout_ = seconds;
    const bool took = apply_timeouts(read_wait_ms_);
    failure_ = took ? std::string() : win32::refused("its time-outs", GetLastError());
    return took;
  }

  [[nodiscard]] std::string failure() const override { return failure_; }

  // The write time-out in force bounds the write; the deadline is the same.
  Transfer write(std::span<const std::uint8_t> bytes, double /*deadline*/) override {
    DWORD written = 0;
    if (WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == 0) {
      return {written, lost_or(kSerialWriteFailed)};
    }
    return {written, written < bytes.size() ? kSerialTimeout : kSerialOk};
  }

  int output_queue_length() override {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle_, &errors, &status) == 0) return lost_or(kSerialWriteFailed);
    return static_cast<int>(status.cbOutQue);
  }

  int set_line(ModemLine line, bool on) override {
    const bool rts = line == ModemLine::kRts;
    const DWORD function = rts ? (on ? SETRTS : CLRRTS) : (on ? SETDTR : CLRDTR);
    if (EscapeCommFunction(handle_, function) == 0) return lost_or(kSerialNoSuchLine);
    (rts ? rts_on_ : dtr_on_) = on;
    return kSerialOk;
  }

  int flush_input() override { return PurgeComm(handle_, PURGE_RXCLEAR) != 0 ? kSerialOk : lost_or(kSerialReadFailed); }

  // What has arrived, or else the first byte that arrives before the deadline
  // or a cancel.
  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    DWORD n = 0;
    if (!read(buffer, 0, n)) return lost_or(kSerialReadFailed);
    while (n == 0) {
      if (cancel_.raised()) return kSerialCancelled;
      const DWORD wait_ms = std::min(milliseconds(deadline - performance_now()), kReadSliceMs);
      if (wait_ms == 0) break;
      if (!read(buffer.first(1), wait_ms, n)) return lost_or(kSerialReadFailed);
    }
    return n == 0 ? kSerialTimeout : static_cast<int>(n);
  }

 private:
  // 8N1 at `baud`, binary, no flow control of any kind. RTS and DTR are plain
  // outputs (enabled or disabled, never handshake or toggle) so that
  // EscapeCommFunction may switch them; they keep the levels the escape codes
  // left.
  bool apply_settings(int baud) {
    if (SetupComm(handle_, kQueueSize, kQueueSize) == 0) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle_, &dcb) == 0) return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = dtr_on_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_on_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (SetCommState(handle_, &dcb) == 0) return false;
    DCB taken{};
    taken.DCBlength = sizeof taken;
    return GetCommState(handle_, &taken) != 0 && taken.BaudRate == dcb.BaudRate;
  }

  // Time-outs for a read wait of `wait_ms`: with 0 a read returns at once
  // with what has arrived; otherwise it returns when the bytes asked for are
  // there, or with what it has once `wait_ms` have passed. A write may take
  // the port's time-out (at least 1 ms: 0 would mean no time-out at all).
  bool apply_timeouts(DWORD wait_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = wait_ms == 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = wait_ms;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = std::max<DWORD>(milliseconds(timeout_), 1);
    read_wait_ms_ = wait_ms;
    timeouts_in_force_ = SetCommTimeouts(handle_, &t) != 0;
    return timeouts_in_force_;
  }

  // One ReadFile into `buffer` under the read wait `wait_ms`.
  bool read(std::span<std::uint8_t> buffer, DWORD wait_ms, DWORD& n) {
    if ((wait_ms != read_wait_ms_ || !timeouts_in_force_) && !apply_timeouts(wait_ms)) return false;
    return ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) != 0;
  }

  HANDLE handle_;
  const CancelSignal& cancel_;
  double timeout_ = 0.0;            // the port table gives it at every opening
  DWORD read_wait_ms_ = 0;          // the read wait of the time-outs last given to the port
  bool timeouts_in_force_ = false;  // whether the port took them
  bool rts_on_ = true;
  bool dtr_on_ = true;
  std::string failure_;  // what the latest configuration refused
};

// A waitable timer of the calling thread's own: calls on different ports
// delay at once, and a timer that one of them set again would hold the other.
class DelayTimer {
 public:
  DelayTimer() : handle_(CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)) {
    if (handle_ == nullptr) handle_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  }
  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;
  ~DelayTimer() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  [[nodiscard]] HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// A timer's wait still ends some tens of microseconds late: it ends this much
// before the delay's end, and reading the clock takes it the rest of the way.
constexpr double kFinishOnTheClock = 30e-6;

class Win32Serial final : public PortBackend {
 public:
  // Waits on a timer in the kernel until shortly before the end on the
  // performance counter, then reads the counter until the end; Sleep serves
  // when no timer can be had.
  void delay(double seconds) override {
    if (!(seconds > 0.0)) return;
    const double end = performance_now() + seconds;
    for (double left = seconds - kFinishOnTheClock; left > 0.0; left = end - kFinishOnTheClock - performance_now()) {
      LARGE_INTEGER due{};
      due.QuadPart = -static_cast<LONGLONG>(std::ceil(left * 1e7));  // relative, in 100 ns
      if (HANDLE t = delay_timer(); t != nullptr && SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE) != 0) {
        WaitForSingleObject(t, INFINITE);
      } else {
        Sleep(std::max<DWORD>(milliseconds(left), 1));
      }
    }
    while (performance_now() < end) {
    }
  }

  double now() override { return performance_now(); }

 private:
  [[nodiscard]] std::string default_device(int port) const override { return R"(\\.\COM)" + std::to_string(port); }

  // A share mode of 0 keeps the port for this process alone: another
  // program's opening is refused, and so is ours while another has it.
  OpenedDevice open_device(int port, const std::string& path) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
      return {std::make_unique<Win32Device>(handle, cancel_signal(port)), kSerialOk, {}};
    const DWORD error = GetLastError();
    if (win32::held_elsewhere(error)) return {nullptr, kSerialPortBusy, "held by another program"};
    return {nullptr, kSerialOpenFailed, win32::system_words(error)};
  }

  ConnectedStream connect_stream(int port, const NetworkAddress& address, double seconds) override {
    return win32::connect_tcp(address, seconds, signals_[static_cast<std::size_t>(port)]);
  }

  CancelSignal& cancel_signal(int port) override { return signals_[static_cast<std::size_t>(port)]; }

  static HANDLE delay_timer() {
    thread_local const DelayTimer timer;
    return timer.handle();
  }

  std::array<win32::EventSignal, kMaxPort + 1> signals_;  // by port number; 0 names none
};

}  // namespace

PortBackend& platform_backend() {
  static Win32Serial backend;
  return backend;
}

}  // namespace qm4170
