// The soak's judgement of each call and its tally.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <vector>
#include <string_view>

#include "journal.h"
#include "outputs.h"
#include "replay.h"
#include "workload.h"

namespace qm4170::soak {

// The messages each call sends on a sound line.
using MessageCounts = std::map<const Call*, int>;

// What one message may take at the most: its select frame (at most 260
// bytes) goes out at most 22 times (five repetitions after NAK, sixteen after
// a stray reply), each followed by one read of the reply; the poll frame (8
// bytes) is followed by at most six readings of the answer (four reads each:
// its first byte, the skip to STX, the text, the block check; and a 1-byte NAK
// or ACK) and the read of the closing byte. Every write costs its bytes' wire
// time and one character time more.
double message_bound(double timeout, double character_time);

struct Bounds {
  double timeout;
  double character_time;
  bool real_time;  // scheduling on a real line adds to each call
};

class Verdict {
 public:
  Verdict(MessageCounts counts, Bounds bounds, bool verbose);

  // Runs the call again from entries; the flag as replay()'s failed_first_pass.
  using Replay = std::function<Replayed(std::span<const qm4170sim::JournalEntry>, bool)>;

  // Judges one call to the instrument at `address` that returned `status`
  // after `took` seconds, with `meant` recorded meanwhile; `replay` runs it
  // again from entries of its instrument, for a call that succeeded. `wire`
  // is shown with a fault when verbose.
  void judge(const Call& call, qm4170sim::Address address, int status, double took, const Outputs& out,
             std::span<const qm4170sim::JournalEntry> meant, std::string_view wire, const Replay& replay);
  void set_leaked(std::size_t bytes) { leaked_ = bytes; }
  [[nodiscard]] bool clean() const;
  void report(std::FILE* out, double wall_seconds) const;

 private:
  void fault(const Call& call, const char* what, int status) const;
  // Whether a replay of the entries, or of them less rounds of a wait, each
  // with the wait's first pass sound or failed, delivers what the call did.
  [[nodiscard]] bool explained(const Call& call, const Outputs& out, std::vector<qm4170sim::JournalEntry> entries,
                               const Replay& replay, bool& diverged) const;
  void show(std::span<const qm4170sim::JournalEntry> meant, std::string_view wire) const;

  MessageCounts counts_;
  Bounds bounds_;
  bool verbose_;
  static constexpr int kLowestCode = -400;
  std::array<long, 1000> by_status_{};  // from kLowestCode up
  long other_status_ = 0;
  long exchanges_ = 0;
  long messages_ = 0;
  long false_successes_ = 0;
  long overruns_ = 0;
  long undocumented_ = 0;
  long blind_met_ = 0;
  long collisions_ = 0;      // blind corruptions delivered as sound answers
  long blind_failed_ = 0;    // ... in calls that failed all the same
  long blind_harmless_ = 0;  // ... in a part of the answer the call does not deliver
  long blind_in_scans_ = 0;  // not replayed: the scan has state of its own
  std::size_t leaked_ = 0;
  double longest_share_ = 0.0;  // of a call's bound
};

}  // namespace qm4170::soak
