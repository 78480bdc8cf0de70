// Calibrate and Configure against a scripted instrument: the texts each
// function sends and in what order, its argument checks, how it decodes the
// answers, and where it stops when an exchange fails. Then a few settings set
// and read back through the simulated instrument, in the answer forms it writes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bus.h"
#include "function_fixture.h"
#include "qm4170_settings.h"
#include "sim_peer.h"

namespace qm4170::testing {
namespace {

using Texts = std::vector<std::string>;

// Marks an int output before a call. None of the scripted answers decodes to it, so an output that
// still equals it afterwards was not written, and any other value shows a store.
constexpr int kUntouched = -777;
// The same marker for real outputs. The half is exact in binary, so EXPECT_EQ can compare it
// without a tolerance.
constexpr double kUntouchedReal = -777.5;

// One call with the answers it gets and the messages it must send.
struct Case {
  const char* what;
  // The reading cases capture locals of the test body by reference. The call runs inside
  // expect_sends or expect_refused, while those locals are still alive; a Case kept beyond its
  // test would hold dangling references.
  std::function<int()> call;
  Texts sent;
  // One text for each query, in the order the queries go out. Calls that only set something leave
  // it empty, which is why it has a default and stands last.
  Texts replies = {};
};

// A call that an argument check refuses with `code`.
struct Refusal {
  const char* what;
  std::function<int()> call;
  // The exact status, not just a failure: the codes differ by argument, so the number tells which
  // check refused the call.
  int code;
};

// Puts a small harness on top of the fixture's message log and answer queue, shared by the test
// classes that derive from it. A test describes a call, its scripted answers and the expected log,
// and the helpers here run and compare them.
class Functions : public FunctionTest {
 protected:
  // Runs `call` with `replies` as the answers to its polls; `messages` then
  // holds what it sent.
  int run(const std::function<int()>& call, const Texts& replies = {}) {
    // The log starts empty for the call under test, so later expectations on its size or contents
    // speak of the latest run alone, not of earlier calls in the same test.
    messages.clear();
    // Assigning replaces what is left in the queue. A refused or broken-off call leaves its
    // replies unused, and they would otherwise be handed to the first queries of the next call.
    answers.assign(replies.begin(), replies.end());
    return call();
  }

  // Compares the whole log, so a missing, extra, reordered or differently spelled message fails
  // the case. What a reading call stores in its outputs is not looked at here; the decoding tests
  // do that.
  void expect_sends(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(run(c.call, c.replies), qm4170_SUCCESS) << c.what;
      EXPECT_EQ(messages, c.sent) << c.what;
    }
  }

  // Runs without replies and demands an empty log: the check has to come before the first message,
  // since a call that sent part of its texts and then refused would leave the instrument half set.
  void expect_refused(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      EXPECT_EQ(run(r.call), r.code) << r.what;
      EXPECT_TRUE(messages.empty()) << r.what;
    }
  }
};

// ---- Calibrate ---------------------------------------------------------------

class Calibrate : public Functions {};

TEST_F(Calibrate, SendsItsTextsInOrder) {
  int n = 0;
  // Places for the reading cases to write to. The cases share them and overwrite one another, so
  // their values mean nothing after the table has run.
  double a = 0, b = 0, c = 0, d = 0;
  // The expected texts are compared letter by letter, so the mix of SENS and SENSE in the queries
  // is fixed here as well. Changing one to the other form fails the case even where an instrument
  // would take both.
  expect_sends({
      {"state 0", [] { return qm4170_cal_state(kHandle, 0); }, {"CAL:STAT 0"}},
      {"state 1", [] { return qm4170_cal_state(kHandle, 1); }, {"CAL:STAT 1"}},
      {"unit 0", [] { return qm4170_cal_set_unit(kHandle, 0); }, {"CAL:MATH:EXPR 0"}},
      {"unit 1", [] { return qm4170_cal_set_unit(kHandle, 1); }, {"CAL:MATH:EXPR 1"}},
      {"measure low", [] { return qm4170_cal_input_meas(kHandle, 0); }, {"CAL:INIT:SENSE:LOW"}},
      {"measure high", [] { return qm4170_cal_input_meas(kHandle, 1); }, {"CAL:INIT:SENSE:HIGH"}},
      // Low above high goes out unchanged.
      {"input points",
       [] { return qm4170_cal_input(kHandle, 20, 4, 0.5, -1.25); },
       {"CAL:DATA:SENS:LOW 20", "CAL:DATA:SENS:HIGH 4", "CAL:DATA:SCAL:LOW 0.5", "CAL:DATA:SCAL:HIGH -1.25"}},
      // Fixed point at both ends of the scale, never an exponent.
      {"small and large reals",
       [] { return qm4170_cal_input(kHandle, 1e-7, 1e21, 0.1, 123456.789); },
       {"CAL:DATA:SENS:LOW 0.0000001", "CAL:DATA:SENS:HIGH 1000000000000000000000", "CAL:DATA:SCAL:LOW 0.1",
        "CAL:DATA:SCAL:HIGH 123456.789"}},
      // Value before scale in the call, scale before value on the wire.
      {"output points",
       [] { return qm4170_cal_analogue_output(kHandle, 4, 0, 20, 100); },
       {"CAL:DATA:SOUR:LOW 0,4", "CAL:DATA:SOUR:HIGH 100,20"}},
      {"read state", [&] { return qm4170_read_cal_state(kHandle, &n); }, {"CAL:STAT?"}, {"1"}},
      {"read unit", [&] { return qm4170_read_cal_unit(kHandle, &n); }, {"CAL:MATH:EXPR?"}, {"1"}},
      {"read input points",
       [&] { return qm4170_read_cal_input(kHandle, &a, &b, &c, &d); },
       {"CAL:DATA:SENS:LOW?", "CAL:DATA:SENSE:HIGH?", "CAL:DATA:SCAL:LOW?", "CAL:DATA:SCAL:HIGH?"},
       {"1", "2", "3", "4"}},
      {"read output points",
       [&] { return qm4170_read_cal_analogue_output(kHandle, &a, &b, &c, &d); },
       {"CAL:DATA:SOUR:LOW?", "CAL:DATA:SOUR:HIGH?"},
       {"0,4", "100,20"}},
      {"read measured points",
       [&] { return qm4170_read_cal_input_meas(kHandle, &a, &b); },
       {"CAL:DATA:SENSE:LOW?", "CAL:DATA:SENS:HIGH?"},
       {"1", "2"}},
      {"accept", [] { return qm4170_cal_accept_datas(kHandle); }, {"CAL:ALL?"}, {"0"}},
  });
}

TEST_F(Calibrate, ArgumentChecksSendNothing) {
  // The handle is checked first: the case with handle 0 and state 2 has two bad arguments and
  // still gives -1. Values just outside 0 and 1 are tried on both sides, so a check written with
  // the wrong bound shows up.
  expect_refused({
      {"handle 0", [] { return qm4170_cal_state(0, 1); }, -1},
      {"handle 101", [] { return qm4170_cal_state(101, 1); }, -1},
      {"handle before state", [] { return qm4170_cal_state(0, 2); }, -1},
      {"state -1", [] { return qm4170_cal_state(kHandle, -1); }, -2},
      {"state 2", [] { return qm4170_cal_state(kHandle, 2); }, -2},
      {"unit -1", [] { return qm4170_cal_set_unit(kHandle, -1); }, -2},
      {"unit 2", [] { return qm4170_cal_set_unit(kHandle, 2); }, -2},
      {"measure -1", [] { return qm4170_cal_input_meas(kHandle, -1); }, -2},
      {"measure 2", [] { return qm4170_cal_input_meas(kHandle, 2); }, -2},
      {"input points", [] { return qm4170_cal_input(101, 1, 2, 3, 4); }, -1},
      {"output points", [] { return qm4170_cal_analogue_output(0, 1, 2, 3, 4); }, -1},
      {"accept", [] { return qm4170_cal_accept_datas(0); }, -1},
  });
  // 100 passes the check; its slot is empty, so the line fails.
  EXPECT_EQ(qm4170_cal_state(100, 1), qm4170_ERR_SERIAL_IO);
}

TEST_F(Calibrate, ReadersWithAHandleOutOfRangeWriteNothing) {
  // The nearest values outside the accepted handles 1 to 100.
  for (const int handle : {0, 101}) {
    int n = kUntouched;
    double r[4] = {kUntouchedReal, kUntouchedReal, kUntouchedReal, kUntouchedReal};
    // A readable answer is queued although no query should go out. Were the handle check missing,
    // the call would find a number to store and the marker in n would be gone.
    EXPECT_EQ(run([&] { return qm4170_read_cal_state(handle, &n); }, {"1"}), -1);
    EXPECT_EQ(run([&] { return qm4170_read_cal_unit(handle, &n); }, {"1"}), -1);
    EXPECT_EQ(run([&] { return qm4170_read_cal_input(handle, &r[0], &r[1], &r[2], &r[3]); }, {"1", "1", "1", "1"}), -1);
    EXPECT_EQ(run([&] { return qm4170_read_cal_analogue_output(handle, &r[0], &r[1], &r[2], &r[3]); }, {"1,1", "1,1"}),
              -1);
    EXPECT_EQ(run([&] { return qm4170_read_cal_input_meas(handle, &r[0], &r[1]); }, {"1", "1"}), -1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(n, kUntouched);
    for (const double x : r) EXPECT_EQ(x, kUntouchedReal);
  }
}

TEST_F(Calibrate, ReadersStoreEachAnswerInItsOutput) {
  int state = kUntouched, unit = kUntouched;
  ASSERT_EQ(run([&] { return qm4170_read_cal_state(kHandle, &state); }, {"1"}), 0);
  // A leading plus sign is part of a readable integer, so "+0" gives 0 rather than an unreadable
  // answer.
  ASSERT_EQ(run([&] { return qm4170_read_cal_unit(kHandle, &unit); }, {"+0"}), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(unit, 0);

  std::array<double, 4> input{};
  // The answers mix the forms a number may have: signed exponent form, a leading blank and a
  // lower-case exponent without a sign. The four values differ, so two outputs swapped with each
  // other would be noticed.
  ASSERT_EQ(run([&] { return qm4170_read_cal_input(kHandle, &input[0], &input[1], &input[2], &input[3]); },
                {"+1.234500E+01", "-2.500000E-03", " 4", "1.5e3"}),
            0);
  // Exact comparison is right here: "+1.234500E+01" and the literal 12.345 name the same decimal
  // number, so both convert to the same double.
  EXPECT_EQ(input, (std::array<double, 4>{12.345, -0.0025, 4, 1500}));

  double kal1 = 0, kal2 = 0;
  ASSERT_EQ(run([&] { return qm4170_read_cal_input_meas(kHandle, &kal1, &kal2); }, {"+7.000000E-01", "0.9"}), 0);
  EXPECT_DOUBLE_EQ(kal1, 0.7);
  EXPECT_DOUBLE_EQ(kal2, 0.9);
}

TEST_F(Calibrate, OutputPointsAreReadScaleFirst) {
  // Declared in the order of the function's parameters, value before scale at each point. The
  // answers come the other way round: "+0.000000E+00,+4.000000E+00" is scale 0, then value 4. The
  // second answer has a blank after its comma, which must not stop the second number from being
  // read.
  double low_value = 0, low_scale = 0, high_value = 0, high_scale = 0;
  ASSERT_EQ(
      run([&] { return qm4170_read_cal_analogue_output(kHandle, &low_value, &low_scale, &high_value, &high_scale); },
          {"+0.000000E+00,+4.000000E+00", "1.0E+02, 20"}),
      0);
  EXPECT_DOUBLE_EQ(low_scale, 0);
  EXPECT_DOUBLE_EQ(low_value, 4);
  EXPECT_DOUBLE_EQ(high_scale, 100);
  EXPECT_DOUBLE_EQ(high_value, 20);
}

// An int output keeps what it held and the call ends with 302; a real output
// becomes NaN and the call goes on.
TEST_F(Calibrate, AnswersWithoutANumber) {
  // Each text fails for another reason: nothing at all, a word, an exponent without digits before
  // it, two signs, a sign alone, and a number that stands only behind a comma. None may be taken
  // as 0, which would look like a real setting.
  for (const char* text : {"", "abc", "E5", "+-1", "-", ",4"}) {
    // Both readers have the same signature, so a braced list of function pointers can drive them
    // through one body.
    for (const auto read : {qm4170_read_cal_state, qm4170_read_cal_unit}) {
      int n = kUntouched;
      EXPECT_EQ(run([&] { return read(kHandle, &n); }, {text}), qm4170_ERR_UNREADABLE) << text;
      EXPECT_EQ(n, kUntouched) << text;
    }
    double kal1 = kUntouchedReal, kal2 = kUntouchedReal;
    EXPECT_EQ(run([&] { return qm4170_read_cal_input_meas(kHandle, &kal1, &kal2); }, {text, "2"}), 0) << text;
    // NaN compares unequal to everything, itself included, so it has to be tested with isnan;
    // EXPECT_EQ could not succeed.
    EXPECT_TRUE(std::isnan(kal1)) << text;
    EXPECT_EQ(kal2, 2) << text;
  }
  std::array<double, 4> input{};
  EXPECT_EQ(run([&] { return qm4170_read_cal_input(kHandle, &input[0], &input[1], &input[2], &input[3]); },
                {"1", "none", "3", ""}),
            0);
  // All four queries went out although the second answer held no number. The first and third
  // outputs are filled as usual, and just the second and fourth are NaN.
  EXPECT_EQ(messages.size(), 4U);
  EXPECT_EQ(input[0], 1);
  EXPECT_TRUE(std::isnan(input[1]));
  EXPECT_EQ(input[2], 3);
  EXPECT_TRUE(std::isnan(input[3]));
  // A point with its scale alone has no value; a point without a number, neither.
  double low_value = kUntouchedReal, low_scale = kUntouchedReal;
  double high_value = kUntouchedReal, high_scale = kUntouchedReal;
  // The first answer "7" supplies the low scale and leaves the low value NaN. The second, "none",
  // makes both high outputs NaN. The status is still 0, so a caller has to look for NaN to notice
  // that a real is missing.
  ASSERT_EQ(
      run([&] { return qm4170_read_cal_analogue_output(kHandle, &low_value, &low_scale, &high_value, &high_scale); },
          {"7", "none"}),
      0);
  EXPECT_EQ(low_scale, 7);
  EXPECT_TRUE(std::isnan(low_value));
  EXPECT_TRUE(std::isnan(high_scale));
  EXPECT_TRUE(std::isnan(high_value));
}

TEST_F(Calibrate, NullOutputsAreSkipped) {
  double high = 0;
  ASSERT_EQ(run([&] { return qm4170_read_cal_input(kHandle, nullptr, &high, nullptr, nullptr); }, {"1", "2", "3", "4"}),
            0);
  // A null output drops the store, not the query. The sequence on the line stays the same, and the
  // answer "2" still belongs to the second output.
  EXPECT_EQ(messages.size(), 4U);
  EXPECT_EQ(high, 2);
  double high_scale = 0;
  // The one output asked for is the last parameter, yet it takes the first number of the second
  // answer, because the scale leads on the wire: "3,4" gives 3.
  ASSERT_EQ(run([&] { return qm4170_read_cal_analogue_output(kHandle, nullptr, nullptr, nullptr, &high_scale); },
                {"1,2", "3,4"}),
            0);
  EXPECT_EQ(high_scale, 3);
  EXPECT_EQ(run([] { return qm4170_read_cal_state(kHandle, nullptr); }, {"1"}), 0);
  // An output not asked for cannot be unreadable.
  EXPECT_EQ(run([] { return qm4170_read_cal_unit(kHandle, nullptr); }, {"none"}), 0);
  EXPECT_EQ(run([] { return qm4170_read_cal_input_meas(kHandle, nullptr, nullptr); }, {"1", "2"}), 0);
  EXPECT_EQ(messages.size(), 2U);
}

TEST_F(Calibrate, AcceptanceAnswerOneIsNotAccepted) {
  struct Verdict {
    const char* answer;
    int status;
  };
  // The answer is judged as a number, not as text. "+1" and " 1" are refused just like "1", while
  // "10" and "-1" are accepted, which a look at a single character would get wrong.
  for (const Verdict& v :
       {Verdict{"1", qm4170_ERR_NOT_ACCEPTED}, Verdict{"+1", qm4170_ERR_NOT_ACCEPTED},
        Verdict{" 1", qm4170_ERR_NOT_ACCEPTED}, Verdict{"0", 0}, Verdict{"2", 0}, Verdict{"10", 0}, Verdict{"-1", 0},
        // Nothing readable confirms nothing.
        Verdict{"", qm4170_ERR_NOT_ACCEPTED}, Verdict{"yes", qm4170_ERR_NOT_ACCEPTED}}) {
    EXPECT_EQ(run([] { return qm4170_cal_accept_datas(kHandle); }, {v.answer}), v.status) << v.answer;
  }
}

TEST_F(Calibrate, StopsAtTheFirstFailingExchange) {
  // Messages are counted from 0, so 2 breaks the third one. The failing message is in the log as
  // well, which is why three texts are expected and the fourth is missing.
  fail_message(2);
  EXPECT_EQ(run([] { return qm4170_cal_input(kHandle, 1, 2, 3, 4); }), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Texts{"CAL:DATA:SENS:LOW 1", "CAL:DATA:SENS:HIGH 2", "CAL:DATA:SCAL:LOW 3"}));

  double low = kUntouchedReal, high = kUntouchedReal, low_scale = kUntouchedReal, high_scale = kUntouchedReal;
  // The failure set above still holds for this run and again hits the third message. The two
  // outputs already read keep their new values 1 and 2; the later two keep their markers. Results
  // are stored exchange by exchange, not all together at the end.
  EXPECT_EQ(
      run([&] { return qm4170_read_cal_input(kHandle, &low, &high, &low_scale, &high_scale); }, {"1", "2", "3", "4"}),
      qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 3U);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 2);
  EXPECT_EQ(low_scale, kUntouchedReal);
  EXPECT_EQ(high_scale, kUntouchedReal);

  // With the very first message failing, the second point is not sent. One text in the log is the
  // failed attempt itself.
  fail_message(0);
  EXPECT_EQ(run([] { return qm4170_cal_analogue_output(kHandle, 4, 0, 20, 100); }), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Texts{"CAL:DATA:SOUR:LOW 0,4"}));
}

// ---- Configure ---------------------------------------------------------------

class Configure : public Functions {};

// The seventeen ranges: command and the instrument's eight-character answer.
struct RangeText {
  const char* command;
  // Filled with blanks to eight characters. The reader compares the full text, so the trailing
  // blanks belong to the value and must not be trimmed here.
  const char* answer;
};
// The index of a row is the range number of the API: row 14 is 5 V, row 16 is 12 V. The tests
// index this table with that number, so rows must not be reordered. Commands write the unit in
// capitals and without a blank, answers write "mV" after a blank.
constexpr RangeText kRangeTexts[] = {
    {"SENS:VOLT:RANG 1.25MV", "1.25 mV "}, {"SENS:VOLT:RANG 2.5MV", "2.5 mV  "},  {"SENS:VOLT:RANG 5MV", "5 mV    "},
    {"SENS:VOLT:RANG 10MV", "10 mV   "},   {"SENS:VOLT:RANG 12.5MV", "12.5 mV "}, {"SENS:VOLT:RANG 25MV", "25 mV   "},
    {"SENS:VOLT:RANG 50MV", "50 mV   "},   {"SENS:VOLT:RANG 100MV", "100 mV  "},  {"SENS:VOLT:RANG 125MV", "125 mV  "},
    {"SENS:VOLT:RANG 250MV", "250 mV  "},  {"SENS:VOLT:RANG 500MV", "500 mV  "},  {"SENS:VOLT:RANG 1V", "1 V     "},
    {"SENS:VOLT:RANG 1.25V", "1.25 V  "},  {"SENS:VOLT:RANG 2.5V", "2.5 V   "},   {"SENS:VOLT:RANG 5V", "5 V     "},
    {"SENS:VOLT:RANG 10V", "10 V    "},    {"SENS:VOLT:RANG 12V", "12 V    "},
};
// Bounds the loops that index kRangeTexts, so it must match the number of rows there.
constexpr int kRangeCount = 17;
// The range number that the reader returns for an answer it does not know. It is also the index of
// the 12 V row, so from a result of 16 alone the two cannot be told apart.
constexpr int kUnrecognisedRange = 16;

TEST_F(Configure, SendsItsTextsInOrder) {
  int n[6] = {};
  // The last argument of config_output sets two texts at once: 0 to 2 give UNB with 2.5V, 5V and
  // 10V, 3 to 5 give BAL with 5V, 10V and 20V. The cases below go through all six, and through all
  // five shapes, so both tables are covered entry by entry.
  expect_sends({
      // The count goes out before the averaging type.
      {"config, lowest values",
       [] { return qm4170_config(kHandle, 0, 1, 0, 0, 0, 0); },
       {"SENS:AVER:COUN 1", "SENS:AVER:TCON MOV", "INIT:CONT 0", "FORM ASC,0", "CALC:MATH:EXPR 0",
        "SENS:START:STATE 0"}},
      {"config, highest values",
       [] { return qm4170_config(kHandle, 1, 9999, 1, 6, 43, 1); },
       {"SENS:AVER:COUN 9999", "SENS:AVER:TCON REP", "INIT:CONT 1", "FORM ASC,6", "CALC:MATH:EXPR 43",
        "SENS:START:STATE 1"}},
      {"output DC 2.5V",
       [] { return qm4170_config_output(kHandle, 0, 0); },
       {"SOUR:FUNC DC", "OUTP:TYPE UNB", "SOUR:VOLT 2.5V"}},
      {"output LOW 5V",
       [] { return qm4170_config_output(kHandle, 1, 1); },
       {"SOUR:FUNC LOW", "OUTP:TYPE UNB", "SOUR:VOLT 5V"}},
      {"output DCR 10V",
       [] { return qm4170_config_output(kHandle, 2, 2); },
       {"SOUR:FUNC DCR", "OUTP:TYPE UNB", "SOUR:VOLT 10V"}},
      {"output ACR balanced 5V",
       [] { return qm4170_config_output(kHandle, 3, 3); },
       {"SOUR:FUNC ACR", "OUTP:TYPE BAL", "SOUR:VOLT 5V"}},
      {"output ALTR balanced 10V",
       [] { return qm4170_config_output(kHandle, 4, 4); },
       {"SOUR:FUNC ALTR", "OUTP:TYPE BAL", "SOUR:VOLT 10V"}},
      {"output DC balanced 20V",
       [] { return qm4170_config_output(kHandle, 0, 5); },
       {"SOUR:FUNC DC", "OUTP:TYPE BAL", "SOUR:VOLT 20V"}},
      {"analogue current", [] { return qm4170_config_analog_output(kHandle, 0); }, {"SOUR:FUNC:MODE CURR"}},
      {"analogue voltage", [] { return qm4170_config_analog_output(kHandle, 1); }, {"SOUR:FUNC:MODE VOLT"}},
      {"input unbalanced, filter off",
       [] { return qm4170_config_input(kHandle, 0, 0, 0); },
       {"INP:TYPE UNB", "INP:FILT OFF", "SENS:VOLT:RANG 1.25MV"}},
      {"input balanced, filter on",
       [] { return qm4170_config_input(kHandle, 1, 1, 16); },
       {"INP:TYPE BAL", "INP:FILT ON", "SENS:VOLT:RANG 12V"}},
      {"read config",
       [&] { return qm4170_read_config(kHandle, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]); },
       {"SENS:AVER:COUNT?", "SENS:AVER:TCON?", "INIT:CONT?", "FORM?", "CALC:MATH:EXPR?", "SENS:START:STATE?"},
       {"10", "MOV", "0", "ASC,3", "0", "0"}},
      {"read output",
       [&] { return qm4170_read_config_output(kHandle, &n[0], &n[1]); },
       {"OUTP:TYPE?", "SOUR:VOLT?", "SOUR:FUNC?"},
       {"UNB", "10V", "DC"}},
      {"read analogue output",
       [&] { return qm4170_read_config_analog_output(kHandle, &n[0]); },
       {"SOUR:FUNC:MODE?"},
       {"CURR"}},
      {"read input",
       [&] { return qm4170_read_config_input(kHandle, &n[0], &n[1], &n[2]); },
       {"INP:TYPE?", "INP:FILT?", "SENS:VOLT:RANG?"},
       {"UNB", "OFF", "10 V    "}},
  });
}

TEST_F(Configure, EveryRangeHasItsCommand) {
  for (int range = 0; range < kRangeCount; ++range) {
    // The reference and filter stay fixed, so a mismatch in the log points at the range text. The
    // range goes out last, after the input type and the filter.
    ASSERT_EQ(run([&] { return qm4170_config_input(kHandle, 0, 1, range); }), 0) << range;
    EXPECT_EQ(messages, (Texts{"INP:TYPE UNB", "INP:FILT ON", kRangeTexts[range].command})) << range;
  }
}

TEST_F(Configure, ArgumentChecksSendNothing) {
  // Display format and unit share the code -5, so that code alone does not say which was wrong.
  // The cases named "before" pass several bad arguments at once; the code that comes back shows
  // which check runs first, and a caller may rely on that order.
  expect_refused({
      {"config handle 0", [] { return qm4170_config(0, 0, 1, 0, 0, 0, 0); }, -1},
      {"config handle 101", [] { return qm4170_config(101, 0, 1, 0, 0, 0, 0); }, -1},
      {"averaging type -1", [] { return qm4170_config(kHandle, -1, 1, 0, 0, 0, 0); }, -2},
      {"averaging type 2", [] { return qm4170_config(kHandle, 2, 1, 0, 0, 0, 0); }, -2},
      {"count 0", [] { return qm4170_config(kHandle, 0, 0, 0, 0, 0, 0); }, -3},
      {"count 10000", [] { return qm4170_config(kHandle, 0, 10000, 0, 0, 0, 0); }, -3},
      {"mode -1", [] { return qm4170_config(kHandle, 0, 1, -1, 0, 0, 0); }, -4},
      {"mode 2", [] { return qm4170_config(kHandle, 0, 1, 2, 0, 0, 0); }, -4},
      {"format -1", [] { return qm4170_config(kHandle, 0, 1, 0, -1, 0, 0); }, -5},
      {"format 7", [] { return qm4170_config(kHandle, 0, 1, 0, 7, 0, 0); }, -5},
      {"unit -1", [] { return qm4170_config(kHandle, 0, 1, 0, 0, -1, 0); }, -5},
      {"unit 44", [] { return qm4170_config(kHandle, 0, 1, 0, 0, 44, 0); }, -5},
      {"start mode -1", [] { return qm4170_config(kHandle, 0, 1, 0, 0, 0, -1); }, -6},
      {"start mode 2", [] { return qm4170_config(kHandle, 0, 1, 0, 0, 0, 2); }, -6},
      {"handle before all", [] { return qm4170_config(0, 2, 0, 2, 7, 44, 2); }, -1},
      {"averaging type before count", [] { return qm4170_config(kHandle, 2, 0, 2, 7, 44, 2); }, -2},
      {"count before mode", [] { return qm4170_config(kHandle, 0, 0, 2, 7, 44, 2); }, -3},
      {"mode before format", [] { return qm4170_config(kHandle, 0, 1, 2, 7, 44, 2); }, -4},
      {"unit before start mode", [] { return qm4170_config(kHandle, 0, 1, 0, 0, 44, 2); }, -5},
      {"output handle", [] { return qm4170_config_output(0, 0, 0); }, -1},
      {"shape -1", [] { return qm4170_config_output(kHandle, -1, 0); }, -2},
      {"shape 5", [] { return qm4170_config_output(kHandle, 5, 0); }, -2},
      {"supply -1", [] { return qm4170_config_output(kHandle, 0, -1); }, -3},
      {"supply 6", [] { return qm4170_config_output(kHandle, 0, 6); }, -3},
      {"shape before supply", [] { return qm4170_config_output(kHandle, 5, 6); }, -2},
      {"analogue handle", [] { return qm4170_config_analog_output(101, 0); }, -1},
      {"analogue -1", [] { return qm4170_config_analog_output(kHandle, -1); }, -2},
      {"analogue 2", [] { return qm4170_config_analog_output(kHandle, 2); }, -2},
      {"input handle", [] { return qm4170_config_input(101, 0, 0, 0); }, -1},
      {"reference -1", [] { return qm4170_config_input(kHandle, -1, 0, 0); }, -2},
      {"reference 2", [] { return qm4170_config_input(kHandle, 2, 0, 0); }, -2},
      {"filter -1", [] { return qm4170_config_input(kHandle, 0, -1, 0); }, -3},
      {"filter 2", [] { return qm4170_config_input(kHandle, 0, 2, 0); }, -3},
      {"range -1", [] { return qm4170_config_input(kHandle, 0, 0, -1); }, -4},
      {"range 17", [] { return qm4170_config_input(kHandle, 0, 0, 17); }, -4},
      {"reference before filter and range", [] { return qm4170_config_input(kHandle, 2, 2, 17); }, -2},
      {"filter before range", [] { return qm4170_config_input(kHandle, 0, 2, 17); }, -3},
  });
}

TEST_F(Configure, ReadersWithAHandleOutOfRangeWriteNothing) {
  for (const int handle : {0, 101}) {
    int n[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    // Good answers are queued for a call that should not ask. They decode to values other than the
    // marker, so a reader that went ahead in spite of the bad handle would give itself away in n.
    EXPECT_EQ(run([&] { return qm4170_read_config(handle, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]); },
                  {"1", "REP", "1", "ASC,1", "1", "1"}),
              -1);
    EXPECT_EQ(run([&] { return qm4170_read_config_output(handle, &n[0], &n[1]); }, {"BAL", "5V", "ACR"}), -1);
    EXPECT_EQ(run([&] { return qm4170_read_config_analog_output(handle, &n[0]); }, {"VOLT"}), -1);
    EXPECT_EQ(run([&] { return qm4170_read_config_input(handle, &n[0], &n[1], &n[2]); }, {"BAL", "ON", "5 V     "}),
              -1);
    EXPECT_TRUE(messages.empty());
    for (const int x : n) EXPECT_EQ(x, kUntouched);
  }
}

TEST_F(Configure, ReadConfigDecodesEachAnswer) {
  // Returns the outputs in parameter order, which differs from the order of the queries: the count
  // is asked for first but is the second output. So replies starting with "10", "MOV" come back
  // starting with 0, 10.
  const auto read = [&](const Texts& replies) {
    std::vector<int> n(6, kUntouched);
    EXPECT_EQ(run([&] { return qm4170_read_config(kHandle, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]); }, replies), 0);
    return n;  // averaging type, count, mode, format, unit, start mode
  };
  EXPECT_EQ(read({"10", "MOV", "0", "ASC,3", "5", "1"}), (std::vector<int>{0, 10, 0, 3, 5, 1}));
  EXPECT_EQ(read({"+9999", "REP", "1", "ASC,6", "43", "0"}), (std::vector<int>{1, 9999, 1, 6, 43, 0}));

  // Only the exact word "MOV" is the moving average; leading blanks are skipped.
  struct Word {
    const char* answer;
    int average_control;
  };
  // The first blank-separated word decides: "MOV REP" is the moving average, "MOVING" is not.
  // Anything else, even an empty answer, counts as repeating and raises no error, unlike the
  // integer answers.
  for (const Word& w : {Word{"MOV", 0}, Word{"  MOV", 0}, Word{"MOV REP", 0}, Word{"REP", 1}, Word{"mov", 1},
                        Word{"MOVING", 1}, Word{"MO", 1}, Word{"", 1}}) {
    EXPECT_EQ(read({"10", w.answer, "0", "ASC,3", "5", "1"})[0], w.average_control) << w.answer;
  }

  // The display format is the number behind "ASC,".
  EXPECT_EQ(read({"10", "MOV", "0", "ASC,0", "5", "1"})[3], 0);
  EXPECT_EQ(read({"10", "MOV", "0", "ASC,4", "5", "1"})[3], 4);
}

// The first int answer without a number ends the call with 302: the outputs
// before it are written, it and the later ones keep what they held.
TEST_F(Configure, ReadConfigStopsAtAnAnswerWithoutANumber) {
  // The starting point for each bad case; one reply is then replaced, so the place where the call
  // stops can be put down to that reply alone.
  const Texts good{"10", "MOV", "0", "ASC,3", "5", "1"};
  // Query by query: the output it fills (averaging type, count, mode, format,
  // unit, start mode) and what that output holds after a good answer.
  constexpr std::array<int, 6> kOutputOf{1, 0, 2, 3, 4, 5};
  // Indexed by output, not by query, so it has to be reached through kOutputOf: query 0 fills
  // output 1, whose decoded value is 10.
  constexpr std::array<int, 6> kDecoded{0, 10, 0, 3, 5, 1};
  struct Bad {
    std::size_t query;
    const char* answer;
  };
  // Query 1 is left out because its answer is a word: any text there decodes to one of the two
  // averaging types and cannot be unreadable. For the format, both the exact prefix "ASC," and a
  // number behind it are needed, so "3", "asc,3" and "ASC3" all fail.
  for (const Bad& bad : {Bad{0, "many"}, Bad{0, ""}, Bad{2, "x"}, Bad{3, "3"}, Bad{3, "asc,3"}, Bad{3, "ASC3"},
                         Bad{3, "ASC,"}, Bad{3, "ASC,x"}, Bad{3, ""}, Bad{4, "kg"}, Bad{5, "on"}}) {
    Texts replies = good;
    replies[bad.query] = bad.answer;
    std::array<int, 6> n{};
    n.fill(kUntouched);
    EXPECT_EQ(run([&] { return qm4170_read_config(kHandle, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]); }, replies),
              qm4170_ERR_UNREADABLE)
        << bad.query << ": " << bad.answer;
    // The query with the bad answer was sent, and nothing after it.
    EXPECT_EQ(messages.size(), bad.query + 1) << bad.query << ": " << bad.answer;
    for (std::size_t q = 0; q < good.size(); ++q) {
      const std::size_t out = kOutputOf[q];
      // For a bad answer to query 2, queries 0 and 1 have filled the count with 10 and the
      // averaging type with 0, while mode, format, unit and start mode still hold the marker.
      EXPECT_EQ(n[out], q < bad.query ? kDecoded[out] : kUntouched) << bad.query << ": " << bad.answer << ", " << q;
    }
  }
}

TEST_F(Configure, ReadOutputDecodesTypeThenVoltageThenShape) {
  struct Answers {
    const char* type;
    const char* voltage;
    const char* shape_word;
    int shape;
    int supply;
  };
  // The supply number needs two answers: 10V is 2 when the type is UNB and 4 when it is BAL. The
  // shape output first gets the type, 0 or 1, and a known shape word then replaces it. That is why
  // an unknown word leaves 1 behind for a balanced output and 0 for an unbalanced one.
  for (const Answers& a : {
           Answers{"UNB", "2.5V", "DC", 0, 0},
           Answers{"UNB", "5V", "LOW", 1, 1},
           Answers{"UNB", "10V", "DCR", 2, 2},
           Answers{"BAL", "5V", "ACR", 3, 3},
           Answers{"BAL", "10V", "ALTR", 4, 4},
           Answers{"BAL", "20V", "DC", 0, 5},
           // Combinations the selector does not offer fall back to 0.
           Answers{"BAL", "2.5V", "DC", 0, 0},
           Answers{"UNB", "20V", "LOW", 1, 0},
           Answers{"UNB", "5 V", "DC", 0, 0},
           // A shape word outside the table leaves the output type in place.
           Answers{"UNB", "20V", "SINE", 0, 0},
           Answers{"BAL", "20V", "SINE", 1, 5},
           Answers{"BAL", "10V", "dc", 1, 4},
           // Anything but "UNB" is the balanced type.
           Answers{"unb", "10V", "", 1, 4},
           Answers{"", "5V", "ALTRX", 1, 3},
           Answers{" UNB ", "  10V", " ALTR", 4, 2},
       }) {
    int shape = kUntouched, supply = kUntouched;
    EXPECT_EQ(
        run([&] { return qm4170_read_config_output(kHandle, &shape, &supply); }, {a.type, a.voltage, a.shape_word}), 0);
    EXPECT_EQ(shape, a.shape) << a.type << '|' << a.voltage << '|' << a.shape_word;
    EXPECT_EQ(supply, a.supply) << a.type << '|' << a.voltage << '|' << a.shape_word;
  }
}

TEST_F(Configure, ReadAnalogueOutputIsCurrentOnlyForCurr) {
  struct Word {
    const char* answer;
    int type;
  };
  // "CURRENT" gives 1, so the word must match in full, not by its beginning. An empty or unknown
  // answer also reads as voltage with status 0; the caller gets no sign that the word was not
  // recognised.
  for (const Word& w :
       {Word{"CURR", 0}, Word{" CURR", 0}, Word{"VOLT", 1}, Word{"curr", 1}, Word{"CURRENT", 1}, Word{"", 1}}) {
    int type = kUntouched;
    EXPECT_EQ(run([&] { return qm4170_read_config_analog_output(kHandle, &type); }, {w.answer}), 0);
    EXPECT_EQ(type, w.type) << w.answer;
  }
}

TEST_F(Configure, ReadInputDecodesTypeFilterAndRange) {
  const auto read = [&](const char* type, const char* filter, const std::string& range) {
    std::vector<int> n(3, kUntouched);
    EXPECT_EQ(run([&] { return qm4170_read_config_input(kHandle, &n[0], &n[1], &n[2]); }, {type, filter, range}), 0);
    return n;
  };
  struct Word {
    const char* answer;
    int reference;
    int filter;
  };
  // Only "BAL" is balanced, only "OFF" a filter that is off.
  for (const Word& w : {Word{"BAL", 1, 1}, Word{"UNB", 0, 1}, Word{"OFF", 0, 0}, Word{"ON", 0, 1}, Word{" BAL", 1, 1},
                        Word{" OFF", 0, 0}, Word{"bal", 0, 1}, Word{"off", 0, 1}, Word{"", 0, 1}}) {
    // The same word is given as type and as filter, so one row checks both decoders. "OFF" as a
    // type is simply not "BAL" and gives 0; "BAL" as a filter is not "OFF" and gives 1.
    const auto n = read(w.answer, w.answer, "10 V    ");
    EXPECT_EQ(n[0], w.reference) << w.answer;
    EXPECT_EQ(n[1], w.filter) << w.answer;
  }

  for (int range = 0; range < kRangeCount; ++range) {
    // For the last row both branches give 16, so the result for 12 V would be the same if its text
    // were not known to the reader.
    EXPECT_EQ(read("UNB", "OFF", kRangeTexts[range].answer)[2], range < kUnrecognisedRange ? range : kUnrecognisedRange)
        << kRangeTexts[range].answer;
  }
  // The whole answer counts, trailing blanks included.
  for (const char* answer : {"1.25 mV", "1.25 mV  ", " 1.25 mV ", "1.25MV", "10 V", "10 v    ", "10V     ", ""}) {
    EXPECT_EQ(read("UNB", "OFF", answer)[2], kUnrecognisedRange) << '"' << answer << '"';
  }
}

TEST_F(Configure, NullOutputsAreSkipped) {
  EXPECT_EQ(run([] { return qm4170_read_config(kHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
                {"10", "MOV", "0", "ASC,3", "5", "1"}),
            0);
  EXPECT_EQ(messages.size(), 6U);
  int supply = kUntouched;
  // The type answer is still needed when the shape output is null: "BAL" is what turns 10V into 4
  // instead of 2. The type therefore must not be kept only in the caller's output.
  EXPECT_EQ(run([&] { return qm4170_read_config_output(kHandle, nullptr, &supply); }, {"BAL", "10V", "DC"}), 0);
  EXPECT_EQ(supply, 4);
  int shape = kUntouched;
  // "SINE" is no known shape, so the 1 seen here comes from "BAL".
  EXPECT_EQ(run([&] { return qm4170_read_config_output(kHandle, &shape, nullptr); }, {"BAL", "10V", "SINE"}), 0);
  EXPECT_EQ(shape, 1);
  EXPECT_EQ(run([] { return qm4170_read_config_analog_output(kHandle, nullptr); }, {"CURR"}), 0);
  int range = kUntouched;
  EXPECT_EQ(run([&] { return qm4170_read_config_input(kHandle, nullptr, nullptr, &range); }, {"BAL", "ON", "5 V     "}),
            0);
  EXPECT_EQ(range, 14);
}

TEST_F(Configure, StopsAtTheFirstFailingExchange) {
  fail_message(3);
  // The fourth message is the one that breaks, so the unit and the start mode are not sent. The
  // first three settings have already gone out; the call does not take them back.
  EXPECT_EQ(run([] { return qm4170_config(kHandle, 1, 50, 1, 2, 7, 1); }), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Texts{"SENS:AVER:COUN 50", "SENS:AVER:TCON REP", "INIT:CONT 1", "FORM ASC,2"}));

  fail_message(1);
  // The voltage text is missing from the log. After such a failure the instrument may have the new
  // shape without the new supply, so a caller has to set the output again.
  EXPECT_EQ(run([] { return qm4170_config_output(kHandle, 2, 4); }), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages, (Texts{"SOUR:FUNC DCR", "OUTP:TYPE BAL"}));

  // The output type stands in outputShape until the shape answer replaces it.
  int shape = kUntouched, supply = kUntouched;
  // The failure of message 1 is still in force and now hits the voltage query. The type answer has
  // been stored by then, the supply has not.
  EXPECT_EQ(run([&] { return qm4170_read_config_output(kHandle, &shape, &supply); }, {"BAL", "20V", "ACR"}),
            qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(shape, 1);
  EXPECT_EQ(supply, kUntouched);
  fail_message(2);
  // Now the third query, for the shape, breaks. Type and voltage are both known, so the supply
  // becomes 5 for BAL with 20V, while the shape output still shows the type.
  EXPECT_EQ(run([&] { return qm4170_read_config_output(kHandle, &shape, &supply); }, {"BAL", "20V", "ACR"}),
            qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(shape, 1);
  EXPECT_EQ(supply, 5);

  int reference = kUntouched, filter = kUntouched, range = kUntouched;
  // The same failure setting breaks the range query, the third one of this reader, after reference
  // and filter have been stored.
  EXPECT_EQ(
      run([&] { return qm4170_read_config_input(kHandle, &reference, &filter, &range); }, {"BAL", "OFF", "5 V     "}),
      qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 3U);
  EXPECT_EQ(reference, 1);
  EXPECT_EQ(filter, 0);
  EXPECT_EQ(range, kUntouched);
}

// ---- Real arguments of every function that takes them ------------------------

// A function called with `reals` in the order of its parameters: the check of
// the first real has `first_code`, each later one the code one lower.
struct RealTaker {
  const char* name;
  std::function<int(int handle, const std::vector<double>& reals)> call;
  // Reals that pass their checks. Its length also tells the test how many reals there are to
  // spoil, so it needs one entry for each real parameter.
  std::vector<double> valid;
  // For cal_input it is -2, so its third real is refused with -4. This holds as long as the reals
  // are neighbours in the parameter list.
  int first_code;
  // False for the two init functions, which hand out handles instead of taking one; the handle
  // check is then left out.
  bool has_handle = true;
};

class RealArguments : public Functions {};

TEST_F(RealArguments, NaNAndInfinitiesAreRefusedWithTheirCheckCodeBeforeAnythingIsSent) {
  // Static, so that the captureless lambda in the table can use it.
  static char name[] = "LINE1";
  const std::vector<RealTaker> takers{
      {"init_device",
       [](int, const auto& r) {
         char id[qm4170_MAX_CMD];
         int handle = 0;
         return qm4170_init_device(1, 9600, r[0], 1, 0, 3, id, 0, &handle);
       },
       {1.0},
       -3,
       false},
      {"init_all_devices",
       [](int, const auto& r) {
         std::array<int, qm4170_MAX_INSTR> handles{}, groups{}, users{};
         int found = 0;
         return qm4170_init_all_devices(1, 9600, r[0], 1, handles.data(), groups.data(), users.data(), &found);
       },
       {1.0},
       -3,
       false},
      {"cal_input", [](int h, const auto& r) { return qm4170_cal_input(h, r[0], r[1], r[2], r[3]); }, {1, 2, 3, 4}, -2},
      {"cal_analogue_output",
       [](int h, const auto& r) { return qm4170_cal_analogue_output(h, r[0], r[1], r[2], r[3]); },
       {4, 0, 20, 100},
       -2},
      {"comp_two_limit", [](int h, const auto& r) { return qm4170_comp_two_limit(h, r[0], r[1]); }, {1, 1e301}, -2},
      {"comp_four_limit",
       [](int h, const auto& r) { return qm4170_comp_four_limit(h, r[0], r[1], r[2], r[3]); },
       {1, 5, 2, 6},
       -2},
      {"set_display_contrast", [](int h, const auto& r) { return qm4170_set_display_contrast(h, r[0]); }, {0.5}, -2},
      {"set_block_parameter",
       [](int h, const auto& r) { return qm4170_set_block_parameter(h, 2, 500, name, 3, 10, r[0], r[1]); },
       {1.5, 0.25},
       -7},
  };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (const RealTaker& t : takers) {
    for (std::size_t i = 0; i < t.valid.size(); ++i) {
      // All three have to be tried: NaN makes every ordering comparison false, so a check written
      // as two limits could let it through, and a check against one bound catches one infinity at
      // most.
      for (const double bad : {std::nan(""), kInfinity, -kInfinity}) {
        SCOPED_TRACE(std::string(t.name) + ", real " + std::to_string(i + 1) + " = " + std::to_string(bad));
        const int code = t.first_code - static_cast<int>(i);
        std::vector<double> reals = t.valid;
        // Spoils one real and leaves the others valid, so the code can only come from the check of
        // this one.
        reals[i] = bad;
        EXPECT_EQ(run([&] { return t.call(kHandle, reals); }), code);
        // The later reals bad as well: this one's check comes first.
        std::fill(reals.begin() + static_cast<std::ptrdiff_t>(i), reals.end(), bad);
        // The reals before i are still valid, those from i on are bad. The code must be the same
        // as before, which shows that the reals are checked in parameter order.
        EXPECT_EQ(run([&] { return t.call(kHandle, reals); }), code);
        if (t.has_handle) {
          // Handle 0 together with bad reals gives -1, so the handle is checked ahead of them.
          EXPECT_EQ(run([&] { return t.call(0, reals); }), -1);
        }
        EXPECT_TRUE(messages.empty());
      }
    }
  }
}

TEST_F(RealArguments, TheLargestFiniteRealsStillGoOut) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  // The largest finite magnitudes pass, so the check refuses what is not finite and not merely
  // what is large. The single reply "1" answers the closing query, and here it ends with status 0.
  EXPECT_EQ(run([] { return qm4170_comp_two_limit(kHandle, -kLargest, kLargest); }, {"1"}), 0);
  EXPECT_EQ(messages, (Texts{"CALC:LIM:COUN 2", "CALC:LIM:LOW0 -1.7976931348623157e+308",
                             "CALC:LIM:UPP0 1.7976931348623157e+308", "CALC:LIM:ACKNOWLEDGE?"}));
}

// ---- Against the simulated instrument ----------------------------------------

class OnSimulator : public LinkTest {
 protected:
  // The order counts: the peer must be on the line and the instrument on the bus before
  // init_device, which talks to it. The address 0, 3 given to the bus is the group and user passed
  // to the call. A failed ASSERT here makes the test framework skip the test body.
  void SetUp() override {
    LinkTest::SetUp();
    peer.attach();
    bus.add({0, 3});
    char id[qm4170_MAX_CMD] = {};
    ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 3, id, 0, &handle), 0);
  }

  // The instrument took every message it was sent.
  void expect_no_error() {
    char answer[qm4170_MAX_CMD] = {};
    // ASSERT leaves just this helper when it fails; the test that called it carries on.
    ASSERT_EQ(qm4170_receive_scpi(handle, "SYST:ERR?", answer), 0);
    EXPECT_STREQ(answer, "0,\"No error\"");
  }

  // Has to stay above peer: members are built in the order of their declaration, and peer is built
  // from this bus.
  qm4170sim::Bus bus{true};
  SimPeer peer{line, bus};
  int handle = 0;
};

class CalibrateOnSim : public OnSimulator {};

TEST_F(CalibrateOnSim, SettingsComeBackAsSet) {
  ASSERT_EQ(qm4170_cal_state(handle, 1), 0);
  ASSERT_EQ(qm4170_cal_set_unit(handle, 1), 0);
  ASSERT_EQ(qm4170_cal_input(handle, 12.345, -0.0025, 4, 1500), 0);
  // Reading back cannot show which number leads on the wire for the library alone: value and scale
  // swapped in both writing and reading would cancel out. The scripted tests pin that order.
  ASSERT_EQ(qm4170_cal_analogue_output(handle, 4, -10, 20, 150), 0);

  int state = 0, unit = 0;
  ASSERT_EQ(qm4170_read_cal_state(handle, &state), 0);
  ASSERT_EQ(qm4170_read_cal_unit(handle, &unit), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(unit, 1);
  // Both come back in the instrument's seven-digit exponent form.
  std::array<double, 4> input{}, output{};
  ASSERT_EQ(qm4170_read_cal_input(handle, &input[0], &input[1], &input[2], &input[3]), 0);
  // The values have few enough digits to pass through the instrument's form without loss, so they
  // can be compared exactly.
  EXPECT_EQ(input, (std::array<double, 4>{12.345, -0.0025, 4, 1500}));
  ASSERT_EQ(qm4170_read_cal_analogue_output(handle, &output[0], &output[1], &output[2], &output[3]), 0);
  EXPECT_EQ(output, (std::array<double, 4>{4, -10, 20, 150}));  // value, scale, value, scale
  expect_no_error();
}

TEST_F(CalibrateOnSim, MeasuredPointsAndAcceptance) {
  EXPECT_EQ(qm4170_cal_accept_datas(handle), 0);
  // Sets the sensor points to 7 and 9, values different from the 1 mV at the input, so that a
  // measurement visibly replaces a point.
  ASSERT_EQ(qm4170_cal_input(handle, 7, 9, 0, 100), 0);
  // Measuring the low point turns 7 into 1 and must leave the high point at 9. The pair 1 and 9
  // still differs, so it is accepted.
  ASSERT_EQ(qm4170_cal_input_meas(handle, 0), 0);  // the input holds 1 mV
  double kal1 = 0, kal2 = 0;
  ASSERT_EQ(qm4170_read_cal_input_meas(handle, &kal1, &kal2), 0);
  EXPECT_DOUBLE_EQ(kal1, 1);
  EXPECT_DOUBLE_EQ(kal2, 9);
  EXPECT_EQ(qm4170_cal_accept_datas(handle), 0);
  // Now the high point is measured at the same input and becomes 1 too, which makes both points
  // equal and leads to the refusal below.
  ASSERT_EQ(qm4170_cal_input_meas(handle, 1), 0);
  ASSERT_EQ(qm4170_read_cal_input_meas(handle, &kal1, &kal2), 0);
  EXPECT_DOUBLE_EQ(kal2, 1);
  // Two equal sensor values cannot calibrate anything.
  EXPECT_EQ(qm4170_cal_accept_datas(handle), qm4170_ERR_NOT_ACCEPTED);
  // The refusal came back as the answer to the acceptance query and left no entry in the
  // instrument's error report.
  expect_no_error();
}

class ConfigureOnSim : public OnSimulator {};

TEST_F(ConfigureOnSim, EverySettingComesBackAsSet) {
  struct Config {
    // In the order of the parameters of qm4170_config, so the braced values below read like a
    // call.
    int average_control, average_counts, mode, format, unit, start;
    bool operator==(const Config&) const = default;
  };
  // Between them the three rows use both values of the two-way settings and both ends of count,
  // format and unit: 1 and 9999, 0 and 6, 0 and 43. Neighbouring rows differ, so a setting that
  // was not taken would come back with the old value.
  for (const Config set : {Config{1, 250, 1, 5, 12, 1}, Config{0, 9999, 0, 0, 43, 0}, Config{1, 1, 0, 6, 0, 1}}) {
    ASSERT_EQ(qm4170_config(handle, set.average_control, set.average_counts, set.mode, set.format, set.unit, set.start),
              0);
    Config got{};
    ASSERT_EQ(qm4170_read_config(handle, &got.average_control, &got.average_counts, &got.mode, &got.format, &got.unit,
                                 &got.start),
              0);
    EXPECT_TRUE(got == set) << set.average_counts;
  }
  for (int shape = 0; shape <= 4; ++shape) {
    for (int supply = 0; supply <= 5; ++supply) {
      // 5V and 10V each belong to two supplies, 1 and 3, 2 and 4. They come back apart only if the
      // type is written and read along with the voltage.
      ASSERT_EQ(qm4170_config_output(handle, shape, supply), 0);
      int got_shape = kUntouched, got_supply = kUntouched;
      ASSERT_EQ(qm4170_read_config_output(handle, &got_shape, &got_supply), 0);
      EXPECT_EQ(got_shape, shape) << shape << ',' << supply;
      EXPECT_EQ(got_supply, supply) << shape << ',' << supply;
    }
  }
  // Whatever the instrument starts with, one of the two writes is a real change, so a command
  // without effect would be noticed.
  for (const int type : {1, 0}) {
    ASSERT_EQ(qm4170_config_analog_output(handle, type), 0);
    int got = kUntouched;
    ASSERT_EQ(qm4170_read_config_analog_output(handle, &got), 0);
    EXPECT_EQ(got, type);
  }
  for (int range = 0; range < kRangeCount; ++range) {
    // Takes reference and filter from the two lowest bits of the range: range 1 gives 1 and 0,
    // range 2 gives 0 and 1, range 3 gives 1 and 1. All four pairs occur without another loop.
    const int reference = range % 2, filter = (range / 2) % 2;
    ASSERT_EQ(qm4170_config_input(handle, reference, filter, range), 0);
    int got_reference = kUntouched, got_filter = kUntouched, got_range = kUntouched;
    ASSERT_EQ(qm4170_read_config_input(handle, &got_reference, &got_filter, &got_range), 0);
    EXPECT_EQ(got_reference, reference) << range;
    EXPECT_EQ(got_filter, filter) << range;
    EXPECT_EQ(got_range, range);
  }
  expect_no_error();
}

// The simulator keeps its own copy of the settings' values: it takes every value
// of the header's, by the library's word, and refuses a number past the ends.
TEST_F(ConfigureOnSim, TakesTheValuesOfTheHeaderAndNoMore) {
  using qm4170_settings::SettingFacts;
  struct Row {
    // A reference, not a copy: the range row is recognised further down by the address of its
    // setting.
    const SettingFacts& setting;
    std::string header;  // the command, the value follows
    // Needed only where the values are words. Number rows leave it empty, because they are judged
    // by the error report and their query is not sent.
    std::string query;
  };
  namespace facts = qm4170_settings;
  const Row rows[] = {
      {facts::kAveraging, "SENS:AVER:TCON ", "SENS:AVER:TCON?"},
      {facts::kAverageCount, "SENS:AVER:COUN ", ""},
      {facts::kDecimals, "FORM ASC,", ""},
      {facts::kUnit, "CALC:MATH:EXPR ", ""},
      {facts::kStartMode, "SENS:START:STATE ", ""},
      {facts::kOutputShape, "SOUR:FUNC ", "SOUR:FUNC?"},
      {facts::kAnalogOutput, "SOUR:FUNC:MODE ", "SOUR:FUNC:MODE?"},
      {facts::kInputReference, "INP:TYPE ", "INP:TYPE?"},
      {facts::kInputFilter, "INP:FILT ", "INP:FILT?"},
      {facts::kRange, "SENS:VOLT:RANG ", "SENS:VOLT:RANG?"},
      {facts::kSecurityCode, "SYST:SEC ", ""},
      {facts::kCalibrationState, "CAL:STAT ", ""},
      {facts::kCalibrationUnit, "CAL:MATH:EXPR ", ""},
      {facts::kComparatorState, "CALC:LIM:STAT ", ""},
      {facts::kComparatorType, "CALC:LIM:TYPE ", "CALC:LIM:TYPE?"},
      {facts::kComparatorControl, "CALC:LIM:CONT ", "CALC:LIM:CONT?"},
      {facts::kPeakDetectionState, "SENS:EXTR:STAT ", ""},
      {facts::kTareState, "SENS:CORR:OFFS ", ""},
      {facts::kSerialInterfaceType, "SYST:COMM:SER:TYPE ", ""},
      {facts::kSerialGroup, "SYST:COMM:SER:ADDR:GRO ", ""},
      {facts::kSerialUser, "SYST:COMM:SER:ADDR:USER ", ""},
      {facts::kSerialBaudCode, "SYST:COMM:SER:TRAN:BAUD ", ""},
      {facts::kSerialFraming, "SYST:COMM:SER:TRAN:BITS ", ""},
      {facts::kSerialParity, "SYST:COMM:SER:TRAN:PAR ", ""},
      {facts::kSerialBlockCheck, "SYST:COMM:SER:BCC ", ""},
      {facts::kSerialCharDelay, "SYST:COMM:SER:CDEL ", ""},
      {facts::kKeyboardLocked, "SYST:KLOC ", "SYST:KLOC?"},
  };
  char answer[qm4170_MAX_CMD] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting.name));
    // Units and states are sent by their number, as the numbers are.
    const bool worded = !row.setting.choices.empty() && !row.setting.choices[0].word.empty();
    // Rows sent by number get an empty span, so the loop body is skipped for them and their empty
    // query is not used.
    for (const qm4170_settings::Choice& c : worded ? row.setting.choices : std::span<const qm4170_settings::Choice>{}) {
      ASSERT_EQ(qm4170_send_scpi(handle, (row.header + std::string(c.word)).c_str()), 0);
      ASSERT_EQ(qm4170_receive_scpi(handle, row.query.c_str(), answer), 0);
      // A range answers with its name filled to eight characters, the rest with their answer word.
      const std::string name(c.name);
      // "5 V" becomes three characters and five blanks. The subtraction is unsigned and would wrap
      // for a name longer than eight, but it is evaluated for the range row alone, so only range
      // names have to keep to that length.
      EXPECT_EQ(answer,
                &row.setting == &facts::kRange ? name + std::string(8 - name.size(), ' ') : std::string(c.answer));
    }
    if (worded) continue;
    // Both ends have to be accepted. The error report is read before the refusals start, so a
    // complaint about a value inside the limits is not mixed up with the expected ones.
    for (const int value : {row.setting.lowest, row.setting.highest}) {
      ASSERT_EQ(qm4170_send_scpi(handle, (row.header + std::to_string(value)).c_str()), 0);
    }
    expect_no_error();
    for (const int value : {row.setting.lowest - 1, row.setting.highest + 1}) {
      // Sending still returns 0 for a number the instrument refuses. The refusal shows only in the
      // error report, so a caller who sends raw texts has to ask for it.
      ASSERT_EQ(qm4170_send_scpi(handle, (row.header + std::to_string(value)).c_str()), 0);
      ASSERT_EQ(qm4170_receive_scpi(handle, "SYST:ERR?", answer), 0);
      // Reading the report also clears it: were the entry still there, the next row's
      // expect_no_error or the last one after the loop would fail.
      EXPECT_STRNE(answer, "0,\"No error\"") << value;
    }
  }
  expect_no_error();
}

}  // namespace
}  // namespace qm4170::testing
