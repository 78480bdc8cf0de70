// peak and tare: the two corrections of the input, their states and values.
#include <optional>

#include "commands.h"
#include "settings.h"

namespace qm4170cli {

// Switches one of two input corrections when a word is given, then reads the state back from the
// instrument and prints it with its values as a single record. Both commands share state_given,
// which turns the optional word into 0 or 1 before the session is touched, so surplus words are
// refused without opening the instrument. The printed state is the one read back, not the one
// asked for.
const char* const kPeakUsage = R"(usage: qm4170 [options] peak [on|off|reset]

Prints the state of peak detection and the minimum, maximum and their
difference of the results since it was switched on (0 before the first).
  on, reset   starts peak detection afresh, then prints
  off         stops it
Fields: state (on, off), minimum, maximum, difference. A command the instrument
refuses fails with an execution error (309).
)";

const char* const kTareUsage = R"(usage: qm4170 [options] tare [on|off]

Prints the state of tare and the tare value, which later results have
subtracted; "-" (null in JSON) while tare is off.
  on    tares to the input at that moment: waits until the instrument reports
        that taring has finished (up to 30 s, 351 after that), then prints
  off   switches tare off, then prints
Fields: state (on, off), value. A command the instrument refuses fails with an
execution error (309).
)";

namespace {

// In the order of the state numbers that state_word prints: 0 off, 1 on.
const std::vector<std::string> kStates{"off", "on"};

const char* state_word(int state) { return state != 0 ? "on" : "off"; }

// The state word of words[0] (also "reset" for peak), or none.
std::optional<int> state_given(const Words& words, const char* command, std::initializer_list<const char*> also_on) {
  if (words.size() > 1) throw UsageError(std::string(command) + ": unexpected " + words[1]);
  if (words.empty()) return std::nullopt;
  // Looked at before parse_name, since kStates has no "reset"; for peak that word gives 1, the
  // same as "on".
  for (const char* word : also_on) {
    if (words[0] == word) return 1;
  }
  return parse_name(words[0], kStates, command);
}

}  // namespace

int run_peak(Session& session, Output& out, const Words& words) {
  // Tests whether a word was given, not its value: "off" holds 0 and still switches, while no word
  // goes straight to the reading.
  if (const auto state = state_given(words, "peak", {"reset"})) {
    run_checked(session, "peak detection " + std::string(state_word(*state)),
                [&](int handle) { return qm4170_peak_detection_state(handle, *state); });
  }
  int state = 0;
  double minimum = 0.0;
  double maximum = 0.0;
  double difference = 0.0;
  // handle() opens the instrument on first use and returns the same handle afterwards. check
  // throws on a failed status, so no record is printed from values that were not read.
  session.check(qm4170_read_peak_detection_state(session.handle(), &state), "peak detection state");
  session.check(qm4170_read_peak_values(session.handle(), &minimum, &maximum, &difference), "peak values");
  out.records({{{"state", text_value(state_word(state))},
                {"minimum", real_value(minimum)},
                {"maximum", real_value(maximum)},
                {"difference", real_value(difference)}}});
  return kExitOk;
}

int run_tare(Session& session, Output& out, const Words& words) {
  if (const auto state = state_given(words, "tare", {})) {
    run_checked(session, "tare " + std::string(state_word(*state)),
                [&](int handle) { return qm4170_tare_state(handle, *state); });
  }
  int state = 0;
  session.check(qm4170_read_tare_state(session.handle(), &state), "tare state");
  // The instrument reports a finished tare only while tare is on: off, the
  // value would be waited for in vain.
  Value value = null_value();
  if (state != 0) {
    double tare = 0.0;
    session.check(qm4170_read_tare_value(session.handle(), &tare), "tare value");
    value = real_value(tare);
  }
  out.records({{{"state", text_value(state_word(state))}, {"value", value}}});
  return kExitOk;
}

}  // namespace qm4170cli
