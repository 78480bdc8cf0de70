// The serial backend on POSIX termios. COM port n is /dev/ttyS<n-1> unless the
// application binds another device. Reads wait in poll() against a deadline on
// the monotonic clock, so a time-out really bounds them; the poll also watches
// the port's self-pipe, which a cancel writes to, so that a cancel ends the
// wait at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "posix_line_rate.h"
#include "posix_port_errors.h"
#include "posix_rs485.h"
#include "posix_socket_stream.h"
#include "posix_waits.h"
#include "port_backend.h"

namespace qm4170 {

namespace {

speed_t standard_rate(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    default:
      return B0;
  }
}

// The errors by which a system says that the device itself has gone: a
// hang-up, an adapter unplugged, a terminal server gone.
bool device_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// The outcome of a call that failed with errno: the device lost, or `otherwise`.
int lost_or(int otherwise) { return device_gone(errno) ? kSerialDeviceLost : otherwise; }

// The words for settings the device refused, after the system's for `error`
// (0 when the device took them without a complaint but not as asked).
std::string refused(int baud, int error) {
  const std::string what = "refused 8N1 at " + std::to_string(baud) + " baud";
  return error == 0 ? what : what + " (" + posix::system_words(error) + ")";
}

// Raw 8N1, no flow control; closing must not drop the modem lines. Empty, or
// the words for what the device refused.
std::string configure_line(int fd, int baud) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    const int error = errno;
    return error == ENOTTY ? "not a serial device (" + posix::system_words(error) + ")" : refused(baud, error);
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD | CS8;
  settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  const speed_t standard = standard_rate(baud);
  errno = 0;
  if ((standard != B0 && (cfsetispeed(&settings, standard) != 0 || cfsetospeed(&settings, standard) != 0)) ||
      tcsetattr(fd, TCSANOW, &settings) != 0) {
    return refused(baud, errno);
  }
  termios taken{};
  const bool took =
      standard == B0 ? posix::set_custom_rate(fd, baud) : tcgetattr(fd, &taken) == 0 && cfgetospeed(&taken) == standard;
  return took ? std::string() : refused(baud, errno);
}

// A terminal device, non-blocking; the waits are poll()'s, and they end at
// once on its port's cancel.
class PosixDevice final : public PortDevice {
 public:
  PosixDevice(int fd, const posix::PipeSignal& cancel) : fd_(fd), cancel_(cancel) {}
  // Gives up the exclusive use, which would otherwise outlast this descriptor
  // while another (a simulator's own, say) keeps the terminal open.
  ~PosixDevice() override {
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  // A rate read back otherwise than asked leaves errno as it was: 0.
  int configure(int baud) override {
    errno = 0;
    failure_ = configure_line(fd_, baud);
    return failure_.empty() ? kSerialOk : lost_or(kSerialConfigFailed);
  }
  [[nodiscard]] std::string failure() const override { return failure_; }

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
      written.error =
          n < 0 && errno != EAGAIN ? lost_or(kSerialWriteFailed) : wait_for(POLLOUT, deadline, kSerialWriteFailed);
      if (written.error != 0) break;
    }
    return written;
  }

  int output_queue_length() override {
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) == 0 ? queued : lost_or(kSerialWriteFailed);
  }

  // One call switches one line, with no read-modify-write of the others.
  int set_line(ModemLine line, bool on) override {
    int bit = line == ModemLine::kRts ? TIOCM_RTS : TIOCM_DTR;
    return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? kSerialOk : lost_or(kSerialNoSuchLine);
  }

  int set_rs485(const Rs485Settings& settings) override { return posix::set_rs485(fd_, settings); }

  int flush_input() override { return tcflush(fd_, TCIFLUSH) == 0 ? kSerialOk : lost_or(kSerialReadFailed); }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    for (;;) {
      if (int error = wait_for(POLLIN, deadline, kSerialReadFailed); error != 0) return error;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<int>(n);
      // Readable but nothing to read: the device has hung up.
      if (n == 0) return kSerialDeviceLost;
      if (errno != EINTR && errno != EAGAIN) return lost_or(kSerialReadFailed);
    }
  }

 private:
  [[nodiscard]] int wait_for(short events, double deadline, int error) const {
    return posix::wait_ready(fd_, events, deadline, cancel_, error);
  }

  int fd_;
  std::string failure_;  // what the latest configuration refused
  const posix::PipeSignal& cancel_;
};

class PosixSerial final : public PortBackend {
 public:
  void delay(double seconds) override {
    if (seconds > 0.0) posix::sleep_until_on_time(posix::monotonic_now() + seconds);
  }

  double now() override { return posix::monotonic_now(); }

  [[nodiscard]] std::string default_device(int port) const override { return "/dev/ttyS" + std::to_string(port - 1); }

  ConnectedStream connect_stream(int port, const NetworkAddress& address, double seconds) override {
    return posix::connect_tcp(address, seconds, signal_of(port));
  }

  CancelSignal& cancel_signal(int port) override { return signal_of(port); }

  // The device for this process alone. The flock is the lock that other
  // serial programs take and test, and it holds against root; TIOCEXCL also
  // refuses a plain open() by programs that take no lock (root passes it).
  // A terminal refused by TIOCEXCL fails the open() with EBUSY. A file that
  // is no terminal takes no lock: configure() refuses it, and another
  // program's opening of it (/dev/null) does not find it held.
  OpenedDevice open_device(int port, const std::string& path) override {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refusal(path, errno);
    if (isatty(fd) == 1 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return refusal(path, error == EWOULDBLOCK ? EBUSY : error);
    }
    ioctl(fd, TIOCEXCL);  // not a terminal: configure() says so
    return {std::make_unique<PosixDevice>(fd, signal_of(port)), kSerialOk, {}};
  }

 private:
  static OpenedDevice refusal(const std::string& path, int error) {
    if (error == EBUSY) return {nullptr, kSerialPortBusy, posix::held_words(path)};
    return {nullptr, kSerialOpenFailed, posix::system_words(error)};
  }

  posix::PipeSignal& signal_of(int port) { return signals_[static_cast<std::size_t>(port)]; }

  std::array<posix::PipeSignal, kMaxPort + 1> signals_;  // by port number; 0 names none
};

}  // namespace

PortBackend& platform_backend() {
  static PosixSerial backend;
  return backend;
}

}  // namespace qm4170
