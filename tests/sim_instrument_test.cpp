// The simulated instrument, driven message by message on a virtual clock: its
// command language, the answers the library's readers decode, and its
// measuring, comparator, tare, logger, status and serial behaviour.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "instrument.h"
#include "qm4170.h"

namespace qm4170sim {
namespace {

// Group 0, user 3, which the identification repeats as G0-U3.
constexpr Address kHome{0, 3};
// The reply to SYST:ERR? when the error queue is empty; tests compare against it to show that
// nothing was refused.
const std::string kNoError = "0,\"No error\"";

Signal constant(double level) { return {Signal::kConstant, level}; }
// The level at time t is start + slope * t, with t in seconds on the virtual clock: ramp(2.5,
// -1.0) stands at 2.4 mV after 0.1 s.
Signal ramp(double start, double slope) { return {Signal::kRamp, start, slope}; }

// One instrument and the bus clock it runs on.
class Sim {
 public:
  // By default the input is a constant 0.75 mV and error events are raised per result.
  explicit Sim(Signal signal = constant(0.75), ErrorEvents error_events = ErrorEvents::kPerResult)
      : instrument_(kHome, 1, signal, error_events) {}

  // Seconds of virtual time. It moves only when a test assigns it, and the instrument learns of it
  // through receive and poll, so timing checks are exact and need no waiting.
  double now = 0.0;

  // A command leaves nothing to poll.
  void send(const std::string& command) {
    // A refused command leaves no answer either, so passing here does not show that the command
    // was accepted; that takes a look at error() or at the setting.
    instrument_.receive(command, now);
    const auto left = instrument_.poll(now);
    EXPECT_FALSE(left) << command << " left the answer " << *left;
  }
  void send_all(const std::vector<std::string>& commands) {
    for (const auto& c : commands) send(c);
  }
  // An empty result stands for EOT: the message was a command, was refused, or has no result ready
  // yet.
  std::optional<std::string> ask(const std::string& query) {
    instrument_.receive(query, now);
    return instrument_.poll(now);
  }
  // The substitute text lets a comparison fail with a readable message where an answer was
  // expected but none came.
  std::string answer(const std::string& query) { return ask(query).value_or("<EOT>"); }
  // Takes the oldest entry off the queue, so calling it again shows whether more than one error
  // was queued.
  std::string error() { return answer("SYST:ERR?"); }

  Instrument& instrument() { return instrument_; }

 private:
  Instrument instrument_;
};

// Puts commas between the items only: repeat("x", 3) gives "x,x,x".
std::string repeat(const std::string& item, int times) {
  std::string list;
  for (int i = 0; i < times; ++i) list += (i == 0 ? "" : ",") + item;
  return list;
}

// Every command and query of the function set, in the texts the library sends,
// against a fresh instrument (constant input of 0.75 mV).
TEST(SimInstrument, EveryCommandAndQueryOfTheFunctionSetIsServed) {
  // The commands run in order on a new instrument, then the query must give exactly the expected
  // text. Rows with two commands for one setting move it away and back, since the second value
  // alone could be mistaken for an untouched default.
  struct Row {
    std::vector<std::string> commands;
    std::string query;
    std::string expected;
  };
  // Several answers differ from the word sent: AVER comes back as AVERAGE, YTIME as YTIM.
  // CAL:INIT:SENSE takes the present input as the point, hence 0.75, and "DA?" on an empty block
  // still returns its full 20 values, all zero.
  std::vector<Row> rows = {
      // Calibration
      {{"CAL:STAT 1"}, "CAL:STAT?", "1"},
      {{"CAL:STAT 1"}, ":STAT:OPER:COND?", "1"},
      {{"CAL:MATH:EXPR 1"}, "CAL:MATH:EXPR?", "1"},
      {{"CAL:MATH:EXPR 0"}, "CAL:MATH:EXPR?", "0"},
      {{"CAL:DATA:SENS:LOW 0.500000"}, "CAL:DATA:SENS:LOW?", "+5.000000E-01"},
      {{"CAL:DATA:SENS:LOW 0.500000"}, "CAL:DATA:SENSE:LOW?", "+5.000000E-01"},
      {{"CAL:DATA:SENS:HIGH 2.500000"}, "CAL:DATA:SENSE:HIGH?", "+2.500000E+00"},
      {{"CAL:DATA:SENS:HIGH 2.500000"}, "CAL:DATA:SENS:HIGH?", "+2.500000E+00"},
      {{"CAL:DATA:SCAL:LOW -10.000000"}, "CAL:DATA:SCAL:LOW?", "-1.000000E+01"},
      {{"CAL:DATA:SCAL:HIGH 1234.500000"}, "CAL:DATA:SCAL:HIGH?", "+1.234500E+03"},
      {{"CAL:DATA:SOUR:LOW 0.000000,4.000000"}, "CAL:DATA:SOUR:LOW?", "+0.000000E+00,+4.000000E+00"},
      {{"CAL:DATA:SOUR:HIGH 100.000000,20.000000"}, "CAL:DATA:SOUR:HIGH?", "+1.000000E+02,+2.000000E+01"},
      {{"CAL:INIT:SENSE:LOW"}, "CAL:DATA:SENSE:LOW?", "+7.500000E-01"},
      {{"CAL:INIT:SENSE:HIGH"}, "CAL:DATA:SENS:HIGH?", "+7.500000E-01"},
      {{}, "CAL:ALL?", "0"},
      // Device and output configuration
      {{"SENS:AVER:COUN 25"}, "SENS:AVER:COUNT?", "25"},
      {{"SENS:AVER:TCON REP"}, "SENS:AVER:TCON?", "REP"},
      {{"SENS:AVER:TCON REP", "SENS:AVER:TCON MOV"}, "SENS:AVER:TCON?", "MOV"},
      {{"INIT:CONT 1"}, "INIT:CONT?", "1"},
      {{"FORM ASC,5"}, "FORM?", "ASC,5"},
      {{"CALC:MATH:EXPR 43"}, "CALC:MATH:EXPR?", "43"},
      {{"SENS:START:STATE 1"}, "SENS:START:STATE?", "1"},
      {{"SOUR:FUNC LOW"}, "SOUR:FUNC?", "LOW"},
      {{"SOUR:FUNC DCR"}, "SOUR:FUNC?", "DCR"},
      {{"SOUR:FUNC ACR"}, "SOUR:FUNC?", "ACR"},
      {{"SOUR:FUNC ALTR"}, "SOUR:FUNC?", "ALTR"},
      {{"SOUR:FUNC ALTR", "SOUR:FUNC DC"}, "SOUR:FUNC?", "DC"},
      {{"OUTP:TYPE BAL"}, "OUTP:TYPE?", "BAL"},
      {{"OUTP:TYPE BAL", "OUTP:TYPE UNB"}, "OUTP:TYPE?", "UNB"},
      {{"SOUR:VOLT 2.5V"}, "SOUR:VOLT?", "2.5V"},
      {{"SOUR:VOLT 5V"}, "SOUR:VOLT?", "5V"},
      {{"SOUR:VOLT 20V"}, "SOUR:VOLT?", "20V"},
      {{"SOUR:VOLT 20V", "SOUR:VOLT 10V"}, "SOUR:VOLT?", "10V"},
      {{"SOUR:FUNC:MODE VOLT"}, "SOUR:FUNC:MODE?", "VOLT"},
      {{"SOUR:FUNC:MODE VOLT", "SOUR:FUNC:MODE CURR"}, "SOUR:FUNC:MODE?", "CURR"},
      // Input configuration (the ranges follow below)
      {{"INP:TYPE BAL"}, "INP:TYPE?", "BAL"},
      {{"INP:TYPE BAL", "INP:TYPE UNB"}, "INP:TYPE?", "UNB"},
      {{"INP:FILT ON"}, "INP:FILT?", "ON"},
      {{"INP:FILT ON", "INP:FILT OFF"}, "INP:FILT?", "OFF"},
      // Limit comparator
      {{"CALC:LIM:STAT 1"}, "CALC:LIM:STAT?", "1"},
      {{"CALC:LIM:COUN 4"}, "CALC:LIM:COUNT?", "4"},
      {{"CALC:LIM:TYPE STAT"}, "CALC:LIM:TYPE?", "STAT"},
      {{"CALC:LIM:TYPE STAT", "CALC:LIM:TYPE DYN"}, "CALC:LIM:TYPE?", "DYN"},
      {{"CALC:LIM:CONT SINGLE"}, "CALC:LIM:CONT?", "SINGLE"},
      {{"CALC:LIM:CONT AVER"}, "CALC:LIM:CONT?", "AVERAGE"},
      {{"CALC:LIM:CONT MIN"}, "CALC:LIM:CONT?", "MINIMUM"},
      {{"CALC:LIM:CONT MAX"}, "CALC:LIM:CONT?", "MAXIMUM"},
      {{"CALC:LIM:COUN 2", "CALC:LIM:LOW0 -1.500000", "CALC:LIM:UPP0 2.500000"}, "CALC:LIM:ACKNOWLEDGE?", "1"},
      {{"CALC:LIM:LOW0 -1.500000"}, "CALC:LIM:LOW0?", "-1.500000E+00"},
      {{"CALC:LIM:UPP0 2.500000"}, "CALC:LIM:UPP0?", "+2.500000E+00"},
      {{"CALC:LIM:LOW1 1.000000"}, "CALC:LIM:LOW1?", "+1.000000E+00"},
      {{"CALC:LIM:UPP1 3.000000"}, "CALC:LIM:UPP1?", "+3.000000E+00"},
      {{"CALC:LIM:LOW2 2.000000"}, "CALC:LIM:LOW2?", "+2.000000E+00"},
      {{"CALC:LIM:UPP2 4.000000"}, "CALC:LIM:UPP2?", "+4.000000E+00"},
      // Peak detection and tare
      {{"SENS:EXTR:STAT 1"}, "SENS:EXTR:STAT?", "1"},
      {{}, "SENS:EXTR:DATA?", "+0.000000E+00,+0.000000E+00,+0.000000E+00"},
      {{"SENS:CORR:OFFS 1"}, "SENS:CORR:OFFS?", "1"},
      {{}, "SENS:CORR:DATA?", "+0.000000E+00"},
      // Measurement and status
      {{}, "*ESR?", "0"},
      {{}, "STAT:QUES:COND?", "0"},
      {{}, ":STAT:OPER:COND?", "0"},
      {{"INIT"}, ":STAT:OPER:COND?", "16"},
      {{"INIT", "ABORT"}, ":STAT:OPER:COND?", "0"},
      // Serial interface settings
      {{"SYST:COMM:SER:TYPE 2"}, "SYST:COMM:SER:TYPE?", "2"},
      {{"SYST:COMM:SER:ADDR:GRO 3"}, "SYST:COMM:SER:ADDR:GRO?", "3"},
      {{"SYST:COMM:SER:ADDR:USER 12"}, "SYST:COMM:SER:ADDR:USER?", "12"},
      {{"SYST:COMM:SER:TRAN:BAUD 7"}, "SYST:COMM:SER:TRAN:BAUD?", "7"},
      {{"SYST:COMM:SER:TRAN:BITS 4"}, "SYST:COMM:SER:TRAN:BITS?", "4"},
      {{"SYST:COMM:SER:TRAN:PAR 1"}, "SYST:COMM:SER:TRAN:PAR?", "1"},
      {{"SYST:COMM:SER:BCC 0"}, "SYST:COMM:SER:BCC?", "0"},
      {{"SYST:COMM:SER:CDEL 1"}, "SYST:COMM:SER:CDEL?", "1"},
      // System
      {{"DISP:CONT 0.250000"}, "DISP:CONT?", "+2.500000E-01"},
      {{"DISP:CONT 1.000000"}, "DISP:CONT?", "+1.000000E+00"},
      {{"SYST:KLOC ON"}, "SYST:KLOC?", "ON"},
      {{"SYST:KLOC ON", "SYST:KLOC OFF"}, "SYST:KLOC?", "OFF"},
      {{"SYST:SEC 9999"}, "SYST:SEC?", "9999"},
      {{}, "SYST:ERR?", kNoError},
      {{}, "*IDN?", "QM,QM4170,SIM-G0-U3,1.0"},
      // Data logger: block numbers behind two blanks in queries
      {{"DAT:STAT 1"}, "DAT:STAT?", "1"},
      {{"DAT:SEL:BLOCK 7"}, "DAT:SEL:BLOCK?", "7"},
      {{}, "DAT:COUNT?  3", "0"},
      {{"DAT:SIZE 2,500"}, "DAT:SIZE?  2", "500"},
      {{"DAT:STATE:DEF LINE1,2"}, "DAT:STATE:NAME?  2", "LINE1;0;1000"},
      {{"DAT:FILT:XVAL 2,10"}, "DAT:FILT:XVAL?  2", "10"},
      {{"DAT:FILT:YTIME 2,1.500000"}, "DAT:FILT:YTIME?  2", "+1.500000E+00"},
      {{"DAT:FILT:DELTA 2,0.500000"}, "DAT:FILT:DELTA?  2", "+5.000000E-01"},
      {{"DAT:FILT 2,NOF"}, "DAT:FILT?  2", "NOF"},
      {{"DAT:FILT 2,FAIL"}, "DAT:FILT?  2", "FAIL"},
      {{"DAT:FILT 2,XVAL"}, "DAT:FILT?  2", "XVAL"},
      {{"DAT:FILT 2,YTIME"}, "DAT:FILT?  2", "YTIM"},
      {{"DAT:FILT 2,DELTA"}, "DAT:FILT?  2", "DELT"},
      {{"DAT:FILT 2,DELTA", "DAT:FILT 2,ALL"}, "DAT:FILT?  2", "ALL"},
      {{"DAT:CLEAR 2"}, "DAT:COUNT?  2", "0"},
      {{}, "DAT:MIN?  2", "+0.000000E+00"},
      {{}, "DAT:MAX?  2", "+0.000000E+00"},
      {{}, "DAT:AVER?  2", "+0.000000E+00"},
      {{}, "DAT:DEV?  2", "+0.000000E+00"},
      {{}, "DA?  2,1", repeat("+0.0000E+00", 20)},
  };
  // The seventeen input ranges: eight-character answers with trailing blanks.
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"1.25MV", "1.25 mV "}, {"2.5MV", "2.5 mV  "}, {"5MV", "5 mV    "},   {"10MV", "10 mV   "},
      {"12.5MV", "12.5 mV "}, {"25MV", "25 mV   "},  {"50MV", "50 mV   "},  {"100MV", "100 mV  "},
      {"125MV", "125 mV  "},  {"250MV", "250 mV  "}, {"500MV", "500 mV  "}, {"1V", "1 V     "},
      {"1.25V", "1.25 V  "},  {"2.5V", "2.5 V   "},  {"5V", "5 V     "},    {"10V", "10 V    "},
      {"12V", "12 V    "}};
  for (const auto& [word, text] : ranges) rows.push_back({{"SENS:VOLT:RANG " + word}, "SENS:VOLT:RANG?", text});

  for (const Row& row : rows) {
    // A new instrument for each row keeps one row's settings from reaching the next.
    Sim sim;
    sim.send_all(row.commands);
    EXPECT_EQ(sim.answer(row.query), row.expected) << row.query;
    // Catches a command or query that was refused although the answer happened to match, for
    // instance because the default equals the expected value.
    EXPECT_EQ(sim.error(), kNoError) << row.query;
  }
}

TEST(SimInstrument, RefusedMessagesQueueErrorsAndSetTheStatusBits) {
  struct Case {
    std::string message;
    std::string error;
    int esr;
  };
  // Two groups of errors: the -1xx ones, about the form of a message, set bit 32 in addition to
  // the two bits set by the -2xx ones, which concern its values.
  const int execution = qm4170_DEVICE_DEPT_ERROR | qm4170_EXECUTION_ERROR;
  const int command = execution | 32;
  // Some cases sit right at a border: 0 and 10000 for the averaging count, 1.000001 for the
  // contrast, 17 characters for a block name. Block number 4294967295 must be refused rather than
  // wrap around, and value 1 of an empty block is out of range because nothing has been recorded.
  for (const Case& c : {
           Case{"FOO:BAR 1", "-113,\"Undefined header\"", command},
           Case{"SENS:AVER:COUNTS 5", "-113,\"Undefined header\"", command},
           Case{"SENS:AVER:COUN", "-109,\"Missing parameter\"", command},
           Case{"SENS:AVER:COUN 5,6", "-108,\"Parameter not allowed\"", command},
           Case{"*IDN? 1", "-108,\"Parameter not allowed\"", command},
           Case{"SENS:AVER:COUN abc", "-104,\"Data type error\"", command},
           Case{"SENS:AVER:COUN 2.5", "-104,\"Data type error\"", command},
           Case{"SENS:AVER:COUN 0", "-222,\"Data out of range\"", execution},
           Case{"SENS:AVER:COUN 10000", "-222,\"Data out of range\"", execution},
           Case{"SOUR:FUNC SQUARE", "-224,\"Illegal parameter value\"", execution},
           Case{"CALC:LIM:COUN 3", "-224,\"Illegal parameter value\"", execution},
           Case{"DISP:CONT 1.000001", "-222,\"Data out of range\"", execution},
           Case{"*SAV 0", "-222,\"Data out of range\"", execution},
           Case{"*RCL 18", "-222,\"Data out of range\"", execution},
           Case{"DAT:COUNT?  4294967295", "-222,\"Data out of range\"", execution},
           Case{"DAT:DATA:ALL?  2,1", "-222,\"Data out of range\"", execution},
           Case{"DAT:STATE:DEF ABCDEFGHIJKLMNOPQ,2", "-223,\"Too much data\"", execution},
           Case{"DAT:STATE:DEF A;B,2", "-224,\"Illegal parameter value\"", execution},
           Case{"SYST:COMM:SER:ADDR:GRO 16", "-222,\"Data out of range\"", execution},
       }) {
    // The order of the checks matters: the error is read after *ESR? has been cleared, which shows
    // that clearing the register leaves the queue alone. The last check shows that one bad message
    // queues one error.
    Sim sim;
    EXPECT_FALSE(sim.ask(c.message)) << c.message << ": a refused query is answered with EOT";
    EXPECT_EQ(sim.answer("*ESR?"), std::to_string(c.esr)) << c.message;
    EXPECT_EQ(sim.answer("*ESR?"), "0") << "reading *ESR? clears it";
    EXPECT_EQ(sim.error(), c.error) << c.message;
    EXPECT_EQ(sim.error(), kNoError) << c.message;
  }

  // A refused message changes nothing.
  Sim sim;
  // Both messages start with something usable, a valid count and a block name that is merely too
  // long, so applying a part before checking the whole would show in the defaults read back here.
  sim.ask("SENS:AVER:COUN 5,6");
  sim.ask("DAT:STATE:DEF ABCDEFGHIJKLMNOPQ,2");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "10");
  EXPECT_EQ(sim.answer("DAT:STATE:NAME?  2"), "BLOCK2;0;1000");
}

TEST(SimInstrument, ErrorQueueIsBoundedAndClearedByCls) {
  Sim sim;
  // Of 25 errors the queue keeps ten entries: the first nine as they came, and the tenth replaced
  // by the overflow notice. The rest are dropped.
  for (int i = 0; i < 25; ++i) sim.ask("NO:SUCH:THING");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(sim.error(), "-113,\"Undefined header\"") << i;
  EXPECT_EQ(sim.error(), "-350,\"Queue overflow\"");
  EXPECT_EQ(sim.error(), kNoError);

  sim.ask("NO:SUCH:THING");
  // *CLS has to empty both the event register and the queue, which reading *ESR? alone does not.
  sim.send("*CLS");
  EXPECT_EQ(sim.answer("*ESR?"), "0");
  EXPECT_EQ(sim.error(), kNoError);
}

TEST(SimInstrument, NumbersAndWordsInTheFormsInstrumentsAccept) {
  struct Case {
    std::string command, query, expected;
  };
  // An integer setting accepts any spelling of a whole number, so 2.5E+01 is 25, while plain 2.5
  // is refused in the test above. Minus zero is reported as plus zero, and 12345678.9 is rounded
  // to seven digits, 1.234568E+07.
  for (const Case& c : {
           Case{"SENS:AVER:COUN   +25", "SENS:AVER:COUNT?", "25"},
           Case{"SENS:AVER:COUN 2.5E+01", "SENS:AVER:COUNT?", "25"},
           Case{"SENS:AVER:COUN 25.000000", "SENS:AVER:COUNT?", "25"},
           Case{"CALC:LIM:LOW0 -2.5e-3", "CALC:LIM:LOW0?", "-2.500000E-03"},
           Case{"CALC:LIM:LOW0 +.5", "CALC:LIM:LOW0?", "+5.000000E-01"},
           Case{"CALC:LIM:LOW0 -0.0", "CALC:LIM:LOW0?", "+0.000000E+00"},
           Case{"calc:lim:low0 12345678.9", "CALC:LIM:LOW0?", "+1.234568E+07"},
           Case{"CALCULATE:LIMIT:LOW0 1", "calc:lim:low0?", "+1.000000E+00"},
           Case{"SENS:AVER:TCON repeat", "SENS:AVER:TCON?", "REP"},
           Case{"SENS:VOLT:RANG 1.25mv", "SENS:VOLT:RANG?", "1.25 mV "},
           Case{"DAT:FILT 2,YTIM", "DAT:FILT?  2", "YTIM"},
       }) {
    Sim sim;
    sim.send(c.command);
    EXPECT_EQ(sim.answer(c.query), c.expected) << c.command;
    EXPECT_EQ(sim.error(), kNoError) << c.command;
  }
  // Each text must be refused as a whole, not read up to the first bad character: "0x10" is not 0
  // and "1.5.2" is not 1.5. "1e999" does not fit a double, "1,5" counts as two parameters, and the
  // empty text leaves a header with no parameter.
  for (const std::string bad : {"+-1", "1,5", "nan", "inf", "0x10", "1.5.2", "1e999", "--1", "1 5", ""}) {
    Sim sim;
    sim.ask("CALC:LIM:LOW0 " + bad);
    EXPECT_NE(sim.error(), kNoError) << '"' << bad << '"';
    // The limit must still be at its default of zero.
    EXPECT_EQ(sim.answer("CALC:LIM:LOW0?"), "+0.000000E+00") << bad;
  }
}

TEST(SimInstrument, NumbersDoNotFollowTheLocale) {
  const char* chosen = nullptr;
  // In these locales the C library's number functions use a decimal comma, so code relying on them
  // would read "1.5" as 1 and write the answer with a comma. The first locale installed is used.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  Sim sim;
  sim.send("CALC:LIM:LOW0 1.5");
  const std::string answer = sim.answer("CALC:LIM:LOW0?");
  // The locale belongs to the whole process, so it is put back before the check and for the tests
  // that follow.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(answer, "+1.500000E+00") << chosen;
}

TEST(SimInstrument, AnswersAreHandedOutOnceAndDroppedByTheNextMessage) {
  Sim sim;
  auto& instrument = sim.instrument();
  // Calls receive and poll directly, because Sim::ask would take the answer at once and none could
  // be left waiting.
  instrument.receive("*IDN?", 0.0);
  EXPECT_TRUE(instrument.poll(0.0));
  EXPECT_FALSE(instrument.poll(0.0));

  // The waiting answer is dropped by a valid command, an unknown header and a refused query alike,
  // so a late poll cannot mistake an old answer for that of the newer message.
  for (const char* next : {"*CLS", "NO:SUCH:HEADER", "*IDN? 1"}) {
    instrument.receive("*IDN?", 0.0);
    instrument.receive(next, 0.0);
    EXPECT_FALSE(instrument.poll(0.0)) << next;
  }
  // Clears the errors queued by the two bad messages, so that the check on the blank message
  // starts from an empty queue.
  sim.send("*CLS");

  EXPECT_FALSE(sim.ask("   ")) << "an empty message is ignored";
  EXPECT_EQ(sim.error(), kNoError);
}

// The result is ready after the averaging count times one reading (10 ms);
// until then "fetch?" is answered with EOT.
TEST(SimInstrument, MeasurementIsReadyAfterTheAveragingTime) {
  struct Case {
    int count;
    double ready_after;
  };
  for (const Case& c : {Case{1, 0.01}, Case{10, 0.1}, Case{250, 2.5}}) {
    Sim sim;
    // Starts away from zero, so that a result timed from the clock's origin instead of from INIT
    // would show.
    sim.now = 3.0;
    sim.send("SENS:AVER:COUN " + std::to_string(c.count));
    sim.send("INIT");
    EXPECT_FALSE(sim.ask("fetch?")) << c.count;
    // At 99 percent of the averaging time there must be no result. Condition 16, set while
    // measuring, is still there.
    sim.now = 3.0 + c.ready_after * 0.99;
    EXPECT_FALSE(sim.ask("fetch?")) << c.count;
    EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), "16") << c.count;
    // The result is due exactly at the end of the averaging time, not one step later, and the
    // end-of-conversion bit then replaces the measuring bit.
    sim.now = 3.0 + c.ready_after;
    EXPECT_EQ(sim.answer("fetch?"), "+7.500000E-01mV,OFF") << c.count;
    EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), std::to_string(qm4170_DEVICE_EOC)) << c.count;
    EXPECT_EQ(sim.answer("fetch?"), "+7.500000E-01mV,OFF") << "the result stays until the next INIT";
    sim.send("INIT");
    EXPECT_FALSE(sim.ask("fetch?")) << "INIT discards the former result";
  }

  Sim sim;
  EXPECT_FALSE(sim.ask("fetch?")) << "no measurement, no result";
  sim.send("INIT");
  // Aborted halfway through the default ten readings (0.1 s). The clock then runs far past the
  // time at which the result would have been due.
  sim.now = 0.05;
  sim.send("ABORT");
  sim.now = 10.0;
  EXPECT_FALSE(sim.ask("fetch?")) << "an aborted measurement has no result";

  // The fetch waits across polls: the answer comes with the first poll after
  // the result is ready, without a new query.
  sim.send("INIT");
  // Sent through receive alone so that one pending query can be polled twice: in vain after 50 ms,
  // and with the result after 100 ms.
  sim.instrument().receive("fetch?", 10.0);
  EXPECT_FALSE(sim.instrument().poll(10.05));
  EXPECT_EQ(sim.instrument().poll(10.1), "+7.500000E-01mV,OFF");
}

TEST(SimInstrument, ResultFollowsCalibrationTareUnitAndDisplayFormat) {
  Sim sim(constant(0.75123));
  // The points map 0..1 to 0..100, so 0.75123 becomes 75.123. FORM ASC,1 rounds it to one decimal,
  // 75.1, and the answer fills up its fixed number of digits with zeros.
  sim.send_all({"CAL:DATA:SENS:LOW 0", "CAL:DATA:SENS:HIGH 1", "CAL:DATA:SCAL:LOW 0", "CAL:DATA:SCAL:HIGH 100",
                "CALC:MATH:EXPR 4", "FORM ASC,1", "SENS:AVER:COUN 1", "INIT"});
  sim.now = 0.01;
  EXPECT_EQ(sim.answer("fetch?"), "+7.510000E+01kg,OFF");

  // Unusable points leave the sensor value as it is.
  sim.send_all({"CAL:DATA:SENS:HIGH 0", "FORM ASC,4", "INIT"});
  // With both sensor points at 0 there is no span to scale by, so the raw 0.75123 comes through,
  // rounded to four decimals. The unit set before stays in force.
  sim.now = 0.02;
  EXPECT_EQ(sim.answer("fetch?"), "+7.512000E-01kg,OFF");
}

// Readings of a ramp of 1 mV/s from 0 mV at 10 ms steps: a repeating average
// gives a new result every `count` readings, a moving one after every reading.
TEST(SimInstrument, ContinuousMeasuringWithRepeatingAndMovingAverage) {
  // Worked through with the default count of 10: readings 0.01 to 0.10 average 0.055 in both
  // modes. At 155 ms the moving average covers 0.06 to 0.15, giving 0.105, while the repeating one
  // still shows its first result. At 205 ms both cover 0.11 to 0.20, giving 0.155.
  struct Case {
    std::string type;
    std::string at_105ms, at_155ms;
  };
  for (const Case& c : {Case{"REP", "+5.500000E-02mV,OFF", "+5.500000E-02mV,OFF"},
                        Case{"MOV", "+5.500000E-02mV,OFF", "+1.050000E-01mV,OFF"}}) {
    Sim sim(ramp(0.0, 1.0));
    sim.send_all({"FORM ASC,4", "INIT:CONT 1", "SENS:AVER:TCON " + c.type, "INIT"});
    // Only nine readings exist at 95 ms, so even the moving average has no result yet. All times
    // lie midway between two readings, which keeps rounding of the clock from deciding the
    // outcome.
    sim.now = 0.095;
    EXPECT_FALSE(sim.ask("fetch?")) << c.type;
    sim.now = 0.105;
    EXPECT_EQ(sim.answer("fetch?"), c.at_105ms) << c.type;
    sim.now = 0.155;
    EXPECT_EQ(sim.answer("fetch?"), c.at_155ms) << c.type;
    sim.now = 0.205;
    EXPECT_EQ(sim.answer("fetch?"), "+1.550000E-01mV,OFF") << c.type;
    // In continuous mode a finished result does not end the measurement, so both bits are set
    // together.
    EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), std::to_string(qm4170_DEVICE_MEASURING | qm4170_DEVICE_EOC));
  }
}

// Measures once with a count of 1 and returns the part of the reply after the comma. Without a
// reply, find returns npos, and npos + 1 wraps to 0, so the whole "<EOT>" comes back and fails the
// comparison visibly.
std::string judged(double level, const std::vector<std::string>& setup) {
  Sim sim(constant(level));
  sim.send_all(setup);
  sim.send_all({"SENS:AVER:COUN 1", "INIT"});
  sim.now = 0.01;
  const std::string reply = sim.answer("fetch?");
  return reply.substr(reply.find(',') + 1);
}

TEST(SimInstrument, ComparatorJudgesAgainstTwoOrFourLimits) {
  // The two-limit window is 1..2. With four limits the windows 1..3 and 2..4 overlap and are
  // judged separately, first/second: 1.5 lies in the first but below the second, hence "GO/LO".
  const std::vector<std::string> two = {"CALC:LIM:STAT 1", "CALC:LIM:COUN 2", "CALC:LIM:LOW0 1", "CALC:LIM:UPP0 2"};
  const std::vector<std::string> four = {"CALC:LIM:STAT 1", "CALC:LIM:COUN 4", "CALC:LIM:LOW1 1",
                                         "CALC:LIM:UPP1 3", "CALC:LIM:LOW2 2", "CALC:LIM:UPP2 4"};
  struct Case {
    double level;
    const std::vector<std::string>* setup;
    std::string judgement;
  };
  // The levels 1.0 and 2.0 lie exactly on the limits and must pass: a limit belongs to its window.
  for (const Case& c : {Case{0.5, &two, "LO"}, Case{1.0, &two, "GO"}, Case{1.5, &two, "GO"}, Case{2.0, &two, "GO"},
                        Case{2.5, &two, "HI"}, Case{0.5, &four, "LO/LO"}, Case{1.5, &four, "GO/LO"},
                        Case{2.5, &four, "GO/GO"}, Case{3.5, &four, "HI/GO"}, Case{4.5, &four, "HI/HI"}}) {
    EXPECT_EQ(judged(c.level, *c.setup), c.judgement) << c.level << " with " << c.setup->size() << " commands";
  }
  // 2.5 is above the upper limit, so "OFF" instead of "HI" shows that limits alone do not switch
  // the comparator on.
  EXPECT_EQ(judged(2.5, {"CALC:LIM:LOW0 1", "CALC:LIM:UPP0 2"}), "OFF") << "comparator off";
}

// A falling ramp, measured twice (readings 2.49..2.40 mV, then 1.49..1.40 mV):
// AVER judges the latest result, MAX the highest result since peak detection
// started, SINGLE the last reading.
TEST(SimInstrument, ComparatorControlPicksTheComparedValue) {
  // The upper limit of 2.42 lies between the first average, 2.445, and the last reading behind it,
  // 2.40, so AVER gives HI where SINGLE gives GO. MIN starts at 2.445, its only result so far, and
  // drops to 1.445 with the second, which is why it goes from HI to GO while MAX stays at HI.
  struct Case {
    std::string control, first, second;
  };
  for (const Case& c :
       {Case{"AVER", "HI", "GO"}, Case{"MAX", "HI", "HI"}, Case{"MIN", "HI", "GO"}, Case{"SINGLE", "GO", "GO"}}) {
    Sim sim(ramp(2.5, -1.0));
    sim.send_all({"CALC:LIM:STAT 1", "CALC:LIM:LOW0 1", "CALC:LIM:UPP0 2.42", "CALC:LIM:CONT " + c.control,
                  "SENS:EXTR:STAT 1", "INIT"});
    sim.now = 0.1;
    EXPECT_EQ(sim.answer("fetch?"), "+2.445000E+00mV," + c.first) << c.control;
    sim.now = 1.0;
    sim.send("INIT");
    sim.now = 1.1;
    EXPECT_EQ(sim.answer("fetch?"), "+1.445000E+00mV," + c.second) << c.control;
    // The answer holds the minimum, the maximum and their difference. They come from the averaged
    // results, not from single readings, which would have given 1.40 and 2.49.
    EXPECT_EQ(sim.answer("SENS:EXTR:DATA?"), "+1.445000E+00,+2.445000E+00,+1.000000E+00") << c.control;
  }
}

TEST(SimInstrument, PeakDetectionOffKeepsItsValuesAndOnStartsAfresh) {
  Sim sim(ramp(2.5, -1.0));
  sim.send_all({"SENS:EXTR:STAT 1", "INIT"});
  sim.now = 0.1;
  sim.answer("fetch?");
  sim.send("SENS:EXTR:STAT 0");
  sim.now = 1.0;
  sim.send("INIT");
  sim.now = 1.1;
  sim.answer("fetch?");  // taken while off: not a peak
  // Minimum and maximum are both the first result, so the second one, 1.445, was left out.
  EXPECT_EQ(sim.answer("SENS:EXTR:DATA?"), "+2.445000E+00,+2.445000E+00,+0.000000E+00");
  // Switching on again clears the values at once, before any new result.
  sim.send("SENS:EXTR:STAT 1");
  EXPECT_EQ(sim.answer("SENS:EXTR:DATA?"), "+0.000000E+00,+0.000000E+00,+0.000000E+00");
}

TEST(SimInstrument, LimitAcknowledgementTellsWhetherTheLimitsAreConsistent) {
  struct Case {
    std::vector<std::string> limits;
    std::string acknowledged;
  };
  // A pair is consistent only if its lower limit is strictly below its upper one, so 2 and 2 are
  // refused. With four limits both pairs must be in order, and a single reversed pair is enough
  // for "0".
  for (const Case& c : {
           Case{{"CALC:LIM:COUN 2", "CALC:LIM:LOW0 1", "CALC:LIM:UPP0 2"}, "1"},
           Case{{"CALC:LIM:COUN 2", "CALC:LIM:LOW0 2", "CALC:LIM:UPP0 1"}, "0"},
           Case{{"CALC:LIM:COUN 2", "CALC:LIM:LOW0 2", "CALC:LIM:UPP0 2"}, "0"},
           Case{{"CALC:LIM:COUN 4", "CALC:LIM:LOW1 1", "CALC:LIM:UPP1 3", "CALC:LIM:LOW2 2", "CALC:LIM:UPP2 4"}, "1"},
           Case{{"CALC:LIM:COUN 4", "CALC:LIM:LOW1 3", "CALC:LIM:UPP1 1", "CALC:LIM:LOW2 2", "CALC:LIM:UPP2 4"}, "0"},
           Case{{"CALC:LIM:COUN 4", "CALC:LIM:LOW1 1", "CALC:LIM:UPP1 3", "CALC:LIM:LOW2 4", "CALC:LIM:UPP2 2"}, "0"},
           // Only the pair in use counts.
           Case{{"CALC:LIM:LOW1 3", "CALC:LIM:UPP1 1", "CALC:LIM:COUN 2", "CALC:LIM:LOW0 1", "CALC:LIM:UPP0 2"}, "1"},
       }) {
    Sim sim;
    sim.send_all(c.limits);
    // The message prints the second and third command, so a case needs at least three.
    EXPECT_EQ(sim.answer("CALC:LIM:ACKNOWLEDGE?"), c.acknowledged) << c.limits[1] << ", " << c.limits[2];
  }
}

TEST(SimInstrument, CalibrationIsRefusedWhenItsPointsCannotBeUsed) {
  struct Case {
    std::vector<std::string> commands;
    std::string unusable;
  };
  // "1" means unusable. Equal sensor points, equal scaled points or equal input values of the
  // output points are refused, but a reversed sensor pair is accepted, and so are output points
  // that both give 4: they merely describe a constant output.
  for (const Case& c : {
           Case{{"CAL:DATA:SENS:LOW 0", "CAL:DATA:SENS:HIGH 2", "CAL:DATA:SCAL:LOW 0", "CAL:DATA:SCAL:HIGH 100"}, "0"},
           Case{{"CAL:DATA:SENS:LOW 2", "CAL:DATA:SENS:HIGH 0"}, "0"},
           Case{{"CAL:DATA:SENS:LOW 2", "CAL:DATA:SENS:HIGH 2"}, "1"},
           Case{{"CAL:DATA:SCAL:LOW 5", "CAL:DATA:SCAL:HIGH 5"}, "1"},
           Case{{"CAL:DATA:SOUR:LOW 50,4", "CAL:DATA:SOUR:HIGH 50,20"}, "1"},
           Case{{"CAL:DATA:SOUR:LOW 0,4", "CAL:DATA:SOUR:HIGH 100,4"}, "0"},
           // Both points measured on the same input are equal.
           Case{{"CAL:INIT:SENSE:LOW", "CAL:INIT:SENSE:HIGH"}, "1"},
       }) {
    Sim sim;
    sim.send_all(c.commands);
    EXPECT_EQ(sim.answer("CAL:ALL?"), c.unusable) << c.commands.front();
  }
}

// The tare value is the calibrated value (0.75 mV scaled to 75) at the end of
// the settling time.
TEST(SimInstrument, TareRaisesItsBitAfterSettlingAndOffsetsTheResult) {
  Sim sim;
  sim.send_all({"SENS:AVER:COUN 1", "CAL:DATA:SCAL:HIGH 100"});
  sim.now = 1.0;
  sim.send("SENS:CORR:OFFS 1");
  // Settling takes 0.5 s from the command at 1.0, so the bit must be absent at 1.49 and present at
  // 1.5.
  sim.now = 1.49;
  EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), "0");
  sim.now = 1.5;
  EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), std::to_string(qm4170_DEVICE_TARE));
  EXPECT_EQ(sim.answer("SENS:CORR:DATA?"), "+7.500000E+01");
  sim.send("INIT");
  sim.now = 1.6;
  // The measured 75 less the tare value of 75.
  EXPECT_EQ(sim.answer("fetch?"), "+0.000000E+00mV,OFF");

  // Switching the tare off takes the offset out of the next result and clears the tare bit,
  // leaving end of conversion alone.
  sim.send_all({"SENS:CORR:OFFS 0", "INIT"});
  sim.now = 1.7;
  EXPECT_EQ(sim.answer(":STAT:OPER:COND?"), std::to_string(qm4170_DEVICE_EOC));
  EXPECT_EQ(sim.answer("fetch?"), "+7.500000E+01mV,OFF");
  EXPECT_EQ(sim.answer("SENS:CORR:DATA?"), "+7.500000E+01") << "the tare value is kept";
}

// Logging a ramp of 1 mV/s measured continuously, one reading a result: a
// value every 10 ms (10, 20, 30 ... µV).
class Logging : public ::testing::Test {
 protected:
  // At the default rate the reading at n * 10 ms is n * 0.01 mV, so an expected value also tells
  // when it was recorded.
  Sim sim{ramp(0.0, 1.0)};

  // The caller's setup comes after the defaults, so it can override them, and logging starts
  // before INIT, so the very first result is recorded. Logging is off again on return, while
  // continuous measuring goes on.
  void log_for(double seconds, const std::vector<std::string>& setup = {}) {
    sim.send_all({"FORM ASC,3", "INIT:CONT 1", "SENS:AVER:COUN 1", "DAT:SEL:BLOCK 2"});
    sim.send_all(setup);
    sim.send_all({"DAT:STAT 1", "INIT"});
    // The extra millisecond puts the end clearly past the last wanted reading and well before the
    // next: 0.05 s gives exactly five values.
    sim.now += seconds + 0.001;
    sim.send("DAT:STAT 0");
  }
};

TEST_F(Logging, BlocksKeepValuesAndTheirEvaluationComesFromThem) {
  log_for(0.05);
  EXPECT_EQ(sim.answer("DAT:COUNT?  2"), "5");
  EXPECT_EQ(sim.answer("DAT:COUNT?  1"), "0") << "only the selected block records";
  EXPECT_EQ(sim.answer("DAT:DATA:ALL?  2,1"), "+1.0000E-02");
  EXPECT_EQ(sim.answer("DAT:DATA:ALL?  2,5"), "+5.0000E-02");
  // "DA?" returns 20 values from the given index on, counted from 1, and fills up with zeros; five
  // recorded values are thus followed by 15 zeros, and starting at the fourth leaves two values
  // and 18 zeros.
  EXPECT_EQ(sim.answer("DA?  2,1"),
            "+1.0000E-02,+2.0000E-02,+3.0000E-02,+4.0000E-02,+5.0000E-02," + repeat("+0.0000E+00", 15));
  EXPECT_EQ(sim.answer("DA?  2,4"), "+4.0000E-02,+5.0000E-02," + repeat("+0.0000E+00", 18));
  EXPECT_EQ(sim.answer("DAT:MIN?  2"), "+1.000000E-02");
  EXPECT_EQ(sim.answer("DAT:MAX?  2"), "+5.000000E-02");
  EXPECT_EQ(sim.answer("DAT:AVER?  2"), "+3.000000E-02");
  // The squared distances from 30 are 400, 100, 0, 100 and 400; their sum of 1000 divided by 4 is
  // 250, whose root is 15.81139.
  EXPECT_EQ(sim.answer("DAT:DEV?  2"), "+1.581139E-02");  // sample deviation of 10..50 µV
  EXPECT_EQ(sim.answer("DAT:STATE:NAME?  2"), "BLOCK2;5;1000");

  // Measuring continues for another second, yet the count stays at five.
  sim.now += 1.0;
  EXPECT_EQ(sim.answer("DAT:COUNT?  2"), "5") << "nothing is recorded while logging is off";
  sim.send("DAT:CLEAR 2");
  EXPECT_EQ(sim.answer("DAT:COUNT?  2"), "0");
  EXPECT_EQ(sim.answer("DAT:MAX?  2"), "+0.000000E+00");
}

TEST_F(Logging, BlockSizeBoundsTheValues) {
  log_for(0.1, {"DAT:SIZE 2,3"});
  // A full block keeps its oldest values and ignores later ones: of ten results the first three
  // stay, so the third is 0.03.
  EXPECT_EQ(sim.answer("DAT:COUNT?  2"), "3");
  EXPECT_EQ(sim.answer("DAT:DATA:ALL?  2,3"), "+3.0000E-02");
  // Making a block smaller than its contents cuts it to the new size, and the value beyond it can
  // no longer be read.
  sim.send("DAT:SIZE 2,2");
  EXPECT_EQ(sim.answer("DAT:STATE:NAME?  2"), "BLOCK2;2;2");
  EXPECT_FALSE(sim.ask("DAT:DATA:ALL?  2,3"));
}

TEST_F(Logging, FilterDecidesWhichResultsAreRecorded) {
  // Two limits pass 0..50 µV; four limits pass only what both windows pass.
  const std::string two = "CALC:LIM:COUN 2";
  const std::string four = "CALC:LIM:COUN 4";
  struct Case {
    std::string filter, limits;
    std::string first_values;
    std::string count;
  };
  // Ten results, 0.01 to 0.10, run through each filter. XVAL 3 takes the first and then every
  // third. YTIME and DELTA ask for 25 ms and 0.025 mV since the last recorded value; as results
  // come in steps of 10, that is reached after 30. Four limits leave the overlap 0.02..0.03, so
  // NOF keeps two values and FAIL the other eight.
  for (const Case& c : {
           Case{"ALL", two, "+1.0000E-02,+2.0000E-02,+3.0000E-02,+4.0000E-02", "10"},
           Case{"XVAL", two, "+1.0000E-02,+4.0000E-02,+7.0000E-02,+1.0000E-01", "4"},
           Case{"YTIME", two, "+1.0000E-02,+4.0000E-02,+7.0000E-02,+1.0000E-01", "4"},
           Case{"DELTA", two, "+1.0000E-02,+4.0000E-02,+7.0000E-02,+1.0000E-01", "4"},
           Case{"NOF", two, "+1.0000E-02,+2.0000E-02,+3.0000E-02,+4.0000E-02", "5"},
           Case{"FAIL", two, "+6.0000E-02,+7.0000E-02,+8.0000E-02,+9.0000E-02", "5"},
           Case{"NOF", four, "+2.0000E-02,+3.0000E-02,+0.0000E+00,+0.0000E+00", "2"},
           Case{"FAIL", four, "+1.0000E-02,+4.0000E-02,+5.0000E-02,+6.0000E-02", "8"},
       }) {
    // The fixture's simulator is replaced for each case, which resets the clock and the ramp along
    // with the blocks.
    sim = Sim{ramp(0.0, 1.0)};
    log_for(0.1, {"CALC:LIM:STAT 1", "CALC:LIM:LOW0 0", "CALC:LIM:UPP0 0.05", "CALC:LIM:LOW1 0.02",
                  "CALC:LIM:UPP1 0.08", "CALC:LIM:LOW2 0", "CALC:LIM:UPP2 0.03", c.limits, "DAT:FILT:XVAL 2,3",
                  "DAT:FILT:YTIME 2,0.025", "DAT:FILT:DELTA 2,0.025", "DAT:FILT 2," + c.filter});
    // Four values of 11 characters and the three commas between them make 47.
    EXPECT_EQ(sim.answer("DA?  2,1").substr(0, 47), c.first_values) << c.filter << ' ' << c.limits;
    EXPECT_EQ(sim.answer("DAT:COUNT?  2"), c.count) << c.filter << ' ' << c.limits;
  }
}

TEST(SimInstrument, ResetRestoresDefaultsButKeepsSerialSettingsAndSecurity) {
  Sim sim;
  // Moves settings away from their defaults and leaves a measurement, a tare and the logger
  // running, so the zeros expected afterwards show that *RST stops these as well.
  sim.send_all({"SENS:AVER:COUN 99", "SENS:AVER:TCON REP", "SOUR:FUNC ACR", "SENS:VOLT:RANG 5MV", "CALC:LIM:COUN 4",
                "CALC:LIM:UPP0 7", "FORM ASC,6", "SYST:KLOC ON", "SENS:EXTR:STAT 1", "SENS:CORR:OFFS 1", "DAT:STAT 1",
                "SYST:SEC 4711", "SYST:COMM:SER:TRAN:BAUD 6", "INIT"});
  sim.send("*RST");
  struct Case {
    std::string query, expected;
  };
  // The last two cases are the exceptions: the security code and the baud setting keep what was
  // sent before the reset.
  for (const Case& c : {
           Case{"SENS:AVER:COUNT?", "10"},
           Case{"SENS:AVER:TCON?", "MOV"},
           Case{"SOUR:FUNC?", "DC"},
           Case{"OUTP:TYPE?", "UNB"},
           Case{"SOUR:VOLT?", "10V"},
           Case{"SOUR:FUNC:MODE?", "CURR"},
           Case{"SENS:VOLT:RANG?", "10 V    "},
           Case{"INP:TYPE?", "UNB"},
           Case{"INP:FILT?", "OFF"},
           Case{"CALC:LIM:COUNT?", "2"},
           Case{"CALC:LIM:UPP0?", "+1.000000E+02"},
           Case{"CALC:LIM:CONT?", "AVERAGE"},
           Case{"CALC:LIM:STAT?", "0"},
           Case{"FORM?", "ASC,3"},
           Case{"CALC:MATH:EXPR?", "0"},
           Case{"SYST:KLOC?", "OFF"},
           Case{"DISP:CONT?", "+5.000000E-01"},
           Case{"SENS:EXTR:STAT?", "0"},
           Case{"SENS:CORR:OFFS?", "0"},
           Case{"DAT:STAT?", "0"},
           Case{":STAT:OPER:COND?", "0"},
           Case{"CAL:DATA:SOUR:HIGH?", "+1.000000E+02,+2.000000E+01"},
           Case{"SYST:SEC?", "4711"},
           Case{"SYST:COMM:SER:TRAN:BAUD?", "6"},
       }) {
    EXPECT_EQ(sim.answer(c.query), c.expected) << c.query;
  }
}

TEST(SimInstrument, SettingMemoriesStoreAndRecall) {
  Sim sim;
  // Memory 3 holds a count of 25 and the limit of -3, memory 16 a count of 50. The count of 50 is
  // also the live setting when memory 3 is recalled, so it is what recalling 17 must bring back.
  sim.send_all({"SENS:AVER:COUN 25", "CALC:LIM:LOW0 -3", "*SAV 3", "SENS:AVER:COUN 50", "*SAV 16"});
  sim.send("*RCL 3");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "25");
  EXPECT_EQ(sim.answer("CALC:LIM:LOW0?"), "-3.000000E+00");
  sim.send("*RCL 17");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "50") << "17 undoes the latest recall";
  sim.send("*RCL 0");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "10") << "0 recalls the factory settings";
  sim.send("*RCL 16");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "50");
  sim.send("*RCL 5");
  EXPECT_EQ(sim.answer("SENS:AVER:COUNT?"), "10") << "an unused memory holds the factory settings";
}

TEST(SimInstrument, SerialSettingsTakeEffectWithAll) {
  Sim sim;
  Instrument& instrument = sim.instrument();
  // These commands only stage the new values. Applied one by one, the first would change the
  // address under which the next has to reach the instrument.
  sim.send_all({"SYST:COMM:SER:ADDR:GRO 5", "SYST:COMM:SER:ADDR:USER 15", "SYST:COMM:SER:BCC 0"});
  EXPECT_EQ(instrument.address(), kHome);
  EXPECT_TRUE(instrument.block_check());
  EXPECT_EQ(sim.answer("SYST:COMM:SER:ADDR:USER?"), "15") << "the staged settings are readable";
  sim.send("SYST:COMM:SER:ALL");
  EXPECT_EQ(instrument.address(), (Address{5, 15}));
  EXPECT_FALSE(instrument.block_check());
  // The address is now 5:15, but the identification still names the group and user the instrument
  // was created with.
  EXPECT_EQ(sim.answer("*IDN?"), "QM,QM4170,SIM-G0-U3,1.0") << "the identification stays";
}

TEST(SimInstrument, QuestionableConditionAndDeviceErrorFollowTheInput) {
  struct Case {
    double level;
    std::vector<std::string> setup;
    int condition;
  };
  // The range limit itself is no error: 1.25 passes in the 1.25 mV range, while 2.0 and -2.0 do
  // not. Through the output points an input x gives 4 + 16x mA, so 1.5 asks for 28 mA and -0.5 for
  // -4 mA. In voltage mode the same 28 mA case raises nothing.
  for (const Case& c : {
           Case{0.75, {}, 0},
           Case{2.0, {"SENS:VOLT:RANG 1.25MV"}, qm4170_VOLTAGE_ERROR},
           Case{-2.0, {"SENS:VOLT:RANG 1.25MV"}, qm4170_VOLTAGE_ERROR},
           Case{1.25, {"SENS:VOLT:RANG 1.25MV"}, 0},
           // The current output through its points (0 → 4 mA, 1 → 20 mA) beyond 20 mA.
           Case{1.5, {"CAL:DATA:SOUR:HIGH 1,20"}, qm4170_CURRENT_ERROR},
           Case{-0.5, {"CAL:DATA:SOUR:HIGH 1,20"}, qm4170_CURRENT_ERROR},
           Case{1.5, {"CAL:DATA:SOUR:HIGH 1,20", "SOUR:FUNC:MODE VOLT"}, 0},
           Case{2.0, {"SENS:VOLT:RANG 1.25MV", "CAL:DATA:SOUR:HIGH 1,20"}, qm4170_VOLTAGE_ERROR | qm4170_CURRENT_ERROR},
       }) {
    // Both event modes run through the same steps. The condition must be the same in each; only
    // the moments at which the device error is raised may differ.
    for (const ErrorEvents events : {ErrorEvents::kPerResult, ErrorEvents::kEveryConversion}) {
      const bool every = events == ErrorEvents::kEveryConversion;
      SCOPED_TRACE(std::to_string(c.level) + (every ? ", every conversion" : ", per result"));
      const std::string raised = std::to_string(c.condition != 0 ? qm4170_DEVICE_DEPT_ERROR : 0);
      Sim sim(constant(c.level), events);
      sim.send_all(c.setup);
      // The condition follows the input directly and is there at time zero, whereas the event bit
      // waits for a conversion.
      EXPECT_EQ(sim.answer("STAT:QUES:COND?"), std::to_string(c.condition));
      EXPECT_EQ(sim.answer("*ESR?"), "0") << "before the first conversion";
      // Five conversions have passed without an INIT. Only the mode that watches every conversion
      // raises the bit, and reading it clears it for the next step.
      sim.now = 0.05;
      EXPECT_EQ(sim.answer("*ESR?"), every ? raised : "0") << "conversions without a measurement";
      sim.send("INIT");
      // INIT at 0.05 with the default ten readings puts the result exactly here. The fetch is
      // asserted because the following check needs a result to have been taken.
      sim.now = 0.15;
      ASSERT_TRUE(sim.ask("fetch?"));
      EXPECT_EQ(sim.answer("*ESR?"), raised) << "a result taken under the condition";
      // The single measurement is over; the condition lasts.
      sim.now = 2.0;
      EXPECT_EQ(sim.answer("STAT:QUES:COND?"), std::to_string(c.condition));
      EXPECT_EQ(sim.answer("*ESR?"), every ? raised : "0") << "raised again only by conversions";
      // The next conversion is due at 2.01, so after the reading at 2.0 nothing can have raised
      // the bit again, in either mode.
      sim.now = 2.005;
      EXPECT_EQ(sim.answer("*ESR?"), "0") << "no conversion since the reading";
    }
  }
}

// Arbitrary texts and clocks: no crash, no growth, and every answer fits one
// answer frame of the library (253 characters).
TEST(SimInstrument, HostileInputIsSurvived) {
  // Fragments rather than random letters, so that joined pieces often form valid or nearly valid
  // messages and get past the header check into the handling of parameters.
  const std::vector<std::string> pieces = {"SENS:",      "AVER:",     "COUN",      "?",
                                           " ",          ",",         "  ",        "DAT:",
                                           "DA?",        "DATA:ALL?", "STATE:DEF", "FILT",
                                           "INIT",       "fetch?",    "*RCL",      "*SAV",
                                           "CALC:LIM:",  "LOW0",      "1e308",     "-1e308",
                                           "4294967295", "-1",        "0",         "1",
                                           "9999",       ";",         ":",         "\x01",
                                           "\xff",       "nan",       "1.5",       "SYST:COMM:SER:",
                                           "ALL",        "STAT 1",    "CONT 1",    "SIZE 1,10000",
                                           "YTIME 1,0"};
  // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937 random(20240601);
  Instrument instrument(kHome, 1, {Signal::kSine, 1.0, 1e300, 0.5});
  double now = 0.0;
  for (int i = 0; i < 20000; ++i) {
    std::string message;
    // Zero to seven pieces; zero gives an empty message.
    const auto parts = random() % 8;
    for (unsigned p = 0; p < parts; ++p) message += pieces[random() % pieces.size()];
    // About one message in sixteen is instead a run of up to 399 equal bytes, which may be NUL or
    // beyond ASCII.
    if (random() % 16 == 0) message = std::string(random() % 400, static_cast<char>(random() % 256));
    // Three times in 64 the clock becomes NaN, jumps far ahead or falls back to a negative time.
    switch (random() % 64) {
      case 0:
        now = std::numeric_limits<double>::quiet_NaN();
        break;
      case 1:
        now = 1e300;
        break;
      case 2:
        now = -5.0;
        break;
      default:
        // Otherwise the clock advances by 0 to 9.99 s. After NaN, or once it has reached 1e6, it
        // restarts at 0, which is a jump backwards for the instrument; from -5 it simply runs on.
        now = std::isfinite(now) && now < 1e6 ? now + static_cast<double>(random() % 1000) / 100.0 : 0.0;
    }
    instrument.receive(message, now);
    const auto answer = instrument.poll(now);
    ASSERT_LE(answer.value_or("").size(), 253U) << message;
  }
}

}  // namespace
}  // namespace qm4170sim
