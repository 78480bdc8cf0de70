#include "fake_line.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace qm4170::testing {

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  std::istringstream in{std::string(hex)};
  for (unsigned value = 0; in >> std::hex >> value;) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

void FakeLine::deliver(int port, std::span<const std::uint8_t> bytes, double after) {
  auto& input = port_state(port).input;
  const double at = input.empty() ? now_ + after : std::max(now_ + after, input.back().time);
  for (std::uint8_t b : bytes) input.push_back({at, b});
}

std::vector<Bytes> FakeLine::writes() const {
  std::vector<Bytes> out;
  for (const auto& e : events_) {
    if (e.kind == LineEvent::kWrite) out.push_back(e.bytes);
  }
  return out;
}

FakeLine::PortState& FakeLine::port_state(int port) {
  if (port < 0 || port > kMaxPort) throw std::out_of_range("no such port");
  return ports_[port];
}

FakeLine::PortState* FakeLine::opened(int port) {
  return port >= 1 && port <= kMaxPort && ports_[port].open ? &ports_[port] : nullptr;
}

int FakeLine::closed_error(int port) {
  return port >= 1 && port <= kMaxPort && ports_[port].lost ? kSerialDeviceLost : not_open_error(port);
}

void FakeLine::lose_device(int port) {
  PortState& p = port_state(port);
  p.lost = true;
  p.open = false;
}

int FakeLine::bind_device(int port, const char* device) {
  port_state(port).device = device;
  return kSerialOk;
}

int FakeLine::open_port(int port, int baud) {
  if (port < 1 || port > kMaxPort) return kSerialBadPort;
  events_.push_back({LineEvent::kOpen, port, {}, baud, 0.0, now_});
  PortState& p = ports_[port];
  const int opening = p.openings++;
  p.failure.clear();
  if (p.lost) return kSerialDeviceLost;
  if (opening >= p.first_failing && opening <= p.last_failing) {
    p.failure = p.device + ": refused by the test line";
    return kSerialOpenFailed;
  }
  p.open = true;
  p.baud = baud;
  return kSerialOk;
}

std::string FakeLine::failure_text(int port) { return port_state(port).failure; }

void FakeLine::fail_opens(int port, int skipped, int count) {
  PortState& p = port_state(port);
  p.first_failing = p.openings + skipped;
  p.last_failing = count == kForever ? kForever : p.first_failing + count - 1;
}

int FakeLine::set_timeout(int port, double seconds) {
  PortState* p = opened(port);
  if (p == nullptr) return closed_error(port);
  if (p->set_time_fails) return kSerialConfigFailed;
  p->timeout = seconds;
  return kSerialOk;
}

Transfer FakeLine::write(int port, std::span<const std::uint8_t> bytes) {
  PortState* p = opened(port);
  if (p == nullptr) return {0, closed_error(port)};
  events_.push_back({LineEvent::kWrite, port, Bytes(bytes.begin(), bytes.end()), 0, 0.0, now_});
  const double character_time = 10.0 / p->baud;
  p->sending_until = std::max(p->sending_until, now_) + static_cast<double>(bytes.size()) * character_time;
  // The instrument replies once the frame has reached it.
  const double reply_after = p->sending_until - now_;
  if (peer_) {
    peer_(*this, port, bytes, reply_after);
  } else if (!script_.empty()) {
    Bytes chunk = std::move(script_.front());
    script_.pop_front();
    deliver(port, chunk, reply_after);
  }
  return {bytes.size(), kSerialOk};
}

int FakeLine::output_queue_length(int port) {
  PortState* p = opened(port);
  if (p == nullptr) return closed_error(port);
  const double left = p->sending_until - now_;
  return left > 0.0 ? static_cast<int>(std::ceil(left * p->baud / 10.0 - 1e-9)) : 0;
}

int FakeLine::set_escape(int port, int code) {
  if (opened(port) == nullptr) return closed_error(port);
  events_.push_back({LineEvent::kEscape, port, {}, code, 0.0, now_});
  const bool known = code == kEscapeNone || (code >= kSetRts && code <= kClearDtr);
  return known ? kSerialOk : kSerialNoSuchLine;
}

int FakeLine::set_rs485(int port, const Rs485Settings& settings) {
  PortState* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  events_.push_back({LineEvent::kRs485, port, {}, 0, 0.0, now_, settings});
  return p->rs485_supported ? kSerialOk : kSerialNoSuchLine;
}

int FakeLine::flush_input(int port) {
  PortState* p = opened(port);
  if (p == nullptr) return closed_error(port);
  events_.push_back({LineEvent::kFlush, port, {}, 0, 0.0, now_});
  while (!p->input.empty() && p->input.front().time <= now_) p->input.pop_front();
  return kSerialOk;
}

int FakeLine::take(PortState& p, double deadline, std::uint8_t& byte) {
  if (p.input.empty() || p.input.front().time > deadline) {
    now_ = std::max(now_, deadline);
    return kSerialTimeout;
  }
  now_ = std::max(now_, p.input.front().time);
  byte = p.input.front().byte;
  p.input.pop_front();
  return kSerialOk;
}

int FakeLine::read_byte(int port) {
  PortState* p = opened(port);
  if (p == nullptr) return closed_error(port);
  if (cancelled(port)) return kSerialCancelled;
  std::uint8_t byte = 0;
  const int error = take(*p, now_ + p->timeout, byte);
  return error != 0 ? error : byte;
}

Transfer FakeLine::read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) {
  PortState* p = opened(port);
  if (p == nullptr) return {0, closed_error(port)};
  if (cancelled(port)) return {0, kSerialCancelled};
  const double deadline = now_ + p->timeout;
  Transfer read;
  for (std::uint8_t byte = 0; read.count < buffer.size(); buffer[read.count++] = byte) {
    if ((read.error = take(*p, deadline, byte)) != 0 || byte == terminator) break;
  }
  return read;
}

void FakeLine::delay(double seconds) {
  events_.push_back({LineEvent::kDelay, 0, {}, 0, seconds, now_});
  if (seconds > 0.0) now_ += seconds;
}

int FakeLine::pause(int port, double seconds) {
  if (pause_hook_) pause_hook_(port);
  events_.push_back({LineEvent::kDelay, port, {}, 0, seconds, now_});
  if (cancelled(port)) return kSerialCancelled;
  if (seconds > 0.0) now_ += seconds;
  return kSerialOk;
}

void FakeLine::cancel(int port) {
  if (port >= 1 && port <= kMaxPort) ++ports_[port].cancels;
}

void FakeLine::begin_on_port(int port) {
  if (port >= 1 && port <= kMaxPort) cancels_seen_[std::this_thread::get_id()][port] = ports_[port].cancels;
}

bool FakeLine::cancelled(int port) const {
  const auto seen = cancels_seen_.find(std::this_thread::get_id());
  return port >= 1 && port <= kMaxPort && seen != cancels_seen_.end() && seen->second[port] != ports_[port].cancels;
}

}  // namespace qm4170::testing
