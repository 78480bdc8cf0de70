// The POSIX serial services on a pseudo-terminal: errors, time-outs, reads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>

#include "qm4170.h"
#include "serial_services.h"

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
    io.BindDevice(kPort, ptsname(master_));
    io.OpenComConfig(kPort, 9600);
    ASSERT_EQ(io.GetRs232Err(), 0);
    io.SetComTime(kPort, 0.05);
  }
  void TearDown() override {
    io.BindDevice(kPort, "");
    close(master_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  SerialServices& io = platform_services();
  int master_ = -1;
};

TEST_F(PosixSerial, PortsThatAreNotOpenFailEveryOperation) {
  std::array<std::uint8_t, 4> buffer{};
  for (int port : {0, 2}) {
    SCOPED_TRACE(port);
    io.SetComTime(port, 1.0);
    EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
    io.FlushInQ(port);
    EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
    io.ComWrt(port, buffer);
    EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
    EXPECT_LT(io.ComRdByte(port), 0);
    EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
    EXPECT_EQ(io.ComRdTerm(port, buffer, ETX), 0);
    EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
    EXPECT_LT(io.GetOutQLen(port), 0);
  }
  io.OpenComConfig(5, 9600);
  EXPECT_EQ(io.GetRs232Err(), kSerialBadPort);
}

TEST_F(PosixSerial, MissingDeviceAndRefusedRateAreReported) {
  io.BindDevice(3, "/nonexistent/tty");
  io.OpenComConfig(3, 9600);
  EXPECT_EQ(io.GetRs232Err(), kSerialOpenFailed);
  io.BindDevice(3, "/dev/null");  // no terminal: it takes no line settings
  io.OpenComConfig(3, 9600);
  EXPECT_EQ(io.GetRs232Err(), kSerialConfigFailed);
  io.SetComTime(3, 1.0);
  EXPECT_EQ(io.GetRs232Err(), kSerialNotOpen);
  io.BindDevice(3, "");
}

TEST_F(PosixSerial, ReadsAreBoundedByTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(io.ComRdByte(kPort), 0);
  EXPECT_EQ(io.GetRs232Err(), kSerialTimeout);
  send("abc");  // no terminator: the text read ends with the time-out
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(io.ComRdTerm(kPort, buffer, ETX), 3);
  EXPECT_EQ(io.GetRs232Err(), kSerialTimeout);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.1);
  EXPECT_LT(elapsed, 1.0);
}

TEST_F(PosixSerial, TextReadStopsAtTheTerminatorAndLeavesWhatFollows) {
  send("12\x03\x99\x04");
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(io.ComRdTerm(kPort, buffer, ETX), 2);
  EXPECT_EQ(io.GetRs232Err(), 0);
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(io.ComRdByte(kPort), 0x99);
  io.FlushInQ(kPort);
  EXPECT_EQ(io.GetRs232Err(), 0);
  EXPECT_LT(io.ComRdByte(kPort), 0);  // the flush dropped the EOT
}

TEST_F(PosixSerial, TextReadStopsWhenTheBufferIsFull) {
  send("abcdef\x03");
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(io.ComRdTerm(kPort, buffer, ETX), 4);
  EXPECT_EQ(io.GetRs232Err(), 0);
  EXPECT_EQ(io.ComRdByte(kPort), 'e');
}

TEST_F(PosixSerial, WritesReachTheLineAndTheQueueDrains) {
  const std::array<std::uint8_t, 3> bytes{0x04, '0', '0'};
  EXPECT_EQ(io.ComWrt(kPort, bytes), 3);
  EXPECT_EQ(io.GetRs232Err(), 0);
  std::array<char, 8> seen{};
  ASSERT_EQ(read(master_, seen.data(), seen.size()), 3);
  EXPECT_EQ(io.GetOutQLen(kPort), 0);
}

TEST_F(PosixSerial, EscapeCodes) {
  io.ComSetEscape(kPort, kEscapeNone);
  EXPECT_EQ(io.GetRs232Err(), 0);
  io.ComSetEscape(kPort, 7);
  EXPECT_EQ(io.GetRs232Err(), kSerialNoSuchLine);
  // A pseudo-terminal has no modem lines.
  io.ComSetEscape(kPort, kSetRts);
  EXPECT_EQ(io.GetRs232Err(), kSerialNoSuchLine);
}

TEST_F(PosixSerial, HangUpFailsTheReadAtOnce) {
  close(master_);
  master_ = -1;
  io.SetComTime(kPort, 5.0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(io.ComRdByte(kPort), 0);
  EXPECT_EQ(io.GetRs232Err(), kSerialReadFailed);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

}  // namespace
}  // namespace qm4170
