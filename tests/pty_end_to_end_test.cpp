// The shared library on a real serial device: a pseudo-terminal whose other
// end is a small instrument in a thread of this test.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "qm4170.h"

namespace {

class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    device_ = ptsname(master_);
  }
  ~PseudoTerminal() { close(master_); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] const std::string& device() const { return device_; }

 private:
  int master_ = -1;
  std::string device_;
};

// Speaks the instrument's side of the link for one address, block check on:
// ACKs select frames, answers polls ("*IDN?" with an identification, anything
// else with "0"), and sends EOT after the library's ACK.
class Responder {
 public:
  explicit Responder(int fd) : fd_(fd), thread_([this] { serve(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  static constexpr const char* kIdentification = "QM4170,PTY,1,0.1";

  bool next(unsigned char& byte) {
    while (!stop_) {
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, 20) == 1 && read(fd_, &byte, 1) == 1) return true;
    }
    return false;
  }

  void send(const std::string& bytes) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }

  static char check_of(const std::string& text) {
    unsigned check = 0;
    for (unsigned char c : text) check ^= c;
    return static_cast<char>(check | 0x80U);
  }

  void serve() {
    std::string last_text;
    unsigned char byte = 0;
    while (next(byte)) {
      if (byte == ACK) send(std::string(1, EOT));
      if (byte != EOT) continue;
      std::string header;
      while (header.size() < 7 && next(byte)) header += static_cast<char>(byte);
      if (header.size() < 7) return;
      if (header.substr(4, 2) == "po") {
        const std::string body = (last_text == "*IDN?\n" ? kIdentification : "0") + std::string("\r\n\x03");
        send("\x02" + body + check_of(body));
      } else {
        std::string text;
        while (next(byte) && byte != ETX) text += static_cast<char>(byte);
        next(byte);  // block check
        last_text = text;
        send(std::string(1, ACK));
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PtyLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qm4170_set_port_device(1, pty.device().c_str()), 0); }
  void TearDown() override { qm4170_set_port_device(1, nullptr); }
  PseudoTerminal pty;
};

TEST_F(PtyLink, OpensTheBoundDeviceRawAtTheRequestedRate) {
  Responder instrument(pty.master());
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(1, 19200, 0.5, 1, 0, 3, id, 0, &handle), 0);
  const int fd = open(pty.device().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(qm4170_close(handle), 0);
}

TEST_F(PtyLink, RateWithoutStandardConstantIsSet) {
  Responder instrument(pty.master());
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(1, 14400, 0.5, 1, 0, 3, id, 0, &handle), 0);
  EXPECT_EQ(qm4170_close(handle), 0);
}

TEST_F(PtyLink, IdentifyQueryAndClose) {
  Responder instrument(pty.master());
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(1, 38400, 0.5, 1, 0, 3, id, 1, &handle), 0);
  EXPECT_STREQ(id, "QM4170,PTY,1,0.1");
  char answer[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_receive_scpi(handle, const_cast<char*>("*IDN?"), answer), 0);
  EXPECT_STREQ(answer, "QM4170,PTY,1,0.1");
  ASSERT_EQ(qm4170_receive_scpi(handle, const_cast<char*>("CAL:STAT?"), answer), 0);
  EXPECT_STREQ(answer, "0");
  EXPECT_EQ(qm4170_close(handle), 0);
  EXPECT_EQ(qm4170_close(handle), qm4170_ERR_NOT_OPEN);
}

TEST_F(PtyLink, SilentLineFailsAfterTheTimeOut) {
  char id[qm4170_MAX_CMD] = "kept";
  int handle = -7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qm4170_init_device(1, 9600, 0.2, 1, 0, 3, id, 0, &handle), qm4170_ERR_SERIAL_IO);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 2.0);
  EXPECT_EQ(handle, -7);
  EXPECT_STREQ(id, "kept");
}

}  // namespace
