// A call run again on a sound line, against an instrument that does exactly
// what the journal says the real one meant: takes or refuses the same
// messages, gives the same answers. What the call delivers there is what it
// should have delivered through the faults.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "journal.h"
#include "outputs.h"
#include "workload.h"

namespace qm4170::soak {

struct LinkSettings {
  int port = 1;
  int baud = 9600;
  double timeout = 0.5;
};

struct Replayed {
  int status = 0;
  Outputs outputs;
  bool diverged = false;  // the call sent other messages than the journal holds
};

// The entries of the instrument at `address`.
std::vector<qm4170sim::JournalEntry> entries_of(std::span<const qm4170sim::JournalEntry> entries,
                                                qm4170sim::Address address);

// The entries without the first round of a wait: the first message that is
// sent again later, with its answer. A wait goes on past a round that a fault
// spoiled, so the round that ended the real call may be a later one than the
// first the instrument meant to end it. Nothing when no message repeats.
std::optional<std::vector<qm4170sim::JournalEntry>> without_first_round(
    std::span<const qm4170sim::JournalEntry> entries);

// With `failed_first_pass`, the select frame that begins the call's first pass
// of its wait (Call::first_pass) is answered EOT and takes no entry: a frame
// that met silence on the line leaves no trace in the journal.
Replayed replay(const Call& call, int handle, std::span<const qm4170sim::JournalEntry> meant, const LinkSettings& link,
                bool failed_first_pass = false);

}  // namespace qm4170::soak
