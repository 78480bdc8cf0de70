#include "notify.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "log.h"

#ifdef QM4170D_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace qm4170d {

Notifier::Notifier() {
#ifdef QM4170D_HAVE_SYSTEMD
  std::uint64_t usec = 0;
  const int enabled = sd_watchdog_enabled(0, &usec);
  // A negative answer is a malformed WATCHDOG_USEC or WATCHDOG_PID (an empty
  // one gives -EINVAL), not a watchdog that is off: the manager would kill a
  // service that stayed silent, so say why.
  if (enabled < 0) {
    log_error(std::string("the watchdog's settings cannot be read (WATCHDOG_USEC, WATCHDOG_PID): ") +
              std::strerror(-enabled));
  } else if (enabled > 0 && usec > 0) {
    watchdog_period_ = std::chrono::microseconds(usec / 2);
  }
#endif
}

void Notifier::ready() { send("READY=1"); }

void Notifier::status(const std::string& text) {
  if (text == last_status_) return;
  last_status_ = text;
  send("STATUS=" + text);
}

void Notifier::stopping() { send("STOPPING=1"); }

void Notifier::watchdog() {
  if (watchdog_period_) send("WATCHDOG=1");
}

void Notifier::send([[maybe_unused]] const std::string& state) {
#ifdef QM4170D_HAVE_SYSTEMD
  const int sent = sd_notify(0, state.c_str());
  if (sent < 0 && !std::exchange(send_failed_, true)) {
    log_warning("the service manager cannot be told " + state + ": " + std::strerror(-sent));
  }
#endif
}

}  // namespace qm4170d
