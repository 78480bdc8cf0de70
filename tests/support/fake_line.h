// A serial line for tests: the library's serial services on a virtual clock.
// Delays and read time-outs advance the clock instead of sleeping, so that a
// thirty-second wait costs microseconds. What the instrument replies is either
// scripted (one chunk of bytes per write, in order) or produced by a peer that
// sees every write. Every operation is logged with its virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serial_services.h"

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

class FakeLine final : public SerialServices {
 public:
  // Sees each write as it is made; the bytes reach the other end
  // `arrives_after` seconds later, once they have crossed the line.
  using Peer = std::function<void(FakeLine&, int port, std::span<const std::uint8_t>, double arrives_after)>;

  // The instrument's reply to the next write that has none yet.
  void reply(Bytes bytes) { script_.push_back(std::move(bytes)); }
  void reply(std::string_view bytes) { reply(bytes_of(bytes)); }
  // Replaces the script: the peer sees every write and delivers its replies.
  void set_peer(Peer peer) { peer_ = std::move(peer); }
  // Runs at the start of every pause, with the port: what another thread
  // does while a call waits between its polls.
  void on_pause(std::function<void(int port)> hook) { pause_hook_ = std::move(hook); }
  // Puts bytes on the line towards the library, arriving `after` seconds from now.
  void deliver(int port, std::span<const std::uint8_t> bytes, double after = 0.0);

  // Openings of the port fail: every one from now on, or `count` of them
  // after the next `skipped`.
  void fail_open(int port) { fail_opens(port, 0, kForever); }
  void fail_opens(int port, int skipped, int count);
  void fail_set_time(int port) { port_state(port).set_time_fails = true; }
  // The port's driver has an RS-485 mode (by default it has none).
  void support_rs485(int port) { port_state(port).rs485_supported = true; }
  // The port's device goes for good: the port closes, and every operation on
  // it, an opening included, fails with kSerialDeviceLost from now on.
  void lose_device(int port);

  // The virtual time; also on a const line.
  [[nodiscard]] double now() const { return now_; }
  [[nodiscard]] const std::vector<LineEvent>& events() const { return events_; }
  [[nodiscard]] std::vector<Bytes> writes() const;
  [[nodiscard]] int baud(int port) { return port_state(port).baud; }
  [[nodiscard]] const std::string& bound_device(int port) { return port_state(port).device; }
  void clear_events() { events_.clear(); }
  // How many exported calls have begun on the line.
  [[nodiscard]] int calls_begun() const { return calls_begun_; }

  int bind_device(int port, const char* device) override;
  int open_port(int port, int baud) override;
  // A failed opening's text names the bound device: "<device>: refused by the test line".
  std::string failure_text(int port) override;
  int set_timeout(int port, double seconds) override;
  void set_opening_timeout(int /*port*/, double /*seconds*/) override {}
  double timeout(int port) override { return port_state(port).timeout; }
  Transfer write(int port, std::span<const std::uint8_t> bytes) override;
  int output_queue_length(int port) override;
  int set_escape(int port, int code) override;
  int set_rs485(int port, const Rs485Settings& settings) override;
  int flush_input(int port) override;
  int read_byte(int port) override;
  Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) override;
  void begin_call() override { ++calls_begun_; }
  bool device_lost(int port) override { return port_state(port).lost; }
  void delay(double seconds) override;
  // Logged as a delay on the port; cut short by a cancel.
  int pause(int port, double seconds) override;
  // Reads and pauses on the port fail with kSerialCancelled in the calls
  // that began on it before.
  void cancel(int port) override;
  void begin_on_port(int port) override;
  void end_on_port(int /*port*/) override {}
  void forget_other_calls(int /*port*/, bool /*this_thread_on_port*/) override {}
  double now() override { return now_; }

 private:
  static constexpr int kForever = 1 << 30;
  struct Arrival {
    double time;
    std::uint8_t byte;
  };
  struct PortState {
    bool open = false;
    int openings = 0;              // asked for so far
    int first_failing = kForever;  // openings in first_failing..last_failing fail
    int last_failing = kForever;
    bool set_time_fails = false;
    bool rs485_supported = false;
    unsigned cancels = 0;  // requested so far
    bool lost = false;
    int baud = 0;
    double timeout = 1.0;
    double sending_until = 0.0;  // when the last written byte has left the port
    std::string device;
    std::string failure;  // of the latest opening
    std::deque<Arrival> input;
  };

  PortState& port_state(int port);
  // Whether a cancel came since the calling thread's call began on the port.
  [[nodiscard]] bool cancelled(int port) const;
  // The port when it is open, else null.
  PortState* opened(int port);
  // What an operation on a port that is not open gives.
  int closed_error(int port);
  // Takes the next byte that arrives by `deadline`, advancing the clock to it;
  // 0, or kSerialTimeout when none does.
  int take(PortState& p, double deadline, std::uint8_t& byte);

  PortState ports_[kMaxPort + 1];
  std::deque<Bytes> script_;
  Peer peer_;
  std::function<void(int port)> pause_hook_;
  std::vector<LineEvent> events_;
  // The cancels each thread's call saw as it began on each port.
  std::map<std::thread::id, std::array<unsigned, kMaxPort + 1>> cancels_seen_;
  double now_ = 0.0;
  int calls_begun_ = 0;
};

}  // namespace qm4170::testing
