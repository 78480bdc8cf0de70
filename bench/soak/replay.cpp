/*
 * Runs a call once more against a scripted peer that steps through journal entries in order.
 * entries_of and without_first_round shape that list, replay puts a FakeLine under the library for
 * the one call, and ScriptedInstrument spends an entry on each poll or select frame except a
 * select it is told to fail. A mismatch does not stop the call; it sets a flag returned beside the
 * status and outputs.
 */
#include "replay.h"

#include <algorithm>
#include <string>
#include <utility>

#include "fake_line.h"
#include "frame_reader.h"
#include "library_state.h"
#include "line_fixture.h"

namespace qm4170::soak {

namespace {

using qm4170::testing::Bytes;
using qm4170::testing::FakeLine;
using qm4170sim::JournalEntry;

class ScriptedInstrument {
 public:
  ScriptedInstrument(std::span<const JournalEntry> meant, int refused_select)
      : meant_(meant), refused_select_(refused_select) {}

  void on_write(FakeLine& line, int port, std::span<const std::uint8_t> bytes, double after) {
    const std::string frame(bytes.begin(), bytes.end());
    auto reply = [&](const Bytes& out) { line.deliver(port, out, after); };
    // The ACK gets EOT and spends no entry, since the journal holds only messages and answers.
    if (frame == std::string(1, ACK)) return reply({EOT});
    const qm4170::testing::LibraryFrame read = qm4170::testing::read_frame(frame);
    if (read.kind == qm4170::testing::LibraryFrame::kOther) return diverge();
    const bool poll = read.kind == qm4170::testing::LibraryFrame::kPoll;
    // Selects count from 0, so a refused_select of 2 turns away the third and -1 none. Returning
    // before next_entry() keeps the entry for the next frame.
    if (!poll && selects_++ == refused_select_) return reply({EOT});
    const JournalEntry* next = next_entry();
    if (poll) {
      if (next == nullptr || (next->kind != JournalEntry::kAnswer && next->kind != JournalEntry::kNoAnswer)) {
        return diverge(line, port, after);
      }
      if (next->kind == JournalEntry::kNoAnswer) return reply({EOT});
      return reply(qm4170::testing::answer_bytes(next->text, true));
    }
    const std::string& message = read.message;
    const bool taken = next != nullptr && next->kind == JournalEntry::kTaken;
    if ((!taken && (next == nullptr || next->kind != JournalEntry::kRefused)) || next->text != message) {
      return diverge(line, port, after);
    }
    reply({static_cast<std::uint8_t>(taken ? ACK : EOT)});
  }

  // Entries left over count too, as when the call stops early, so this is meaningful only after
  // the call has returned.
  [[nodiscard]] bool diverged() const { return diverged_ || used_ != meant_.size(); }

 private:
  // The index moves on even if the entry then fails to match. Past the end the result is null,
  // which on_write takes as divergence.
  const JournalEntry* next_entry() { return used_ < meant_.size() ? &meant_[used_++] : nullptr; }
  void diverge() { diverged_ = true; }
  void diverge(FakeLine& line, int port, double after) {
    diverged_ = true;
    line.deliver(port, Bytes{EOT}, after);
  }

  std::span<const JournalEntry> meant_;
  std::size_t used_ = 0;
  int refused_select_;
  int selects_ = 0;
  bool diverged_ = false;
};

}  // namespace

// A message taken twice in a row is one select frame that the library sent
// again because noise stood in for the instrument's ACK: the call's messages
// hold it once.
std::vector<JournalEntry> entries_of(std::span<const JournalEntry> entries, qm4170sim::Address address) {
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : entries) {
    // Compared with the last entry kept, so other instruments' entries in between do not hide a
    // repeat, but an answer from this one does: taken A, answer, taken A stays whole.
    const bool repeated = !out.empty() && e.kind == JournalEntry::kTaken && out.back().kind == JournalEntry::kTaken &&
                          out.back().text == e.text;
    if (e.address == address && !repeated) out.push_back(e);
  }
  return out;
}

std::optional<std::vector<JournalEntry>> without_first_round(std::span<const JournalEntry> entries) {
  const auto is_message = [](const JournalEntry& e) {
    return e.kind == JournalEntry::kTaken || e.kind == JournalEntry::kRefused;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_message(entries[i])) continue;
    const auto later = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries.end(),
                                    [&](const JournalEntry& e) { return is_message(e) && e.text == entries[i].text; });
    if (later == entries.end()) continue;
    // An answer, or the lack of one, right after the message goes with it. Taken Q, answer 0,
    // taken Q, answer 1 gives i = 0 and round = 2, leaving taken Q, answer 1.
    const std::size_t round = i + 1 < entries.size() && !is_message(entries[i + 1]) ? 2 : 1;
    std::vector<JournalEntry> out(entries.begin(), entries.end());
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(i + round));
    return out;
  }
  return std::nullopt;
}

Replayed replay(const Call& call, int handle, std::span<const JournalEntry> meant, const LinkSettings& link,
                bool failed_first_pass) {
  FakeLine line;
  ScriptedInstrument instrument(meant, failed_first_pass ? call.first_pass : -1);
  line.set_peer([&](FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) {
    instrument.on_write(l, port, bytes, after);
  });
  // The ports the soak runs on wait, devices open, while the call runs again on the line.
  SerialPorts real = std::exchange(port_table(), SerialPorts(line));
  line.open_port(link.port, link.baud);
  line.set_timeout(link.port, link.timeout);
  Replayed result;
  result.status = call.run(handle, result.outputs);
  // Must come before line goes out of scope, because the table it replaces was built on line.
  port_table() = std::move(real);
  result.diverged = instrument.diverged();
  return result;
}

}  // namespace qm4170::soak
