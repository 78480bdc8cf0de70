// The trace of the line: a caller's callback sees every write and every byte
// read, and a note of who switches a port's RS-485 transmitter. While it is
// installed, a thin layer in front of the serial services reports what passes
// through; without it the library talks to the services directly and pays
// nothing. The callback runs on the thread of the call, under the lock of
// the port it reports, so that it may run on several threads at once (one
// per port); a call into the library from it would wait for that lock for
// ever.
#include <string>

#include "call_scope.h"
#include "library_state.h"

namespace qm4170 {

namespace {

// What came of handing RTS to the driver, or of taking it back; nothing for
// a port that is not open.
std::string rs485_note(const Rs485Settings& settings, int result) {
  if (result != kSerialOk && result != kSerialNoSuchLine) return {};
  if (!settings.enabled) {
    return result == kSerialOk ? "RS-485: the driver's RS-485 mode is off"
                               : "RS-485: the driver did not leave its RS-485 mode";
  }
  if (result == kSerialNoSuchLine) return "RS-485: the driver has no RS-485 mode; the library switches RTS";
  return std::string("RS-485: the driver switches RTS: ") + (settings.rts_high_while_sending ? "high" : "low") +
         " while sending and for " + std::to_string(settings.delay_after_send_ms) + " ms after";
}

class TracingServices final : public SerialServices {
 public:
  // Under every port's lock: the callback is read under the lock of the port it reports.
  void install(SerialServices& line, qm4170_trace_callback callback, void* context) {
    line_ = &line;
    callback_ = callback;
    context_ = context;
  }
  [[nodiscard]] SerialServices* line() const { return line_; }

  int bind_device(int port, const char* device) override { return line_.get()->bind_device(port, device); }
  int open_port(int port, int baud) override { return line_.get()->open_port(port, baud); }
  std::string failure_text(int port) override { return line_.get()->failure_text(port); }
  int set_timeout(int port, double seconds) override { return line_.get()->set_timeout(port, seconds); }
  void set_opening_timeout(int port, double seconds) override { line_.get()->set_opening_timeout(port, seconds); }
  double timeout(int port) override { return line_.get()->timeout(port); }
  Transfer write(int port, std::span<const std::uint8_t> bytes) override {
    const Transfer written = line_.get()->write(port, bytes);
    report(port, QM4170_TRACE_WRITE, bytes.data(), written.count);
    return written;
  }
  int output_queue_length(int port) override { return line_.get()->output_queue_length(port); }
  int set_escape(int port, int code) override { return line_.get()->set_escape(port, code); }
  int set_rs485(int port, const Rs485Settings& settings) override {
    const int result = line_.get()->set_rs485(port, settings);
    const std::string note = rs485_note(settings, result);
    report(port, QM4170_TRACE_NOTE, reinterpret_cast<const std::uint8_t*>(note.data()), note.size());
    return result;
  }
  int flush_input(int port) override { return line_.get()->flush_input(port); }
  int read_byte(int port) override {
    const int byte = line_.get()->read_byte(port);
    if (byte >= 0) {
      const auto value = static_cast<std::uint8_t>(byte);
      report(port, QM4170_TRACE_READ, &value, 1);
    }
    return byte;
  }
  Transfer read_until(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) override {
    const Transfer read = line_.get()->read_until(port, buffer, terminator);
    report(port, QM4170_TRACE_READ, buffer.data(), read.count);
    // A read that ended without an error and short of a full buffer read the
    // terminator too, though it did not store it.
    if (read.error == 0 && read.count < buffer.size()) report(port, QM4170_TRACE_READ, &terminator, 1);
    return read;
  }
  void begin_call() override { line_.get()->begin_call(); }
  bool device_lost(int port) override { return line_.get()->device_lost(port); }
  void delay(double seconds) override { line_.get()->delay(seconds); }
  int pause(int port, double seconds) override { return line_.get()->pause(port, seconds); }
  void cancel(int port) override { line_.get()->cancel(port); }
  void begin_on_port(int port) override { line_.get()->begin_on_port(port); }
  void end_on_port(int port) override { line_.get()->end_on_port(port); }
  void forget_other_calls(int port, bool this_thread_on_port) override {
    line_.get()->forget_other_calls(port, this_thread_on_port);
  }
  double now() override { return line_.get()->now(); }

 private:
  void report(int port, int direction, const std::uint8_t* bytes, std::size_t count) const {
    if (count > 0) callback_(context_, port, direction, bytes, static_cast<int>(count));
  }

  // Read by every call's operations, a cancel and a pause outside any lock among them.
  ServicesPointer line_ = nullptr;
  qm4170_trace_callback callback_ = nullptr;
  void* context_ = nullptr;
};

TracingServices& tracer() {
  static TracingServices instance;
  return instance;
}

}  // namespace

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_set_trace(qm4170_trace_callback callback, void* context) {
  const qm4170::CallScope call_scope;
  using namespace qm4170;
  const AllPortsLock all_ports;
  auto& state = library_state();
  TracingServices& layer = tracer();
  // The services behind the layer when it is in front of them.
  SerialServices* const current = state.services.get();
  SerialServices* line = current == &layer ? layer.line() : current;
  if (callback == nullptr) {
    state.services = line;
  } else {
    layer.install(*line, callback, context);
    state.services = &layer;
  }
  return qm4170_SUCCESS;
}
