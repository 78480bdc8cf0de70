// The port table that the serial backends share, on a scripted device and a
// clock of the test's own: what each operation asks of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qm4170.h"
#include "clock_signal.h"
#include "serial_ports.h"

namespace qm4170 {
namespace {

using testing::ClockSignal;
using Log = std::vector<std::string>;

// What the devices see: the log of what they are asked, the clock, the chunks
// they receive. The script outlives the ports, whose devices log their
// closing into it.
struct Script {
  Log log;
  double clock = 10.0;
  std::deque<std::string> chunks;
  bool gone = false;   // every device fails as lost, and none opens
  bool moved = false;  // the paths name other devices than those open
  int opened = 0;      // devices so far
  int hung_up = 0;     // the devices opened before this many fail as lost
};

// Logs what it is asked; receives its chunks in order, one per call, each
// 0.1 s after the one before, then times out.
class ScriptedDevice final : public PortDevice {
 public:
  ScriptedDevice(std::string path, Script& script)
      : path_(std::move(path)),
        log_(script.log),
        clock_(script.clock),
        chunks_(script.chunks),
        script_(script),
        serial_(script.opened++) {}
  ~ScriptedDevice() override { log_.push_back("close " + path_); }

  int configure(int baud) override {
    log_.push_back("configure " + std::to_string(baud));
    if (dead()) return kSerialDeviceLost;
    return baud != kRefusedRate ? kSerialOk : kSerialConfigFailed;
  }
  [[nodiscard]] std::string failure() const override { return "refused the rate"; }
  [[nodiscard]] bool still_at(const std::string&) const override { return !script_.moved; }
  bool set_timeout(double seconds) override {
    log_.push_back("time-out " + std::to_string(seconds));
    return true;
  }
  Transfer write(std::span<const std::uint8_t> bytes, double) override {
    return dead() ? Transfer{0, kSerialDeviceLost} : Transfer{bytes.size(), kSerialOk};
  }
  int output_queue_length() override { return 0; }
  int set_line(ModemLine line, bool on) override {
    log_.push_back(std::string(line == ModemLine::kRts ? "RTS" : "DTR") + (on ? " on" : " off"));
    return kSerialOk;
  }
  int set_rs485(const Rs485Settings& settings) override {
    log_.push_back(std::string("RS-485 ") + (settings.enabled ? "on" : "off"));
    return path_ == kWithoutRs485 ? kSerialNoSuchLine : kSerialOk;
  }
  int flush_input() override {
    log_.push_back("flush");
    return dead() ? kSerialDeviceLost : kSerialOk;
  }
  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    log_.push_back("receive by " + std::to_string(deadline));
    if (dead()) return kSerialDeviceLost;
    if (chunks_.empty()) {
      clock_ = deadline;
      return kSerialTimeout;
    }
    clock_ += 0.1;
    const std::string chunk = chunks_.front();
    chunks_.pop_front();
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return static_cast<int>(chunk.size());
  }

  static constexpr int kRefusedRate = 1234;
  static constexpr const char* kWithoutRs485 = "/dev/plain";

 private:
  [[nodiscard]] bool dead() const { return script_.gone || serial_ < script_.hung_up; }

  std::string path_;
  Log& log_;
  double& clock_;
  std::deque<std::string>& chunks_;
  const Script& script_;
  int serial_;
};

class TestBackend final : public PortBackend {
 public:
  explicit TestBackend(Script& script) : script_(script) {}
  void delay(double seconds) override { script_.clock += seconds; }
  double now() override { return script_.clock; }

  [[nodiscard]] std::string default_device(int port) const override { return "com" + std::to_string(port); }
  OpenedDevice open_device(int /*port*/, const std::string& path) override {
    script_.log.push_back("open " + path);
    if (path == "missing" || script_.gone) return {nullptr, kSerialOpenFailed, "No such file or directory"};
    if (path == "taken") return {nullptr, kSerialPortBusy, "held by another program"};
    script_.moved = false;
    return {std::make_unique<ScriptedDevice>(path, script_), kSerialOk, {}};
  }
  ConnectedStream connect_stream(int /*port*/, const NetworkAddress& /*address*/, double /*seconds*/) override {
    return {nullptr, kSerialOpenFailed, "no network here"};
  }
  CancelSignal& cancel_signal(int port) override { return signals_[static_cast<std::size_t>(port)]; }

 private:
  Script& script_;
  std::array<ClockSignal, kMaxPort + 1> signals_{ClockSignal(script_.clock), ClockSignal(script_.clock),
                                                 ClockSignal(script_.clock), ClockSignal(script_.clock),
                                                 ClockSignal(script_.clock)};
};

class PortTable : public ::testing::Test {
 protected:
  Script script;
  Log& log = script.log;
  TestBackend backend{script};
  SerialPorts ports{backend};
};

TEST_F(PortTable, EscapeCodesSwitchTheirLineToTheirLevel) {
  EXPECT_EQ(ports.set_escape(1, kSetRts), kSerialNotOpen);
  ASSERT_EQ(ports.open_port(1, 9600), 0);
  log.clear();
  const struct {
    int code;
    int result;
    Log switched;
  } cases[] = {
      {kSetRts, 0, {"RTS on"}}, {kClearRts, 0, {"RTS off"}}, {kSetDtr, 0, {"DTR on"}},   {kClearDtr, 0, {"DTR off"}},
      {kEscapeNone, 0, {}},     {2, kSerialNoSuchLine, {}},  {7, kSerialNoSuchLine, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ports.set_escape(1, c.code), c.result);
    EXPECT_EQ(log, c.switched);
    log.clear();
  }
}

TEST_F(PortTable, OpeningAgainKeepsTheDeviceUnlessAnotherIsBound) {
  EXPECT_EQ(ports.open_port(2, 9600), 0);
  EXPECT_EQ(ports.set_timeout(2, 0.5), 0);
  EXPECT_EQ(ports.open_port(2, 19200), 0);
  EXPECT_EQ(log, (Log{"open com2", "configure 9600", "time-out 1.000000", "time-out 0.500000", "configure 19200",
                      "time-out 0.500000"}));
  log.clear();

  ports.bind_device(2, "/dev/other");
  EXPECT_EQ(ports.open_port(2, 9600), 0);
  EXPECT_EQ(log, (Log{"close com2", "open /dev/other", "configure 9600", "time-out 0.500000"}));
  log.clear();

  // A refused rate closes the device; the port is then not open.
  EXPECT_EQ(ports.open_port(2, ScriptedDevice::kRefusedRate), kSerialConfigFailed);
  EXPECT_EQ(log, (Log{"configure 1234", "close /dev/other"}));
  EXPECT_EQ(ports.set_timeout(2, 1.0), kSerialNotOpen);
  ports.bind_device(2, "missing");
  EXPECT_EQ(ports.open_port(2, 9600), kSerialOpenFailed);
  EXPECT_EQ(ports.open_port(0, 9600), kSerialBadPort);
}

// Each opening replaces the text: a failure's words follow the path it tried.
TEST_F(PortTable, FailureTextNamesThePathOfTheLatestOpening) {
  EXPECT_EQ(ports.failure_text(1), "");
  const struct {
    const char* device;
    int baud;
    int result;
    const char* text;
  } openings[] = {
      {"missing", 9600, kSerialOpenFailed, "missing: No such file or directory"},
      {"taken", 9600, kSerialPortBusy, "taken: held by another program"},
      {"", 9600, 0, ""},
      {"", ScriptedDevice::kRefusedRate, kSerialConfigFailed, "com1: refused the rate"},
      {"/dev/other", 9600, 0, ""},
  };
  for (const auto& o : openings) {
    SCOPED_TRACE(o.device);
    ports.bind_device(1, o.device);
    EXPECT_EQ(ports.open_port(1, o.baud), o.result);
    EXPECT_EQ(ports.failure_text(1), o.text);
  }
  EXPECT_EQ(ports.failure_text(2), "");
  EXPECT_EQ(ports.failure_text(5), "");
}

// What the driver took is what the link believes of the port: a new device
// bound to it later gets the same, and a refused mode is not carried over.
TEST_F(PortTable, ANewDeviceGetsTheRs485ModeThePortTook) {
  const Rs485Settings on{true, true, 2};
  EXPECT_EQ(ports.set_rs485(1, on), kSerialNotOpen);
  ASSERT_EQ(ports.open_port(1, 9600), 0);
  EXPECT_EQ(ports.set_rs485(1, on), 0);
  EXPECT_EQ(ports.open_port(1, 19200), 0);  // the same device keeps its mode
  ports.bind_device(1, ScriptedDevice::kWithoutRs485);
  EXPECT_EQ(ports.open_port(1, 9600), 0);
  EXPECT_EQ(ports.set_rs485(1, on), kSerialNoSuchLine);
  ports.bind_device(1, "/dev/other");
  EXPECT_EQ(ports.open_port(1, 9600), 0);
  EXPECT_EQ(
      log, (Log{"open com1", "configure 9600", "time-out 1.000000", "RS-485 on", "configure 19200", "time-out 1.000000",
                "close com1", "open /dev/plain", "configure 9600", "time-out 1.000000", "RS-485 on", "RS-485 on",
                "close /dev/plain", "open /dev/other", "configure 9600", "time-out 1.000000"}));
}

TEST_F(PortTable, ReadsTakeHeldBytesFirstAndATextReadHasOneDeadline) {
  ASSERT_EQ(ports.open_port(1, 9600), 0);
  log.clear();
  script.chunks = {"ab", "c",
                   "d\x03"
                   "e",
                   "f"};
  EXPECT_EQ(ports.read_byte(1), 'a');
  std::array<std::uint8_t, 8> text{};
  const Transfer read = ports.read_until(1, text, ETX);
  EXPECT_EQ(read.count, 3U);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 3), "bcd");
  // 'b' was held; both receives of the text read wait for the deadline it set
  // at its start.
  EXPECT_EQ(log, (Log{"receive by 11.000000", "receive by 11.100000", "receive by 11.100000"}));
  log.clear();

  // The flush drops the held "e" as well as what the device holds.
  EXPECT_EQ(ports.flush_input(1), 0);
  EXPECT_EQ(ports.read_byte(1), 'f');
  EXPECT_EQ(ports.read_byte(1), kSerialTimeout);
  EXPECT_EQ(log, (Log{"flush", "receive by 11.300000", "receive by 11.400000"}));
}

// A cancel ends the reads and pauses of the calls on its port only, held
// bytes or not, without asking the device; a call that begins on the port
// afterwards reads again.
TEST_F(PortTable, ACancelEndsTheReadsAndPausesOfTheCallsOnItsPort) {
  ASSERT_EQ(ports.open_port(1, 9600), 0);
  ASSERT_EQ(ports.open_port(2, 9600), 0);
  ports.begin_on_port(1);
  ports.begin_on_port(2);
  script.chunks = {"ab", "c"};
  EXPECT_EQ(ports.read_byte(1), 'a');
  log.clear();
  ports.cancel(1);
  ports.cancel(9);  // names no port: ignored
  std::array<std::uint8_t, 8> text{};
  EXPECT_EQ(ports.read_byte(1), kSerialCancelled);
  EXPECT_EQ(ports.read_until(1, text, ETX).error, kSerialCancelled);
  EXPECT_EQ(ports.pause(1, 0.1), kSerialCancelled);
  EXPECT_EQ(log, Log{});
  EXPECT_EQ(ports.read_byte(2), 'c');
  EXPECT_EQ(ports.pause(2, 0.1), 0);

  ports.end_on_port(1);
  ports.begin_on_port(1);
  EXPECT_EQ(ports.read_byte(1), 'b');
  EXPECT_EQ(ports.pause(1, 0.1), 0);
  ports.end_on_port(1);
  ports.end_on_port(2);
}

// Each exported call begins with begin_call; a dead device costs one opening
// per call, not one per operation, whatever calls on other threads do.
TEST_F(PortTable, ALostDeviceClosesAtOnceAndReopensOncePerCallWithItsSettings) {
  ASSERT_EQ(ports.open_port(1, 19200), 0);
  ASSERT_EQ(ports.set_timeout(1, 0.5), 0);
  ports.begin_call();
  script.gone = true;
  log.clear();
  const std::array<std::uint8_t, 1> byte{ACK};
  EXPECT_EQ(ports.read_byte(1), kSerialDeviceLost);
  EXPECT_TRUE(ports.device_lost(1));
  EXPECT_EQ(ports.write(1, byte).error, kSerialDeviceLost);
  EXPECT_EQ(ports.flush_input(1), kSerialDeviceLost);
  EXPECT_EQ(ports.set_timeout(1, 2.0), kSerialDeviceLost);  // kept for the reopening
  EXPECT_EQ(log, (Log{"receive by 10.500000", "close com1", "open com1"}));
  log.clear();

  ports.begin_call();
  EXPECT_EQ(ports.output_queue_length(1), kSerialDeviceLost);
  EXPECT_EQ(ports.read_byte(1), kSerialDeviceLost);
  EXPECT_EQ(log, (Log{"open com1"}));
  log.clear();
  // A call that begins on another thread meanwhile gives this one no second opening.
  std::thread([this] { ports.begin_call(); }).join();
  EXPECT_EQ(ports.read_byte(1), kSerialDeviceLost);
  EXPECT_EQ(log, Log{});

  // The device is back: the first operation of the next call opens it with
  // the rate and time-out last applied, and the call goes on as usual.
  script.gone = false;
  ports.begin_call();
  EXPECT_EQ(ports.flush_input(1), 0);
  EXPECT_FALSE(ports.device_lost(1));
  EXPECT_EQ(ports.write(1, byte).error, 0);
  EXPECT_EQ(log, (Log{"open com1", "configure 19200", "time-out 2.000000", "flush"}));
}

// Initialisation and the scan open the port: a device whose path names another
// device now, or which has hung up, is opened again, and one that names none reports the device lost, not
// settings refused.
TEST_F(PortTable, OpeningFollowsAPathThatNamesAnotherDeviceNow) {
  ASSERT_EQ(ports.open_port(3, 9600), 0);
  script.moved = true;
  log.clear();
  EXPECT_EQ(ports.open_port(3, 9600), 0);
  EXPECT_EQ(log, (Log{"close com3", "open com3", "configure 9600", "time-out 1.000000"}));
  log.clear();

  // The path still names the device, which has hung up: a new one is opened.
  script.hung_up = script.opened;
  EXPECT_EQ(ports.open_port(3, 9600), 0);
  EXPECT_EQ(log, (Log{"configure 9600", "close com3", "open com3", "configure 9600", "time-out 1.000000"}));
  log.clear();

  script.moved = true;
  script.gone = true;
  EXPECT_EQ(ports.open_port(3, 9600), kSerialDeviceLost);
  EXPECT_EQ(log, (Log{"close com3", "open com3"}));
  EXPECT_TRUE(ports.device_lost(3));
  // Another device answering the port's number clears the loss; a device that
  // was never there is no loss.
  script.gone = false;
  ports.bind_device(3, "missing");
  EXPECT_EQ(ports.open_port(3, 9600), kSerialDeviceLost);
  ports.bind_device(3, "/dev/other");
  EXPECT_EQ(ports.open_port(3, 9600), 0);
  EXPECT_FALSE(ports.device_lost(3));
  ports.bind_device(3, "missing");
  EXPECT_EQ(ports.open_port(3, 9600), kSerialOpenFailed);
}

}  // namespace
}  // namespace qm4170
