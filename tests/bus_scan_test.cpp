// RS-485 direction control around every write, and the bus scan, on the fake
// line and its virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bus.h"
#include "line_fixture.h"
#include "sim_peer.h"

extern "C" void readme_scan_loop(void);

namespace qm4170::testing {
namespace {

std::vector<int> escapes_of(const std::vector<LineEvent>& events) {
  std::vector<int> codes;
  for (const auto& e : events) {
    if (e.kind == LineEvent::kEscape) codes.push_back(e.value);
  }
  return codes;
}

// What the ports' drivers were asked: "1 on high 2" (port, RTS high while
// sending, 2 ms after), "2 off".
std::vector<std::string> rs485_asked(const std::vector<LineEvent>& events) {
  std::vector<std::string> asked;
  for (const auto& e : events) {
    if (e.kind != LineEvent::kRs485) continue;
    const Rs485Settings& s = e.rs485;
    asked.push_back(std::to_string(e.port) + (s.enabled
                                                  ? std::string(s.rts_high_while_sending ? " on high " : " on low ") +
                                                        std::to_string(s.delay_after_send_ms)
                                                  : " off"));
  }
  return asked;
}

std::vector<double> delays_of(const std::vector<LineEvent>& events) {
  std::vector<double> delays;
  for (const auto& e : events) {
    if (e.kind == LineEvent::kDelay) delays.push_back(e.seconds);
  }
  return delays;
}

int rs485_mode(int port) {
  int mode = -1;
  EXPECT_EQ(qm4170_rs485_mode(port, &mode), 0);
  return mode;
}

class DirectionControl : public LinkTest {};

TEST_F(DirectionControl, EscapeCodesSurroundEveryWrite) {
  struct Case {
    int line, active;
    int before, after;
  };
  for (const Case& c : {Case{qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_LOWACTIVE, kClearRts, kSetRts},
                        Case{qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE, kSetRts, kClearRts},
                        Case{qm4170_RS485_CTRL_DTR, qm4170_RS485_CTRL_LOWACTIVE, kClearDtr, kSetDtr},
                        Case{qm4170_RS485_CTRL_DTR, qm4170_RS485_CTRL_HIGHACTIVE, kSetDtr, kClearDtr}}) {
    SCOPED_TRACE(c.before);
    const int h = open_instrument(1, 0, 3, 1, 1200);
    ASSERT_EQ(qm4170_init_rs485(c.line, c.active), 0);
    EXPECT_EQ(library_state().link.interface_mode, qm4170_RS48X);
    script_query("1");
    char answer[qm4170_MAX_CMD];
    ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", answer), 0);
    // Select frame, poll frame, ACK: each between the two codes.
    EXPECT_EQ(escapes_of(line.events()), (std::vector<int>{c.before, c.after, c.before, c.after, c.before, c.after}));
    const auto& events = line.events();
    const double character_time = 10.0 / 1200;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      if (events[i].kind != LineEvent::kWrite) continue;
      ASSERT_EQ(events[i - 1].kind, LineEvent::kEscape);
      EXPECT_EQ(events[i - 1].value, c.before);
      std::size_t after = i + 1;
      while (events[after].kind != LineEvent::kEscape) ++after;
      // The transmitter is switched off only once the bytes have left and one
      // more character time has passed.
      const double sent = events[i].time + static_cast<double>(events[i].bytes.size()) * character_time;
      EXPECT_GE(events[after].time + 1e-9, sent + character_time);
      EXPECT_EQ(events[after].value, c.after);
    }
  }
}

TEST_F(DirectionControl, InitDeviceReturnsToRs232) {
  open_instrument(1, 0, 3);
  ASSERT_EQ(qm4170_init_rs485(0, 0), 0);
  const int h = open_instrument(1, 0, 3);  // its own identification goes out without direction control
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, "*CLS"), 0);
  EXPECT_TRUE(escapes_of(line.events()).empty());
  EXPECT_EQ(library_state().link.interface_mode, qm4170_RS232);
}

TEST_F(DirectionControl, BadArgumentsChangeNothing) {
  open_instrument(1, 0, 3);
  EXPECT_EQ(qm4170_init_rs485(2, 0), -1);
  EXPECT_EQ(qm4170_init_rs485(0, 2), -2);
  EXPECT_EQ(qm4170_init_rs485(-1, 7), -1);
  EXPECT_EQ(library_state().link.interface_mode, qm4170_RS232);
  EXPECT_EQ(qm4170_init_rs485(1, 1), 0);
}

// RTS goes to a driver with an RS-485 mode, its delay after sending one
// character time at the port's rate in whole ms; DTR and a driver without the
// mode stay with the escape codes. Under the driver the bus write switches
// nothing but waits just as long.
TEST_F(DirectionControl, TheDriverSwitchesRtsWhereItHasAnRs485Mode) {
  struct Case {
    int line, active, baud;
    bool driver_has_mode;
    std::vector<std::string> asked;
    int mode;
  };
  const Case cases[] = {
      {qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE, 9600, true, {"1 on high 2"}, QM4170_RS485_MODE_KERNEL},
      {qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_LOWACTIVE, 1200, true, {"1 on low 9"}, QM4170_RS485_MODE_KERNEL},
      {qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE, 38400, false, {"1 on high 1"}, QM4170_RS485_MODE_LIBRARY},
      {qm4170_RS485_CTRL_DTR, qm4170_RS485_CTRL_HIGHACTIVE, 9600, true, {}, QM4170_RS485_MODE_LIBRARY},
  };
  std::vector<std::vector<double>> delays;  // of each case's query
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.empty() ? "DTR" : c.asked.front());
    SetUp();
    if (c.driver_has_mode) line.support_rs485(1);
    const int h = open_instrument(1, 0, 3, 1, c.baud);
    EXPECT_EQ(rs485_mode(1), QM4170_RS485_MODE_OFF);
    ASSERT_EQ(qm4170_init_rs485(c.line, c.active), 0);
    EXPECT_EQ(rs485_asked(line.events()), c.asked);
    EXPECT_EQ(rs485_mode(1), c.mode);
    line.clear_events();
    script_query("1");
    char answer[qm4170_MAX_CMD];
    ASSERT_EQ(qm4170_receive_scpi(h, const_cast<char*>("*IDN?"), answer), 0);
    EXPECT_EQ(escapes_of(line.events()).empty(), c.mode == QM4170_RS485_MODE_KERNEL);
    delays.push_back(delays_of(line.events()));
  }
  EXPECT_EQ(delays[0], delays[3]);  // both at 9600 baud, under the driver and under DTR
  EXPECT_FALSE(delays[0].empty());
}

TEST_F(DirectionControl, TheDriverIsAskedOnlyWhenWhatItShouldDoChanges) {
  line.support_rs485(1);
  line.support_rs485(2);
  open_instrument(1, 0, 3);
  open_instrument(2, 0, 4, 1, 1200);
  line.open_port(3, 9600);  // open, but not by the library: left alone
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_DTR, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_LOWACTIVE), 0);
  EXPECT_EQ(rs485_asked(line.events()),
            (std::vector<std::string>{"1 on high 2", "2 on high 9", "1 off", "2 off", "1 on low 2", "2 on low 9"}));
  line.clear_events();
  // Opening an instrument sets RS-232 mode again: the drivers stop.
  script_query("QM4170");
  char id[qm4170_MAX_CMD];
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 5, id, 0, &handle), 0);
  EXPECT_EQ(rs485_asked(line.events()), (std::vector<std::string>{"1 off", "2 off"}));
  EXPECT_EQ(line.events().front().kind, LineEvent::kOpen);
  EXPECT_EQ(line.events()[1].kind, LineEvent::kRs485);  // before its identification goes out
  EXPECT_EQ(rs485_mode(1), QM4170_RS485_MODE_OFF);
  EXPECT_EQ(rs485_mode(2), QM4170_RS485_MODE_OFF);
}

TEST_F(DirectionControl, ModeChecksItsArguments) {
  int mode = 7;
  EXPECT_EQ(qm4170_rs485_mode(0, &mode), -1);
  EXPECT_EQ(qm4170_rs485_mode(5, &mode), -1);
  EXPECT_EQ(mode, 7);
  EXPECT_EQ(qm4170_rs485_mode(1, nullptr), -2);
  EXPECT_EQ(rs485_mode(1), QM4170_RS485_MODE_OFF);  // before any initialisation
}

class Scan : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    peer.attach();
  }

  int scan_call(int block_check = 1, double timeout = 1.0, int port = 1) {
    return qm4170_init_all_devices(port, 9600, timeout, block_check, handles.data(), groups.data(), users.data(),
                                   &count);
  }

  // Runs a whole scan; returns the number of calls it took.
  int full_scan(int block_check = 1, double timeout = 1.0) {
    int calls = 1;
    while (scan_call(block_check, timeout) == qm4170_SCAN_IN_PROGRESS) ++calls;
    return calls;
  }

  // Opens the instrument at 9:9 of the simulated bus on port 1 with `timeout`.
  void open_with_timeout(double timeout) {
    bus.add({9, 9});
    char id[qm4170_MAX_CMD];
    int handle = 0;
    ASSERT_EQ(qm4170_init_device(1, 9600, timeout, 1, 9, 9, id, 0, &handle), 0);
  }

  // In place of the simulated bus: an instrument at group:user that
  // acknowledges every select frame, silence at every other address, and
  // frame number `cancel_at` (from 0, counted from now) cancelling the call
  // on its port as it arrives, as another thread would.
  void cancel_at_frame(int cancel_at, int group = -1, int user = -1) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    const std::string address = group < 0 ? ""
                                          : std::string(2, kDigits[static_cast<std::size_t>(group)]) +
                                                std::string(2, kDigits[static_cast<std::size_t>(user)]);
    line.set_peer([=, frames = 0](FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) mutable {
      if (frames++ == cancel_at) {
        EXPECT_EQ(qm4170_cancel(port), 0);
      }
      const std::string frame(bytes.begin(), bytes.end());
      if (!address.empty() && frame.size() > 5 && frame[0] == EOT && frame.compare(1, 4, address) == 0) {
        l.deliver(port, Bytes{ACK}, after);
      }
    });
  }

  qm4170sim::Bus bus{true};
  SimPeer peer{line, bus};
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  int count = -1;
};

TEST_F(Scan, CompleteScanFindsEveryInstrumentInGroupMajorOrder) {
  bus.add({0, 3});
  bus.add({2, 7});
  for (int call = 1; call <= 256; ++call) {
    ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS) << call;
    if (call == 4) {
      EXPECT_EQ((std::array{handles[0], groups[0], users[0]}), (std::array{1, 0, 3}));
    }
    if (call == 40) {
      EXPECT_EQ((std::array{handles[1], groups[1], users[1]}), (std::array{2, 2, 7}));
    }
    // The short probe time-out stays set between the calls.
    EXPECT_DOUBLE_EQ(line.timeout(1), 0.2);
  }
  EXPECT_EQ(count, -1);
  EXPECT_EQ(scan_call(), 0);
  EXPECT_EQ(count, 2);
  EXPECT_DOUBLE_EQ(line.timeout(1), 1.0);
  // The empty addresses cost one probe time-out each.
  EXPECT_GT(line.now(), 254 * 0.2);
  EXPECT_LT(line.now(), 254 * 0.3);
  // Only the instruments found keep their slots.
  EXPECT_EQ(qm4170_close(1), 0);
  EXPECT_EQ(qm4170_close(2), 0);
  EXPECT_EQ(qm4170_close(3), qm4170_ERR_NOT_OPEN);
  // The next call begins a new scan at 0:0.
  line.clear_events();
  EXPECT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(line.writes().front(), bytes_of("\x04"
                                            "0000sr\x02*CLS\n\x03\xFF"));
}

TEST_F(Scan, RescanFindsTheSameHandles) {
  bus.add({1, 1});
  bus.add({9, 14});
  full_scan();
  const std::array<int, 2> first{handles[0], handles[1]};
  char id[qm4170_MAX_CMD];
  int other = 0;
  bus.add({5, 5});
  ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 5, 5, id, 0, &other), 0);
  handles.fill(0);
  full_scan();
  EXPECT_EQ(count, 3);
  EXPECT_EQ((std::array<int, 2>{handles[0], handles[2]}), first);
  EXPECT_EQ(handles[1], other);
}

TEST_F(Scan, BadArgumentsLeaveTheScanWhereItWas) {
  bus.add({0, 1});
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 0:0
  EXPECT_EQ(scan_call(2), -4);
  EXPECT_EQ(qm4170_init_all_devices(0, 9600, 1.0, 1, handles.data(), groups.data(), users.data(), &count), -1);
  EXPECT_EQ(qm4170_init_all_devices(1, 1199, 1.0, 1, handles.data(), groups.data(), users.data(), &count), -2);
  EXPECT_EQ(scan_call(1, -1.0), -3);
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 0:1, the next address
  EXPECT_EQ(users[0], 1);
}

TEST_F(Scan, BlockCheckIsTakenAtTheFirstCall) {
  qm4170sim::Bus plain{false};
  SimPeer plain_peer{line, plain};
  plain_peer.attach();
  plain.add({0, 0});
  plain.add({0, 2});
  ASSERT_EQ(scan_call(0), qm4170_SCAN_IN_PROGRESS);
  ASSERT_EQ(scan_call(1), qm4170_SCAN_IN_PROGRESS);  // 0:1, still without block check
  ASSERT_EQ(scan_call(1), qm4170_SCAN_IN_PROGRESS);  // 0:2
  EXPECT_EQ(library_state().link.block_check, 0);
  EXPECT_EQ((std::array{groups[1], users[1]}), (std::array{0, 2}));
}

TEST_F(Scan, PortThatCannotBeOpenedCountsAsProbed) {
  bus.add({0, 1});
  line.fail_open(1);
  EXPECT_EQ(scan_call(), kSerialOpenFailed);  // 0:0
  line = FakeLine{};
  peer.attach();
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 0:1
  EXPECT_EQ(users[0], 1);
}

TEST_F(Scan, ResetStartsAfreshAtTheFirstAddress) {
  bus.add({0, 1});
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 0:0
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 0:1, found
  EXPECT_EQ(qm4170_reset_scan(0), -1);
  EXPECT_EQ(qm4170_reset_scan(2), 0);  // another port's scan: this one stays where it was
  EXPECT_EQ(port_table()[1].scan.user, 1);
  ASSERT_EQ(qm4170_reset_scan(1), 0);
  handles.fill(0);
  EXPECT_EQ(full_scan(), 257);
  EXPECT_EQ(count, 1);
  EXPECT_EQ((std::array{handles[0], groups[0], users[0]}), (std::array{1, 0, 1}));
}

// A cancel ends the probe with its code and gives the port back the time-out
// it had when the scan's first call ran; the next call probes the same
// address again, and the scan goes on to find the instrument there.
TEST_F(Scan, ACancelledProbeRestoresTheTimeoutAndIsProbedAgain) {
  struct Case {
    int call;
    int group, user;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{17, 1, 0}, Case{256, 15, 15}}) {
    SCOPED_TRACE(std::to_string(c.group) + ":" + std::to_string(c.user));
    SetUp();
    handles.fill(0);
    open_with_timeout(2.5);
    cancel_at_frame(c.call - 1, c.group, c.user);
    for (int call = 1; call < c.call; ++call) ASSERT_EQ(scan_call(1, 3.0), qm4170_SCAN_IN_PROGRESS) << call;
    EXPECT_EQ(scan_call(1, 3.0), qm4170_ERR_CANCELLED);
    EXPECT_DOUBLE_EQ(line.timeout(1), 2.5);
    EXPECT_EQ(handles[0], 0);
    EXPECT_EQ(full_scan(1, 3.0), 257 - c.call + 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ((std::array{groups[0], users[0]}), (std::array{c.group, c.user}));
    EXPECT_DOUBLE_EQ(line.timeout(1), 3.0);
  }
}

// A reset abandons the scan: the port gets back the time-out it had when the
// scan's first call ran. Once the scan is over, the port keeps the one the
// scan gave it.
TEST_F(Scan, ResetGivesThePortBackItsTimeout) {
  open_with_timeout(2.5);
  for (int call = 0; call < 3; ++call) ASSERT_EQ(scan_call(1, 3.0), qm4170_SCAN_IN_PROGRESS);
  EXPECT_DOUBLE_EQ(line.timeout(1), 0.4);
  ASSERT_EQ(qm4170_reset_scan(1), 0);
  EXPECT_DOUBLE_EQ(line.timeout(1), 2.5);
  full_scan(1, 3.0);
  ASSERT_EQ(qm4170_reset_scan(1), 0);
  EXPECT_DOUBLE_EQ(line.timeout(1), 3.0);
}

// No instrument can answer on a device that has gone: the probe that finds it
// gone ends the scan, and the call after reports what was found before.
TEST_F(Scan, ALostDeviceEndsTheScan) {
  bus.add({0, 1});
  bus.add({0, 5});
  for (int call = 0; call < 3; ++call) ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // to 0:2
  line.lose_device(1);
  const double lost_at = line.now();
  EXPECT_EQ(scan_call(), qm4170_ERR_PORT_LOST);  // 0:3
  EXPECT_EQ(scan_call(), 0);
  EXPECT_EQ(count, 1);
  EXPECT_LT(line.now() - lost_at, 0.2);
}

// The loop of docs/c-library.md, compiled from it: after a scan that a caller gave
// up mid-bus, and with the device gone for three addresses, it finds every
// instrument and writes every entry.
TEST_F(Scan, ReadmeLoopFindsEveryInstrumentThroughPortErrorsAfterAnAbandonedScan) {
  bus.add({0, 3});
  bus.add({0, 5});
  bus.add({2, 7});
  for (int call = 0; call < 11; ++call) ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // to 0:10
  line.fail_opens(1, 12, 3);                                                              // 0:12 .. 0:14
  ::testing::internal::CaptureStdout();
  readme_scan_loop();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "instrument 0:3 has handle 1\n"
            "instrument 0:5 has handle 2\n"
            "instrument 2:7 has handle 3\n");
}

// A cancel ends the loop at the probe it cancelled, and the port, which the
// scan opened, has the time-out it had before.
TEST_F(Scan, ReadmeLoopStopsOnACancel) {
  cancel_at_frame(5);  // the probe of 0:5
  const double before = line.timeout(1);
  ::testing::internal::CaptureStdout();
  readme_scan_loop();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(line.writes().size(), 6U);
  EXPECT_DOUBLE_EQ(line.timeout(1), before);
}

// A port that never opens: every probe fails, and the loop still ends.
TEST_F(Scan, ReadmeLoopEndsOnAPortThatNeverOpens) {
  line.fail_open(1);
  ::testing::internal::CaptureStdout();
  readme_scan_loop();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(qm4170_init_all_devices(1, 9600, 0.5, 1, handles.data(), groups.data(), users.data(), &count),
            kSerialOpenFailed);  // a new scan begins at 0:0
}

TEST_F(Scan, FullTableIsReportedAndTheScanGoesOn) {
  bus.add({0, 0});
  bus.add({15, 15});
  char id[qm4170_MAX_CMD];
  int handle = 0;
  for (int i = 0; i < 99; ++i) {
    bus.add({1 + i / 16, i % 16});
    ASSERT_EQ(qm4170_init_device(2, 9600, 1.0, 1, 1 + i / 16, i % 16, id, 0, &handle), 0);
  }
  line.clear_events();
  EXPECT_EQ(scan_call(), qm4170_ERR_NO_FREE_SLOT);  // 0:0: no slot, nothing sent
  EXPECT_TRUE(line.writes().empty());
  EXPECT_EQ(scan_call(), qm4170_ERR_NO_FREE_SLOT);  // 0:1
  for (int i = 2; i < 16; ++i) EXPECT_EQ(scan_call(), qm4170_ERR_NO_FREE_SLOT);
  EXPECT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);  // 1:0 is open already and answers
  EXPECT_EQ(handles[0], 1);
}

TEST_F(Scan, DirectionControlOnEveryProbeAfterInitRs485) {
  bus.add({0, 0});
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(escapes_of(line.events()), (std::vector<int>{kSetRts, kClearRts, kSetRts, kClearRts}));
}

// A port that the scan opens in RS-485 mode gets the driver's mode with its
// first probe, and again only when a scan at another rate changes the delay.
TEST_F(Scan, ProbesHandRtsToTheDriverOfThePortTheyOpen) {
  line.support_rs485(1);
  bus.add({0, 0});
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  EXPECT_TRUE(rs485_asked(line.events()).empty());  // no port open yet
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(handles[0], 1);
  EXPECT_TRUE(escapes_of(line.events()).empty());
  EXPECT_EQ(rs485_mode(1), QM4170_RS485_MODE_KERNEL);
  ASSERT_EQ(qm4170_init_all_devices(1, 1200, 1.0, 1, handles.data(), groups.data(), users.data(), &count),
            qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(rs485_asked(line.events()), (std::vector<std::string>{"1 on high 2", "1 on high 9"}));
}

TEST_F(Scan, BeforeAnyInitialisationTheScanRunsWithEscapeCodeZero) {
  bus.add({0, 0});
  ASSERT_EQ(scan_call(), qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(handles[0], 1);
  EXPECT_EQ(escapes_of(line.events()), (std::vector<int>{kEscapeNone, kEscapeNone}));
}

}  // namespace
}  // namespace qm4170::testing
