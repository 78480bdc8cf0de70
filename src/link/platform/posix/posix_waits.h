// The waits of the POSIX backend, shared by its terminals and its sockets:
// the monotonic clock, a port's cancel on a self-pipe, and the wait for a
// descriptor that a cancel ends at once.
#pragma once

#include <ctime>

#include "cancel_signal.h"
#include "serial_services.h"

namespace qm4170::posix {

double monotonic_now();
timespec to_timespec(double seconds);

// Sleeps until `deadline` on the monotonic clock and returns on it, not some
// tens of microseconds after: for the delays that set the link's timing.
void sleep_until_on_time(double deadline);

// A port's cancel signal on a self-pipe: raising writes a byte, which makes
// the read end readable for every poll that watches it until it is taken
// back. Without a pipe (none could be made), waits end on a cancel only at
// their time-out.
class PipeSignal final : public CancelSignal {
 public:
  PipeSignal();
  PipeSignal(const PipeSignal&) = delete;
  PipeSignal& operator=(const PipeSignal&) = delete;
  ~PipeSignal() override;

  // The descriptor that a wait of the calling thread watches for a cancel,
  // or -1 when it must look at the flag in slices (see may_watch_wake_up).
  [[nodiscard]] int wake_fd() const { return may_watch_wake_up() ? fds_[0] : -1; }
  // Whether the signal has a pipe at all.
  [[nodiscard]] bool has_pipe() const { return fds_[0] >= 0; }

  // Waits until `deadline` on the monotonic clock unless a request ends the
  // calling thread's call meanwhile: 0 or kSerialCancelled.
  int wait_until(double deadline);
  int pause(double seconds) override { return wait_until(monotonic_now() + seconds); }

 protected:
  void wake() const override;
  void unwake() const override;

 private:
  int fds_[2]{-1, -1};
};

// What a wait that cannot watch the wake-up waits before it looks at the
// flag again: at most a slice, never past `deadline`.
double cancel_look_until(const PipeSignal& cancel, double deadline);

// Waits until `fd` is ready for `events` or the deadline on the monotonic
// clock passes (kSerialTimeout); a hang-up or an error of the descriptor
// (POLLHUP, POLLERR, POLLNVAL alone) is its device's loss, a failing poll
// fails with `error`, a cancel with kSerialCancelled.
int wait_ready(int fd, short events, double deadline, const PipeSignal& cancel, int error);

}  // namespace qm4170::posix
