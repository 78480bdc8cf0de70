#include "line_traffic.h"

#include <array>
#include <mutex>
#include <utility>

#include "qm4170.h"
#include "readings.h"

namespace qm4170d {
namespace {

// What the trace has seen of one port since the last take. The trace runs
// under the port's lock, and the take on the bus's thread between its calls;
// the mutex keeps the two apart all the same, at no cost while uncontended.
struct PortCounts {
  std::mutex mutex;
  LineTraffic counts;
  bool reply_due = false;  // a select frame went out: the next byte read is the instrument's reply
};

std::array<PortCounts, 4> g_ports;

// A frame starts with EOT, the four address digits and its code: "sr" for a
// select frame, "po" for a poll frame.
constexpr std::size_t kCodeAt = 5;

bool has_code(const unsigned char* bytes, int count, const char (&code)[3]) {
  return count >= static_cast<int>(kCodeAt) + 2 && bytes[0] == QM4170_EOT && bytes[kCodeAt] == code[0] &&
         bytes[kCodeAt + 1] == code[1];
}

void QM4170_CALL count_traffic(void* /*context*/, int port, int direction, const unsigned char* bytes, int count) {
  if (port < 1 || port > static_cast<int>(g_ports.size()) || count <= 0) return;
  PortCounts& p = g_ports[static_cast<std::size_t>(port - 1)];
  std::lock_guard lock(p.mutex);
  LineTraffic& c = p.counts;
  if (direction == QM4170_TRACE_WRITE) {
    c.bytes_out += count;
    const bool select = has_code(bytes, count, "sr");
    if (select || has_code(bytes, count, "po")) ++c.exchanges;
    if (count == 1 && bytes[0] == QM4170_NAK) ++c.repeats_in;
    p.reply_due = select;
  } else if (direction == QM4170_TRACE_READ) {
    c.bytes_in += count;
    if (p.reply_due && bytes[0] == QM4170_NAK) ++c.repeats_out;
    p.reply_due = false;
  }
}

}  // namespace

bool LineTraffic::empty() const {
  return exchanges == 0 && repeats_out == 0 && repeats_in == 0 && timeouts == 0 && bytes_out == 0 && bytes_in == 0;
}

// The counts start from zero with the trace.
LineTrace::LineTrace() {
  for (PortCounts& p : g_ports) {
    std::lock_guard lock(p.mutex);
    p.counts = {};
    p.reply_due = false;
  }
  qm4170_set_trace(count_traffic, nullptr);
}

LineTrace::~LineTrace() { qm4170_set_trace(nullptr, nullptr); }

LineTraffic take_line_traffic(int port, const std::string& bus, int baud) {
  LineTraffic taken;
  if (port >= 1 && port <= static_cast<int>(g_ports.size())) {
    PortCounts& p = g_ports[static_cast<std::size_t>(port - 1)];
    std::lock_guard lock(p.mutex);
    taken = std::exchange(p.counts, {});
  }
  taken.bus = bus;
  taken.time_ms = utc_now_ms();
  taken.busy_s = static_cast<double>(taken.bytes_out + taken.bytes_in) * kBitsPerCharacter / baud;
  return taken;
}

bool is_timeout(int status) {
  switch (status) {
    case qm4170_ERR_SERIAL_IO:
    case qm4170_ERR_TIMEOUT:
    case qm4170_ERR_START_TIMEOUT:
    case qm4170_ERR_PORT_TIMEOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace qm4170d
