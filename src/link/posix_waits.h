// The waits of the POSIX backend, shared by its terminals and its sockets:
// the monotonic clock, a port's cancel on a self-pipe, and the wait for a
// descriptor that a cancel ends at once.
#pragma once

#include <ctime>

#include "serial_ports.h"

namespace qm4170::posix {

double monotonic_now();
timespec to_timespec(double seconds);

// A port's cancel signal on a self-pipe: raising writes a byte, which makes
// the read end readable for every poll that watches it until it is drained.
// Without a pipe (none could be made), waits end on a cancel only at their
// time-out.
class PipeSignal final : public CancelSignal {
 public:
  PipeSignal();
  PipeSignal(const PipeSignal&) = delete;
  PipeSignal& operator=(const PipeSignal&) = delete;
  ~PipeSignal() override;

  // The descriptor that is readable while a wake-up is pending, or -1.
  [[nodiscard]] int wake_fd() const { return fds_[0]; }

  // A wake-up that the flag no longer backs is drained; true while raised.
  // The flag is read again after the drain, which may have taken the wake-up
  // of a request that came meanwhile.
  bool confirm() const;

  int wait_until(double deadline) override;

 protected:
  void wake() override;
  void unwake() override { drain(); }

 private:
  void drain() const;

  int fds_[2]{-1, -1};
};

// Waits until `fd` is ready for `events` or the deadline on the monotonic
// clock passes (kSerialTimeout); a hang-up or an error of the descriptor
// (POLLHUP, POLLERR, POLLNVAL alone) is its device's loss, a failing poll
// fails with `error`, a cancel with kSerialCancelled.
int wait_ready(int fd, short events, double deadline, const PipeSignal& cancel, int error);

}  // namespace qm4170::posix
