// Serial services on POSIX termios. COM port n is /dev/ttyS<n-1> unless the
// application binds another device. One descriptor is kept per port number and
// reconfigured when the port is opened again; reads wait in poll() against a
// deadline on the monotonic clock, so a time-out really bounds them.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "posix_line_rate.h"
#include "serial_ports.h"

namespace qm4170 {

namespace {

constexpr double kDefaultTimeout = 1.0;

timespec to_timespec(double seconds) {
  const double whole = std::floor(seconds);
  return {static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

double monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

speed_t standard_rate(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    default: return B0;
  }
}

// Raw 8N1, no flow control; closing must not drop the modem lines.
bool configure(int fd, int baud) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD | CS8;
  settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  const speed_t standard = standard_rate(baud);
  if (standard != B0 && (cfsetispeed(&settings, standard) != 0 || cfsetospeed(&settings, standard) != 0)) {
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
  if (standard == B0) return posix::set_custom_rate(fd, baud);
  termios taken{};
  return tcgetattr(fd, &taken) == 0 && cfgetospeed(&taken) == standard;
}

struct Port {
  int fd = -1;
  std::string opened_device;
  std::string bound_device;
  double timeout = kDefaultTimeout;
  InputBuffer input;

  [[nodiscard]] std::string device(int number) const {
    return bound_device.empty() ? "/dev/ttyS" + std::to_string(number - 1) : bound_device;
  }
  [[nodiscard]] bool is_open() const { return fd >= 0; }
};

class PosixSerial final : public SerialPorts<Port> {
 public:
  void BindDevice(int port, const char* device) override {
    if (Port* p = port_by_number(port); p != nullptr) p->bound_device = device;
  }

  void OpenComConfig(int port, int baud) override {
    Port* p = port_by_number(port);
    if (p == nullptr) return fail(kSerialBadPort);
    const std::string device = p->device(port);
    if (p->fd >= 0 && p->opened_device != device) close_port(*p);
    if (p->fd < 0) {
      p->fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (p->fd < 0) return fail(kSerialOpenFailed);
      p->opened_device = device;
      p->input.drop();
    }
    if (!configure(p->fd, baud)) {
      close_port(*p);
      return fail(kSerialConfigFailed);
    }
    succeed();
  }

  void SetComTime(int port, double seconds) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    p->timeout = seconds;
    succeed();
  }

  int ComWrt(int port, std::span<const std::uint8_t> bytes) override {
    Port* p = open_port(port);
    if (p == nullptr) return last_error_;
    const double deadline = monotonic_now() + p->timeout;
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(p->fd, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail(kSerialWriteFailed);
        return static_cast<int>(written);
      } else if (!(n < 0 && errno == EINTR) && !wait_for(*p, POLLOUT, deadline, kSerialWriteFailed)) {
        return static_cast<int>(written);
      }
    }
    succeed();
    return static_cast<int>(written);
  }

  int GetOutQLen(int port) override {
    Port* p = open_port(port);
    if (p == nullptr) return last_error_;
    int queued = 0;
    if (ioctl(p->fd, TIOCOUTQ, &queued) != 0) {
      fail(kSerialWriteFailed);
      return last_error_;
    }
    succeed();
    return queued;
  }

  void ComSetEscape(int port, int code) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    int line = 0;
    unsigned long request = 0;
    switch (code) {
      case kEscapeNone: return succeed();
      case kSetRts: line = TIOCM_RTS; request = TIOCMBIS; break;
      case kClearRts: line = TIOCM_RTS; request = TIOCMBIC; break;
      case kSetDtr: line = TIOCM_DTR; request = TIOCMBIS; break;
      case kClearDtr: line = TIOCM_DTR; request = TIOCMBIC; break;
      default: return fail(kSerialNoSuchLine);
    }
    if (ioctl(p->fd, request, &line) != 0) return fail(kSerialNoSuchLine);
    succeed();
  }

  void FlushInQ(int port) override {
    Port* p = open_port(port);
    if (p == nullptr) return;
    p->input.drop();
    if (tcflush(p->fd, TCIFLUSH) != 0) return fail(kSerialReadFailed);
    succeed();
  }

  void Delay(double seconds) override {
    if (!(seconds > 0.0)) return;
    const timespec until = to_timespec(monotonic_now() + seconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  double Timer() override { return monotonic_now(); }

 private:
  static void close_port(Port& p) {
    close(p.fd);
    p.fd = -1;
    p.opened_device.clear();
    p.input.drop();
  }

  // Waits until the descriptor is ready for `events` or the deadline passes;
  // a hang-up or an error of the device fails with `error`.
  bool wait_for(const Port& p, short events, double deadline, int error) {
    for (;;) {
      const double left = deadline - monotonic_now();
      const timespec wait = to_timespec(left > 0.0 ? left : 0.0);
      pollfd watch{p.fd, events, 0};
      const int ready = ppoll(&watch, 1, &wait, nullptr);
      if (ready > 0 && (watch.revents & events) != 0) return true;
      if (ready == 0) {
        fail(kSerialTimeout);
        return false;
      }
      if (ready > 0 || errno != EINTR) {
        fail(error);
        return false;
      }
    }
  }

  // Makes at least one received byte available, reading what has arrived.
  bool fill(Port& p, double deadline) override {
    while (p.input.empty()) {
      p.input.drop();
      if (!wait_for(p, POLLIN, deadline, kSerialReadFailed)) return false;
      const ssize_t n = read(p.fd, p.input.bytes.data(), p.input.bytes.size());
      if (n > 0) {
        p.input.end = static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Readable but nothing to read: the device has hung up.
        fail(kSerialReadFailed);
        return false;
      }
    }
    return true;
  }

};

}  // namespace

SerialServices& platform_services() {
  static PosixSerial backend;
  return backend;
}

}  // namespace qm4170
