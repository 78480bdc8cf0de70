// memory: the instrument's setting memories.
#include "commands.h"

namespace qm4170cli {

const char* const kMemoryUsage = R"(usage: qm4170 [options] memory store N
       qm4170 [options] memory recall N|factory|before-last-recall

  store N    stores the instrument's settings in memory N, 1..16
  recall N   puts back the settings of memory N (1..16; one never stored
             holds the factory settings); factory (0) the factory settings,
             before-last-recall (17) those in force before the latest recall
Fields: memory, action (stored, recalled). N is checked before anything is
sent (a usage error, exit status 2); a command the instrument refuses fails
with an execution error (309).
)";

namespace {

constexpr int kStoredMemories = 16;

// One row of the table that drives the command: the word typed, the participle shown in the output
// record, the inclusive range of memory numbers, and the library function, which takes the handle
// and then the number. Another action whose call has this shape needs only a row in kActions.
struct MemoryAction {
  const char* word;
  const char* done;
  int lowest;
  int highest;
  int(QM4170_CALL* call)(int, int);
};

// Recall reaches two memories more than store: the factory settings (0) and
// those before the latest recall (17).
constexpr MemoryAction kActions[] = {
    {"store", "stored", 1, kStoredMemories, qm4170_store_memory},
    {"recall", "recalled", 0, kStoredMemories + 1, qm4170_recall_memory},
};

// A lowest number of 0 marks the action that also takes names, so "factory" gives 0 and
// "before-last-recall" gives 16 + 1 = 17 for recall only. Other words, and names given to store,
// go to the range check with the row's bounds.
int memory_number(const MemoryAction& action, const std::string& word) {
  if (action.lowest == 0) {
    if (word == "factory") return 0;
    if (word == "before-last-recall") return kStoredMemories + 1;
  }
  return parse_int_in(word, std::string("memory ") + action.word, action.lowest, action.highest);
}

}  // namespace

int run_memory(Session& session, Output& out, const Words& words) {
  if (words.size() != 2) throw UsageError("wrong arguments; usage: qm4170 memory store|recall N");
  for (const MemoryAction& action : kActions) {
    if (words[0] != action.word) continue;
    // Settled before the library call, so that a word that is refused leaves the instrument's
    // memories untouched.
    const int number = memory_number(action, words[1]);
    run_checked(session, std::string(action.word) + " memory " + std::to_string(number),
                [&](int handle) { return action.call(handle, number); });
    out.records({{{"memory", int_value(number)}, {"action", text_value(action.done)}}});
    return kExitOk;
  }
  throw UsageError("memory: store or recall, not " + words[0]);
}

}  // namespace qm4170cli
