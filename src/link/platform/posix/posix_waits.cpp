#include "posix_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

namespace qm4170::posix {

double monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

timespec to_timespec(double seconds) {
  const double whole = std::floor(seconds);
  return {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

namespace {

// A sleep without timer slack still wakes some 20 us late; the sleep ends this
// much before the deadline, and reading the clock takes it the rest of the way.
constexpr double kFinishOnTheClock = 25e-6;

}  // namespace

// The thread's timer slack (50 us by default) would let every sleep end that
// much later; it is taken away for the sleep alone, so that the caller's other
// timers keep theirs.
void sleep_until_on_time(double deadline) {
  const double wake = deadline - kFinishOnTheClock;
  if (monotonic_now() < wake) {
    const int slack = prctl(PR_GET_TIMERSLACK);
    prctl(PR_SET_TIMERSLACK, 1);
    const timespec until = to_timespec(wake);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    if (slack > 0) prctl(PR_SET_TIMERSLACK, slack);
  }
  while (monotonic_now() < deadline) {
  }
}

PipeSignal::PipeSignal() {
  if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

PipeSignal::~PipeSignal() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

double cancel_look_until(const PipeSignal& cancel, double deadline) {
  if (!cancel.has_pipe() || cancel.wake_fd() >= 0) return deadline;
  return std::fmin(deadline, monotonic_now() + kCancelSlice);
}

int PipeSignal::wait_until(double deadline) {
  for (;;) {
    if (raised()) return kSerialCancelled;
    const double until = cancel_look_until(*this, deadline);
    const double left = until - monotonic_now();
    if (!(left > 0.0)) return kSerialOk;
    const timespec wait = to_timespec(left);
    pollfd watch{wake_fd(), POLLIN, 0};  // a negative descriptor is not watched: then it sleeps
    const int ready = ppoll(&watch, 1, &wait, nullptr);
    if (ready > 0 && confirm()) return kSerialCancelled;
    if (ready < 0 && errno != EINTR) return raised() ? kSerialCancelled : kSerialOk;
  }
}

// A full pipe is awake already. A signal handler leaves errno as it was.
void PipeSignal::wake() const {
  const int saved = errno;
  const char byte = 1;
  if (fds_[1] >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &byte, 1);
  }
  errno = saved;
}

void PipeSignal::unwake() const {
  char bytes[64];
  while (fds_[0] >= 0 && ::read(fds_[0], bytes, sizeof bytes) > 0) {
  }
}

int wait_ready(int fd, short events, double deadline, const PipeSignal& cancel, int error) {
  for (;;) {
    if (cancel.raised()) return kSerialCancelled;
    const double until = cancel_look_until(cancel, deadline);
    const double left = until - monotonic_now();
    const timespec wait = to_timespec(left > 0.0 ? left : 0.0);
    const int wake_fd = cancel.wake_fd();
    std::array<pollfd, 2> watch{{{fd, events, 0}, {wake_fd, POLLIN, 0}}};
    const int ready = ppoll(watch.data(), wake_fd >= 0 ? 2 : 1, &wait, nullptr);
    if (ready > 0 && watch[1].revents != 0 && cancel.confirm()) return kSerialCancelled;
    if (ready > 0 && (watch[0].revents & events) != 0) return kSerialOk;
    if (ready == 0 && until >= deadline) return kSerialTimeout;
    if (ready > 0 && watch[0].revents != 0) return kSerialDeviceLost;
    if (ready < 0 && errno != EINTR) return error;
  }
}

}  // namespace qm4170::posix
