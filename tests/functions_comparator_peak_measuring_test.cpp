// The limit comparator, peak detection and tare, the measurement and the
// instrument status: the commands on the wire, the argument checks, the
// decoding of answers, the waits on the virtual clock, and a few rounds with
// the simulated instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus.h"
#include "function_fixture.h"
#include "sim_peer.h"

namespace qm4170::testing {
namespace {

using Messages = std::vector<std::string>;

// The sentinels differ from each number the scripted answers in these tests decode to, so an
// output still holding one was not written by the call under test.
constexpr int kUntouchedInt = -77;
constexpr double kUntouchedReal = -77.5;
// Must stay the same text as the three literals in Outputs: an array cannot be initialised from
// this pointer, so the word is repeated there, and untouched() compares against this one.
constexpr const char* kUntouchedText = "untouched";

// Outputs that a call must leave alone unless it fills them.
struct Outputs {
  int i[2] = {kUntouchedInt, kUntouchedInt};
  // Four places, because the reader of the four comparator limits fills that many reals in one
  // call.
  double d[4] = {kUntouchedReal, kUntouchedReal, kUntouchedReal, kUntouchedReal};
  char unit[qm4170_MAX_CMD] = "untouched";
  char comp[qm4170_MAX_CMD] = "untouched";
  // Unsigned, unlike the two buffers above, since the string reader of the measurement takes its
  // outputs as unsigned char; text() turns it back for the string comparisons.
  unsigned char value[qm4170_MAX_CMD] = "untouched";

  // Exact comparison of the reals is sound: -77.5 has an exact binary form, and a NaN stored by a
  // reader compares unequal, so it counts as touched.
  [[nodiscard]] bool untouched() const {
    return i[0] == kUntouchedInt && i[1] == kUntouchedInt && d[0] == kUntouchedReal && d[1] == kUntouchedReal &&
           d[2] == kUntouchedReal && d[3] == kUntouchedReal && std::strcmp(unit, kUntouchedText) == 0 &&
           std::strcmp(comp, kUntouchedText) == 0 && std::strcmp(text(value), kUntouchedText) == 0;
  }
  static const char* text(const unsigned char* t) { return reinterpret_cast<const char*>(t); }
};

using Call = std::function<int(int handle)>;

// One row for expect_sends: a label for the failure trace, the call, which gets its handle as an
// argument, and the complete list of messages it must produce, in order.
struct Sends {
  const char* name;
  Call call;
  Messages sent;
};

// The scripted instrument, with two more ways to answer: by a rule of the
// query and the time, and with silence.
class Instrument : public FunctionTest {
 protected:
  // Drops what the base set-up recorded on the line, so that timeline() and the checks for an
  // empty event list see only what the test itself causes.
  void SetUp() override {
    FunctionTest::SetUp();
    line.clear_events();
  }

  struct Reply {
    // A default Reply is therefore an EOT at once. What an EOT means depends on the caller: the
    // fetch loop polls on, while the tare wait ends with qm4170_ERR_NO_ANSWER.
    std::optional<std::string> text;  // none: EOT
    double late = 0.0;                // seconds the answer is held back
  };
  // Answers every poll by `rule`, from the query it follows and the seconds
  // since this call. From the first select frame at `silent_from` seconds or
  // later on, the instrument still takes note of each message but replies
  // nothing to any frame.
  using Rule = std::function<Reply(const std::string& query, double since)>;
  // Replaces the line's peer, so the `answers` queue and fail_message() play no part from here on.
  // The clock for `since` and since_start() restarts with this call, which is why it is made right
  // before the call under test.
  void answer_by(Rule rule, double silent_from = std::numeric_limits<double>::infinity()) {
    start = line.now();
    // The lambda is mutable because `silent` is its own state, kept from frame to frame and
    // started afresh with each answer_by().
    line.set_peer([this, rule = std::move(rule), silent_from, silent = false](
                      FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) mutable {
      const std::string frame(bytes.begin(), bytes.end());
      const double since = l.now() - start;
      const LibraryFrame read = read_frame(frame);
      const bool select = read.kind == LibraryFrame::kSelect;
      if (select) messages.push_back(read.message);
      // Silence begins only with a select and then stays. A query selected before `silent_from`
      // still gets its poll answered, and the select that starts the silence is already in
      // `messages`, so the counts include it although it gets no ACK.
      silent = silent || (select && since >= silent_from);
      if (silent) return;
      if (select) return l.deliver(port, Bytes{ACK}, after);
      // A lone ACK is the library confirming the answer it has just read; the EOT tells it that
      // nothing more follows.
      if (frame == std::string(1, ACK)) return l.deliver(port, Bytes{EOT}, after);
      if (read.kind != LibraryFrame::kPoll) return;
      // The rule sees the last selected message as the query, so a poll must come after at least
      // one select. `since` is the time the poll arrives, not the time the answer lands: a rule
      // asked at 29.5 s with 0.9 s of delay is heard at about 30.4 s.
      const Reply reply = rule(messages.back(), since);
      l.deliver(port, reply.text ? answer_bytes(*reply.text, true) : Bytes{EOT}, after + reply.late);
    });
  }
  [[nodiscard]] double since_start() const { return line.now() - start; }

  // The messages and the waits of the function set, in order; the wire times
  // of the writes, below 0.05 s for frames as short as these, are left out.
  [[nodiscard]] Messages timeline() const {
    // Works from the line's events rather than from `messages`, because only the events hold the
    // waits and the writes in one common order. ACKs and polls are writes too, but they are no
    // selects and drop out.
    Messages out;
    for (const LineEvent& e : line.events()) {
      // to_string() rounds to six decimals, so small floating-point differences in a wait do not
      // show in the text that is compared.
      if (e.kind == LineEvent::kDelay && e.seconds >= 0.05) out.push_back("wait " + std::to_string(e.seconds));
      if (e.kind != LineEvent::kWrite) continue;
      const LibraryFrame read = read_frame(std::string(e.bytes.begin(), e.bytes.end()));
      if (read.kind == LibraryFrame::kSelect) out.push_back(read.message);
    }
    return out;
  }
  // How many messages are exactly `text`.
  [[nodiscard]] long count(const std::string& text) const { return std::ranges::count(messages, text); }

  // Every call in `cases` sends exactly its messages and returns 0; queries
  // are answered "1", which also acknowledges limits.
  void expect_sends(std::initializer_list<Sends> cases) {
    for (const Sends& c : cases) {
      SCOPED_TRACE(c.name);
      // Without this the list would still hold the messages of the case before.
      messages.clear();
      // Eight is more than the four queries of the longest reader here. Assigning, not appending,
      // also drops what the previous case left over.
      answers.assign(8, "1");
      EXPECT_EQ(c.call(kHandle), 0);
      EXPECT_EQ(messages, c.sent);
    }
    // Lets the rest of a test check for "nothing sent" from a clean start. The unused answers of
    // the last case stay queued.
    messages.clear();
    line.clear_events();
  }

  // The virtual time of the last answer_by(); since_start() means nothing useful before that call.
  double start = 0.0;
};

// Reads "wait 0.100000". It is built with the same to_string() as timeline(), so the two texts
// match exactly.
const std::string kWait = "wait " + std::to_string(0.1);

// ---- Comparator --------------------------------------------------------------

class Comparator : public Instrument {};

// Pins the selector numbers to their words: type 0 is DYN and 1 is STAT; control 0 to 3 are
// SINGLE, AVER, MIN and MAX. The answer "1" is none of these words, yet "read config" still
// returns 0, because a word without a match is not an error.
TEST_F(Comparator, EachFunctionSendsItsCommandsInOrder) {
  Outputs o;
  expect_sends(
      {{"state 0", [](int h) { return qm4170_comp_state(h, 0); }, {"CALC:LIM:STAT 0"}},
       {"state 1", [](int h) { return qm4170_comp_state(h, 1); }, {"CALC:LIM:STAT 1"}},
       {"read state", [&](int h) { return qm4170_read_comp_state(h, &o.i[0]); }, {"CALC:LIM:STAT?"}},
       {"read count", [&](int h) { return qm4170_read_comp_count(h, &o.i[0]); }, {"CALC:LIM:COUNT?"}},
       {"config 0,3", [](int h) { return qm4170_comp_config(h, 0, 3); }, {"CALC:LIM:TYPE DYN", "CALC:LIM:CONT MAX"}},
       {"config 1,0",
        [](int h) { return qm4170_comp_config(h, 1, 0); },
        {"CALC:LIM:TYPE STAT", "CALC:LIM:CONT SINGLE"}},
       {"config 0,1", [](int h) { return qm4170_comp_config(h, 0, 1); }, {"CALC:LIM:TYPE DYN", "CALC:LIM:CONT AVER"}},
       {"config 1,2", [](int h) { return qm4170_comp_config(h, 1, 2); }, {"CALC:LIM:TYPE STAT", "CALC:LIM:CONT MIN"}},
       {"read config",
        [&](int h) { return qm4170_read_comp_config(h, &o.i[0], &o.i[1]); },
        {"CALC:LIM:TYPE?", "CALC:LIM:CONT?"}},
       // The lower limit above the upper goes out as it is.
       {"two limits",
        [](int h) { return qm4170_comp_two_limit(h, 1.5, -2.25); },
        {"CALC:LIM:COUN 2", "CALC:LIM:LOW0 1.5", "CALC:LIM:UPP0 -2.25", "CALC:LIM:ACKNOWLEDGE?"}},
       {"read two limits",
        [&](int h) { return qm4170_read_comp_two_limit(h, &o.d[0], &o.d[1]); },
        {"CALC:LIM:LOW0?", "CALC:LIM:UPP0?"}},
       // Arguments lower1, lower2, upper1, upper2; on the wire window by window.
       {"four limits",
        [](int h) { return qm4170_comp_four_limit(h, 1, 2, 3, 4); },
        {"CALC:LIM:COUN 4", "CALC:LIM:LOW1 1", "CALC:LIM:UPP1 3", "CALC:LIM:LOW2 2", "CALC:LIM:UPP2 4",
         "CALC:LIM:ACKNOWLEDGE?"}},
       {"read four limits",
        [&](int h) { return qm4170_read_comp_four_limit(h, &o.d[0], &o.d[1], &o.d[2], &o.d[3]); },
        {"CALC:LIM:LOW1?", "CALC:LIM:UPP1?", "CALC:LIM:LOW2?", "CALC:LIM:UPP2?"}}});
}

// The codes give the order of the checks: -1 for the handle, then -2 and -3 for the arguments from
// left to right. The first check that fails decides, before anything goes out.
TEST_F(Comparator, ArgumentChecksSendNothingAndWriteNothing) {
  Outputs o;
  struct Case {
    const char* name;
    Call call;
    int code;
  };
  // The other arguments are valid here, so only the handle can cause the refusal. The list is a
  // named variable, which keeps its array alive until the loop below.
  const std::initializer_list<Case> handle_checked = {
      {"state", [](int h) { return qm4170_comp_state(h, 1); }, -1},
      {"read state", [&](int h) { return qm4170_read_comp_state(h, &o.i[0]); }, -1},
      {"read count", [&](int h) { return qm4170_read_comp_count(h, &o.i[0]); }, -1},
      {"config", [](int h) { return qm4170_comp_config(h, 1, 3); }, -1},
      {"read config", [&](int h) { return qm4170_read_comp_config(h, &o.i[0], &o.i[1]); }, -1},
      {"two limits", [](int h) { return qm4170_comp_two_limit(h, 1, 2); }, -1},
      {"read two limits", [&](int h) { return qm4170_read_comp_two_limit(h, &o.d[0], &o.d[1]); }, -1},
      {"four limits", [](int h) { return qm4170_comp_four_limit(h, 1, 2, 3, 4); }, -1},
      {"read four limits", [&](int h) { return qm4170_read_comp_four_limit(h, &o.d[0], &o.d[1], &o.d[2], &o.d[3]); },
       -1}};
  // With answers waiting, a call that got past its handle check would succeed and store a 1, which
  // untouched() at the end would show.
  answers.assign(8, "1");
  for (const Case& c : handle_checked) {
    for (int handle : {0, 101, -3}) {
      SCOPED_TRACE(std::string(c.name) + " with handle " + std::to_string(handle));
      EXPECT_EQ(c.call(handle), -1);
    }
  }
  for (const Case& c :
       {Case{"state -1", [](int h) { return qm4170_comp_state(h, -1); }, -2},
        Case{"state 2", [](int h) { return qm4170_comp_state(h, 2); }, -2},
        Case{"type -1", [](int h) { return qm4170_comp_config(h, -1, 0); }, -2},
        Case{"type 2", [](int h) { return qm4170_comp_config(h, 2, 0); }, -2},
        Case{"control -1", [](int h) { return qm4170_comp_config(h, 0, -1); }, -3},
        Case{"control 4 after a good type", [](int h) { return qm4170_comp_config(h, 1, 4); }, -3},
        Case{"both out of range: the type first", [](int h) { return qm4170_comp_config(h, 2, 4); }, -2},
        Case{"bad handle before bad state", [](int h) { return qm4170_comp_state(h + 100, 2); }, -1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(kHandle), c.code);
  }
  // Checked once after both loops; one message or one stored value from any call above is enough
  // to fail it.
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(o.untouched());
}

TEST_F(Comparator, ReadersStoreTheirAnswersInTheirOrder) {
  Outputs o;
  // The first two answers go to state and count, the next two to the pair of limits, the last four
  // to the windows. The reals 1.5 and -0.25 are exact in binary, so plain equality is enough
  // below.
  answer({"1", "+4", "+1.500000E+00", "-2.5E-01", "1", "3", "2", "4"});
  ASSERT_EQ(qm4170_read_comp_state(kHandle, &o.i[0]), 0);
  ASSERT_EQ(qm4170_read_comp_count(kHandle, &o.i[1]), 0);
  EXPECT_EQ(o.i[0], 1);
  EXPECT_EQ(o.i[1], 4);
  ASSERT_EQ(qm4170_read_comp_two_limit(kHandle, &o.d[0], &o.d[1]), 0);
  EXPECT_EQ(o.d[0], 1.5);
  EXPECT_EQ(o.d[1], -0.25);
  // Answered LOW1, UPP1, LOW2, UPP2 into lower1, lower2, upper1, upper2.
  double lower1 = 0, lower2 = 0, upper1 = 0, upper2 = 0;
  ASSERT_EQ(qm4170_read_comp_four_limit(kHandle, &lower1, &lower2, &upper1, &upper2), 0);
  EXPECT_EQ(lower1, 1);
  EXPECT_EQ(lower2, 2);
  EXPECT_EQ(upper1, 3);
  EXPECT_EQ(upper2, 4);
}

// An int reader keeps its output and says 302; a real output becomes NaN.
TEST_F(Comparator, AnswersWithoutANumber) {
  Outputs o;
  // In the order of the queries: state, count, LOW0, UPP0, then LOW1, UPP1, LOW2, UPP2. So "LOW"
  // lands in upper1 and "x" in lower2, while the good numbers around them are still stored.
  answer({"ON", "", "four", "n/a", "2", "LOW", "x", "4"});
  EXPECT_EQ(qm4170_read_comp_state(kHandle, &o.i[0]), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(qm4170_read_comp_count(kHandle, &o.i[1]), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(o.i[0], kUntouchedInt);
  EXPECT_EQ(o.i[1], kUntouchedInt);
  // The status is 0 although neither limit could be read. For reals the NaN is the only sign, so a
  // caller has to test the value as well as the status.
  EXPECT_EQ(qm4170_read_comp_two_limit(kHandle, &o.d[0], &o.d[1]), 0);
  EXPECT_TRUE(std::isnan(o.d[0]));
  EXPECT_TRUE(std::isnan(o.d[1]));
  double lower1 = 0, lower2 = 0, upper1 = 0, upper2 = 0;
  EXPECT_EQ(qm4170_read_comp_four_limit(kHandle, &lower1, &lower2, &upper1, &upper2), 0);
  EXPECT_EQ(lower1, 2);
  EXPECT_TRUE(std::isnan(upper1));
  EXPECT_TRUE(std::isnan(lower2));
  EXPECT_EQ(upper2, 4);
  EXPECT_EQ(messages.size(), 8U);
  // A null output is skipped; the other one is still written.
  messages.clear();
  answer({"7", "1.25", "2.5", "1", "2", "3", "4", "none"});
  EXPECT_EQ(qm4170_read_comp_state(kHandle, nullptr), 0);
  EXPECT_EQ(qm4170_read_comp_two_limit(kHandle, nullptr, &o.d[1]), 0);
  EXPECT_EQ(o.d[1], 2.5);
  EXPECT_EQ(qm4170_read_comp_four_limit(kHandle, nullptr, nullptr, nullptr, &o.d[3]), 0);
  EXPECT_EQ(o.d[3], 4);
  // The answer "none" would give qm4170_ERR_UNREADABLE with a real output; with a null output it
  // is not looked at and the call returns 0.
  EXPECT_EQ(qm4170_read_comp_count(kHandle, nullptr), 0);
  // One, two, four and one queries: a null output saves no exchange, only the storing.
  EXPECT_EQ(messages.size(), 8U);
}

TEST_F(Comparator, ConfigAnswersMapBackToSelectors) {
  struct Case {
    const char* type_answer;
    const char* control_answer;
    int type;
    int control;  // kUntouchedInt: no match, the output kept
  };
  // The word is taken after leading blanks and up to the next blank, then compared whole and with
  // its case: "STATIC" is not STAT, and "SINGLE," fails on its comma. A type without a match
  // becomes 0, the same as DYN, whereas a control without a match leaves its output alone.
  for (const Case& c : {Case{"DYN", "SINGLE", 0, 0}, Case{"STAT", "AVERAGE", 1, 1},
                        Case{"STAT rest", "MINIMUM rest", 1, 2}, Case{"  STAT", "\tMAXIMUM", 1, 3},
                        // The short forms of the commands, other cases and other words are no match.
                        Case{"stat", "AVER", 0, kUntouchedInt}, Case{"STATIC", "MIN", 0, kUntouchedInt},
                        Case{"DYN", "MAX", 0, kUntouchedInt}, Case{"", "maximum", 0, kUntouchedInt},
                        Case{"OTHER", "", 0, kUntouchedInt}, Case{"STAT", "SINGLE,", 1, kUntouchedInt}}) {
    SCOPED_TRACE(std::string(c.type_answer) + " / " + c.control_answer);
    answer({c.type_answer, c.control_answer});
    // Both start from the sentinel in each pass, so a type of 0 below was really written and not
    // left over from the case before.
    int type = kUntouchedInt;
    int control = kUntouchedInt;
    EXPECT_EQ(qm4170_read_comp_config(kHandle, &type, &control), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(control, c.control);
  }
  answer({"STAT", "MAXIMUM"});
  EXPECT_EQ(qm4170_read_comp_config(kHandle, nullptr, nullptr), 0);
  // Ten cases of two queries each, and two more for the call with null outputs, which still asks
  // for both.
  EXPECT_EQ(messages.size(), 22U);
}

TEST_F(Comparator, LimitsNotAcknowledgedReturn330AfterEveryLimitWasSent) {
  struct Case {
    const char* acknowledgement;
    int status;
  };
  // Any number other than zero counts as acknowledged, even a negative one. A zero in any
  // spelling, or an answer without a number, counts as refused.
  for (const Case& c : {Case{"1", 0}, Case{"2", 0}, Case{"-1", 0}, Case{"+1", 0}, Case{"0", 330}, Case{" 0", 330},
                        Case{"+0", 330}, Case{"", 330}, Case{"OK", 330}}) {
    SCOPED_TRACE(std::string("acknowledged \"") + c.acknowledgement + "\"");
    messages.clear();
    answer({c.acknowledgement});
    // The lower limit is above the upper, yet the status follows only the acknowledgement: the
    // library does not compare the limits itself.
    EXPECT_EQ(qm4170_comp_two_limit(kHandle, 5, 1), c.status);
    answer({c.acknowledgement});
    EXPECT_EQ(qm4170_comp_four_limit(kHandle, 1, 2, 3, 4), c.status);
    // Four messages for the two limits and six for the four limits. The total is the same for a
    // refusal, since the instrument is asked only after the last limit has gone out.
    EXPECT_EQ(messages.size(), 10U);
    EXPECT_EQ(messages.back(), "CALC:LIM:ACKNOWLEDGE?");
  }
}

TEST_F(Comparator, AFailingExchangeEndsTheCallThere) {
  struct Case {
    const char* name;
    Call call;
    int failing;  // the index of the message that gets EOT
  };
  Outputs o;
  // The index counts within one call. For the four limits, message 3 is LOW2, after COUN, LOW1 and
  // UPP1, and message 5 is the acknowledgement query; an EOT there is reported as no answer, not
  // as limits refused.
  for (const Case& c : {Case{"the type command", [](int h) { return qm4170_comp_config(h, 1, 2); }, 0},
                        Case{"the count command", [](int h) { return qm4170_comp_two_limit(h, 1, 2); }, 0},
                        Case{"LOW2", [](int h) { return qm4170_comp_four_limit(h, 1, 2, 3, 4); }, 3},
                        Case{"the acknowledgement", [](int h) { return qm4170_comp_four_limit(h, 1, 2, 3, 4); }, 5},
                        Case{"UPP0?", [&](int h) { return qm4170_read_comp_two_limit(h, &o.d[0], &o.d[1]); }, 1}}) {
    SCOPED_TRACE(c.name);
    messages.clear();
    answers.assign(4, "1");
    fail_message(c.failing);
    EXPECT_EQ(c.call(kHandle), qm4170_ERR_NO_ANSWER);
    // The failing message itself is recorded, so index 3 means four messages in all and nothing
    // after it.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(c.failing) + 1);
  }
  EXPECT_EQ(o.d[0], 1);  // written before the failing query
  EXPECT_EQ(o.d[1], kUntouchedReal);

  o = Outputs{};
  messages.clear();
  answers.assign({"1", "3", "2", "4"});
  // Message 2 is "CALC:LIM:LOW2?". The answers "1" and "3" are stored by then, so the caller is
  // left with the first window new and the second one old: outputs are written query by query, not
  // together at the end.
  fail_message(2);
  EXPECT_EQ(qm4170_read_comp_four_limit(kHandle, &o.d[0], &o.d[1], &o.d[2], &o.d[3]), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(o.d[0], 1);               // lower1
  EXPECT_EQ(o.d[2], 3);               // upper1
  EXPECT_EQ(o.d[1], kUntouchedReal);  // lower2
  EXPECT_EQ(o.d[3], kUntouchedReal);  // upper2

  messages.clear();
  answers.assign({"STAT", "MAXIMUM"});
  fail_message(1);
  o.i[0] = o.i[1] = kUntouchedInt;
  EXPECT_EQ(qm4170_read_comp_config(kHandle, &o.i[0], &o.i[1]), qm4170_ERR_NO_ANSWER);
  // STAT was decoded to 1 before the control query failed, so after an error the two outputs need
  // not belong together.
  EXPECT_EQ(o.i[0], 1);
  EXPECT_EQ(o.i[1], kUntouchedInt);
}

// ---- PeakDetection ---------------------------------------------------------------

class PeakDetection : public Instrument {};

TEST_F(PeakDetection, CommandsAndChecks) {
  Outputs o;
  expect_sends(
      {{"state 0", [](int h) { return qm4170_peak_detection_state(h, 0); }, {"SENS:EXTR:STAT 0"}},
       {"state 1", [](int h) { return qm4170_peak_detection_state(h, 1); }, {"SENS:EXTR:STAT 1"}},
       {"read state", [&](int h) { return qm4170_read_peak_detection_state(h, &o.i[0]); }, {"SENS:EXTR:STAT?"}},
       {"read values",
        [&](int h) { return qm4170_read_peak_values(h, &o.d[0], &o.d[1], &o.d[2]); },
        {"SENS:EXTR:DATA?"}}});
  EXPECT_EQ(o.i[0], 1);
  // A second set of outputs, because the calls above have already filled `o` and it could no
  // longer show that nothing was written.
  Outputs untouched;
  for (int handle : {0, 101}) {
    EXPECT_EQ(qm4170_peak_detection_state(handle, 1), -1);
    EXPECT_EQ(qm4170_read_peak_detection_state(handle, &untouched.i[0]), -1);
    EXPECT_EQ(qm4170_read_peak_values(handle, &untouched.d[0], &untouched.d[1], &untouched.d[2]), -1);
  }
  EXPECT_EQ(qm4170_peak_detection_state(kHandle, -1), -2);
  EXPECT_EQ(qm4170_peak_detection_state(kHandle, 2), -2);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(untouched.untouched());
}

TEST_F(PeakDetection, PeakValuesInTheOrderTheyStand) {
  constexpr double u = kUntouchedReal;
  // NaN is unequal to itself, so it serves only as a mark in the table; the loop below branches on
  // isnan() before it compares.
  constexpr double none = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* answer;
    double min, max, diff;
  };
  // Reading stops at the first field that is not a number: in "1,x,3" the 3 is neither moved up
  // nor kept in its place, and both later outputs become NaN. Blanks around the commas do no harm.
  // The status stays 0 throughout.
  for (const Case& c :
       {Case{"1.5,4.25,2.75", 1.5, 4.25, 2.75}, Case{"-1.000000E+00,+3.000000E+00,+4.000000E+00", -1, 3, 4},
        Case{" -2 , 0.5 ,2.5", -2, 0.5, 2.5},
        // Fewer than three values: the missing outputs are NaN.
        Case{"1.5,4.25", 1.5, 4.25, none}, Case{"7", 7, none, none}, Case{"", none, none, none},
        Case{"none", none, none, none}, Case{"1,x,3", 1, none, none}}) {
    SCOPED_TRACE(c.answer);
    answer({c.answer});
    double min = u, max = u, diff = u;
    EXPECT_EQ(qm4170_read_peak_values(kHandle, &min, &max, &diff), 0);
    for (const auto& [got, expected] : {std::pair{min, c.min}, std::pair{max, c.max}, std::pair{diff, c.diff}}) {
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_EQ(got, expected);
      }
    }
  }
  answer({"1,2,3"});
  double max = u;
  // A null output still uses up its field, so the maximum gets the second value, 2, and not the
  // first.
  EXPECT_EQ(qm4170_read_peak_values(kHandle, nullptr, &max, nullptr), 0);
  EXPECT_EQ(max, 2);
}

TEST_F(PeakDetection, AFailingExchangeIsReturnedAndWritesNothing) {
  Outputs o;
  fail_message(0);
  answer({"1,2,3"});
  EXPECT_EQ(qm4170_read_peak_values(kHandle, &o.d[0], &o.d[1], &o.d[2]), qm4170_ERR_NO_ANSWER);
  // The index counts from the last time `messages` was cleared. The read above left one message
  // there, so the next command is number 1.
  fail_message(1);
  EXPECT_EQ(qm4170_peak_detection_state(kHandle, 1), qm4170_ERR_NO_ANSWER);
  EXPECT_TRUE(o.untouched());
}

// ---- Tare ------------------------------------------------------------------------

class Tare : public Instrument {};

TEST_F(Tare, CommandsAndChecks) {
  Outputs o;
  // The reader of the tare value is not in this table: it polls until bit 512 is set, and the "1"
  // given here to every query never sets it.
  expect_sends({{"state 0", [](int h) { return qm4170_tare_state(h, 0); }, {"SENS:CORR:OFFS 0"}},
                {"state 1", [](int h) { return qm4170_tare_state(h, 1); }, {"SENS:CORR:OFFS 1"}},
                {"read state", [&](int h) { return qm4170_read_tare_state(h, &o.i[0]); }, {"SENS:CORR:OFFS?"}}});
  EXPECT_EQ(o.i[0], 1);
  Outputs untouched;
  for (int handle : {0, 101}) {
    EXPECT_EQ(qm4170_tare_state(handle, 1), -1);
    EXPECT_EQ(qm4170_read_tare_state(handle, &untouched.i[0]), -1);
    EXPECT_EQ(qm4170_read_tare_value(handle, &untouched.d[0]), -1);
  }
  EXPECT_EQ(qm4170_tare_state(kHandle, -1), -2);
  EXPECT_EQ(qm4170_tare_state(kHandle, 2), -2);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(line.events().empty());  // not even a wait
  EXPECT_TRUE(untouched.untouched());
}

// The wait ends on the bit, not on the whole number: 513 is 512 + 1 and 1536 is 1024 + 512, so
// both end it, while 256, 1024 and 1 do not. Only then is the value itself asked for.
TEST_F(Tare, ValueIsReadOnceTheTareBitIsSet) {
  struct Case {
    std::vector<std::string> conditions;  // the answers to the condition polls
    int polls;
  };
  // Only bit value 512 counts; an answer without a number is "not yet".
  for (const Case& c : {Case{{"512"}, 1}, Case{{"513"}, 1}, Case{{" +512"}, 1}, Case{{"256", "1024", "1", "1536"}, 4},
                        Case{{"", "busy", "0", "512"}, 4}}) {
    SCOPED_TRACE(c.conditions.back() + " after " + std::to_string(c.polls - 1));
    line.clear_events();
    messages.clear();
    answers.assign(c.conditions.begin(), c.conditions.end());
    // Appended behind the condition answers, so it is what the value query gets, provided the call
    // polls exactly as often as the case says.
    answer({"+2.500000E-01"});
    double value = kUntouchedReal;
    EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), 0);
    EXPECT_EQ(value, 0.25);
    Messages expected;
    for (int i = 0; i < c.polls; ++i) expected.insert(expected.end(), {":STAT:OPER:COND?", kWait});
    expected.push_back("SENS:CORR:DATA?");
    EXPECT_EQ(timeline(), expected);  // a wait after every poll, the last one too
  }
  answer({"512", "no value"});
  // As with the limits, a value that cannot be read gives NaN and status 0; only the condition
  // polls treat such an answer as "not yet".
  double value = kUntouchedReal;
  EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), 0);
  EXPECT_TRUE(std::isnan(value));
  answer({"512", "1.5"});
  EXPECT_EQ(qm4170_read_tare_value(kHandle, nullptr), 0);
}

TEST_F(Tare, WaitRunsOutAfterThirtySeconds) {
  struct Case {
    const char* name;
    Rule rule;
    int status;
  };
  // Gives the same text to any query. The pointer is captured, not the characters, which is fine
  // for the string literals passed below.
  const auto never = [](const char* condition) {
    return [condition](const std::string&, double) -> Reply { return {condition}; };
  };
  // The bit is set from `since` on, its answer held back 0.9 s: from 29.5 s
  // on it lands after 30 s of waiting, too late.
  const auto set_from = [](double since) {
    return [since](const std::string& query, double now) -> Reply {
      if (query == "SENS:CORR:DATA?") return {"1"};
      return now < since ? Reply{"0"} : Reply{"512", 0.9};
    };
  };
  // With the answer held back 0.9 s, a bit set at 28.0 s is seen at about 29 s, in time. Set at
  // 29.5 s it is seen at about 30.4 s, and the pass counts as timed out although its answer
  // carried the bit.
  for (const Case& c :
       {Case{"bit never set", never("256"), qm4170_ERR_TIMEOUT},
        Case{"no number ever", never("ready"), qm4170_ERR_TIMEOUT}, Case{"bit in time", set_from(28.0), 0},
        Case{"bit in a pass that ends after 30 s", set_from(29.5), qm4170_ERR_TIMEOUT}}) {
    SCOPED_TRACE(c.name);
    line.clear_events();
    messages.clear();
    answer_by(c.rule);
    double value = kUntouchedReal;
    EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), c.status);
    if (c.status == 0) {
      EXPECT_EQ(value, 1);
      EXPECT_LT(since_start(), 30.0);
      continue;
    }
    EXPECT_EQ(value, kUntouchedReal);
    EXPECT_EQ(count("SENS:CORR:DATA?"), 0);
    // On a time-out the value query never goes out, so the condition polls must make up the whole
    // list of messages.
    const long polls = count(":STAT:OPER:COND?");
    EXPECT_EQ(polls, static_cast<long>(messages.size()));
    // A pass takes the 0.1 s wait plus the time on the wire, so fewer than 300 fit into 30 s; 150
    // is a loose lower bound.
    EXPECT_GT(polls, 150);  // polled all along, a tenth of a second apart
    EXPECT_EQ(std::ranges::count(timeline(), kWait), polls);
    EXPECT_GE(since_start(), 30.0);
    // The limit is looked at between passes, so the call can overrun it by one pass, here with an
    // answer held back 0.9 s.
    EXPECT_LT(since_start(), 31.2);
  }
}

TEST_F(Tare, AFailingQueryEndsTheCallAtOnce) {
  double value = kUntouchedReal;
  answer({"512"});
  fail_message(1);
  EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Messages{":STAT:OPER:COND?", "SENS:CORR:DATA?"}));

  // An instrument that stops answering during the wait: no more polls.
  messages.clear();
  // No message has index -1, so this switches the failure off. The 1 set above would otherwise hit
  // the second poll here.
  fail_message(-1);
  answer({"0", "256"});  // then EOT
  EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), qm4170_ERR_NO_ANSWER);
  // Two answered polls and the one that got EOT. An EOT ends this wait, unlike an answer without a
  // number, which only means another poll.
  EXPECT_EQ(messages, Messages(3, ":STAT:OPER:COND?"));

  messages.clear();
  answer_by([](const std::string&, double) -> Reply { return {"0"}; }, 0.5);  // then silence
  // Silence gives a different code from EOT: here no byte comes back at all, so the exchange fails
  // on the port's time-out.
  EXPECT_EQ(qm4170_read_tare_value(kHandle, &value), qm4170_ERR_SERIAL_IO);
  // Half a second of normal polling, then one port time-out of a second; the remaining 28 s or so
  // of the wait are not spent.
  EXPECT_LT(since_start(), 2.0);
  EXPECT_EQ(count("SENS:CORR:DATA?"), 0);
  EXPECT_EQ(value, kUntouchedReal);
}

// ---- Status --------------------------------------------------------------------

class Status : public Instrument {};

// Bit 8 alone leads to the second query, where bit 1 gives 310 and goes before bit 2, which gives
// 311: a condition of 3 is 310 and one of 6, which is 4 + 2, is 311. With bit 16 as well, as in 24
// = 16 + 8, the result is 309 without a second query. 247 is 255 without the 8 and so counts as no
// error.
TEST_F(Status, EventAndQuestionableBits) {
  struct Case {
    std::vector<std::string> answers;  // "*ESR?", then "STAT:QUES:COND?" when asked
    int status;
  };
  // The questionable condition is asked only with bit 8 set and bit 16 clear.
  for (const Case& c : {Case{{"0"}, 0}, Case{{"16"}, 0}, Case{{"247"}, 0}, Case{{"24"}, 309}, Case{{"255"}, 309},
                        Case{{"8", "0"}, 0}, Case{{"8", "1"}, 310}, Case{{"8", "2"}, 311}, Case{{"8", "3"}, 310},
                        Case{{"8", "4"}, 0}, Case{{"8", "6"}, 311}, Case{{"+8", " 5"}, 310}, Case{{"40", "2"}, 311},
                        // An answer without a number is never clean.
                        Case{{"busy"}, 302}, Case{{""}, 302}, Case{{"8", "n/a"}, 302}, Case{{"8", ""}, 302}}) {
    SCOPED_TRACE(c.answers[0] + (c.answers.size() > 1 ? ", " + c.answers[1] : ""));
    messages.clear();
    answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(qm4170_get_status(kHandle), c.status);
    Messages expected{"*ESR?"};
    if (c.answers.size() > 1) expected.push_back("STAT:QUES:COND?");
    EXPECT_EQ(messages, expected);
    // No scripted answer is left over, which together with the message list shows that the second
    // query was made exactly where the case has a second answer.
    EXPECT_TRUE(answers.empty());
  }
}

TEST_F(Status, ChecksAndFailingQueries) {
  EXPECT_EQ(qm4170_get_status(0), -1);
  EXPECT_EQ(qm4170_get_status(101), -1);
  EXPECT_TRUE(messages.empty());
  answer({"8"});
  fail_message(1);
  EXPECT_EQ(qm4170_get_status(kHandle), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Messages{"*ESR?", "STAT:QUES:COND?"}));
  messages.clear();
  // The index starts from 0 again because the messages were cleared just before; now the event
  // query fails and the condition is not asked.
  fail_message(0);
  EXPECT_EQ(qm4170_get_status(kHandle), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, Messages{"*ESR?"});
}

// ---- Measuring -----------------------------------------------------------------

class Measuring : public Instrument {};

TEST_F(Measuring, ChecksSendNothingAndWriteNothing) {
  Outputs o;
  for (int handle : {0, 101}) {
    EXPECT_EQ(qm4170_start_measure(handle), -1);
    EXPECT_EQ(qm4170_stop_measure(handle), -1);
    EXPECT_EQ(qm4170_read_measure(handle, &o.d[0], o.unit, o.comp), -1);
    EXPECT_EQ(qm4170_read_string_measure(handle, o.value, reinterpret_cast<unsigned char*>(o.comp)), -1);
  }
  // Stricter than an empty message list: no byte was written and no wait was made either.
  EXPECT_TRUE(line.events().empty());
  EXPECT_TRUE(o.untouched());
}

// One pass is a wait of 0.1 s, the event query and, where needed, the condition query. A clean
// event status in the first pass is enough by itself; once a pass has not been clean, a later
// clean one must also show a clean condition before the call returns 0.
TEST_F(Measuring, StartWaitsForACleanStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int failing;  // the message answered EOT (INIT is 0), or -1
    int status;
    Messages after_init;
  };
  const std::string esr = "*ESR?";
  const std::string ques = "STAT:QUES:COND?";
  // Traced for the answers 8, 1, 0, 1, 0, 0: the first pass sees the error; the second reads a
  // clean event status, but the condition is still 1; the third reads 0 and 0 and ends the wait.
  // In the case of the lost event status, message 1 gets EOT without using up an answer, so both
  // zeros belong to the second pass.
  for (const Case& c : {
           Case{"clean at once: no condition asked", {"0"}, -1, 0, {kWait, esr}},
           Case{"an error gone by the next pass", {"8", "1", "8", "0"}, -1, 0, {kWait, esr, ques, kWait, esr, ques}},
           // "*ESR?" clears on reading: after an error its clean answer is
           // confirmed by the condition, which shows the state now.
           Case{"a clean event status while the condition lasts",
                {"8", "1", "0", "1", "0", "0"},
                -1,
                0,
                {kWait, esr, ques, kWait, esr, ques, kWait, esr, ques}},
           Case{"a current error confirmed gone", {"8", "2", "0", "0"}, -1, 0, {kWait, esr, ques, kWait, esr, ques}},
           // An answer that was lost or could not be read may have carried
           // the event that its reading cleared.
           Case{"an unreadable event status", {"busy", "0", "0"}, -1, 0, {kWait, esr, kWait, esr, ques}},
           Case{"an unreadable condition", {"8", "n/a", "0", "0"}, -1, 0, {kWait, esr, ques, kWait, esr, ques}},
           Case{"a lost event status", {"0", "0"}, 1, 0, {kWait, esr, kWait, esr, ques}},
           // An execution error may come from any command before: it goes
           // on waiting, and the condition confirms the clean pass after it.
           Case{"an execution error, then clean", {"24", "0", "0"}, -1, 0, {kWait, esr, kWait, esr, ques}},
           Case{"an execution error after a voltage error",
                {"8", "1", "24", "0", "0"},
                -1,
                0,
                {kWait, esr, ques, kWait, esr, kWait, esr, ques}},
       }) {
    SCOPED_TRACE(c.name);
    line.clear_events();
    messages.clear();
    // Set anew for each case, with -1 for none, so that the index of one case does not carry over
    // to the next.
    fail_message(c.failing);
    answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(qm4170_start_measure(kHandle), c.status);
    Messages expected{"INIT"};
    expected.insert(expected.end(), c.after_init.begin(), c.after_init.end());
    EXPECT_EQ(timeline(), expected);
    EXPECT_TRUE(answers.empty());
  }
  // A failing "INIT" is returned at once, without any status evaluation.
  line.clear_events();
  messages.clear();
  fail_message(0);
  EXPECT_EQ(qm4170_start_measure(kHandle), qm4170_ERR_NO_ANSWER);
  // Not even the first wait appears after it.
  EXPECT_EQ(timeline(), Messages{"INIT"});
}

// The -3 stands for the whole wait. It is the same for errors, unreadable answers, EOT and
// silence, so the caller does not learn from it which of them lasted.
TEST_F(Measuring, StartGivesUpAfterFifteenSecondsWithMinusThree) {
  struct Case {
    const char* name;
    Rule rule;
    double silent_from;
    int status;
  };
  // Answers the condition query with the same text too. That does not disturb the cases that use
  // it: with "24" or "busy" the condition is never asked, and with "0" the instrument falls silent
  // before the first status query.
  const auto esr = [](const char* value) { return [value](const std::string&, double) -> Reply { return {value}; }; };
  // A voltage error, then a clean status; one whose answer lands after 15 s
  // of waiting is too late.
  const auto clean_from = [](double since) {
    // Because earlier passes saw the error, the clean event status has to be confirmed by the
    // condition. From 13.0 s on that is done at about 14 s; from 14.6 s on the event answer lands
    // at about 15.5 s, after the limit.
    return [since](const std::string& query, double now) -> Reply {
      const bool events = query == "*ESR?";
      if (now < since) return {events ? "8" : "1"};
      return events ? Reply{"0", 0.9} : Reply{"0"};
    };
  };
  constexpr double kNever = std::numeric_limits<double>::infinity();
  for (const Case& c :
       {Case{"voltage error all along",
             [](const std::string&query, double) -> Reply { return {query == "*ESR?" ? "8" : "1"}; }, kNever, -3},
        // The event is read once; the condition lasts.
        Case{"voltage error raised once",
             [](const std::string&query, double since) -> Reply {
               // The first event query follows one wait of 0.1 s and the second follows two, so up
               // to 0.2 s only the first reads the error. After that the condition alone keeps the
               // wait going.
               if (query == "*ESR?") return {since < 0.2 ? "8" : "0"};
               return {"1"};
             },
             kNever, -3},
        Case{"execution error all along", esr("24"), kNever, -3},
        // The condition confirms the clean pass after an execution error too.
        Case{"execution error once, voltage error all along",
             [](const std::string&query, double since) -> Reply {
               if (query == "*ESR?") return {since < 0.2 ? "24" : "0"};
               return {"1"};
             },
             kNever, -3},
        Case{"unreadable all along", esr("busy"), kNever, -3},
        Case{"EOT to every query", [](const std::string&, double) -> Reply { return {}; }, kNever, -3},
        Case{"silent after INIT", esr("0"), 0.05, -3}, Case{"clean in time", clean_from(13.0), kNever, 0},
        Case{"clean in a pass that ends after 15 s", clean_from(14.6), kNever, -3}}) {
    SCOPED_TRACE(c.name);
    line.clear_events();
    messages.clear();
    // A `silent_from` of 0.05 s lies between "INIT", which is sent at once and acknowledged, and
    // the first status query, which comes after a wait of 0.1 s.
    answer_by(c.rule, c.silent_from);
    EXPECT_EQ(qm4170_start_measure(kHandle), c.status);
    const long evaluations = count("*ESR?");
    EXPECT_EQ(std::ranges::count(timeline(), kWait), evaluations);  // a wait before each
    EXPECT_EQ(messages.front(), "INIT");
    if (c.status == 0) {
      EXPECT_LT(since_start(), 15.0);
      continue;
    }
    // A silent pass costs the port's time-out of a second on top of the 0.1 s wait, so only about
    // 13 fit into 15 s. With an instrument that replies, a pass is short and there are far more.
    EXPECT_GE(evaluations, c.silent_from < kNever ? 12 : 50);
    EXPECT_GE(since_start(), 15.0);
    // The limit is checked between passes, and one pass with a late or missing answer may overrun
    // it by about a second.
    EXPECT_LT(since_start(), 16.5);
  }
}

TEST_F(Measuring, StopSendsAbort) {
  EXPECT_EQ(qm4170_stop_measure(kHandle), 0);
  EXPECT_EQ(messages, Messages{"ABORT"});
  // The first abort is still in the list as message 0, so this makes the second one fail.
  fail_message(1);
  EXPECT_EQ(qm4170_stop_measure(kHandle), qm4170_ERR_NO_ANSWER);
}

TEST_F(Measuring, RepliesSplitIntoValueUnitAndComparatorText) {
  struct Case {
    const char* reply;
    double value;
    const char* unit;
    const char* word;  // number and unit as one word
    const char* comparator;
  };
  // Both texts are exact: a number parsed from "+1.234000E+01" and the literal 12.34 name the same
  // decimal value and so round to the same double. In the last row the blank splits number and
  // unit, so the string read yields "2.5" without the V, and "rest" is dropped from the comparator
  // text.
  for (const Case& c :
       {Case{"+7.500000E-01mV,OFF", 0.75, "mV", "+7.500000E-01mV", "OFF"},
        Case{"+1.234000E+01kg,GO/HI", 12.34, "kg", "+1.234000E+01kg", "GO/HI"},
        Case{"-3mV/V,LO", -3, "mV/V", "-3mV/V", "LO"}, Case{"12.5degC,GO", 12.5, "degC", "12.5degC", "GO"},
        // The words skip leading blanks and end at the next one.
        Case{" 2.5 V, GO/LO rest", 2.5, "V", "2.5", "GO/LO"}}) {
    SCOPED_TRACE(c.reply);
    messages.clear();
    // Queued twice, because each of the two readers fetches for itself.
    answer({c.reply, c.reply});
    Outputs o;
    EXPECT_EQ(qm4170_read_measure(kHandle, &o.d[0], o.unit, o.comp), 0);
    EXPECT_EQ(o.d[0], c.value);
    EXPECT_STREQ(o.unit, c.unit);
    EXPECT_STREQ(o.comp, c.comparator);
    // A buffer of its own: o.comp already holds the expected text from the first reader and would
    // hide a missing write.
    unsigned char comp[qm4170_MAX_CMD] = "untouched";
    EXPECT_EQ(qm4170_read_string_measure(kHandle, o.value, comp), 0);
    EXPECT_STREQ(Outputs::text(o.value), c.word);
    EXPECT_STREQ(Outputs::text(comp), c.comparator);
    EXPECT_EQ(messages, Messages(2, "fetch?"));
  }
  // No number at the front: the value is NaN, never the reading before it.
  answer({"1.0mV,GO", "OVFL,HI", "+1.5mV", "+1.0mV,GO"});
  Outputs o;
  EXPECT_EQ(qm4170_read_measure(kHandle, &o.d[0], o.unit, o.comp), 0);
  EXPECT_EQ(qm4170_read_measure(kHandle, &o.d[0], o.unit, o.comp), 0);
  // The 1.0 stored by the call before is overwritten, so a caller who keeps one variable for many
  // readings cannot take an old value for a new one.
  EXPECT_TRUE(std::isnan(o.d[0]));
  EXPECT_STREQ(o.unit, "OVFL");
  EXPECT_STREQ(o.comp, "HI");
  EXPECT_EQ(qm4170_read_measure(kHandle, &o.d[0], o.unit, o.comp), 0);
  EXPECT_EQ(o.d[0], 1.5);
  EXPECT_STREQ(o.unit, "mV");
  // The "HI" of the call before is replaced by an empty string and not left standing.
  EXPECT_STREQ(o.comp, "");  // no ',': no comparator text
  EXPECT_EQ(qm4170_read_measure(kHandle, nullptr, nullptr, nullptr), 0);
}

// Two limits work together. A result counts only if it lands within 10 s; the loop itself goes on
// to 30 s as long as the instrument answers EOT. A result that lands between them ends the call at
// once with a time-out, as at 10.4 s and 12 s. A failed exchange is returned as it is before 10 s
// and as a time-out after that.
TEST_F(Measuring, FetchLoopTimes) {
  struct Case {
    const char* name;
    double ready;  // seconds until the instrument has its result
    double late;   // the answer that brings it is held back so long
    double silent_from;
    int status;
    double ends;  // the call returns within a poll after this
  };
  constexpr double kNever = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{"at once", 0.0, 0.0, kNever, 0, 0.0}, Case{"after 8 s", 8.0, 0.0, kNever, 0, 8.0},
                        Case{"polled before 10 s, landed after", 9.5, 0.9, kNever, qm4170_ERR_TIMEOUT, 10.4},
                        Case{"after 12 s", 12.0, 0.0, kNever, qm4170_ERR_TIMEOUT, 12.0},
                        Case{"never", kNever, 0.0, kNever, qm4170_ERR_TIMEOUT, 30.0},
                        Case{"silent at once", kNever, 0.0, 0.0, qm4170_ERR_SERIAL_IO, 1.0},
                        Case{"silent from 5 s", kNever, 0.0, 5.0, qm4170_ERR_SERIAL_IO, 6.0},
                        Case{"silent from 11 s", kNever, 0.0, 11.0, qm4170_ERR_TIMEOUT, 12.0}}) {
    // Both readers must show the same times, codes and outputs left alone.
    for (bool as_string : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_string ? ", string read" : ""));
      line.clear_events();
      messages.clear();
      answer_by(
          [&c](const std::string&, double now) -> Reply {
            // EOT here means "no result yet" and is simply polled again, which is what lets the
            // "never" case reach 30 s.
            return now < c.ready ? Reply{} : Reply{"+1.500000E+00mV,GO", c.late};
          },
          c.silent_from);
      Outputs o;
      const int status = as_string
                             ? qm4170_read_string_measure(kHandle, o.value, reinterpret_cast<unsigned char*>(o.comp))
                             : qm4170_read_measure(kHandle, &o.d[0], o.unit, o.comp);
      EXPECT_EQ(status, c.status);
      EXPECT_GE(since_start(), c.ends);
      // The small margin shows that the call returns with the deciding answer or failure and does
      // not start another round.
      EXPECT_LT(since_start(), c.ends + 0.15);
      EXPECT_EQ(count("fetch?"), static_cast<long>(messages.size()));
      EXPECT_EQ(std::ranges::count(timeline(), kWait), 0);  // polls back to back
      if (c.status != 0) {
        // This includes the cases where a good reading did arrive, only too late: it is thrown
        // away and not handed over along with the error.
        EXPECT_TRUE(o.untouched());
        continue;
      }
      EXPECT_STREQ(o.comp, "GO");
      if (as_string) {
        EXPECT_STREQ(Outputs::text(o.value), "+1.500000E+00mV");
      } else {
        EXPECT_EQ(o.d[0], 1.5);
        EXPECT_STREQ(o.unit, "mV");
      }
    }
  }
}

// ---- A lost device ---------------------------------------------------------------

class LostDevice : public Instrument {};

// A lost port is opened again once per exported call: the call begins once,
// however many messages and passes it makes.
TEST_F(LostDevice, AnExportedCallBeginsOnceForThePorts) {
  answer({"8", "1", "8", "1", "0", "0"});
  // The set-up has already made calls of its own, so only the difference counts.
  const int before = line.calls_begun();
  ASSERT_EQ(qm4170_start_measure(kHandle), 0);
  // "INIT" and three passes of two queries each: 8 and 1, again 8 and 1, then 0 and 0.
  EXPECT_GE(messages.size(), 7U);
  EXPECT_EQ(line.calls_begun() - before, 1);
}

// The port's device goes 2 s into each wait, where the instrument would
// otherwise keep the caller for the whole wait: each ends within one port
// time-out (1 s) with the failed exchange's code, and a later call has
// nothing left to wait for.
TEST_F(LostDevice, EndsEveryWaitWithinOneTimeOut) {
  struct Case {
    const char* name;
    Rule rule;
    std::function<int()> call;
  };
  // Both are declared outside the loop because the lambdas in the table capture them by reference.
  // No case may write them, so they need no reset between cases.
  double tare = kUntouchedReal;
  Outputs o;
  for (const Case& c : {
           Case{"start wait, voltage error all along",
                [](const std::string&query, double) -> Reply { return {query == "*ESR?" ? "8" : "1"}; },
                [] { return qm4170_start_measure(kHandle); }},
           Case{"tare wait, never done", [](const std::string&, double) -> Reply { return {"0"}; },
                [&tare] { return qm4170_read_tare_value(kHandle, &tare); }},
           Case{"fetch loop, no result yet", [](const std::string&, double) -> Reply { return {}; },
                [&o] { return qm4170_read_string_measure(kHandle, o.value, nullptr); }},
       }) {
    SCOPED_TRACE(c.name);
    // The test framework runs this once per test, while here each case loses its device and needs
    // a working one to begin with.
    SetUp();  // a fresh line and instrument
    // Wraps the rule of the case. The rule runs on polls, so the device goes in the middle of an
    // exchange, at the first poll from 2 s on, and the answer returned after that comes too late
    // to be read.
    answer_by([this, &c](const std::string& query, double since) {
      if (since >= 2.0) line.lose_device(1);
      return c.rule(query, since);
    });
    // For the start wait this differs from mere silence, which it sits out until it returns -3: a
    // device that is gone ends the wait at once.
    EXPECT_EQ(c.call(), qm4170_ERR_SERIAL_IO);
    EXPECT_GE(since_start(), 2.0);
    EXPECT_LT(since_start(), 3.0);
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(tare, kUntouchedReal);
  }
}

// ---- Against the simulated instrument --------------------------------------------

class OnSim : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Virtual, so that a derived fixture can put an instrument with another input on the bus. It
    // has to come before qm4170_init_device() below, which already talks to the instrument.
    add_instrument();
    peer.attach();
    char id[qm4170_MAX_CMD] = {};
    // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on a
    // valid `handle`.
    ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 3, id, 1, &handle), 0);
  }
  virtual void add_instrument() { bus.add({0, 3}); }
  // The result tells only whether the link took the command. One that the instrument refuses still
  // returns 0 and shows up later in the status.
  int scpi(const char* command) { return qm4170_send_scpi(handle, command); }

  // Must be declared before `peer`, whose initialiser uses it; members are built in the order of
  // their declaration.
  qm4170sim::Bus bus{true};
  SimPeer peer{line, bus};
  int handle = 0;
};

class ComparatorOnSim : public OnSim {};

TEST_F(ComparatorOnSim, LimitsAcknowledgedOrNot) {
  EXPECT_EQ(qm4170_comp_two_limit(handle, 1, 5), 0);
  double lower = 0, upper = 0;
  ASSERT_EQ(qm4170_read_comp_two_limit(handle, &lower, &upper), 0);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 5);
  // Equal limits are refused just like swapped ones, as the next line shows: the lower one must be
  // truly below the upper.
  EXPECT_EQ(qm4170_comp_two_limit(handle, 5, 1), qm4170_ERR_NOT_ACCEPTED);
  EXPECT_EQ(qm4170_comp_two_limit(handle, 2, 2), qm4170_ERR_NOT_ACCEPTED);
  // Consistent only when sent window by window: LOW1 3, UPP1 5, LOW2 0, UPP2 1.
  EXPECT_EQ(qm4170_comp_four_limit(handle, 3, 0, 5, 1), 0);
  double l1 = 0, l2 = 0, u1 = 0, u2 = 0;
  ASSERT_EQ(qm4170_read_comp_four_limit(handle, &l1, &l2, &u1, &u2), 0);
  EXPECT_EQ((std::vector<double>{l1, l2, u1, u2}), (std::vector<double>{3, 0, 5, 1}));
  // The arguments are lower1 5, lower2 0, upper1 1, upper2 10. The second window is fine, but the
  // first runs from 5 to 1, and one bad window is enough for a refusal.
  EXPECT_EQ(qm4170_comp_four_limit(handle, 5, 0, 1, 10), qm4170_ERR_NOT_ACCEPTED);
  int count = 0;
  ASSERT_EQ(qm4170_read_comp_count(handle, &count), 0);
  EXPECT_EQ(count, 4);
}

// The setter sends short forms such as AVER, while the reader matches only the long ones such as
// AVERAGE, so the round trip depends on the instrument answering in the long form.
TEST_F(ComparatorOnSim, ConfigReadsBackInTheLongForms) {
  for (int type = 0; type <= 1; ++type) {
    for (int control = 0; control <= 3; ++control) {
      SCOPED_TRACE(std::to_string(type) + "," + std::to_string(control));
      ASSERT_EQ(qm4170_comp_config(handle, type, control), 0);
      // An unmatched control would leave the -1 and fail. An unmatched type would be stored as 0,
      // so only the passes with type 1 can show that the type word was recognised.
      int read_type = -1, read_control = -1;
      ASSERT_EQ(qm4170_read_comp_config(handle, &read_type, &read_control), 0);
      EXPECT_EQ(read_type, type);
      EXPECT_EQ(read_control, control);
    }
  }
}

class MeasuringOnSim : public OnSim {};

TEST_F(MeasuringOnSim, MeasurementWithComparator) {
  ASSERT_EQ(qm4170_comp_state(handle, 1), 0);
  ASSERT_EQ(qm4170_comp_two_limit(handle, 0.5, 2), 0);
  ASSERT_EQ(qm4170_start_measure(handle), 0);
  double value = 0;
  char unit[qm4170_MAX_CMD] = {};
  char comparator[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_read_measure(handle, &value, unit, comparator), 0);
  EXPECT_EQ(value, 1.0);  // the constant input of 1 mV
  EXPECT_STREQ(unit, "mV");
  EXPECT_STREQ(comparator, "GO");
  // The input stays at 1 mV. It lay between 0.5 and 2 before and gave GO; now it is below the
  // lower limit of 2, so the next measurement has to give LO.
  ASSERT_EQ(qm4170_comp_two_limit(handle, 2, 5), 0);
  ASSERT_EQ(qm4170_start_measure(handle), 0);
  unsigned char word[qm4170_MAX_CMD] = {};
  unsigned char comp[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_read_string_measure(handle, word, comp), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(word), "+1.000000E+00mV");
  EXPECT_STREQ(reinterpret_cast<char*>(comp), "LO");
  EXPECT_EQ(qm4170_stop_measure(handle), 0);
}

TEST_F(MeasuringOnSim, ResultAfterTwelveSecondsIsTooLate) {
  // That makes 12 s for one result: beyond the 10 s in which a result is accepted, but short of
  // the 30 s after which polling would stop by itself.
  ASSERT_EQ(scpi("SENS:AVER:COUN 1200"), 0);  // 1200 readings of 10 ms
  ASSERT_EQ(qm4170_start_measure(handle), 0);
  double value = -1;
  char unit[qm4170_MAX_CMD] = "untouched";
  char comparator[qm4170_MAX_CMD] = "untouched";
  // Taken after the start call, whose status wait has already used a little of the 12 s; hence the
  // bounds of 11 s and 13 s.
  const double before = line.now();
  EXPECT_EQ(qm4170_read_measure(handle, &value, unit, comparator), qm4170_ERR_TIMEOUT);
  EXPECT_GT(line.now() - before, 11.0);
  EXPECT_LT(line.now() - before, 13.0);
  // The reading had arrived when the call returned, but a late one is not stored.
  EXPECT_EQ(value, -1);
  EXPECT_STREQ(unit, "untouched");
}

TEST_F(MeasuringOnSim, RefusedCommandShowsInTheStatus) {
  EXPECT_EQ(qm4170_get_status(handle), 0);
  ASSERT_EQ(scpi("CALC:LIM:COUN 3"), 0);  // taken by the link, refused by the instrument
  EXPECT_EQ(qm4170_get_status(handle), qm4170_ERR_EXECUTION);
  EXPECT_EQ(qm4170_get_status(handle), 0);  // reading the event status cleared it
}

// The execution error of a command refused before the start does not stop
// the measurement, nor the start wait.
TEST_F(MeasuringOnSim, StartAfterARefusedCommandMeasures) {
  ASSERT_EQ(scpi("DISP:CONT 7"), 0);
  // Its first pass reads the old execution error and clears it by reading; the next pass finds a
  // clean event status, confirms it with the condition, and the call returns 0.
  EXPECT_EQ(qm4170_start_measure(handle), 0);
  double value = 0;
  char unit[qm4170_MAX_CMD] = {};
  char comparator[qm4170_MAX_CMD] = {};
  EXPECT_EQ(qm4170_read_measure(handle, &value, unit, comparator), 0);
  EXPECT_EQ(value, 1.0);
}

// 50 mV at the input of the 1.25 mV range: a voltage error that lasts, with
// the device-dependent error bit raised by each result or by every conversion.
class LastingOverRangeOnSim : public OnSim, public ::testing::WithParamInterface<qm4170sim::ErrorEvents> {
 protected:
  // The input of 50 mV lies above the 1.25 mV range but inside the 100 mV range, so the test can
  // cause the error and remove it just by changing the range.
  void add_instrument() override { bus.add({0, 3}, {qm4170sim::Signal::kConstant, 50.0}, GetParam()); }
  [[nodiscard]] bool every_conversion() const { return GetParam() == qm4170sim::ErrorEvents::kEveryConversion; }
};

TEST_P(LastingOverRangeOnSim, StartFindsNoCleanStatusWhileItLasts) {
  ASSERT_EQ(scpi("SENS:VOLT:RANG 1.25MV"), 0);
  const double before = line.now();
  // The event is cleared by the first reading when only a result raises it; it is the lasting
  // condition, asked again in each later pass, that keeps the start from returning 0.
  EXPECT_EQ(qm4170_start_measure(handle), -3);
  EXPECT_GE(line.now() - before, 15.0);
  // The event status cleared on reading; only conversions raise it again.
  EXPECT_EQ(qm4170_get_status(handle), every_conversion() ? qm4170_ERR_VOLTAGE : 0);
  ASSERT_EQ(scpi("SENS:VOLT:RANG 100MV"), 0);
  EXPECT_EQ(qm4170_start_measure(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(ErrorEvents, LastingOverRangeOnSim,
                         ::testing::Values(qm4170sim::ErrorEvents::kPerResult,
                                           qm4170sim::ErrorEvents::kEveryConversion),
                         [](const auto& info) {
                           // The framework accepts only letters, digits and underscores in these
                           // names, so they are spelled out here.
                           return info.param == qm4170sim::ErrorEvents::kPerResult ? "PerResult" : "EveryConversion";
                         });

class TareOnSim : public OnSim {};

TEST_F(TareOnSim, ValueAfterSettling) {
  double value = -1;
  // Without a tare running the bit never comes, so this spends the full 30 s of virtual time and
  // leaves the output as it was.
  EXPECT_EQ(qm4170_read_tare_value(handle, &value), qm4170_ERR_TIMEOUT);  // no tare running
  EXPECT_EQ(value, -1);
  ASSERT_EQ(qm4170_tare_state(handle, 1), 0);
  const double tared = line.now();
  ASSERT_EQ(qm4170_read_tare_value(handle, &value), 0);
  // The simulated tare needs at least half a second to settle, so the call must have waited for
  // it; the upper bound shows that it returned soon after.
  EXPECT_GE(line.now() - tared, 0.5);
  EXPECT_LT(line.now() - tared, 1.0);
  // The constant input of 1 mV, which the tare has taken as its zero.
  EXPECT_EQ(value, 1.0);
  int state = 0;
  ASSERT_EQ(qm4170_read_tare_state(handle, &state), 0);
  EXPECT_EQ(state, 1);
}

}  // namespace
}  // namespace qm4170::testing
