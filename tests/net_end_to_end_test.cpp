// The shared library on a bus behind a terminal server: ser2net bridging
// qm4170-sim's pseudo-terminal to the loopback, once as raw TCP and once as
// Telnet with the COM port control option, with short real time-outs.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>

#include "need_ser2net.h"
#include "qm4170.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a round trip through the server on a loaded machine.
constexpr double kTimeout = 1.0;

struct Mode {
  const char* name;
  const char* scheme;
  bool carries_the_rate;  // the server sets its serial side to the rate the library asks for
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

constexpr Mode kRaw{"Raw", "tcp", false};
constexpr Mode kRfc2217{"Rfc2217", "rfc2217", true};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The block check the instruments compute: the XOR of every byte from the
// one after STX up to ETX, with the top bit set.
unsigned block_check(const std::string& text) {
  unsigned check = 0;
  for (unsigned char c : text) check ^= c;
  return check | 0x80U;
}

// A name of two letters or digits that makes the block check of
// `before` + name + `after` 0xFF.
std::string name_checking_ff(const std::string& before, const std::string& after) {
  constexpr std::string_view kCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (char first : kCharacters) {
    for (char second : kCharacters) {
      const std::string name{first, second};
      if (block_check(before + name + after) == 0xFFU) return name;
    }
  }
  return {};
}

class Ser2netBridge : public ::testing::Test {
 protected:
  void bridge(const Mode& how) {
    QM4170_NEED_SER2NET();
    mode = how;
    server = std::make_unique<Ser2netProcess>(sim.link());
    const int port = mode.carries_the_rate ? server->rfc2217_port() : server->raw_port();
    device = std::string(mode.scheme) + "://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(qm4170_set_port_device(1, device.c_str()), 0);
  }
  void TearDown() override { qm4170_set_port_device(1, nullptr); }

  int open_instrument(int baud, int user, char* id = nullptr) {
    std::array<char, qm4170_MAX_CMD> ignored{};
    int handle = 0;
    EXPECT_EQ(qm4170_init_device(1, baud, kTimeout, 1, 0, user, id != nullptr ? id : ignored.data(), 0, &handle), 0);
    return handle;
  }
  static int identify(int handle, char* answer) { return qm4170_receive_scpi(handle, "*IDN?", answer); }
  // The rate the serial side of the server is set to, as the terminal shows it.
  speed_t pty_rate() {
    const int fd = open(sim.link().c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    EXPECT_EQ(tcgetattr(fd, &settings), 0);
    close(fd);
    return cfgetospeed(&settings);
  }

  SimProcess sim{{"--instruments", "0:3,0:5", "--signal", "ramp", "--level", "2.0", "--amplitude", "1.0"}};
  std::unique_ptr<Ser2netProcess> server;
  Mode mode{};
  std::string device;
};

class ThroughSer2net : public Ser2netBridge, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override { bridge(GetParam()); }
};

// Raw TCP leaves the line at the server's rate; RFC 2217 sets the rate asked for.
TEST_P(ThroughSer2net, InitialisesAtTheRatesAskedForInRs232Mode) {
  constexpr std::array<std::pair<int, speed_t>, 2> kRates{{{9600, B9600}, {38400, B38400}}};
  for (const auto& [baud, constant] : kRates) {
    SCOPED_TRACE(baud);
    std::array<char, qm4170_MAX_CMD> id{};
    const int handle = open_instrument(baud, 3, id.data());
    EXPECT_NE(std::string(id.data()).find("SIM-G0-U3"), std::string::npos) << id.data();
    EXPECT_EQ(pty_rate(), mode.carries_the_rate ? constant : static_cast<speed_t>(B9600));
    EXPECT_EQ(qm4170_close(handle), 0);
  }
}

// A switch of each class of the function set, set and read back.
struct Switch {
  int (*set)(int, int);
  int (*read)(int, int*);
};
constexpr std::array<Switch, 4> kSwitches{{{qm4170_cal_state, qm4170_read_cal_state},
                                           {qm4170_comp_state, qm4170_read_comp_state},
                                           {qm4170_peak_detection_state, qm4170_read_peak_detection_state},
                                           {qm4170_logg_state, qm4170_read_logg_state}}};

TEST_P(ThroughSer2net, RoundOfTheFunctionSet) {
  const int handle = open_instrument(38400, 3);
  ASSERT_EQ(qm4170_config(handle, 0, 2, 0, 3, 0, 0), 0);
  std::array<int, 6> config{};
  ASSERT_EQ(qm4170_read_config(handle, &config[0], &config[1], &config[2], &config[3], &config[4], &config[5]), 0);
  EXPECT_EQ(config, (std::array<int, 6>{0, 2, 0, 3, 0, 0}));
  for (const auto& [set, read] : kSwitches) {
    ASSERT_EQ(set(handle, 1), 0);
    int state = -1;
    ASSERT_EQ(read(handle, &state), 0);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(set(handle, 0), 0);
  }
  double contrast = 0.0;
  ASSERT_EQ(qm4170_set_display_contrast(handle, 0.25), 0);
  ASSERT_EQ(qm4170_read_display_contrast(handle, &contrast), 0);
  EXPECT_DOUBLE_EQ(contrast, 0.25);
  ASSERT_EQ(qm4170_start_measure(handle), 0);
  double value = NAN;
  std::array<char, qm4170_MAX_CMD> unit{};
  std::array<char, qm4170_MAX_CMD> comparator{};
  ASSERT_EQ(qm4170_read_measure(handle, &value, unit.data(), comparator.data()), 0);
  EXPECT_GT(value, 1.9);
  EXPECT_STREQ(unit.data(), "mV");
  EXPECT_EQ(qm4170_stop_measure(handle), 0);
  char name[] = "LINE1";
  ASSERT_EQ(qm4170_set_block_parameter(handle, 2, 500, name, 0, 1, 0.0, 0.0), 0);
  int size = 0;
  int filter = -1;
  int every = 0;
  double time = -1.0;
  double delta = -1.0;
  std::array<char, qm4170_MAX_CMD> read_name{};
  ASSERT_EQ(qm4170_read_block_parameter(handle, &size, 2, read_name.data(), &filter, &every, &time, &delta), 0);
  EXPECT_EQ(size, 500);
  EXPECT_STREQ(read_name.data(), "LINE1");
  EXPECT_EQ(qm4170_get_status(handle), 0);
  EXPECT_EQ(qm4170_close(handle), 0);
}

// The first six addresses of the bus; empty ones wait a tenth of a second each.
TEST_P(ThroughSer2net, ScanFindsTheInstrumentsOfASlice) {
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  for (int address = 0; address <= 5; ++address) {
    ASSERT_EQ(qm4170_init_all_devices(1, 38400, 0.0, 1, handles.data(), groups.data(), users.data(), nullptr),
              qm4170_SCAN_IN_PROGRESS)
        << address;
  }
  EXPECT_EQ((std::array{groups[0], users[0], groups[1], users[1]}), (std::array{0, 3, 0, 5}));
  std::array<char, qm4170_MAX_CMD> answer{};
  ASSERT_EQ(identify(handles[1], answer.data()), 0);
  EXPECT_NE(std::string(answer.data()).find("SIM-G0-U5"), std::string::npos) << answer.data();
  EXPECT_EQ(qm4170_reset_scan(1), 0);
  EXPECT_EQ(qm4170_close(handles[0]), 0);
  EXPECT_EQ(qm4170_close(handles[1]), 0);
}

// A block check of 0xFF is the Telnet command byte: it must cross the server
// as data both ways. The names are chosen to make it so, first in a message
// the library sends, then in an answer it reads.
TEST_P(ThroughSer2net, BlockChecksOfFFCrossBothWays) {
  const int handle = open_instrument(38400, 3);
  const std::string sent_name = name_checking_ff("DAT:STATE:DEF ", ",1\n\x03");
  ASSERT_FALSE(sent_name.empty());
  EXPECT_EQ(qm4170_send_scpi(handle, ("DAT:STATE:DEF " + sent_name + ",1").c_str()), 0);

  std::array<char, qm4170_MAX_CMD> answer{};
  ASSERT_EQ(qm4170_receive_scpi(handle, "DAT:STATE:NAME? 2", answer.data()), 0);
  const std::string rest = std::string(answer.data()).substr(std::string(answer.data()).find(';'));
  const std::string answered_name = name_checking_ff("", rest + "\r\n\x03");
  ASSERT_FALSE(answered_name.empty());
  ASSERT_EQ(qm4170_send_scpi(handle, ("DAT:STATE:DEF " + answered_name + ",2").c_str()), 0);
  ASSERT_EQ(qm4170_receive_scpi(handle, "DAT:STATE:NAME? 2", answer.data()), 0);
  EXPECT_EQ(answer.data(), answered_name + rest);
  ASSERT_EQ(qm4170_receive_scpi(handle, "DAT:STATE:NAME? 1", answer.data()), 0);
  EXPECT_EQ(std::string(answer.data()).substr(0, 3), sent_name + ";");
  EXPECT_EQ(qm4170_close(handle), 0);
}

// A dropped connection is a lost device: the call that meets it fails
// within the time-out, a call while the server is away fails to connect
// and says why, and the first call after the server is back connects again.
TEST_P(ThroughSer2net, ServerStoppedAndStartedAgainBetweenTwoCalls) {
  const int handle = open_instrument(38400, 3);
  std::array<char, qm4170_MAX_CMD> answer{};
  ASSERT_EQ(identify(handle, answer.data()), 0);
  server->stop();
  const auto away = Clock::now();
  EXPECT_EQ(identify(handle, answer.data()), qm4170_ERR_SERIAL_IO);
  EXPECT_EQ(identify(handle, answer.data()), qm4170_ERR_SERIAL_IO);
  EXPECT_LT(seconds_since(away), 2 * kTimeout);
  std::array<char, qm4170_MAX_CMD> text{};
  ASSERT_EQ(qm4170_port_error_text(1, text.data()), 0);
  EXPECT_EQ(text.data(), device + ": Connection refused");
  server->start();
  EXPECT_EQ(identify(handle, answer.data()), 0);
  EXPECT_NE(std::string(answer.data()).find("SIM-G0-U3"), std::string::npos) << answer.data();
  EXPECT_EQ(qm4170_close(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ThroughSer2net, ::testing::Values(kRaw, kRfc2217),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

class ThroughRfc2217 : public Ser2netBridge {
 protected:
  void SetUp() override { bridge(kRfc2217); }
};

// ser2net in front of a pseudo-terminal, which has no modem lines, never
// answers SET-CONTROL for RTS: the call ends after the port's time-out with
// a serial error, and RS-232 mode works again after the next initialisation.
TEST_F(ThroughRfc2217, UnansweredDirectionControlEndsTheCallAfterTheTimeOut) {
  int handle = open_instrument(38400, 3);
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  const auto start = Clock::now();
  std::array<char, qm4170_MAX_CMD> answer{};
  EXPECT_EQ(identify(handle, answer.data()), qm4170_ERR_SERIAL_IO);
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, kTimeout);
  EXPECT_LT(elapsed, 3 * kTimeout);
  handle = open_instrument(38400, 3);
  EXPECT_EQ(identify(handle, answer.data()), 0);
  EXPECT_EQ(qm4170_close(handle), 0);
}

}  // namespace
}  // namespace qm4170::testing
