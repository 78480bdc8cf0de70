// A serial line for tests: devices and a clock for the library's own port
// table. Delays and read time-outs advance a virtual clock instead of
// sleeping, so that a thirty-second wait costs microseconds. What the
// instrument replies is either scripted (one chunk of bytes per write, in
// order) or produced by a peer that sees every write. Every operation that
// reaches a device is logged with its virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "port_backend.h"

namespace qm4170::testing {

using Bytes = std::vector<std::uint8_t>;

// "\x04" "00" ... as bytes.
Bytes bytes_of(std::string_view text);
// "04 30 30 33 33" as bytes.
Bytes hex_bytes(std::string_view hex);

struct LineEvent {
  enum Kind { kOpen, kWrite, kEscape, kFlush, kDelay, kRs485 };
  Kind kind;
  int port;
  Bytes bytes;            // kWrite
  int value;              // kOpen: baud; kEscape: code
  double seconds;         // kDelay: the delay asked for
  double time;            // virtual time when it happened
  Rs485Settings rs485{};  // kRs485: what the driver was asked
};

// Installed with port_table().use(line). Replacing a line's contents
// (line = FakeLine{}) keeps it installed: the devices the port table holds
// stay open, and act on the new contents.
class FakeLine final : public PortBackend {
 public:
  // Sees each write as it is made; the bytes reach the other end
  // `arrives_after` seconds later, once they have crossed the line.
  using Peer = std::function<void(FakeLine&, int port, std::span<const std::uint8_t>, double arrives_after)>;

  FakeLine();
  FakeLine(const FakeLine&) = delete;
  // Takes the script, the peer, the clock and the log; the cancel signals stay.
  FakeLine& operator=(FakeLine&& other) noexcept;
  ~FakeLine() override;

  // The instrument's reply to the next write that has none yet.
  void reply(Bytes bytes) { state_.script.push_back(std::move(bytes)); }
  void reply(std::string_view bytes) { reply(bytes_of(bytes)); }
  // Replaces the script: the peer sees every write and delivers its replies.
  void set_peer(Peer peer) { state_.peer = std::move(peer); }
  // Runs at the start of every pause, with the port: what another thread
  // does while a call waits between its polls.
  void on_pause(std::function<void(int port)> hook) { state_.pause_hook = std::move(hook); }
  // Puts bytes on the line towards the library, arriving `after` seconds from now.
  void deliver(int port, std::span<const std::uint8_t> bytes, double after = 0.0);

  // Openings of the port fail: every one from now on, or `count` of them
  // after the next `skipped`. A failed opening's text names the bound
  // device: "<device>: refused by the test line".
  void fail_open(int port) { fail_opens(port, 0, kForever); }
  void fail_opens(int port, int skipped, int count);
  // The port's device refuses every time-out it is given.
  void fail_set_time(int port) { port_state(port).set_time_fails = true; }
  // The port's driver has an RS-485 mode (by default it has none).
  void support_rs485(int port) { port_state(port).rs485_supported = true; }
  // The port's UART is held back: the bytes of every write leave it `seconds`
  // after their wire time, and the output queue holds them until then.
  void hold_output(int port, double seconds) { port_state(port).output_held = seconds; }
  // The port's device goes for good: every operation on it, an opening
  // included, fails with kSerialDeviceLost from now on, which closes it.
  void lose_device(int port) { port_state(port).lost = true; }

  // What a program other than the library does with the library's port table,
  // outside any call: opens a port, sets its time-out.
  int open_port(int port, int baud);
  int set_timeout(int port, double seconds);

  // The virtual time; also on a const line.
  [[nodiscard]] double now() const { return state_.now; }
  [[nodiscard]] const std::vector<LineEvent>& events() const { return state_.events; }
  [[nodiscard]] std::vector<Bytes> writes() const;
  // The rate and the time-out the port's device was last given.
  [[nodiscard]] int baud(int port) { return port_state(port).baud; }
  [[nodiscard]] double timeout(int port) { return port_state(port).timeout; }
  [[nodiscard]] const std::string& bound_device(int port) const;
  void clear_events() { state_.events.clear(); }
  // How many exported calls have begun on the line.
  [[nodiscard]] int calls_begun() const { return state_.calls_begun; }

  // What the port table asks of its backend.
  [[nodiscard]] std::string default_device(int /*port*/) const override { return {}; }
  OpenedDevice open_device(int port, const std::string& path) override;
  ConnectedStream connect_stream(int port, const NetworkAddress& address, double seconds) override;
  CancelSignal& cancel_signal(int port) override;
  double now() override { return state_.now; }
  // Logged as a delay on port 0.
  void delay(double seconds) override;
  void begin_call() override { ++state_.calls_begun; }

 private:
  class Device;
  class Signal;
  static constexpr int kForever = 1 << 30;
  struct Arrival {
    double time;
    std::uint8_t byte;
  };
  struct PortState {
    int openings = 0;              // asked for so far
    int first_failing = kForever;  // openings in first_failing..last_failing fail
    int last_failing = kForever;
    bool set_time_fails = false;
    bool rs485_supported = false;
    bool lost = false;
    int baud = 0;
    double timeout = 1.0;
    double output_held = 0.0;    // added to the wire time of every write
    double sending_until = 0.0;  // when the last written byte has left the port
    std::deque<Arrival> input;
  };
  struct State {
    std::array<PortState, kMaxPort + 1> ports{};  // by port number
    std::deque<Bytes> script;
    Peer peer;
    std::function<void(int port)> pause_hook;
    std::vector<LineEvent> events;
    double now = 0.0;
    int calls_begun = 0;
  };

  PortState& port_state(int port);
  void log(LineEvent event) { state_.events.push_back(std::move(event)); }
  // Takes the next byte that arrives by `deadline`, advancing the clock to it;
  // 0, or kSerialTimeout when none does.
  int take(PortState& p, double deadline, std::uint8_t& byte);

  State state_;
  std::array<std::unique_ptr<Signal>, kMaxPort + 1> signals_;  // by port number
};

}  // namespace qm4170::testing
