// The port table on the POSIX backend over a pseudo-terminal: errors, time-outs, reads.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>

#include "qm4170.h"
#include "serial_ports.h"

namespace qm4170 {
namespace {

constexpr int kPort = 4;

class PosixSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    ASSERT_EQ(io.bind_device(kPort, ptsname(master_)), 0);
    ASSERT_EQ(io.open_port(kPort, 9600), 0);
    ASSERT_EQ(io.set_timeout(kPort, 0.05), 0);
  }
  void TearDown() override {
    io.bind_device(kPort, "");
    close(master_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  SerialPorts io{platform_backend()};
  int master_ = -1;
};

// The escape codes switch the line there instead.
TEST_F(PosixSerial, APtyHasNoRs485Mode) {
  EXPECT_EQ(io.set_rs485(kPort, {true, true, 2}), kSerialNoSuchLine);
  EXPECT_EQ(io.set_rs485(kPort, {}), kSerialNoSuchLine);
}

TEST_F(PosixSerial, PortsThatAreNotOpenFailEveryOperation) {
  std::array<std::uint8_t, 4> buffer{};
  for (int port : {0, 2}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(io.set_timeout(port, 1.0), kSerialNotOpen);
    EXPECT_EQ(io.flush_input(port), kSerialNotOpen);
    EXPECT_EQ(io.write(port, buffer).error, kSerialNotOpen);
    EXPECT_EQ(io.set_escape(port, kEscapeNone), kSerialNotOpen);
    EXPECT_EQ(io.read_byte(port), kSerialNotOpen);
    const Transfer read = io.read_until(port, buffer, ETX);
    EXPECT_EQ(read.count, 0U);
    EXPECT_EQ(read.error, kSerialNotOpen);
    EXPECT_EQ(io.output_queue_length(port), kSerialNotOpen);
    EXPECT_EQ(io.set_rs485(port, {}), kSerialNotOpen);
  }
  EXPECT_EQ(io.open_port(5, 9600), kSerialBadPort);
  EXPECT_EQ(io.bind_device(5, "/dev/null"), kSerialBadPort);
  EXPECT_EQ(io.read_byte(5), kSerialBadPort);
}

// Each device that is no serial port fails with its code, and its reason
// stands after its path; the port is then not open.
TEST_F(PosixSerial, DevicesThatAreNoSerialPortSayWhy) {
  const std::string regular = ::testing::TempDir() + "qm4170-regular-file";
  close(open(regular.c_str(), O_WRONLY | O_CREAT, 0600));
  const struct {
    std::string device;
    int result;
    std::string reason;
  } devices[] = {
      {"/nonexistent/tty", kSerialOpenFailed, "No such file or directory"},
      {"/", kSerialOpenFailed, "Is a directory"},
      {"/dev/null", kSerialConfigFailed, "not a serial device (Inappropriate ioctl for device)"},
      {regular, kSerialConfigFailed, "not a serial device (Inappropriate ioctl for device)"},
  };
  for (const auto& d : devices) {
    SCOPED_TRACE(d.device);
    io.bind_device(3, d.device.c_str());
    EXPECT_EQ(io.open_port(3, 9600), d.result);
    EXPECT_EQ(io.failure_text(3), d.device + ": " + d.reason);
    EXPECT_EQ(io.set_timeout(3, 1.0), kSerialNotOpen);
  }
  io.bind_device(3, ptsname(master_));
  EXPECT_EQ(io.open_port(3, 9600), kSerialPortBusy);  // port 4 holds it
  EXPECT_EQ(io.failure_text(3), std::string(ptsname(master_)) + ": held by another port number of this program");
  io.bind_device(3, "");
  unlink(regular.c_str());
}

// While the port holds the terminal, other openers are kept off it: by the
// flock, and by TIOCEXCL for all but root. Both end with the port's hold,
// though another descriptor (here the test's) keeps the terminal open.
TEST_F(PosixSerial, TerminalIsThePortsAloneUntilItLetsGo) {
  const int other = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (other < 0) {
    EXPECT_EQ(errno, EBUSY);
    GTEST_SKIP() << "not root: TIOCEXCL refused the test's own opening";
  }
  int exclusive = 0;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  io.bind_device(kPort, "/dev/null");
  EXPECT_EQ(io.open_port(kPort, 9600), kSerialConfigFailed);  // the terminal was closed first
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

// The words are the C library's English ones whatever LC_MESSAGES says.
TEST_F(PosixSerial, FailureTextIsEnglishInAnyLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale";
  io.bind_device(3, "/nonexistent/tty");
  EXPECT_EQ(io.open_port(3, 9600), kSerialOpenFailed);
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(io.failure_text(3), "/nonexistent/tty: No such file or directory");
  io.bind_device(3, "");
}

TEST_F(PosixSerial, ReadsAreBoundedByTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io.read_byte(kPort), kSerialTimeout);
  send("abc");  // no terminator: the text read ends with the time-out
  std::array<std::uint8_t, 16> buffer{};
  const Transfer read = io.read_until(kPort, buffer, ETX);
  EXPECT_EQ(read.count, 3U);
  EXPECT_EQ(read.error, kSerialTimeout);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.1);
  EXPECT_LT(elapsed, 1.0);
}

TEST_F(PosixSerial, TextReadStopsAtTheTerminatorAndLeavesWhatFollows) {
  send("12\x03\x99\x04");
  std::array<std::uint8_t, 16> buffer{};
  const Transfer read = io.read_until(kPort, buffer, ETX);
  EXPECT_EQ(read.count, 2U);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(io.read_byte(kPort), 0x99);
  EXPECT_EQ(io.flush_input(kPort), 0);
  EXPECT_EQ(io.read_byte(kPort), kSerialTimeout);  // the flush dropped the EOT
}

TEST_F(PosixSerial, TextReadStopsWhenTheBufferIsFull) {
  send("abcdef\x03");
  std::array<std::uint8_t, 4> buffer{};
  const Transfer read = io.read_until(kPort, buffer, ETX);
  EXPECT_EQ(read.count, 4U);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(io.read_byte(kPort), 'e');
}

TEST_F(PosixSerial, WritesReachTheLineAndTheQueueDrains) {
  const std::array<std::uint8_t, 3> bytes{0x04, '0', '0'};
  const Transfer written = io.write(kPort, bytes);
  EXPECT_EQ(written.count, 3U);
  EXPECT_EQ(written.error, 0);
  std::array<char, 8> seen{};
  ASSERT_EQ(read(master_, seen.data(), seen.size()), 3);
  EXPECT_EQ(io.output_queue_length(kPort), 0);
}

TEST_F(PosixSerial, EscapeCodes) {
  EXPECT_EQ(io.set_escape(kPort, kEscapeNone), 0);
  EXPECT_EQ(io.set_escape(kPort, 7), kSerialNoSuchLine);
  // A pseudo-terminal has no modem lines.
  EXPECT_EQ(io.set_escape(kPort, kSetRts), kSerialNoSuchLine);
}

// The device behind a link such as /dev/serial/by-id/... hangs up, and comes
// back behind the same link as another device.
class PosixLink : public PosixSerial {
 protected:
  void SetUp() override {
    PosixSerial::SetUp();
    ASSERT_NE(mkdtemp(directory_.data()), nullptr);
    link_ = std::string(directory_.data()) + "/tty";
    point_link_at(master_);
    ASSERT_EQ(io.bind_device(kPort, link_.c_str()), 0);
    ASSERT_EQ(io.open_port(kPort, 19200), 0);
  }
  void TearDown() override {
    PosixSerial::TearDown();
    if (other_ >= 0) close(other_);
    unlink(link_.c_str());
    rmdir(directory_.data());
  }
  void point_link_at(int master) {
    unlink(link_.c_str());
    ASSERT_EQ(symlink(ptsname(master), link_.c_str()), 0);
  }
  static int new_pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) return -1;
    return master;
  }
  // Writes `bytes` through the port and reads them at `master`.
  std::string passed_to(int master, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (io.write(kPort, {data, bytes.size()}).error != 0) return "write failed";
    std::array<char, 16> seen{};
    const ssize_t n = read(master, seen.data(), seen.size());
    return n > 0 ? std::string(seen.data(), static_cast<std::size_t>(n)) : "nothing";
  }
  std::array<char, 32> directory_{"/tmp/qm4170-link-XXXXXX"};
  std::string link_;
  int other_ = -1;
};

TEST_F(PosixLink, AHungUpDeviceIsLostAtOnceAndTheNextCallReopensItWithItsSettings) {
  ASSERT_EQ(io.set_timeout(kPort, 5.0), 0);
  close(master_);
  master_ = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io.read_byte(kPort), kSerialDeviceLost);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_TRUE(io.device_lost(kPort));

  other_ = new_pty();
  ASSERT_GE(other_, 0);
  point_link_at(other_);
  io.begin_call();
  EXPECT_EQ(passed_to(other_, "abc"), "abc");
  EXPECT_FALSE(io.device_lost(kPort));
  const int device = open(ptsname(other_), O_RDWR | O_NOCTTY);
  termios settings{};
  ASSERT_EQ(tcgetattr(device, &settings), 0);
  close(device);
  EXPECT_EQ(cfgetospeed(&settings), B19200);
}

// Opening the port follows its link to the device it names now, while the
// device it named before is still there.
TEST_F(PosixLink, OpeningFollowsTheLinkToAnotherDevice) {
  other_ = new_pty();
  ASSERT_GE(other_, 0);
  point_link_at(other_);
  ASSERT_EQ(io.open_port(kPort, 19200), 0);
  EXPECT_EQ(passed_to(other_, "xyz"), "xyz");
}

}  // namespace
}  // namespace qm4170
