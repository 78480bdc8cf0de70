// What the commands that measure over time (measure, demo) share: Ctrl-C, and
// the start of a measurement. The signal handler sets a flag and cancels the
// library's call on the command's port, which then ends at once with
// qm4170_ERR_CANCELLED; the commands look at the flag between their calls of
// the library, and their waits wake for it.
#pragma once

#include <signal.h>
#include <sys/select.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "cli.h"

namespace qm4170cli {

inline volatile std::sig_atomic_t interrupt_signal = 0;
inline volatile std::sig_atomic_t interrupted_port = 0;

// SIGINT and SIGTERM blocked while it lives, so that a look at a flag their
// handler sets and the sleep after it leave no gap: pselect with open() lets
// them in atomically.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &before_);
    open_ = before_;
    sigdelset(&open_, SIGINT);
    sigdelset(&open_, SIGTERM);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  // The mask of the wait: both signals let in.
  const sigset_t& open() const { return open_; }

 private:
  sigset_t before_{};
  sigset_t open_{};
};

// Catches SIGINT and SIGTERM while it lives, and SIGPIPE: a reader that goes
// away (as "| head" does) ends the command like Ctrl-C, so that the
// measurement is still stopped. A second SIGINT or SIGTERM has its usual
// effect, so that a call of the library that hangs can still be broken off.
// A signal also cancels the call on `cancelled_port` (0: none), which must
// have been called before.
class InterruptFlag {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InterruptFlag(int cancelled_port = 0) {
    interrupt_signal = 0;
    interrupted_port = cancelled_port;
    struct sigaction action {};
    action.sa_handler = [](int signal) {
      interrupt_signal = signal;
      if (interrupted_port != 0) qm4170_cancel(interrupted_port);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &old_pipe_);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~InterruptFlag() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;

  bool raised() const { return interrupt_signal != 0; }
  // Whether `status` is that of a call the signal cancelled.
  bool cancelled(int status) const { return raised() && status == qm4170_ERR_CANCELLED; }
  // 128 + the signal for Ctrl-C and SIGTERM, as a shell reports them; 0 when
  // none came or the reader of the output went away.
  int exit_status() const {
    return interrupt_signal == SIGINT || interrupt_signal == SIGTERM ? 128 + interrupt_signal : kExitOk;
  }

  // Sleeps until `deadline` or a signal; returns false when interrupted.
  bool wait_until(Clock::time_point deadline) const {
    const HeldSignals held;
    for (auto now = Clock::now(); !raised() && now < deadline; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      const timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      if (pselect(0, nullptr, nullptr, nullptr, &pause, &held.open()) < 0 && errno != EINTR) break;
    }
    return !raised();
  }
  bool wait(double seconds) const {
    return wait_until(Clock::now() +
                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
};

// The measurement settings, as qm4170_config takes them.
struct MeasurementSettings {
  int averaging = 0;  // 0 moving, 1 repeating
  int counts = 0;     // readings averaged
  int mode = 0;       // 0 single measurements, 1 continuous
  int decimals = 0;
  int unit = 0;
  int start = 0;
};

inline MeasurementSettings read_measurement_settings(Session& session) {
  MeasurementSettings m;
  session.check(qm4170_read_config(session.handle(), &m.averaging, &m.counts, &m.mode, &m.decimals, &m.unit, &m.start),
                "read the measurement settings");
  return m;
}

inline void start_measuring(Session& session) {
  session.check(qm4170_start_measure(session.handle()), "start measuring");
}

}  // namespace qm4170cli
