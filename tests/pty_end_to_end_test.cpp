// The shared library on a real serial device: the pseudo-terminal that
// qm4170-sim serves, with short real time-outs.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// Runs the exported calls against a simulator process at the other end of a pseudo-terminal. A
// test calls serve() first, which starts the simulator and binds port 1 to its link;
// open_instrument then opens one address there and hands back its handle. The binding is held by
// the library and outlives the fixture, so TearDown removes it, while the simulator object still
// exists.
class PtyLink : public ::testing::Test {
 protected:
  void serve(std::vector<std::string> arguments) {
    sim = std::make_unique<SimProcess>(std::move(arguments));
    ASSERT_EQ(qm4170_set_port_device(1, sim->link().c_str()), 0);
  }
  void TearDown() override { qm4170_set_port_device(1, nullptr); }

  // A failed opening is reported but does not end the test, since ASSERT cannot be used in a
  // function that returns a value; the caller then goes on with handle 0.
  int open_instrument(int baud, int group, int user, char* id, int reset = 0) {
    int handle = 0;
    const int status = qm4170_init_device(1, baud, 0.5, 1, group, user, id, reset, &handle);
    EXPECT_EQ(status, 0);
    return handle;
  }

  std::unique_ptr<SimProcess> sim;
};

TEST_F(PtyLink, OpensTheBoundDeviceRawAtTheRequestedRate) {
  serve({"--instruments", "0:3"});
  char id[qm4170_MAX_CMD] = {};
  const int handle = open_instrument(19200, 0, 3, id);
  const int fd = open(sim->link().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios settings{};
  // The settings belong to the terminal, not to a descriptor, so this second one sees what the
  // library set.
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
  // ICANON would hold bytes back until a line end, and ISIG could turn a 0x03 on the line, the
  // ETX, into an interrupt.
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(qm4170_close(handle), 0);
}

TEST_F(PtyLink, RateWithoutStandardConstantIsSet) {
  serve({"--instruments", "0:3"});
  char id[qm4170_MAX_CMD] = {};
  // Only acceptance of the rate is checked; it is not read back.
  EXPECT_EQ(qm4170_close(open_instrument(14400, 0, 3, id)), 0);
}

TEST_F(PtyLink, IdentifyQueryAndClose) {
  serve({"--instruments", "0:3,2:7"});
  char id[qm4170_MAX_CMD] = {};
  const int first = open_instrument(38400, 0, 3, id, 1);
  EXPECT_NE(std::string(id).find("QM4170"), std::string::npos) << id;
  char second_id[qm4170_MAX_CMD] = {};
  const int second = open_instrument(38400, 2, 7, second_id);
  EXPECT_NE(first, second);
  char answer[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_receive_scpi(first, "*IDN?", answer), 0);
  EXPECT_STREQ(answer, id);
  ASSERT_EQ(qm4170_send_scpi(second, "CAL:STAT 1"), 0);
  ASSERT_EQ(qm4170_receive_scpi(second, "CAL:STAT?", answer), 0);
  EXPECT_STREQ(answer, "1");
  EXPECT_EQ(qm4170_close(first), 0);
  // The handle is dead after its first close, while the second instrument on the same port stays
  // open.
  EXPECT_EQ(qm4170_close(first), qm4170_ERR_NOT_OPEN);
  EXPECT_EQ(qm4170_close(second), 0);
}

TEST_F(PtyLink, FaultsOfTheLineReachTheCaller) {
  serve({"--instruments", "0:3", "--at", "0:3", "--nak", "2", "--corrupt-check", "1", "--refuse", "ABORT"});
  char id[qm4170_MAX_CMD] = {};
  const int handle = open_instrument(38400, 0, 3, id);  // two NAKs and one bad check, then through
  // A refused command has its own code, apart from the qm4170_ERR_SERIAL_IO that a silent address
  // gives.
  EXPECT_EQ(qm4170_send_scpi(handle, "ABORT"), qm4170_ERR_NO_ANSWER);
}

TEST_F(PtyLink, SilentAddressFailsAfterTheTimeOut) {
  serve({"--instruments", "5:5"});
  // Marker values: a failed opening must leave both the text and the handle as they were.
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

TEST_F(PtyLink, ScanFindsEveryInstrumentOnTheBus) {
  serve({"--instruments", "0:3,2:7,15:15"});
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  int count = -1;
  int status = 0;
  int calls = 0;
  // Each call does one step of the scan. 16 groups of 16 users make 256 addresses, and one more
  // call returns 0, hence 257. An error also ends the loop.
  do {
    status = qm4170_init_all_devices(1, 38400, 0.0, 1, handles.data(), groups.data(), users.data(), &count);
    ++calls;
  } while (status == qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, 257);
  // Must end the test on failure, because the lines below index the first three entries.
  ASSERT_EQ(count, 3);
  EXPECT_EQ((std::array{groups[0], users[0], groups[1], users[1], groups[2], users[2]}),
            (std::array{0, 3, 2, 7, 15, 15}));
  char answer[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_receive_scpi(handles[2], "*IDN?", answer), 0);
  EXPECT_NE(std::string(answer).find("G15-U15"), std::string::npos) << answer;
  for (int i = 0; i < count; ++i) EXPECT_EQ(qm4170_close(handles[static_cast<std::size_t>(i)]), 0);
}

// A pseudo-terminal has no modem lines: direction control cannot switch them.
TEST_F(PtyLink, Rs485ModeFailsOnADeviceWithoutModemLines) {
  serve({"--instruments", "0:3"});
  char id[qm4170_MAX_CMD] = {};
  const int handle = open_instrument(38400, 0, 3, id);
  // Succeeds although the device cannot switch direction; that shows only at the next send.
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  EXPECT_EQ(qm4170_send_scpi(handle, "*CLS"), qm4170_ERR_SERIAL_IO);
  EXPECT_EQ(qm4170_close(open_instrument(38400, 0, 3, id)), 0);  // RS-232 again
}

TEST(SimProgram, StopsCleanlyOnSignalsAndRemovesItsLink) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{});
    const std::string link = sim->link();
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    // The wait status tells a normal exit from death by the signal, which WIFEXITED would report
    // as false.
    const int status = sim->stop(signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // lstat looks at the link itself. stat would follow it and also fail on a link left dangling,
    // hiding that it was not removed.
    EXPECT_NE(lstat(link.c_str(), &info), 0);
  }
}

}  // namespace
}  // namespace qm4170::testing
