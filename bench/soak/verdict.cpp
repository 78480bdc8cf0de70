/*
 * Sorts each finished call into the soak's tallies, with a line on stderr for a fault when
 * verbose. judge() checks the status, then the time and the buffers, and goes on to the results
 * only for a call that succeeded and is no scan. explained() then replays the call from the
 * journal until one replay gives the same outputs; a call it cannot account for is a false
 * success, or a collision if the journal marks a blind corruption. set_leaked() has to come before
 * clean() and report().
 */
#include "verdict.h"

#include <algorithm>

#include "qm4170.h"

namespace qm4170::soak {

namespace {

using qm4170sim::JournalEntry;

// Codes accepted from whichever call is made; a code beyond these has to stand in the call's
// also_returns.
constexpr int kExchangeCodes[] = {qm4170_SUCCESS, qm4170_ERR_SERIAL_IO, qm4170_ERR_RETRIES_EXHAUSTED,
                                  qm4170_ERR_NO_ANSWER};

// A call on a real line may be late by this much for the scheduler's sake.
constexpr double kSchedulingSlack = 0.25;

}  // namespace

// With a 0.5 s time-out at 9600 baud a character takes 10 / 9600 s, so the selects come to 22 *
// (0.271875 + 0.5) = 16.98 s, the poll to 12.52 s and the bound to about 29.5 s.
double message_bound(double timeout, double character_time) {
  constexpr int kSelects = 22;
  constexpr int kLongestFrame = 260;
  constexpr int kAnswerReadings = 6;
  const double selects = kSelects * ((kLongestFrame + 1) * character_time + timeout);
  const double poll = (8 + 1) * character_time + kAnswerReadings * (4 * timeout + 2 * character_time) + timeout;
  return selects + poll;
}

Verdict::Verdict(MessageCounts counts, Bounds bounds, bool verbose)
    : counts_(std::move(counts)), bounds_(bounds), verbose_(verbose) {}

void Verdict::fault(const Call& call, const char* what, int status) const {
  if (verbose_) std::fprintf(stderr, "exchange %ld, %s: %s (status %d)\n", exchanges_, call.name, what, status);
}

void Verdict::show(std::span<const JournalEntry> meant, std::string_view wire) const {
  if (!verbose_) return;
  for (const JournalEntry& e : meant) std::fprintf(stderr, "  meant: %s\n", qm4170sim::journal_line(e).c_str());
  std::fprintf(stderr, "  wire:%.*s\n", static_cast<int>(wire.size()), wire.data());
}

// Drops one round of the wait at a time and stops at the first match, or when no message repeats.
// diverged is left as the last replay set it, and judge() words its fault by that.
bool Verdict::explained(const Call& call, const Outputs& out, std::vector<JournalEntry> entries, const Replay& replay,
                        bool& diverged) const {
  for (;;) {
    for (const bool failed_first_pass : {false, true}) {
      if (failed_first_pass && call.first_pass < 0) break;
      const Replayed again = replay(entries, failed_first_pass);
      diverged = again.diverged;
      if (again.status == qm4170_SUCCESS && again.outputs == out && !again.diverged) return true;
    }
    auto fewer = call.round > 0 ? without_first_round(entries) : std::nullopt;
    if (!fewer) return false;
    entries = std::move(*fewer);
  }
}

void Verdict::judge(const Call& call, qm4170sim::Address address, int status, double took, const Outputs& out,
                    std::span<const JournalEntry> meant, std::string_view wire, const Replay& replay) {
  ++exchanges_;
  // With the lowest code at -400, status 0 falls at index 400 and 599 at 999; -401 or 600 goes to
  // other_status_.
  const int index = status - kLowestCode;
  ++(index >= 0 && index < static_cast<int>(by_status_.size()) ? by_status_[static_cast<std::size_t>(index)]
                                                               : other_status_);
  messages_ += std::ranges::count_if(
      meant, [](const JournalEntry& e) { return e.kind == JournalEntry::kTaken || e.kind == JournalEntry::kRefused; });

  const bool documented = std::ranges::find(kExchangeCodes, status) != std::end(kExchangeCodes) ||
                          std::ranges::find(call.also_returns, status) != call.also_returns.end();
  if (!documented) {
    ++undocumented_;
    fault(call, "undocumented code", status);
  }

  // During a scan the port waits a tenth of the time-out and 0.1 s more.
  const double timeout = std::max(bounds_.timeout, bounds_.timeout / 10 + 0.1);
  // counts_ is keyed by the address of the Call, so at() throws unless this very object was
  // counted. Adding call.round leaves room for one more round of a wait than the sound line
  // needed.
  const int messages = counts_.at(&call) + call.round;
  const double bound = messages * message_bound(timeout, bounds_.character_time) + call.wait +
                       (bounds_.real_time ? kSchedulingSlack : 0.0);
  longest_share_ = std::max(longest_share_, took / bound);
  // A call that is both late and past a buffer counts as one overrun, reported as late.
  if (took > bound || out.overrun()) {
    ++overruns_;
    fault(call, took > bound ? "took longer than its bound" : "wrote past a buffer", status);
  }

  const bool blind = std::ranges::any_of(meant, [](const JournalEntry& e) { return e.blind; });
  blind_met_ += blind;
  if (status != qm4170_SUCCESS) {
    blind_failed_ += blind;
    return;
  }
  if (call.scans) {
    blind_in_scans_ += blind;
    return;
  }
  bool diverged = false;
  if (explained(call, out, entries_of(meant, address), replay, diverged)) {
    blind_harmless_ += blind;
    return;
  }
  // The block check passes such a corruption, so the library cannot tell it from a sound answer;
  // it is tallied apart and clean() does not look at it.
  if (blind) {
    ++collisions_;
    fault(call, "a corruption the block check cannot show was delivered as sound", status);
    return;
  }
  ++false_successes_;
  show(meant, wire);
  fault(call,
        diverged ? "succeeded with other messages than the instrument took"
                 : "succeeded with other results than the instrument meant",
        status);
}

bool Verdict::clean() const { return false_successes_ == 0 && overruns_ == 0 && undocumented_ == 0 && leaked_ == 0; }

void Verdict::report(std::FILE* out, double wall_seconds) const {
  std::fprintf(out, "calls by status:");
  for (std::size_t i = 0; i < by_status_.size(); ++i) {
    if (by_status_[i] != 0) std::fprintf(out, " %d: %ld", static_cast<int>(i) + kLowestCode, by_status_[i]);
  }
  if (other_status_ != 0) std::fprintf(out, " other: %ld", other_status_);
  std::fprintf(out, "\nmessages the instruments took or refused: %ld\n", messages_);
  // The last four numbers add up to the first, since judge() puts a call with a blind entry in
  // exactly one of them.
  std::fprintf(out,
               "calls that met a corruption the block check cannot show: %ld; %ld delivered it as sound "
               "(block-check collisions), %ld failed all the same, %ld did not deliver the part it struck, "
               "%ld were scan probes\n",
               blind_met_, collisions_, blind_failed_, blind_harmless_, blind_in_scans_);
  std::fprintf(out, "longest call: %.1f %% of its bound; run time %.1f s\n", 100.0 * longest_share_, wall_seconds);
  std::fprintf(out,
               "%ld exchanges, %ld false successes, %ld bound overruns, %ld undocumented codes, %zu bytes leaked\n",
               exchanges_, false_successes_, overruns_, undocumented_, leaked_);
}

}  // namespace qm4170::soak
