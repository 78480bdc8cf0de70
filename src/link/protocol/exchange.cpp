#include "exchange.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "bus_write.h"
#include "call_scope.h"
#include "frames.h"
#include "instrument_table.h"
#include "library_state.h"

namespace qm4170 {

namespace {

// Replies other than ACK, NAK and EOT repeat the select frame without counting
// against the retry limit; a line that keeps sending them gives up after this.
constexpr int kStrayReplyLimit = 16;

// Longest answer text read in one go; with ETX and NUL it fits the receive buffer.
constexpr std::size_t kMaxAnswerText = 255;

// The instrument ends every answer with CR LF, which callers do not receive.
constexpr std::size_t kAnswerTrailer = 2;

// A cancel ends a read while the instrument's reply may be on its way; the
// next exchange on the port lets the line settle this long (at most the
// port's time-out) before it drops what came, so that it does not take that
// reply for its own. A reply later still is the link's lot without sequence
// numbers, as after a time-out.
constexpr double kCancelledReplySettle = 0.02;

void expect_late_reply(int port) {
  SerialPorts& io = port_table();
  io[port].settle_until = io.now() + std::min(kCancelledReplySettle, io.timeout(port));
}

void flush_settled_input(int port) {
  SerialPorts& io = port_table();
  if (const double left = io[port].settle_until - io.now(); left > 0.0) io.delay(left);
  io.flush_input(port);
}

// The link code of a read that failed: a cancel keeps its own.
int read_failure(int port, int serial_error) {
  if (serial_error != kSerialCancelled) return qm4170_ERR_SERIAL_IO;
  expect_late_reply(port);
  return qm4170_ERR_CANCELLED;
}

int write_frame(int port, std::size_t length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(call_state().frame.data());
  return bus_write(port, {bytes, length}) != 0 ? qm4170_ERR_SERIAL_IO : qm4170_SUCCESS;
}

// Reads up to the start of an answer; false when the instrument answered EOT
// instead. The answer starts with STX, which the block check does not cover:
// on the first read any other first byte is noise that struck the STX, and is
// dropped so that the text behind it is read. On a repetition (after a NAK)
// another first byte is the rest of the answer that failed its block check,
// with the repetition behind it: the bytes up to the next STX are skipped,
// for one time-out at the most, so that the tail of a bad answer is never
// read as the repetition. After a time-out the text read that follows fails
// on its own.
bool answer_follows(int port, bool repetition) {
  SerialPorts& io = port_table();
  const int first = io.read_byte(port);
  if (first == EOT) return false;
  if (repetition && first >= 0 && first != STX) {
    auto* skipped = reinterpret_cast<std::uint8_t*>(call_state().receive.data());
    io.read_until(port, std::span(skipped, kMaxAnswerText + 3), STX);
  }
  return true;
}

}  // namespace

int select_exchange(int handle, std::string_view code, std::string_view text) {
  auto& state = call_state();
  const std::optional<InstrumentSlot> instrument = call_slot(handle);
  if (!instrument) return qm4170_ERR_CLOSED_DURING_CALL;
  const InstrumentSlot& slot = *instrument;
  const PortLock port_lock(slot.port);
  const std::size_t length = build_frame(slot, code, text);
  state.retry_counter = 0;
  for (int stray_replies = 0;;) {
    flush_settled_input(slot.port);
    if (int status = write_frame(slot.port, length); status != 0) return status;
    const int reply = port_table().read_byte(slot.port);
    if (reply < 0) return read_failure(slot.port, reply);
    switch (reply) {
      case ACK:
        return qm4170_SUCCESS;
      case EOT:
        return qm4170_ERR_NO_ANSWER;
      case NAK:
        if (state.retry_counter >= state.link.retry_limit) return qm4170_ERR_RETRIES_EXHAUSTED;
        ++state.retry_counter;
        break;
      default:
        if (++stray_replies > kStrayReplyLimit) return qm4170_ERR_SERIAL_IO;
        break;
    }
  }
}

int read_answer(int handle, char* answer) {
  auto& state = call_state();
  SerialPorts& io = port_table();
  const std::optional<InstrumentSlot> instrument = call_slot(handle);
  if (!instrument) return qm4170_ERR_CLOSED_DURING_CALL;
  const int port = instrument->port;
  const PortLock port_lock(port);
  state.retry_counter = 0;
  for (;;) {
    if (!answer_follows(port, state.retry_counter > 0)) return qm4170_ERR_NO_ANSWER;
    auto* text = reinterpret_cast<std::uint8_t*>(state.receive.data());
    const Transfer text_read = io.read_until(port, std::span(text, kMaxAnswerText), ETX);
    if (text_read.error != 0) return read_failure(port, text_read.error);
    int received_check = 0;
    if (state.link.block_check == 1) {
      received_check = io.read_byte(port);
      if (received_check < 0) return read_failure(port, received_check);
    }
    const std::size_t read = text_read.count;
    state.receive[read] = ETX;
    state.receive[read + 1] = '\0';
    const std::size_t length = std::strlen(state.receive.data());
    std::memcpy(state.check.data(), state.receive.data(), length + 1);
    if (state.link.block_check == 1 && received_check != compute_block_check(state.check.data())) {
      bus_write_byte(port, NAK);
      if (state.retry_counter >= state.link.retry_limit) return qm4170_ERR_RETRIES_EXHAUSTED;
      ++state.retry_counter;
      continue;
    }
    bus_write_byte(port, ACK);
    if (answer != nullptr) {
      // Less the ETX and the trailer; a shorter answer arrives as an empty text.
      const std::size_t kept = length > kAnswerTrailer + 1 ? length - kAnswerTrailer - 1 : 0;
      std::memmove(answer, state.receive.data(), kept);
      answer[kept] = '\0';
    }
    return qm4170_SUCCESS;
  }
}

int poll_exchange(int handle, std::string_view code, char* answer) {
  const std::optional<InstrumentSlot> instrument = call_slot(handle);
  if (!instrument) return qm4170_ERR_CLOSED_DURING_CALL;
  const InstrumentSlot& slot = *instrument;
  const int port = slot.port;
  const PortLock port_lock(port);
  flush_settled_input(port);
  const std::size_t length = build_frame(slot, code, {});
  if (int status = write_frame(port, length); status != 0) return status;
  if (int status = read_answer(handle, answer); status != 0) return status;
  // The closing byte, EOT as a rule; its absence is no failure, but a cancel
  // may leave it on its way.
  if (port_table().read_byte(port) == kSerialCancelled) expect_late_reply(port);
  return qm4170_SUCCESS;
}

}  // namespace qm4170
