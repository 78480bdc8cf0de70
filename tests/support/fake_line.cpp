#include "fake_line.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "library_state.h"

namespace qm4170::testing {

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Reading stops at the first token that is not hexadecimal, and a value above ff keeps only its
// low eight bits.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  std::istringstream in{std::string(hex)};
  for (unsigned value = 0; in >> std::hex >> value;) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// A port's cancel on the virtual clock: a pause runs the line's pause hook,
// is logged, and advances the clock unless a cancel ended the call.
class FakeLine::Signal final : public CancelSignal {
 public:
  Signal(FakeLine& line, int port) : line_(line), port_(port) {}
  int pause(double seconds) override {
    State& s = line_.state_;
    if (s.pause_hook) s.pause_hook(port_);
    line_.log({LineEvent::kDelay, port_, {}, 0, seconds, s.now});
    if (raised()) return kSerialCancelled;
    if (seconds > 0.0) s.now += seconds;
    return kSerialOk;
  }

 private:
  FakeLine& line_;
  int port_;
};

// The device of one port: its state is the line's, so that replacing the
// line's contents replaces what the device does. Each configuration is an
// opening of the port.
class FakeLine::Device final : public PortDevice {
 public:
  Device(FakeLine& line, int port) : line_(line), port_(port) {}

  int configure(int baud) override {
    PortState& p = state();
    line_.log({LineEvent::kOpen, port_, {}, baud, 0.0, line_.now()});
    const int opening = p.openings++;
    if (p.lost) return kSerialDeviceLost;
    if (opening >= p.first_failing && opening <= p.last_failing) return kSerialOpenFailed;
    p.baud = baud;
    return kSerialOk;
  }
  [[nodiscard]] std::string failure() const override { return "refused by the test line"; }
  bool set_timeout(double seconds) override {
    PortState& p = state();
    if (p.set_time_fails) return false;
    p.timeout = seconds;
    return true;
  }

  Transfer write(std::span<const std::uint8_t> bytes, double /*deadline*/) override {
    PortState& p = state();
    if (p.lost) return {0, kSerialDeviceLost};
    State& s = line_.state_;
    line_.log({LineEvent::kWrite, port_, Bytes(bytes.begin(), bytes.end()), 0, 0.0, s.now});
    const double character_time = 10.0 / p.baud;
    p.sending_until =
        std::max(p.sending_until, s.now) + static_cast<double>(bytes.size()) * character_time + p.output_held;
    // The instrument replies once the frame has reached it.
    const double reply_after = p.sending_until - s.now;
    if (s.peer) {
      s.peer(line_, port_, bytes, reply_after);
    } else if (!s.script.empty()) {
      Bytes chunk = std::move(s.script.front());
      s.script.pop_front();
      line_.deliver(port_, chunk, reply_after);
    }
    return {bytes.size(), kSerialOk};
  }

  int output_queue_length() override {
    const PortState& p = state();
    if (p.lost) return kSerialDeviceLost;
    const double left = p.sending_until - line_.now();
    return left > 0.0 ? static_cast<int>(std::ceil(left * p.baud / 10.0 - 1e-9)) : 0;
  }

  // Every code is logged, the one that switches nothing and unknown ones too.
  int set_escape(int code) override {
    if (state().lost) return kSerialDeviceLost;
    line_.log({LineEvent::kEscape, port_, {}, code, 0.0, line_.now()});
    const bool known = code == kEscapeNone || (code >= kSetRts && code <= kClearDtr);
    return known ? kSerialOk : kSerialNoSuchLine;
  }
  int set_line(ModemLine line, bool on) override {
    return set_escape(line == ModemLine::kRts ? (on ? kSetRts : kClearRts) : (on ? kSetDtr : kClearDtr));
  }

  int set_rs485(const Rs485Settings& settings) override {
    const PortState& p = state();
    if (p.lost) return kSerialDeviceLost;
    line_.log({LineEvent::kRs485, port_, {}, 0, 0.0, line_.now(), settings});
    return p.rs485_supported ? kSerialOk : kSerialNoSuchLine;
  }

  int flush_input() override {
    PortState& p = state();
    if (p.lost) return kSerialDeviceLost;
    line_.log({LineEvent::kFlush, port_, {}, 0, 0.0, line_.now()});
    while (!p.input.empty() && p.input.front().time <= line_.now()) p.input.pop_front();
    return kSerialOk;
  }

  // One byte at a time, so that the clock reaches each byte as it arrives.
  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    PortState& p = state();
    if (p.lost) return kSerialDeviceLost;
    const int error = line_.take(p, deadline, buffer[0]);
    return error != 0 ? error : 1;
  }

 private:
  [[nodiscard]] PortState& state() const { return line_.port_state(port_); }

  FakeLine& line_;
  int port_;
};

FakeLine::FakeLine() {
  for (int port = 0; port <= kMaxPort; ++port)
    signals_[static_cast<std::size_t>(port)] = std::make_unique<Signal>(*this, port);
}

FakeLine& FakeLine::operator=(FakeLine&& other) noexcept {
  state_ = std::move(other.state_);
  return *this;
}

// A line that goes while the library still runs on it hands the library back
// to the platform's ports.
FakeLine::~FakeLine() {
  if (&port_table().backend() == this) port_table() = SerialPorts(platform_backend());
}

void FakeLine::deliver(int port, std::span<const std::uint8_t> bytes, double after) {
  auto& input = port_state(port).input;
  const double at = input.empty() ? now() + after : std::max(now() + after, input.back().time);
  for (std::uint8_t b : bytes) input.push_back({at, b});
}

std::vector<Bytes> FakeLine::writes() const {
  std::vector<Bytes> out;
  for (const auto& e : state_.events) {
    if (e.kind == LineEvent::kWrite) out.push_back(e.bytes);
  }
  return out;
}

FakeLine::PortState& FakeLine::port_state(int port) {
  if (port < 0 || port > kMaxPort) throw std::out_of_range("no such port");
  return state_.ports[static_cast<std::size_t>(port)];
}

// Openings are numbered from 0. After 2 openings, skipped = 1 and count = 2 give the window 3..4:
// number 2 succeeds, 3 and 4 fail, 5 succeeds again.
void FakeLine::fail_opens(int port, int skipped, int count) {
  PortState& p = port_state(port);
  p.first_failing = p.openings + skipped;
  p.last_failing = count == kForever ? kForever : p.first_failing + count - 1;
}

int FakeLine::open_port(int port, int baud) { return port_table().open_port(port, baud); }
int FakeLine::set_timeout(int port, double seconds) { return port_table().set_timeout(port, seconds); }

const std::string& FakeLine::bound_device(int port) const { return port_table()[port].bound_device; }

// A device that went is not there to open, even for a port the table never
// saw it on.
OpenedDevice FakeLine::open_device(int port, const std::string& /*path*/) {
  if (port_state(port).lost) return {nullptr, kSerialDeviceLost, "gone"};
  return {std::make_unique<Device>(*this, port), kSerialOk, {}};
}

ConnectedStream FakeLine::connect_stream(int /*port*/, const NetworkAddress& /*address*/, double /*seconds*/) {
  return {nullptr, kSerialOpenFailed, "no network on the test line"};
}

CancelSignal& FakeLine::cancel_signal(int port) { return *signals_[static_cast<std::size_t>(port)]; }

void FakeLine::delay(double seconds) {
  log({LineEvent::kDelay, 0, {}, 0, seconds, state_.now});
  if (seconds > 0.0) state_.now += seconds;
}

int FakeLine::take(PortState& p, double deadline, std::uint8_t& byte) {
  if (p.input.empty() || p.input.front().time > deadline) {
    state_.now = std::max(state_.now, deadline);
    return kSerialTimeout;
  }
  state_.now = std::max(state_.now, p.input.front().time);
  byte = p.input.front().byte;
  p.input.pop_front();
  return kSerialOk;
}

}  // namespace qm4170::testing
