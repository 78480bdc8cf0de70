#include "serial_ports.h"

#include <algorithm>
#include <utility>

#include "library_state.h"
#include "network_devices.h"
#include "port_trace.h"

namespace qm4170 {

namespace {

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

// The lost ports this thread's call has tried to open again: each at most
// once per call, whatever calls on other threads do meanwhile.
bool& reopen_tried(int port) { return call_state().reopen_tried[static_cast<std::size_t>(port)]; }

void close(Port& p) {
  p.device.reset();
  p.opened_device.clear();
  p.input.drop();
}

void lose(Port& p) {
  close(p);
  p.lost = true;
}

// Records why opening or setting up `path` failed (the status text where the
// system gave no words) and returns `error`.
int note_failure(Port& p, const std::string& path, const std::string& words, int error) {
  const std::string text = path + ": " + (words.empty() ? std::string(qm4170_status_text(error)) : words);
  const std::size_t kept = std::min(text.size(), kMaxFailureText);
  std::copy_n(text.begin(), kept, p.failure.begin());
  p.failure[kept] = '\0';
  return error;
}

// Closes the port and records the failure.
int failed(Port& p, const std::string& path, const std::string& words, int error) {
  close(p);
  return note_failure(p, path, words, error);
}

// Passes an operation's outcome through; one that found the device gone
// closes it and marks the port lost, with the device's words for the loss
// where it has some (what a server said as it hung up).
int checked(Port& p, int result) {
  if (result != kSerialDeviceLost) return result;
  if (const std::string words = p.device->failure(); !words.empty()) note_failure(p, p.opened_device, words, result);
  lose(p);
  return result;
}

}  // namespace

int PortDevice::set_escape(int code) {
  if (code == kEscapeNone) return kSerialOk;
  for (const Switch& s : kEscapeSwitches) {
    if (s.code == code) return set_line(s.line, s.on);
  }
  return kSerialNoSuchLine;
}

void SerialPorts::use(PortBackend& backend) {
  backend_ = &backend;
  for (int port = 1; port <= kMaxPort; ++port) {
    Port& p = (*this)[port];
    p.cancel = &backend.cancel_signal(port);
    p.settle_until = 0.0;  // a time on another backend's clock
  }
}

Port* SerialPorts::numbered(int port) { return port >= 1 && port <= kMaxPort ? &(*this)[port] : nullptr; }

int SerialPorts::bind_device(int port, const char* device) {
  Port* p = numbered(port);
  if (p == nullptr) return kSerialBadPort;
  p->bound_device = device;
  return kSerialOk;
}

void SerialPorts::refuse_device(int port, const std::string& device, const std::string& words) {
  if (Port* p = numbered(port); p != nullptr) note_failure(*p, device, words, kSerialOpenFailed);
}

std::string SerialPorts::failure_text(int port) {
  const Port* p = numbered(port);
  return p == nullptr ? std::string() : std::string(p->failure.data());
}

// A port already open on the same path keeps its device and is configured
// again; one bound to another path since is closed and opened anew, and so is
// one whose device has gone: its path names another device now (or none), or
// it fails as lost. A device that refuses the settings is closed. Each opening
// replaces the failure text.
int SerialPorts::open_port(int port, int baud) {
  Port* p = numbered(port);
  if (p == nullptr) return kSerialBadPort;
  p->failure[0] = '\0';
  const std::string path = path_of(port);
  if (p->device != nullptr && p->opened_device != path) close(*p);
  if (p->device != nullptr && !p->device->still_at(path)) lose(*p);
  p->baud = baud;
  reopen_tried(port) = true;
  if (p->device != nullptr) {
    if (const int error = configure(*p); error != kSerialDeviceLost) return error;
  }
  if (const int error = open_device_at(port, path, *p); error != 0) return error;
  return configure(*p);
}

void SerialPorts::set_opening_timeout(int port, double seconds) {
  if (Port* p = numbered(port); p != nullptr && (p->device == nullptr || p->lost)) p->timeout = seconds;
}

// A lost port keeps the time-out for its reopening.
int SerialPorts::set_timeout(int port, double seconds) {
  Port* p = numbered(port);
  if (p != nullptr && p->lost) p->timeout = seconds;
  if ((p = opened(port)) == nullptr) return closed_error(port);
  p->timeout = seconds;
  return p->device->set_timeout(seconds) ? kSerialOk : kSerialConfigFailed;
}

double SerialPorts::timeout(int port) {
  const Port* p = numbered(port);
  return p == nullptr ? 0.0 : p->timeout;
}

Transfer SerialPorts::write(int port, std::span<const std::uint8_t> bytes) {
  Port* p = opened(port);
  if (p == nullptr) return {0, closed_error(port)};
  Transfer written = p->device->write(bytes, now() + p->timeout);
  written.error = checked(*p, written.error);
  trace_bytes(*p, port, QM4170_TRACE_WRITE, bytes.data(), written.count);
  return written;
}

int SerialPorts::output_queue_length(int port) {
  Port* p = opened(port);
  return p == nullptr ? closed_error(port) : checked(*p, p->device->output_queue_length());
}

int SerialPorts::set_escape(int port, int code) {
  Port* p = opened(port);
  return p == nullptr ? closed_error(port) : checked(*p, p->device->set_escape(code));
}

int SerialPorts::set_rs485(int port, const Rs485Settings& settings) {
  Port* p = opened(port);
  if (p == nullptr) return not_open_error(port);
  const int result = p->device->set_rs485(settings);
  // What the link believes of the port: a refused mode is not kept.
  p->rs485 = result == kSerialOk ? settings : Rs485Settings{};
  trace_rs485(*p, port, settings, result);
  return result;
}

int SerialPorts::flush_input(int port) {
  Port* p = opened(port);
  if (p == nullptr) return closed_error(port);
  p->input.drop();
  return checked(*p, p->device->flush_input());
}

int SerialPorts::read_byte(int port) {
  Port* p = opened(port);
  if (p == nullptr) return closed_error(port);
  if (int error = fill(*p, now() + p->timeout); error != 0) return error;
  const std::uint8_t byte = p->input.take();
  trace_bytes(*p, port, QM4170_TRACE_READ, &byte, 1);
  return byte;
}

// A read that ended without an error and short of a full buffer read the
// terminator too, though it did not store it: the trace shows it.
Transfer SerialPorts::read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) {
  Port* p = opened(port);
  if (p == nullptr) return {0, closed_error(port)};
  const double deadline = now() + p->timeout;
  Transfer read;
  while (read.count < buffer.size()) {
    if ((read.error = fill(*p, deadline)) != 0) break;
    const std::uint8_t byte = p->input.take();
    if (byte == terminator) break;
    buffer[read.count++] = byte;
  }
  trace_bytes(*p, port, QM4170_TRACE_READ, buffer.data(), read.count);
  if (read.error == 0 && read.count < buffer.size()) trace_bytes(*p, port, QM4170_TRACE_READ, &terminator, 1);
  return read;
}

int SerialPorts::pause(int port, double seconds) {
  const Port* p = numbered(port);
  return p == nullptr ? kSerialBadPort : p->cancel->pause(seconds);
}

void SerialPorts::cancel(int port) {
  if (const Port* p = numbered(port); p != nullptr) p->cancel->raise();
}

void SerialPorts::begin_on_port(int port) {
  if (const Port* p = numbered(port); p != nullptr) p->cancel->begin_call();
}

void SerialPorts::end_on_port(int port) {
  if (const Port* p = numbered(port); p != nullptr) p->cancel->end_call();
}

void SerialPorts::forget_other_calls(int port, bool this_thread_on_port) {
  if (const Port* p = numbered(port); p != nullptr) p->cancel->forget_other_calls(this_thread_on_port);
}

void SerialPorts::begin_call() {
  call_state().reopen_tried = {};
  backend_->begin_call();
}

bool SerialPorts::device_lost(int port) {
  const Port* p = numbered(port);
  return p != nullptr && p->lost;
}

std::string SerialPorts::path_of(int port) {
  const std::string& bound = (*this)[port].bound_device;
  return bound.empty() ? backend_->default_device(port) : bound;
}

// Opening by path again resolves a link again: a device that came back under
// another name behind it is found.
Port* SerialPorts::opened(int port) {
  Port* p = numbered(port);
  if (p == nullptr) return nullptr;
  if (p->device == nullptr && p->lost && !reopen_tried(port)) {
    reopen_tried(port) = true;
    if (open_device_at(port, path_of(port), *p) == 0) configure(*p);
  }
  return p->device != nullptr ? p : nullptr;
}

int SerialPorts::closed_error(int port) { return device_lost(port) ? kSerialDeviceLost : not_open_error(port); }

// A network device name is opened here, the same on every backend; a path
// by the backend.
int SerialPorts::open_device_at(int port, const std::string& path, Port& p) {
  const auto connect = [&](const NetworkAddress& address, double seconds) {
    return backend_->connect_stream(port, address, seconds);
  };
  OpenedDevice opened =
      names_network_device(path) ? open_network_device(path, p.timeout, connect) : backend_->open_device(port, path);
  if (opened.device == nullptr) {
    const int error = p.lost && opened.error == kSerialOpenFailed ? kSerialDeviceLost : opened.error;
    return failed(p, path, opened.failure, error);
  }
  p.device = std::move(opened.device);
  p.opened_device = path;
  p.fresh = true;
  return kSerialOk;
}

int SerialPorts::configure(Port& p) {
  int error = p.device->configure(p.baud);
  if (error == kSerialOk && !p.device->set_timeout(p.timeout)) error = kSerialConfigFailed;
  if (error == kSerialOk) {
    if (p.fresh && p.rs485.enabled) p.device->set_rs485(p.rs485);
    p.fresh = false;
    p.lost = false;
  } else {
    // A device lost meanwhile leaves the port marked lost, with the words.
    const std::string path = p.opened_device;
    const std::string words = p.device->failure();
    if (checked(p, error) == kSerialDeviceLost) {
      note_failure(p, path, words, error);
    } else {
      failed(p, path, words, error);
    }
  }
  return error;
}

int SerialPorts::fill(Port& p, double deadline) {
  if (p.cancel->raised()) return kSerialCancelled;
  if (!p.input.empty()) return kSerialOk;
  const int received = checked(p, p.device->receive(p.input.bytes, deadline));
  if (received < 0) return received;
  p.input.begin = 0;
  p.input.end = static_cast<std::size_t>(received);
  return kSerialOk;
}

}  // namespace qm4170
