/*
 * Moves bytes between the master side of a pseudo-terminal and a Bus in one poll loop. Bytes read
 * get a due time and wait in the InputQueue; once due they go singly to the bus, whose replies
 * come back through Outbound, get due times of their own and are written when these come. The loop
 * and Outbound share the character time and the arrival time of the byte being handled, locals of
 * serve that Outbound holds by reference. Due times are seconds since serve began, on the
 * monotonic clock.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <vector>

#include "input_queue.h"
#include "line_rate.h"

namespace qm4170sim {

namespace {

double monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct TimedByte {
  double due;
  std::uint8_t byte;
};

// Replies wait in a queue until they are due; paced bytes follow each other
// at the character time.
class Outbound final : public ReplySink {
 public:
  Outbound(double& character_time, double& received_at) : character_time_(character_time), received_at_(received_at) {}

  // The delay counts from the due time of the byte being handled, not from the clock. Taking the
  // later of that and last_due_ keeps the queue sorted, so serve can look at its front alone. At
  // 9600 baud a character takes 1.04 ms: two bytes sent with delay 0.005 after one received at 2.0
  // are due at about 2.00604 and 2.00708.
  void send(std::span<const std::uint8_t> bytes, double delay) override {
    double due = received_at_ + delay;
    for (std::uint8_t b : bytes) {
      due = std::max(due, last_due_) + character_time_;
      last_due_ = due;
      queue.push_back({due, b});
    }
  }

  std::deque<TimedByte> queue;

 private:
  double& character_time_;
  double& received_at_;
  double last_due_ = 0.0;
};

// Where the symbolic link `path` leads; nothing when `path` is no link.
std::optional<std::string> target_of(const std::string& path) {
  std::array<char, PATH_MAX> target{};
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(target.data(), static_cast<std::size_t>(n));
}

// Refuses a path that holds anything but nothing or a dangling link.
void check_free(const std::string& link) {
  struct stat info {};
  if (lstat(link.c_str(), &info) != 0) return;
  if (!S_ISLNK(info.st_mode)) throw LinkRefused("--link " + link + " exists and is not a symbolic link");
  // lstat above looked at the link itself, while stat follows it: ENOENT here means the target is
  // gone. Any other outcome counts as in use.
  if (stat(link.c_str(), &info) != 0 && errno == ENOENT) return;
  throw LinkRefused("--link " + link + " is in use: it links to " + target_of(link).value_or("?"));
}

}  // namespace

PtyLine::PtyLine(std::string link) : link_(std::move(link)) {
  check_free(link_);
  // Non-blocking, so that neither read nor write can hold up the loop in serve, which has both
  // directions to look after.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("cannot create a pseudo-terminal");
  }
  device_ = ptsname(master_);
  slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave_ < 0 || tcgetattr(slave_, &raw) != 0) throw std::runtime_error("cannot open " + device_);
  // Without raw mode the terminal would echo the simulator's replies back to it and could
  // translate line ends.
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  unlink(link_.c_str());  // a dangling link, as checked
  // symlink does not replace an existing path, so one that appears after the unlink is reported,
  // not overwritten.
  if (symlink(device_.c_str(), link_.c_str()) != 0) {
    if (errno == EEXIST) throw LinkRefused("--link " + link_ + " was taken meanwhile");
    throw std::runtime_error("cannot link " + link_ + " to " + device_ + ": " + std::strerror(errno));
  }
}

PtyLine::~PtyLine() {
  if (target_of(link_) == device_) unlink(link_.c_str());
  close(slave_);
  close(master_);
}

std::size_t PtyLine::serve(Bus& bus, const LineOptions& options, const std::atomic<bool>& stop) {
  sigset_t blocked{};
  sigset_t during_wait{};
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // Both signals stay blocked except inside ppoll, which swaps the mask atomically. One that
  // arrives between the test of `stop` and the wait is therefore kept pending and ends the wait;
  // otherwise the loop could sleep on with no timeout.
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);

  const double start = monotonic_now();
  double character_time = 0.0;
  double received_at = 0.0;
  double last_arrival = 0.0;
  InputQueue inbound;
  std::size_t lost_reported = 0;
  Outbound outbound(character_time, received_at);
  std::vector<std::uint8_t> chunk(4096);

  while (!stop) {
    const double now = monotonic_now() - start;
    // Negative means that no byte waits in either direction; the timeout then stays null and ppoll
    // waits for input or a signal.
    double next_due = -1.0;
    if (!inbound.empty()) next_due = inbound.front().due;
    if (!outbound.queue.empty() && (next_due < 0.0 || outbound.queue.front().due < next_due)) {
      next_due = outbound.queue.front().due;
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (next_due >= 0.0) {
      const double left = std::max(0.0, next_due - now);
      wait = {static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
      timeout = &wait;
    }
    pollfd watch{master_, POLLIN, 0};
    // POLLOUT is asked for only when a byte is already due. A terminal is nearly always writable,
    // so asking earlier would end each wait at once and keep the loop spinning.
    if (!outbound.queue.empty() && outbound.queue.front().due <= now) watch.events |= POLLOUT;
    const int ready = ppoll(&watch, 1, timeout, &during_wait);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot wait for the terminal");

    const double at = monotonic_now() - start;
    if (ready > 0 && (watch.revents & POLLIN) != 0) {
      const ssize_t n = read(master_, chunk.data(), chunk.size());
      // Looked up again at each read, because the program at the other end may change the rate
      // between messages.
      const int rate = options.baud > 0 ? options.baud : terminal_rate(slave_);
      character_time = options.pace && rate > 0 ? 10.0 / rate : 0.0;
      // A lost byte takes no wire time: the line goes on from the last byte kept.
      for (ssize_t i = 0; i < n; ++i) {
        // Bytes read in one chunk are spread out as on a wire: three read at 1.0 with a character
        // time of 0.001 are due at 1.001, 1.002 and 1.003.
        const double due = std::max(at, last_arrival) + character_time;
        if (inbound.push(due, chunk[static_cast<std::size_t>(i)])) last_arrival = due;
      }
    }
    while (!inbound.empty() && inbound.front().due <= at) {
      const InputQueue::Byte byte = inbound.front();
      inbound.pop();
      // Must be set before bus.receive, since Outbound times the replies from it. A loss is
      // likewise reported ahead of the byte that followed it.
      received_at = byte.due;
      if (byte.lost_before > 0) bus.overrun(byte.lost_before);
      lost_reported += byte.lost_before;
      bus.receive(std::span(&byte.value, 1), received_at, outbound);
    }
    std::vector<std::uint8_t> due;
    for (const TimedByte& b : outbound.queue) {
      if (b.due > at) break;
      due.push_back(b.byte);
    }
    if (!due.empty()) {
      const ssize_t n = write(master_, due.data(), due.size());
      // A write may take only part of the bytes, or none; what was not taken stays at the front
      // for the next round.
      if (n > 0) outbound.queue.erase(outbound.queue.begin(), outbound.queue.begin() + n);
    }
  }
  sigprocmask(SIG_SETMASK, &during_wait, nullptr);
  // What no byte delivered has carried yet.
  if (inbound.lost() > lost_reported) bus.overrun(inbound.lost() - lost_reported);
  return inbound.lost();
}

}  // namespace qm4170sim
