// The waits of the Windows backend, shared by its ports and its sockets: the
// performance counter's clock, whole milliseconds for the system's waits, and
// a port's cancel on an event.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "cancel_signal.h"
#include "serial_services.h"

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

  // The event that a wait of the calling thread watches for a cancel, set
  // while a wake-up is pending; null when there is none, or when the wait
  // must look at the flag in slices (see may_watch_wake_up).
  [[nodiscard]] HANDLE event() const { return may_watch_wake_up() ? event_ : nullptr; }

  // Waits until `deadline` on the performance counter unless a request ends
  // the calling thread's call meanwhile: 0 or kSerialCancelled.
  int wait_until(double deadline);
  int pause(double seconds) override { return wait_until(performance_now() + seconds); }

 protected:
  void wake() const override;
  void unwake() const override;

 private:
  HANDLE event_;
};

}  // namespace qm4170::win32
