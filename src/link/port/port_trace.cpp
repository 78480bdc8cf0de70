#include "port_trace.h"

#include <string>

namespace qm4170 {

namespace {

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

}  // namespace

void trace_rs485(const Port& p, int port, const Rs485Settings& settings, int result) {
  if (p.trace.callback == nullptr) return;
  const std::string note = rs485_note(settings, result);
  trace_bytes(p, port, QM4170_TRACE_NOTE, reinterpret_cast<const std::uint8_t*>(note.data()), note.size());
}

}  // namespace qm4170
