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

FakeLine::PortState* FakeLine::open_port(int port) {
  if (port < 1 || port > kMaxPort || !ports_[port].open) {
    error_ = port < 0 || port > kMaxPort ? kSerialBadPort : kSerialNotOpen;
    return nullptr;
  }
  error_ = 0;
  return &ports_[port];
}

void FakeLine::BindDevice(int port, const char* device) { port_state(port).device = device; }

void FakeLine::OpenComConfig(int port, int baud) {
  if (port < 1 || port > kMaxPort) {
    error_ = kSerialBadPort;
    return;
  }
  events_.push_back({LineEvent::kOpen, port, {}, baud, 0.0, now_});
  PortState& p = ports_[port];
  const int opening = p.openings++;
  if (opening >= p.first_failing && opening <= p.last_failing) {
    error_ = kSerialOpenFailed;
    return;
  }
  p.open = true;
  p.baud = baud;
  error_ = 0;
}

void FakeLine::fail_opens(int port, int skipped, int count) {
  PortState& p = port_state(port);
  p.first_failing = p.openings + skipped;
  p.last_failing = count == kForever ? kForever : p.first_failing + count - 1;
}

void FakeLine::SetComTime(int port, double seconds) {
  PortState* p = open_port(port);
  if (p == nullptr) return;
  if (p->set_time_fails) {
    error_ = kSerialConfigFailed;
    return;
  }
  p->timeout = seconds;
}

int FakeLine::ComWrt(int port, std::span<const std::uint8_t> bytes) {
  PortState* p = open_port(port);
  if (p == nullptr) return error_;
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
  error_ = 0;
  return static_cast<int>(bytes.size());
}

int FakeLine::GetOutQLen(int port) {
  PortState* p = open_port(port);
  if (p == nullptr) return error_;
  const double left = p->sending_until - now_;
  return left > 0.0 ? static_cast<int>(std::ceil(left * p->baud / 10.0 - 1e-9)) : 0;
}

void FakeLine::ComSetEscape(int port, int code) {
  if (open_port(port) == nullptr) return;
  events_.push_back({LineEvent::kEscape, port, {}, code, 0.0, now_});
  const bool known = code == kEscapeNone || (code >= kSetRts && code <= kClearDtr);
  error_ = known ? 0 : kSerialNoSuchLine;
}

void FakeLine::FlushInQ(int port) {
  PortState* p = open_port(port);
  if (p == nullptr) return;
  events_.push_back({LineEvent::kFlush, port, {}, 0, 0.0, now_});
  while (!p->input.empty() && p->input.front().time <= now_) p->input.pop_front();
}

bool FakeLine::take(PortState& p, double deadline, std::uint8_t& byte) {
  if (p.input.empty() || p.input.front().time > deadline) {
    now_ = std::max(now_, deadline);
    error_ = kSerialTimeout;
    return false;
  }
  now_ = std::max(now_, p.input.front().time);
  byte = p.input.front().byte;
  p.input.pop_front();
  return true;
}

int FakeLine::ComRdByte(int port) {
  PortState* p = open_port(port);
  if (p == nullptr) return error_;
  std::uint8_t byte = 0;
  return take(*p, now_ + p->timeout, byte) ? byte : error_;
}

int FakeLine::ComRdTerm(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) {
  PortState* p = open_port(port);
  if (p == nullptr) return 0;
  const double deadline = now_ + p->timeout;
  std::size_t count = 0;
  for (std::uint8_t byte = 0; count < buffer.size(); buffer[count++] = byte) {
    if (!take(*p, deadline, byte)) return static_cast<int>(count);
    if (byte == terminator) break;
  }
  return static_cast<int>(count);
}

void FakeLine::Delay(double seconds) {
  events_.push_back({LineEvent::kDelay, 0, {}, 0, seconds, now_});
  if (seconds > 0.0) now_ += seconds;
}

}  // namespace qm4170::testing
