// The service manager's notify protocol: READY=1, STATUS=, WATCHDOG=1 and
// STOPPING=1 to the socket that NOTIFY_SOCKET names. Without that variable (a
// run in the foreground) or without libsystemd in the build, it sends nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qm4170d {

class Notifier {
 public:
  // Reads WATCHDOG_USEC/WATCHDOG_PID; a watchdog asked for but unreadable is
  // logged as the error it is and treated as off.
  Notifier();

  void ready();
  void status(const std::string& text);
  void stopping();
  void watchdog();

  // Half the watchdog's time-out, the period at which to send WATCHDOG=1;
  // none when the service manager watches nothing.
  [[nodiscard]] std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_period_; }

 private:
  void send(const std::string& state);

  std::optional<std::chrono::microseconds> watchdog_period_;
  std::string last_status_;
  bool send_failed_ = false;  // said once in the log
};

}  // namespace qm4170d
