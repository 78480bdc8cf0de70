#include "messages.h"

#include <cstring>
#include <string_view>

#include "argument_checks.h"
#include "call_scope.h"
#include "exchange.h"
#include "frames.h"
#include "instrument_table.h"
#include "library_state.h"

namespace qm4170 {

namespace {

constexpr int kMessageCheck = -2;

// Puts the message and its line feed into the command buffer; the message may
// already lie there. Returns the message with its line feed, or fails the
// message check for a missing message or one that would not fit a frame.
int load_command(int instrument_id, const char* message, std::string_view& text) {
  auto& state = call_state();
  if (const int status = check_handle(instrument_id); status != 0) return status;
  const std::size_t length = message == nullptr ? kMaxMessage + 1 : strnlen(message, kMaxMessage + 1);
  if (length > kMaxMessage) return kMessageCheck;
  std::memmove(state.command.data(), message, length);
  state.command[length] = '\n';
  state.command[length + 1] = '\0';
  text = std::string_view(state.command.data(), length + 1);
  return qm4170_SUCCESS;
}

}  // namespace

int send_message(int instrument_id, const char* message) {
  std::string_view text;
  if (const int status = load_command(instrument_id, message, text); status != 0) return status;
  return select_exchange(instrument_id, kSelectCode, text);
}

// The select frame and the poll for its answer hold the port together: a
// select of another call's between them would take the instrument's answer
// (or, on another instrument of the bus, only make this call wait longer).
int query_message(int instrument_id, const char* query, char* answer) {
  std::string_view text;
  if (const int status = load_command(instrument_id, query, text); status != 0) return status;
  const PortLock port_lock(call_port(instrument_id));
  if (const int status = select_exchange(instrument_id, kSelectCode, text); status != 0) return status;
  return poll_exchange(instrument_id, kPollCode, answer);
}

int pause_between_polls(int instrument_id, double seconds) {
  return port_table().pause(call_port(instrument_id), seconds) == kSerialCancelled ? qm4170_ERR_CANCELLED
                                                                                   : qm4170_SUCCESS;
}

bool device_lost(int instrument_id) {
  const int port = call_port(instrument_id);
  const PortLock port_lock(port);
  return port_table().device_lost(port);
}

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_send_scpi(int instrumentID, const char* sendSCPIMessage) {
  const qm4170::CallScope call_scope;
  return qm4170::send_message(instrumentID, sendSCPIMessage);
}

extern "C" QM4170_API int QM4170_CALL qm4170_receive_scpi(int instrumentID, const char* sendSCPIMessage,
                                                          char* instrumentAnswers) {
  const qm4170::CallScope call_scope;
  return qm4170::query_message(instrumentID, sendSCPIMessage, instrumentAnswers);
}
