// The waits of the Windows backend, shared by its ports and its sockets: the
// performance counter's clock, whole milliseconds for the system's waits, and
// a port's cancel on an event.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial_ports.h"

namespace qm4170::win32 {

double performance_now();

// Whole milliseconds, rounded up so that a wait never ends before its time.
DWORD milliseconds(double seconds);

// A port's cancel signal on a manual-reset event, which its waits watch.
class EventSignal final : public CancelSignal {
 public:
  EventSignal();
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;
  ~EventSignal() override;

  // Set while a wake-up is pending, or null (none could be made: a wait then
  // looks at the flag in slices).
  [[nodiscard]] HANDLE event() const { return event_; }
  // True while raised; a wake-up that the flag no longer backs is reset.
  bool confirm() const;

  int wait_until(double deadline) override;

 protected:
  void wake() override;
  void unwake() override;

 private:
  HANDLE event_;
};

}  // namespace qm4170::win32
