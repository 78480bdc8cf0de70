/*
 * Runs numbered serial ports on top of the devices a backend supplies. Operations that need a
 * device look the port up through opened() and turn a null into an error with not_open_error().
 * Received bytes pass through one buffer per port: fill() gets a block from the device when the
 * buffer is empty, and read_byte() and read_until() take single bytes from it. Time-outs become
 * absolute deadlines on the backend's clock, and a raised cancel signal ends reads and pauses.
 */
#include "serial_ports.h"

#include <utility>

namespace qm4170 {

namespace {

// Maps an escape code to the modem line and level that set_escape hands to the device.
struct Switch {
  int code;
  ModemLine line;
  bool on;
};

constexpr std::array<Switch, 4> kEscapeSwitches{{
    {kSetRts, ModemLine::kRts, true},
    {kClearRts, ModemLine::kRts, false},
    {kSetDtr, ModemLine::kDtr, true},
    {kClearDtr, ModemLine::kDtr, false},
}};

}  // namespace

int SerialPorts::bind_device(int port, const char* device) {
  Port* p = numbered(port);
  if (p == nullptr) return kSerialBadPort;
  // A device that is already open stays in use until open_port compares the paths. The pointer
  // must not be null, as a string is assigned from it.
  p->bound_device = device;
  return kSerialOk;
}

std::string SerialPorts::failure_text(int port) {
  const Port* p = numbered(port);
  return p == nullptr ? std::string() : p->failure;
}

// A port already open on the same path keeps its device and is configured
// again; one bound to another path since is closed and opened anew, and a new
// device gets the driver's RS-485 mode the port was last given. A device that
// refuses the settings is closed. Each opening replaces the failure text.
int SerialPorts::open_port(int port, int baud) {
  Port* p = numbered(port);
  if (p == nullptr) return kSerialBadPort;
  p->failure.clear();
  std::string path = p->bound_device.empty() ? default_device(port) : p->bound_device;
  if (p->device != nullptr && p->opened_device != path) close(*p);
  const bool new_device = p->device == nullptr;
  if (new_device) {
    OpenedDevice opened = open_device(port, path);
    if (opened.device == nullptr) return failed(*p, path, opened.failure, opened.error);
    p->device = std::move(opened.device);
    p->opened_device = std::move(path);
  }
  if (!p->device->configure(baud) || !p->device->set_timeout(p->timeout)) {
    // A copy is needed: failed() takes the path by reference and closes the port, which clears
    // opened_device, before it builds the text.
    const std::string path_opened = p->opened_device;
    return failed(*p, path_opened, p->device->failure(), kSerialConfigFailed);
  }
  if (new_device && p->rs485.enabled) p->device->set_rs485(p->rs485);
  return kSerialOk;
}

int SerialPorts::set_timeout(int port, double seconds) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  // Stored before the device is asked, so a later open_port applies this value even if the device
  // refuses it now.
  p->timeout = seconds;
  return p->device->set_timeout(seconds) ? kSerialOk : kSerialConfigFailed;
}

Transfer SerialPorts::write(int port, std::span<const std::uint8_t> bytes) {
  Port* p = opened(port);
  if (p == nullptr) return {0, not_open_error(port)};
  return p->device->write(bytes, now() + p->timeout);
}

int SerialPorts::output_queue_length(int port) {
  Port* p = opened(port);
  return p == nullptr ? not_open_error(port) : p->device->output_queue_length();
}

int SerialPorts::set_escape(int port, int code) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  if (code == kEscapeNone) return kSerialOk;
  for (const Switch& s : kEscapeSwitches) {
    if (s.code == code) return p->device->set_line(s.line, s.on);
  }
  return kSerialNoSuchLine;
}

int SerialPorts::set_rs485(int port, const Rs485Settings& settings) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  const int result = p->device->set_rs485(settings);
  // What the link believes of the port: a refused mode is not kept.
  p->rs485 = result == kSerialOk ? settings : Rs485Settings{};
  return result;
}

int SerialPorts::flush_input(int port) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  // Both places are emptied; bytes left here would otherwise be read as the start of the next
  // answer.
  p->input.drop();
  return p->device->flush_input();
}

int SerialPorts::read_byte(int port) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  if (int error = fill(port, *p, now() + p->timeout); error != 0) return error;
  return p->input.take();
}

Transfer SerialPorts::read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) {
  Port* p = opened(port);
  if (p == nullptr) return {0, not_open_error(port)};
  // One deadline covers the whole read, so a slow trickle of bytes cannot extend it. Bytes already
  // buffered are still taken after it has passed.
  const double deadline = now() + p->timeout;
  Transfer read;
  // A full buffer ends the read without an error and leaves the terminator unread: with room for
  // 4, "ABCD" fills it and the terminator is the next byte read.
  while (read.count < buffer.size()) {
    if ((read.error = fill(port, *p, deadline)) != 0) break;
    const std::uint8_t byte = p->input.take();
    if (byte == terminator) break;
    buffer[read.count++] = byte;
  }
  return read;
}

int SerialPorts::pause(int port, double seconds) {
  if (numbered(port) == nullptr) return kSerialBadPort;
  CancelSignal& signal = cancel_signal(port);
  return signal.raised() ? kSerialCancelled : signal.wait_until(now() + seconds);
}

void SerialPorts::cancel(int port) {
  // Only the signal is touched, because the port's other fields belong to the holder of its lock.
  if (numbered(port) != nullptr) cancel_signal(port).raise();
}

void SerialPorts::clear_cancels() {
  for (int port = 1; port <= kMaxPort; ++port) cancel_signal(port).clear();
}

SerialPorts::Port* SerialPorts::numbered(int port) {
  // Port 1 is index 0 and port 4 is index 3; 0 and 5 give null.
  return port >= 1 && port <= kMaxPort ? &ports_[static_cast<std::size_t>(port - 1)] : nullptr;
}

SerialPorts::Port* SerialPorts::opened(int port) {
  Port* p = numbered(port);
  return p != nullptr && p->device != nullptr ? p : nullptr;
}

// The binding, time-out and RS-485 settings stay for the next opening. Buffered bytes go, so that
// none from the old device are read as the new one's.
void SerialPorts::close(Port& p) {
  p.device.reset();
  p.opened_device.clear();
  p.input.drop();
}

int SerialPorts::failed(Port& p, const std::string& path, const std::string& words, int error) {
  close(p);
  p.failure = path + ": " + (words.empty() ? std::string(qm4170_status_text(error)) : words);
  return error;
}

int SerialPorts::fill(int port, Port& p, double deadline) {
  // Tested before the buffer, so a cancelled call gets no more bytes even when some are waiting.
  if (cancel_signal(port).raised()) return kSerialCancelled;
  if (!p.input.empty()) return kSerialOk;
  const int received = p.device->receive(p.input.bytes, deadline);
  if (received < 0) return received;
  // Reached only with an empty buffer, so no unread byte is overwritten. The callers' take()
  // relies on receive() giving at least one byte on success.
  p.input.begin = 0;
  p.input.end = static_cast<std::size_t>(received);
  return kSerialOk;
}

}  // namespace qm4170
