// Serial services on POSIX termios. COM port n is /dev/ttyS<n-1> unless the
// application binds another device. Reads wait in poll() against a deadline on
// the monotonic clock, so a time-out really bounds them.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>

#include "posix_line_rate.h"
#include "serial_ports.h"

namespace qm4170 {

namespace {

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

// The errors by which a system says that the device itself has gone: a
// hang-up, an adapter unplugged, a terminal server gone.
bool device_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The outcome of a call that failed with errno: the device lost, or `otherwise`.
int failure(int otherwise) { return device_gone(errno) ? kSerialDeviceLost : otherwise; }

// Raw 8N1, no flow control; closing must not drop the modem lines.
bool configure_line(int fd, int baud) {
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

// A terminal device, non-blocking; the waits are poll()'s.
class PosixDevice final : public PortDevice {
 public:
  explicit PosixDevice(int fd) : fd_(fd) {}
  ~PosixDevice() override { ::close(fd_); }

  // A rate read back otherwise than asked leaves errno as it was: 0.
  int configure(int baud) override {
    errno = 0;
    return configure_line(fd_, baud) ? kSerialOk : failure(kSerialConfigFailed);
  }

  [[nodiscard]] bool still_at(const std::string& path) const override {
    struct stat named {};
    struct stat held {};
    return stat(path.c_str(), &named) == 0 && fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
  }

  Transfer write(std::span<const std::uint8_t> bytes, double deadline) override {
    Transfer written;
    while (written.count < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + written.count, bytes.size() - written.count);
      if (n > 0) {
        written.count += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing taken: the device failed, or its queue is full until it sends.
      written.error = n < 0 && errno != EAGAIN ? failure(kSerialWriteFailed)
                                               : wait_for(POLLOUT, deadline, kSerialWriteFailed);
      if (written.error != 0) break;
    }
    return written;
  }

  int output_queue_length() override {
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : failure(kSerialWriteFailed);
  }

  // One call switches one line, with no read-modify-write of the others.
  int set_line(ModemLine line, bool on) override {
    int bit = line == ModemLine::kRts ? TIOCM_RTS : TIOCM_DTR;
    return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? kSerialOk : failure(kSerialNoSuchLine);
  }

  int flush_input() override { return tcflush(fd_, TCIFLUSH) == 0 ? kSerialOk : failure(kSerialReadFailed); }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    for (;;) {
      if (int error = wait_for(POLLIN, deadline, kSerialReadFailed); error != 0) return error;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<int>(n);
      // Readable but nothing to read: the device has hung up.
      if (n == 0) return kSerialDeviceLost;
      if (errno != EINTR && errno != EAGAIN) return failure(kSerialReadFailed);
    }
  }

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes
  // (kSerialTimeout); a hang-up or an error of the device (POLLHUP, POLLERR,
  // POLLNVAL alone) is its loss, a failing poll fails with `error`.
  [[nodiscard]] int wait_for(short events, double deadline, int error) const {
    for (;;) {
      const double left = deadline - monotonic_now();
      const timespec wait = to_timespec(left > 0.0 ? left : 0.0);
      pollfd watch{fd_, events, 0};
      const int ready = ppoll(&watch, 1, &wait, nullptr);
      if (ready > 0 && (watch.revents & events) != 0) return kSerialOk;
      if (ready == 0) return kSerialTimeout;
      if (ready > 0) return kSerialDeviceLost;
      if (errno != EINTR) return error;
    }
  }

  int fd_;
};

class PosixSerial final : public SerialPorts {
 public:
  void delay(double seconds) override {
    if (!(seconds > 0.0)) return;
    const timespec until = to_timespec(monotonic_now() + seconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  double now() override { return monotonic_now(); }

 private:
  [[nodiscard]] std::string default_device(int port) const override { return "/dev/ttyS" + std::to_string(port - 1); }

  std::unique_ptr<PortDevice> open_device(const std::string& path) override {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<PosixDevice>(fd);
  }
};

}  // namespace

SerialServices& platform_services() {
  static PosixSerial backend;
  return backend;
}

}  // namespace qm4170
