/*
 * Splits the script into a queue of records and plays them back as replies to the library's
 * writes. Each write is classified by its bytes, and the reply may consume the front record.
 * Framed answers are also kept in their correct form, which is what a later NAK gets.
 */
#include "scripted_instrument.h"

#include "qm4170.h"

namespace qm4170::fuzzing {

using testing::Bytes;

namespace {

Bytes raw(std::string_view text) { return {text.begin(), text.end()}; }

bool is_single(std::span<const std::uint8_t> bytes, std::uint8_t byte) { return bytes.size() == 1 && bytes[0] == byte; }

}  // namespace

ScriptedInstrument::ScriptedInstrument(std::string_view script, bool block_check) : block_check_(block_check) {
  for (std::size_t start = 0; start < script.size();) {
    const std::size_t end = std::min(script.find('\n', start), script.size());
    // Records are views into the script, so its characters must outlive this object.
    records_.push_back(script.substr(start, end - start));
    start = end + 1;
  }
}

void ScriptedInstrument::on_write(testing::FakeLine& line, int port, std::span<const std::uint8_t> bytes,
                                  double after) {
  auto reply = [&](const Bytes& reply_bytes) { line.deliver(port, reply_bytes, after); };
  std::string_view rest;
  if (is_single(bytes, ACK)) return reply({EOT});
  // Raw and EOT replies leave last_answer_ alone, so a NAK after one repeats the framed answer
  // before it, or nothing if there was none.
  if (is_single(bytes, NAK)) return reply(take_marked('~', rest) ? wrong_answer(rest) : last_answer_);
  if (bytes.empty() || bytes[0] != EOT) return;
  if (bytes.back() == ENQ) return reply(poll_reply());
  reply(take_marked('s', rest) ? raw(rest) : Bytes{ACK});
}

Bytes ScriptedInstrument::poll_reply() {
  if (records_.empty()) return {};
  std::string_view record = records_.front();
  records_.pop_front();
  if (record.starts_with('.')) return {EOT};
  if (record.starts_with('!') || record.starts_with('s')) return raw(record.substr(1));
  if (record.starts_with('~')) return wrong_answer(record.substr(1));
  return last_answer_ = answer(record, false);
}

Bytes ScriptedInstrument::wrong_answer(std::string_view text) {
  // The correct frame is stored first, so the next NAK can recover.
  last_answer_ = answer(text, false);
  return answer(text, true);
}

Bytes ScriptedInstrument::answer(std::string_view text, bool wrong_check) const {
  Bytes frame{STX};
  frame.insert(frame.end(), text.begin(), text.end());
  frame.insert(frame.end(), {CR, '\n', ETX});
  unsigned check = 0;
  // Starts at 1 because STX is outside the check. Empty text gives 13 ^ 10 ^ 3 = 4, sent as 0x84,
  // or 0x85 when wrong.
  for (std::size_t i = 1; i < frame.size(); ++i) check ^= frame[i];
  if (block_check_) frame.push_back(static_cast<std::uint8_t>((check | 0x80U) ^ (wrong_check ? 1U : 0U)));
  return frame;
}

bool ScriptedInstrument::take_marked(char mark, std::string_view& rest) {
  // A record without the mark stays queued for a later write.
  if (records_.empty() || !records_.front().starts_with(mark)) return false;
  rest = records_.front().substr(1);
  records_.pop_front();
  return true;
}

}  // namespace qm4170::fuzzing
