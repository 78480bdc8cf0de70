// The trace of the line: a caller's callback sees every write and every byte
// read. While it is installed, a thin layer in front of the serial services
// reports what passes through; without it the library talks to the services
// directly and pays nothing. The callback runs under the call lock, so a call
// into the library from it would wait for that lock for ever.
#include "call_lock.h"
#include "library_state.h"

namespace qm4170 {

namespace {

class TracingServices final : public SerialServices {
 public:
  void install(SerialServices& line, qm4170_trace_callback callback, void* context) {
    line_ = &line;
    callback_ = callback;
    context_ = context;
  }
  [[nodiscard]] SerialServices* line() const { return line_; }

  void BindDevice(int port, const char* device) override { line_->BindDevice(port, device); }
  void OpenComConfig(int port, int baud) override { line_->OpenComConfig(port, baud); }
  void SetComTime(int port, double seconds) override { line_->SetComTime(port, seconds); }
  int ComWrt(int port, std::span<const std::uint8_t> bytes) override {
    const int written = line_->ComWrt(port, bytes);
    report(port, QM4170_TRACE_WRITE, bytes.data(), written > 0 ? written : 0);
    return written;
  }
  int GetOutQLen(int port) override { return line_->GetOutQLen(port); }
  void ComSetEscape(int port, int code) override { line_->ComSetEscape(port, code); }
  void FlushInQ(int port) override { line_->FlushInQ(port); }
  int ComRdByte(int port) override {
    const int byte = line_->ComRdByte(port);
    if (byte >= 0 && line_->GetRs232Err() == 0) {
      const auto value = static_cast<std::uint8_t>(byte);
      report(port, QM4170_TRACE_READ, &value, 1);
    }
    return byte;
  }
  int ComRdTerm(int port, std::span<std::uint8_t> buffer, std::uint8_t terminator) override {
    const int count = line_->ComRdTerm(port, buffer, terminator);
    report(port, QM4170_TRACE_READ, buffer.data(), count > 0 ? count : 0);
    // The terminator was read too, though not stored.
    if (line_->GetRs232Err() == 0 && count < static_cast<int>(buffer.size())) {
      report(port, QM4170_TRACE_READ, &terminator, 1);
    }
    return count;
  }
  int GetRs232Err() override { return line_->GetRs232Err(); }
  void Delay(double seconds) override { line_->Delay(seconds); }
  double Timer() override { return line_->Timer(); }

 private:
  void report(int port, int direction, const std::uint8_t* bytes, int count) const {
    if (count > 0) callback_(context_, port, direction, bytes, count);
  }

  SerialServices* line_ = nullptr;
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
  const qm4170::CallLock call_lock;
  using namespace qm4170;
  auto& state = library_state();
  TracingServices& layer = tracer();
  // The services behind the layer when it is in front of them.
  SerialServices* line = state.services == &layer ? layer.line() : state.services;
  if (callback == nullptr) {
    state.services = line;
  } else {
    layer.install(*line, callback, context);
    state.services = &layer;
  }
  return qm4170_SUCCESS;
}
