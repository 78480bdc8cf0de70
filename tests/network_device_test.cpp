// The network devices in the port table, through the exported calls, on a
// clock of the test's own: a scripted Telnet server on the other end of the
// connection answers the negotiation and the COM port commands, and an
// instrument behind it answers each frame. What the client sends is checked
// to the byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line_fixture.h"
#include "qm4170.h"
#include "clock_signal.h"
#include "serial_ports.h"

namespace qm4170 {
namespace {

using testing::answer_bytes;
using testing::Bytes;
using testing::bytes_of;
using testing::ClockSignal;

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254;
constexpr std::uint8_t kComPort = 44, kEcho = 1;

// What the client opens with, and what a server that agrees to all of it
// answers, with a request of its own (ECHO) that the client must refuse.
const Bytes kOpening{IAC, WILL, kComPort, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
const Bytes kAgreement{IAC, WILL, kEcho, IAC, DO, kComPort, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};

Bytes command(std::uint8_t code, Bytes value) {
  Bytes b{IAC, SB, kComPort, code};
  b.insert(b.end(), value.begin(), value.end());
  b.insert(b.end(), {IAC, SE});
  return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The line settings of an initialisation at 9600 baud, and the purge of a flush.
const Bytes kSettings9600 = joined({command(1, {0, 0, 0x25, 0x80}), command(2, {8}), command(3, {1}), command(4, {1})});
const Bytes kPurge = command(12, {1});

// The far end of the connection: a Telnet server with its own small reader,
// independent of the library's, and an instrument behind it.
struct Server {
  double clock = 100.0;
  static constexpr double kLatency = 0.001;

  // How it behaves.
  bool telnet = true;
  Bytes agreement = kAgreement;              // its answer to the opening
  bool closes = false;                       // closes the connection once it has sent all it has
  std::optional<std::uint32_t> rate_answer;  // answers SET-BAUDRATE with this rate
  bool answers_control = true;
  bool answers_purge = true;
  Bytes stale;                   // what its line sent just before it took a purge: on its way still
  std::size_t chunk = 0;         // delivers in pieces of this many bytes (0: as they come)
  Bytes inserted;                // Telnet commands put into the middle of each instrument reply
  std::deque<Bytes> instrument;  // the instrument's reply to each frame, as it sends it

  // What it saw.
  std::vector<Bytes> sends;          // each send of the client, as it came
  std::vector<double> data_times;    // when each frame came
  std::vector<double> after_frames;  // from each frame to the client's next send
  std::vector<Bytes> frames;         // the data of each send that had any, undoubled
  int connections = 0;
  bool dropped = false;

  std::deque<std::pair<double, Bytes>> towards_client;

  // A storm: once all else is delivered, `storm` again and again without
  // pause, each receive taking kStormStep, until the server hangs up at
  // storm_ends (so that a wait that never ends shows as a lost connection).
  static constexpr double kStormStep = 0.001;
  Bytes storm;
  std::size_t storm_at = 0;
  double storm_ends = 0.0;

  void start_storm(const Bytes& first, const Bytes& unit, double lasting = 600.0) {
    deliver(first, 0.0);
    storm = unit;
    storm_ends = clock + lasting;
  }

  int storm_into(std::span<std::uint8_t> buffer) {
    clock += kStormStep;
    if (clock > storm_ends) dropped = true;
    if (dropped) return kSerialDeviceLost;
    for (std::uint8_t& byte : buffer) byte = storm[storm_at++ % storm.size()];
    return static_cast<int>(buffer.size());
  }

  void deliver(Bytes bytes, double after) {
    if (chunk == 0) {
      towards_client.emplace_back(clock + after, std::move(bytes));
      return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + chunk));
      towards_client.emplace_back(clock + after, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
  }

  void answer_subnegotiation(const Bytes& body) {
    if (body.size() < 2 || body[0] != kComPort) return;
    Bytes value(body.begin() + 2, body.end());
    if (body[1] == 1 && rate_answer) {
      const std::uint32_t r = *rate_answer;
      value = {static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
               static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
    }
    if (body[1] == 5 && !answers_control) return;
    if (body[1] == 12 && !stale.empty()) deliver(std::exchange(stale, {}), kLatency);
    if (body[1] == 12 && !answers_purge) return;
    deliver(command(static_cast<std::uint8_t>(body[1] + 100), value), kLatency);
  }

  // Reads one send of the client; each send holds whole commands.
  void receive(std::span<const std::uint8_t> bytes) {
    if (data_times.size() > after_frames.size()) after_frames.push_back(clock - data_times.back());
    sends.emplace_back(bytes.begin(), bytes.end());
    Bytes data;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!telnet || bytes[i] != IAC) {
        data.push_back(bytes[i]);
      } else if (bytes[i + 1] == IAC) {
        data.push_back(IAC);
        ++i;
      } else if (bytes[i + 1] == SB) {
        Bytes body;
        for (i += 2; !(bytes[i] == IAC && bytes[i + 1] == SE); ++i) {
          body.push_back(bytes[i]);
          if (bytes[i] == IAC) ++i;  // doubled
        }
        ++i;
        answer_subnegotiation(body);
      } else {
        if (bytes[i + 1] == WILL && bytes[i + 2] == kComPort) deliver(agreement, kLatency);
        i += 2;
      }
    }
    if (data.empty()) return;
    frames.push_back(data);
    data_times.push_back(clock);
    if (instrument.empty()) return;
    Bytes reply = instrument.front();
    instrument.pop_front();
    if (telnet) {
      Bytes doubled;
      for (std::size_t i = 0; i < reply.size(); ++i) {
        if (i == reply.size() / 2) doubled.insert(doubled.end(), inserted.begin(), inserted.end());
        doubled.push_back(reply[i]);
        if (reply[i] == IAC) doubled.push_back(IAC);
      }
      reply = doubled;
    }
    deliver(reply, 0.002);
  }
};

// The connection to the server, on its clock.
class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(Server& server) : server_(server) {}
  int send(std::span<const std::uint8_t> bytes, double /*deadline*/) override {
    if (server_.dropped) return kSerialDeviceLost;
    server_.receive(bytes);
    return kSerialOk;
  }
  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    if (server_.dropped) return kSerialDeviceLost;
    auto& queue = server_.towards_client;
    if (queue.empty() && server_.closes) return kSerialDeviceLost;
    if (queue.empty() && !server_.storm.empty()) return server_.storm_into(buffer);
    if (queue.empty() || queue.front().first > deadline) {
      server_.clock = std::max(server_.clock, deadline);
      return kSerialTimeout;
    }
    server_.clock = std::max(server_.clock, queue.front().first);
    Bytes& chunk = queue.front().second;
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) queue.pop_front();
    return static_cast<int>(n);
  }
  double now() override { return server_.clock; }

 private:
  Server& server_;
};

// The backend with the server behind every network name; no paths.
class NetworkPorts final : public PortBackend {
 public:
  explicit NetworkPorts(Server& server) : server_(server) {}
  void delay(double seconds) override { server_.clock += std::max(seconds, 0.0); }
  double now() override { return server_.clock; }
  bool refuse = false;

  [[nodiscard]] std::string default_device(int /*port*/) const override { return "none"; }
  OpenedDevice open_device(int /*port*/, const std::string& /*path*/) override {
    return {nullptr, kSerialOpenFailed, "not here"};
  }
  ConnectedStream connect_stream(int /*port*/, const NetworkAddress& /*address*/, double /*seconds*/) override {
    if (refuse) return {nullptr, kSerialOpenFailed, "Connection refused"};
    ++server_.connections;
    server_.dropped = false;
    return {std::make_unique<ScriptedStream>(server_), kSerialOk, {}};
  }
  CancelSignal& cancel_signal(int port) override { return signals_[static_cast<std::size_t>(port)]; }

 private:
  Server& server_;
  std::array<ClockSignal, kMaxPort + 1> signals_{ClockSignal(server_.clock), ClockSignal(server_.clock),
                                                 ClockSignal(server_.clock), ClockSignal(server_.clock),
                                                 ClockSignal(server_.clock)};
};

constexpr const char* kTelnetDevice = "rfc2217://server:4002";
constexpr const char* kRawDevice = "tcp://server:4001";

class NetworkDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    library_state() = LibraryState{};
    call_state() = CallState{};
    port_table().use(ports);
  }
  void TearDown() override {
    library_state() = LibraryState{};
    call_state() = CallState{};
  }

  // The instrument's replies to a query: ACK, the answer, EOT.
  void script_query(const Bytes& answer) { server.instrument.insert(server.instrument.end(), {{ACK}, answer, {EOT}}); }

  int init(const char* device, int baud = 9600, const Bytes& answer = answer_bytes("QM4170,SIM,0,1.0", true),
           double timeout = 1.0) {
    EXPECT_EQ(qm4170_set_port_device(1, device), 0);
    script_query(answer);
    char identification[qm4170_MAX_CMD] = {};
    int handle = 0;
    const int status = qm4170_init_device(1, baud, timeout, 1, 0, 3, identification, 0, &handle);
    identification_ = identification;
    return status == 0 ? handle : status;
  }

  // The sends of the client from the `first` on, joined.
  [[nodiscard]] Bytes sent_since(std::size_t first) const {
    Bytes all;
    for (std::size_t i = first; i < server.sends.size(); ++i) {
      all.insert(all.end(), server.sends[i].begin(), server.sends[i].end());
    }
    return all;
  }

  // One query (the calibration state) that the instrument answers "1".
  int query(int handle) {
    script_query(answer_bytes("1", true));
    int state = 0;
    return qm4170_read_cal_state(handle, &state);
  }

  [[nodiscard]] std::string error_text() const {
    char text[qm4170_MAX_CMD] = {};
    qm4170_port_error_text(1, text);
    return text;
  }

  Server server;
  NetworkPorts ports{server};
  std::string identification_;
};

TEST_F(NetworkDevice, TheNegotiationAndTheLineSettingsGoOutToTheByte) {
  ASSERT_GT(init(kTelnetDevice), 0);
  EXPECT_EQ(identification_, "QM4170,SIM,0,1.0");
  // The opening; the refusal of the server's ECHO; the settings, answered
  // one by one; then each exchange flushes (a purge) before its frame.
  ASSERT_GE(server.sends.size(), 5U);
  EXPECT_EQ(server.sends[0], kOpening);
  EXPECT_EQ(server.sends[1], (Bytes{IAC, DONT, kEcho}));
  EXPECT_EQ(server.sends[2], kSettings9600);
  EXPECT_EQ(server.sends[3], kPurge);
  EXPECT_EQ(server.sends[4], server.frames.at(0));
  EXPECT_EQ(server.frames.size(), 3U);  // select, poll, the ACK of the answer
  EXPECT_EQ(server.frames[2], Bytes{ACK});

  // A second initialisation on the open connection sets the line again,
  // without a new negotiation.
  const std::size_t before = server.sends.size();
  ASSERT_GT(init(kTelnetDevice, 38400), 0);
  EXPECT_EQ(server.sends.at(before),
            joined({command(1, {0, 0, 0x96, 0x00}), command(2, {8}), command(3, {1}), command(4, {1})}));
  EXPECT_EQ(server.connections, 1);
}

TEST_F(NetworkDevice, ARateTheServerAnswersOtherwiseFailsTheInitialisation) {
  server.rate_answer = 9600;
  EXPECT_EQ(init(kTelnetDevice, 19200), qm4170_ERR_PORT_CONFIG_FAILED);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: the server answered SET-BAUDRATE 19200 with 9600");
  EXPECT_TRUE(server.frames.empty());
}

// A server that never agrees, refuses an option or hangs up fails the opening
// with words.
TEST_F(NetworkDevice, AnUnfinishedOrRefusedNegotiationFailsWithItsWords) {
  server.telnet = false;  // takes everything for data and answers nothing
  const double start = server.clock;
  EXPECT_EQ(init(kTelnetDevice), qm4170_ERR_PORT_CONFIG_FAILED);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: no answer to the Telnet option COM-PORT-OPTION within 1 s");
  EXPECT_NEAR(server.clock - start, 1.0, 1e-9);

  // The port closed on the failure: its next opening has the initialisation's own time-out.
  server = Server{};
  server.telnet = false;
  const double longer = server.clock;
  EXPECT_EQ(init(kTelnetDevice, 9600, answer_bytes("QM4170,SIM,0,1.0", true), 3.0), qm4170_ERR_PORT_CONFIG_FAILED);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: no answer to the Telnet option COM-PORT-OPTION within 3 s");
  EXPECT_NEAR(server.clock - longer, 3.0, 1e-9);

  // The set-up keeps at least 1 s where the port's time-out is shorter (a
  // scan's): here a connection made again at 0.2 s.
  server = Server{};
  ASSERT_GT(init(kTelnetDevice, 9600, answer_bytes("QM4170,SIM,0,1.0", true), 0.2), 0);
  server.dropped = true;
  server.telnet = false;
  const double again = server.clock;
  EXPECT_EQ(query(1), qm4170_ERR_SERIAL_IO);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: no answer to the Telnet option COM-PORT-OPTION within 1 s");
  EXPECT_NEAR(server.clock - again, 1.0, 0.01);

  server = Server{};
  server.agreement = {IAC, DONT, kComPort};
  const double refused_at = server.clock;
  EXPECT_EQ(init(kTelnetDevice), qm4170_ERR_PORT_CONFIG_FAILED);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: the server refused the Telnet option COM-PORT-OPTION");
  EXPECT_LT(server.clock - refused_at, 0.01);  // without waiting for the rest

  // A server that cannot open its line says so and hangs up.
  server = Server{};
  server.agreement = bytes_of("Port's device already in use\r\n");
  server.closes = true;
  EXPECT_EQ(init(kTelnetDevice), qm4170_ERR_PORT_LOST);
  EXPECT_EQ(error_text(), "rfc2217://server:4002: the server closed the connection: Port's device already in use");
}

// Whatever a server streams without pause, every wait ends at its deadline
// and every flush after a bounded drop: the set-up fails with its words
// within 1 s, an exchange with the serial error within the bound of one
// message (47 time-outs and the wire time of 5763 characters).
TEST_F(NetworkDevice, AServerThatSendsWithoutPauseHoldsNoWaitPastItsDeadline) {
  struct Storm {
    const char* name;
    const char* scheme;
    bool in_the_setup;  // from the connection on; else once the instrument is open
    Bytes first;
    Bytes unit;
  };
  const Storm storms[] = {
      {"IAC WILL storm", "rfc2217", true, {}, {IAC, WILL, 50}},
      {"IAC DO storm", "rfc2217", true, {}, {IAC, DO, 50}},
      {"unclosed subnegotiation", "rfc2217", true, {IAC, SB, kComPort, 1}, bytes_of("data")},
      {"IAC WILL storm in an exchange", "rfc2217", false, {}, {IAC, WILL, 50}},
      {"unclosed subnegotiation in an exchange", "rfc2217", false, {IAC, SB, kComPort, 1}, bytes_of("data")},
      {"data flood in an exchange", "rfc2217", false, {}, {0}},
      {"data flood on raw TCP", "tcp", false, {}, {0}},
  };
  const double message_bound = 47 * 1.0 + 5763 * 10.0 / 9600;
  int server_port = 5000;
  for (const Storm& storm : storms) {
    SCOPED_TRACE(storm.name);
    // A server of its own, so that no device is left over from the row before.
    const std::string device = std::string(storm.scheme) + "://server:" + std::to_string(++server_port);
    server = Server{};
    server.telnet = storm.scheme == std::string("rfc2217") && !storm.in_the_setup;
    if (storm.in_the_setup) {
      server.start_storm(storm.first, storm.unit);
      const double start = server.clock;
      EXPECT_EQ(init(device.c_str()), qm4170_ERR_PORT_CONFIG_FAILED);
      EXPECT_EQ(error_text(), device + ": no answer to the Telnet option COM-PORT-OPTION within 1 s");
      EXPECT_LE(server.clock - start, 1.0 + Server::kStormStep);
      continue;
    }
    const int handle = init(device.c_str());
    ASSERT_GT(handle, 0);
    server.start_storm(storm.first, storm.unit);
    const double start = server.clock;
    int state = 0;  // no instrument answers: the storm is all that comes
    EXPECT_EQ(qm4170_read_cal_state(handle, &state), qm4170_ERR_SERIAL_IO);
    EXPECT_FALSE(server.dropped);  // ended by the library, not by the server's hang-up
    EXPECT_LT(server.clock - start, message_bound);
  }
}

// Both ways, a 0xFF goes doubled on the wire and whole to the link: here the
// block check of the answer, with the server's notifications put into the
// middle of it and the whole delivered in pieces of every size, so that
// commands and doubled bytes are split across receives.
TEST_F(NetworkDevice, DoubledBytesAndCommandsSplitAcrossReceivesLeaveTheAnswerWhole) {
  // An answer whose block check is 0xFF: its text XORs to 0x7F with CR LF ETX.
  std::string text = "QM4170,SIM,0,1.0,";
  unsigned x = 0;
  for (char c : text + "\r\n\x03") x ^= static_cast<unsigned char>(c);
  text += static_cast<char>((x ^ 0x7FU) & 0x7FU);
  const Bytes answer = answer_bytes(text, true);
  ASSERT_EQ(answer.back(), 0xFF);
  const Bytes modem_state = command(107, {0x30});
  server.inserted = joined({modem_state, {IAC, 241 /* NOP */}, {IAC, WILL, kEcho}});
  for (const std::size_t chunk : {0U, 1U, 2U, 3U, 5U}) {
    SCOPED_TRACE(chunk);
    server.chunk = chunk;
    ASSERT_GT(init(kTelnetDevice, 9600, answer), 0);
    EXPECT_EQ(identification_, text);
  }

  // Out: a data byte 0xFF is doubled, and nothing else is.
  const std::size_t before = server.sends.size();
  const std::array<std::uint8_t, 4> bytes{0x01, 0xFF, 0x02, 0xFF};
  EXPECT_EQ(port_table().write(1, bytes).count, 4U);
  EXPECT_EQ(sent_since(before), (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF}));
}

// A socket cannot tell what the server's UART holds: after each frame the
// link waits its wire time at the port's rate and one character time, on
// the port's clock, before it writes the next.
TEST_F(NetworkDevice, AfterAWriteTheLinkWaitsTheWireTimeAndOneCharacterTime) {
  for (const char* device : {kRawDevice, kTelnetDevice}) {
    SCOPED_TRACE(device);
    server = Server{};
    server.telnet = device == std::string(kTelnetDevice);
    ASSERT_GT(init(device, 9600), 0);
    const double character_time = 10.0 / 9600;
    const std::size_t select_length = server.frames.at(0).size();
    EXPECT_NEAR(server.after_frames.at(0), static_cast<double>(select_length + 1) * character_time, 1e-9);
  }
}

// Raw TCP passes the bytes as they are and has no modem lines: direction
// control cannot be carried out there, and every exchange says so.
TEST_F(NetworkDevice, RawTcpPassesBytesUnchangedAndHasNoModemLines) {
  server.telnet = false;
  ASSERT_GT(init(kRawDevice), 0);
  EXPECT_EQ(server.sends.size(), 3U);  // the frames alone: no negotiation, no settings
  const std::size_t before = server.sends.size();
  const std::array<std::uint8_t, 2> bytes{0xFF, 0x01};
  EXPECT_EQ(port_table().write(1, bytes).count, 2U);
  EXPECT_EQ(sent_since(before), (Bytes{0xFF, 0x01}));
  EXPECT_EQ(port_table().set_escape(1, kSetRts), kSerialNoSuchLine);
}

// In RS-232 mode no line is switched; under direction control RTS goes on
// before each frame and off after it, each switch answered by the server.
TEST_F(NetworkDevice, DirectionControlSwitchesRtsAtTheServerAndRs232SwitchesNothing) {
  const int handle = init(kTelnetDevice);
  ASSERT_GT(handle, 0);
  const auto set_control = [](const Bytes& sent) {
    const Bytes prefix{IAC, SB, kComPort, 5};
    return std::search(sent.begin(), sent.end(), prefix.begin(), prefix.end()) != sent.end();
  };
  EXPECT_FALSE(set_control(sent_since(0)));

  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  const std::size_t before = server.sends.size();
  ASSERT_EQ(query(handle), 0);
  const Bytes rts_on = command(5, {11});
  const Bytes rts_off = command(5, {12});
  const Bytes select = server.frames.at(3);
  EXPECT_EQ(std::vector<Bytes>(server.sends.begin() + static_cast<std::ptrdiff_t>(before),
                               server.sends.begin() + static_cast<std::ptrdiff_t>(before) + 4),
            (std::vector<Bytes>{kPurge, rts_on, select, rts_off}));
}

// A flush waits for the server's answer to its purge and drops what came
// before it: a byte that was on its way (the NAK of an earlier frame) is not
// taken for the reply to the next frame, which would be sent again. A server that does not answer the purge
// holds up one time-out, and the next purges are not waited for.
TEST_F(NetworkDevice, AFlushWaitsForThePurgeAndDropsWhatCameBeforeIt) {
  const int handle = init(kTelnetDevice);
  ASSERT_GT(handle, 0);
  server.stale = {NAK};
  const std::size_t frames = server.frames.size();
  script_query(answer_bytes("1", true));
  int state = -1;
  EXPECT_EQ(qm4170_read_cal_state(handle, &state), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(server.frames.size() - frames, 3U);  // select, poll, the ACK of the answer: nothing sent again

  server.answers_purge = false;
  for (const double bound : {1.1, 0.1}) {
    const double start = server.clock;
    EXPECT_EQ(query(handle), 0);
    EXPECT_LT(server.clock - start, bound);
    EXPECT_GE(server.clock - start, bound - 0.1);
  }
}

// A server whose line has no modem lines may leave SET-CONTROL unanswered:
// the exchange ends after the port's time-out with the serial error.
TEST_F(NetworkDevice, AnUnansweredSetControlEndsTheExchangeAfterTheTimeOut) {
  const int handle = init(kTelnetDevice);
  ASSERT_GT(handle, 0);
  server.answers_control = false;
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  const double start = server.clock;
  EXPECT_EQ(query(handle), qm4170_ERR_SERIAL_IO);
  EXPECT_GE(server.clock - start, 1.0);
  EXPECT_LT(server.clock - start, 1.1);
}

// A connection that cannot be made is the opening's failure, with the
// system's words; one that drops is a lost device, connected again by the
// next call.
// A server that hangs up at once (another client holds its line) is told in
// the words it sent before, when they are a line of text; one that speaks
// Telnet to a raw client is named as a Telnet port.
TEST_F(NetworkDevice, ARawServerThatHangsUpIsToldInItsWords) {
  const std::string closed = "tcp://server:4001: the server closed the connection";
  const std::string telnet = "; it spoke Telnet: a Telnet (rfc2217://) port?";
  const std::string long_line(100, 'x');
  const struct {
    Bytes sent;
    std::string words;
  } cases[] = {
      {bytes_of("Port already in use\r\n"), closed + ": Port already in use"},
      {joined({{IAC, WILL, 3, IAC, DO, kComPort}, bytes_of("Port already in use\r\n")}),
       closed + ": Port already in use" + telnet},
      {{IAC, WILL, 3, IAC, DO, 0}, closed + telnet},
      {{}, closed},
      {bytes_of(long_line), closed + ": " + long_line.substr(0, 80)},
      {bytes_of("\x02QM busy\r\n"), closed},
  };
  for (const auto& c : cases) {
    server = Server{};
    server.telnet = false;
    server.closes = true;
    if (!c.sent.empty()) server.deliver(c.sent, 0.0);
    ASSERT_EQ(qm4170_set_port_device(1, kRawDevice), 0);
    char identification[qm4170_MAX_CMD] = {};
    int handle = 0;
    EXPECT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 3, identification, 0, &handle), qm4170_ERR_SERIAL_IO);
    EXPECT_EQ(error_text(), c.words);
  }
}

TEST_F(NetworkDevice, ARefusedConnectionFailsTheOpeningAndADroppedOneIsMadeAgain) {
  ports.refuse = true;
  EXPECT_EQ(init(kRawDevice), qm4170_ERR_PORT_OPEN_FAILED);
  EXPECT_EQ(error_text(), "tcp://server:4001: Connection refused");

  ports.refuse = false;
  server = Server{};
  server.telnet = false;
  const int handle = init(kRawDevice);
  ASSERT_GT(handle, 0);
  // The call that finds the connection gone tries once to connect again.
  server.dropped = true;
  ports.refuse = true;
  EXPECT_EQ(query(handle), qm4170_ERR_SERIAL_IO);
  EXPECT_EQ(server.connections, 1);
  ports.refuse = false;
  EXPECT_EQ(query(handle), 0);
  EXPECT_EQ(server.connections, 2);
}

}  // namespace
}  // namespace qm4170
