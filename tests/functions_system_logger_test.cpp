// The serial-interface, system and data-logger functions: the texts each one
// sends, its argument checks, how it reads the answers, and where it stops
// when an exchange fails; then the same functions against the simulated
// instrument on the virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bus.h"
#include "function_fixture.h"
#include "messages.h"
#include "sim_peer.h"

namespace qm4170::testing {
namespace {

using Strings = std::vector<std::string>;

// One call of a function under test, made with the handle it is given.
struct Call {
  // The name serves as a failure label in some tables and as the exact expected message in others,
  // so changing it can change what a test checks.
  const char* name;
  // The handle stays a parameter so the same table can be run with an accepted handle or with
  // refused ones. A std::function is needed because many of the lambdas capture their output
  // variables by reference.
  std::function<int(int handle)> call;
};

// The handle that FunctionTest opens.
constexpr int kOpened = 1;

// ---------------------------------------------------------------------------
// SystemSerialComm

using SerialCodes = std::array<int, 8>;

// Element i of the array becomes argument i + 2 of the call, the handle being argument 1. The
// elements follow the order of kSerialQueries, so c[0] goes with TYPE, c[3] with TRAN:BAUD and
// c[7] with CDEL.
int set_serial(int handle, const SerialCodes& c) {
  return qm4170_system_serial_set_para(handle, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

// Each element is handed over as a separate output pointer, so a call that stops half way leaves
// the later elements as the caller filled them.
int read_serial(int handle, SerialCodes& c) {
  return qm4170_read_system_serial_para(handle, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
}

// The mark -7 is in none of the accepted code ranges and in none of the answers used here, so an
// element that still holds it was not written.
SerialCodes untouched_codes() {
  SerialCodes codes;
  codes.fill(-7);
  return codes;
}

// The order is part of the check: it is compared with the complete list of sent messages, and its
// first four entries are what a call that stops at the fourth answer must have sent.
const Strings kSerialQueries{"SYST:COMM:SER:TYPE?",      "SYST:COMM:SER:ADDR:GRO?",  "SYST:COMM:SER:ADDR:USER?",
                             "SYST:COMM:SER:TRAN:BAUD?", "SYST:COMM:SER:TRAN:BITS?", "SYST:COMM:SER:TRAN:PAR?",
                             "SYST:COMM:SER:BCC?",       "SYST:COMM:SER:CDEL?"};

class SerialCommFunctions : public FunctionTest {};

TEST_F(SerialCommFunctions, SetParaSendsTheEightSettingsInOrder) {
  ASSERT_EQ(set_serial(kHandle, {2, 9, 14, 7, 4, 1, 0, 1}), 0);
  EXPECT_EQ(messages, (Strings{"SYST:COMM:SER:TYPE 2", "SYST:COMM:SER:ADDR:GRO 9", "SYST:COMM:SER:ADDR:USER 14",
                               "SYST:COMM:SER:TRAN:BAUD 7", "SYST:COMM:SER:TRAN:BITS 4", "SYST:COMM:SER:TRAN:PAR 1",
                               "SYST:COMM:SER:BCC 0", "SYST:COMM:SER:CDEL 1"}));
}

// One argument at a time is moved to and past its bounds while the others keep valid values. For i
// = 3 the range is 0 to 7: 0 and 7 must be sent, -1 and 8 must return -5.
TEST_F(SerialCommFunctions, SetParaChecksEachCodeAtItsBoundsAndTheFirstFailureWins) {
  // The accepted codes of each argument after the handle; argument i fails with -(i + 2).
  constexpr std::array<std::pair<int, int>, 8> kRanges{
      {{0, 2}, {0, 15}, {0, 15}, {0, 7}, {0, 4}, {0, 1}, {0, 1}, {0, 1}}};
  // Every element lies inside its own range, so a refusal below can come only from the argument
  // that was replaced.
  const SerialCodes valid{1, 5, 6, 3, 2, 0, 1, 0};
  for (std::size_t i = 0; i < kRanges.size(); ++i) {
    const auto [lowest, highest] = kRanges[i];
    for (int accepted : {lowest, highest}) {
      SerialCodes codes = valid;
      codes[i] = accepted;
      messages.clear();
      EXPECT_EQ(set_serial(kHandle, codes), 0) << "argument " << i + 2 << " = " << accepted;
      ASSERT_EQ(messages.size(), 8U);
      // The text after the last blank is the number as it was sent. With i = 3 and 7 accepted,
      // messages[3] is "SYST:COMM:SER:TRAN:BAUD 7" and this yields "7".
      EXPECT_EQ(messages[i].substr(messages[i].rfind(' ') + 1), std::to_string(accepted));
    }
    messages.clear();
    // The index is converted to int before it is negated, because negating the unsigned
    // std::size_t would wrap round to a huge value.
    const int code = -static_cast<int>(i) - 2;
    for (int refused : {lowest - 1, highest + 1}) {
      SerialCodes codes = valid;
      codes[i] = refused;
      EXPECT_EQ(set_serial(kHandle, codes), code) << "argument " << i + 2 << " = " << refused;
      // 99 is outside every range, so now all arguments from i on are bad. An unchanged code shows
      // that the checks run from left to right. For the last argument the loop has nothing to
      // change and the same call is repeated.
      for (std::size_t later = i + 1; later < codes.size(); ++later) codes[later] = 99;
      EXPECT_EQ(set_serial(kHandle, codes), code) << "argument " << i + 2 << " with later ones bad too";
    }
    // Both refused values were tried without clearing in between, so one look covers all the
    // refused calls. It also shows that valid arguments before the bad one are not sent ahead of
    // its check.
    EXPECT_TRUE(messages.empty()) << "argument " << i + 2;
  }
  // Each code is one above its highest accepted value, so any of the argument checks would fail.
  // Getting -1 shows that the handle is checked before them.
  const SerialCodes all_bad{3, 16, 16, 8, 5, 2, 2, 2};
  EXPECT_EQ(set_serial(0, all_bad), -1);
  EXPECT_EQ(set_serial(101, all_bad), -1);
  EXPECT_TRUE(messages.empty());
}

TEST_F(SerialCommFunctions, ReadParaStoresEachAnswerInItsOwnOutputUnchecked) {
  answer({"1", "12", "13", "9", "4", "6", "7", "8"});
  SerialCodes codes = untouched_codes();
  ASSERT_EQ(read_serial(kHandle, codes), 0);
  EXPECT_EQ(messages, kSerialQueries);
  EXPECT_EQ(codes, (SerialCodes{1, 12, 13, 9, 4, 6, 7, 8}));  // a baud code of 9 is kept as it came
}

// The first answer without a number ends the call with 302, as a failing
// exchange would: it and the later outputs keep what they held.
TEST_F(SerialCommFunctions, ReadParaWritesOnlyNumbersAndOnlyThroughGivenPointers) {
  // A leading plus sign and a leading blank are accepted as parts of a number. "none" is the
  // fourth answer, so four queries go out and three outputs are written.
  answer({"2", "+3", " 4", "none", "1", "0", "1", "0"});
  SerialCodes codes = untouched_codes();
  ASSERT_EQ(read_serial(kHandle, codes), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(codes, (SerialCodes{2, 3, 4, -7, -7, -7, -7, -7}));
  EXPECT_EQ(messages, Strings(kSerialQueries.begin(), kSerialQueries.begin() + 4));

  messages.clear();
  answer({"1", "2", "3", "4", "5", "6", "7", "8"});
  // A null output does not skip its query: all eight still go out, and only the storing is left
  // out.
  EXPECT_EQ(
      qm4170_read_system_serial_para(kHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(messages, kSerialQueries);
}

TEST_F(SerialCommFunctions, AcceptSendsItsOneCommand) {
  ASSERT_EQ(qm4170_system_serial_accept(kHandle), 0);
  EXPECT_EQ(messages, Strings{"SYST:COMM:SER:ALL"});
  // The argument is the position in messages, counted from 0, of the message that fails. One
  // message has already been sent here, so 1 picks the next one.
  fail_message(1);
  EXPECT_EQ(qm4170_system_serial_accept(kHandle), qm4170_ERR_NO_ANSWER);
}

TEST_F(SerialCommFunctions, BadHandleSendsAndWritesNothing) {
  SerialCodes codes = untouched_codes();
  for (int handle : {0, 101}) {
    EXPECT_EQ(read_serial(handle, codes), -1);
    EXPECT_EQ(qm4170_system_serial_accept(handle), -1);
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(codes, untouched_codes());
}

TEST_F(SerialCommFunctions, AFailingExchangeLeavesTheRestUndone) {
  // Position 4 is the fifth message. A refused message is still recorded, which is why five
  // messages are counted although only four got through.
  fail_message(4);
  EXPECT_EQ(set_serial(kHandle, {0, 1, 2, 3, 4, 1, 1, 1}), qm4170_ERR_NO_ANSWER);
  ASSERT_EQ(messages.size(), 5U);  // the fifth was refused; BITS was its text, PAR, BCC and CDEL never went
  EXPECT_EQ(messages[4], "SYST:COMM:SER:TRAN:BITS 4");

  messages.clear();
  // The list was cleared, so positions count from 0 again and 3 is the fourth query. The three
  // answers before it are stored, the other five outputs keep -7.
  fail_message(3);
  answer({"1", "12", "13"});
  SerialCodes codes = untouched_codes();
  EXPECT_EQ(read_serial(kHandle, codes), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 4U);
  EXPECT_EQ(codes, (SerialCodes{1, 12, 13, -7, -7, -7, -7, -7}));
}

// ---------------------------------------------------------------------------
// System

class SystemFunctions : public FunctionTest {};

// The four System commands that take an int, and the display contrast.
using IntCommand = decltype(&qm4170_store_memory);
// The member has the pointer type of qm4170_store_memory, so a function fits in these tables only
// if it takes two ints and returns an int in the same way.
struct IntCase {
  IntCommand function;
  int argument;
  const char* message;  // what it sends; none for an argument it refuses
};

// The lowest and highest accepted arguments are covered: 1 and 16 for storing, 0 and 17 for
// recalling, 0 and 9999 for the security code. The keyboard function turns its 0 or 1 into the
// words OFF and ON, where the others send the number itself.
TEST_F(SystemFunctions, CommandTextsAtTheBoundsOfTheirArguments) {
  for (const IntCase& c :
       {IntCase{qm4170_store_memory, 1, "*SAV 1"}, IntCase{qm4170_store_memory, 5, "*SAV 5"},
        IntCase{qm4170_store_memory, 16, "*SAV 16"}, IntCase{qm4170_recall_memory, 0, "*RCL 0"},
        IntCase{qm4170_recall_memory, 17, "*RCL 17"}, IntCase{qm4170_system_keyboard, 0, "SYST:KLOC OFF"},
        IntCase{qm4170_system_keyboard, 1, "SYST:KLOC ON"}, IntCase{qm4170_system_security, 0, "SYST:SEC 0"},
        IntCase{qm4170_system_security, 9999, "SYST:SEC 9999"}}) {
    messages.clear();
    EXPECT_EQ(c.function(kHandle, c.argument), 0) << c.message;
    EXPECT_EQ(messages, Strings{c.message});
  }
  // Reals are sent without padding: 1.0 becomes "1" and 0.0 becomes "0", while 0.25 keeps its two
  // decimals.
  for (const auto& [contrast, message] :
       {std::pair{0.25, "DISP:CONT 0.25"}, std::pair{0.0, "DISP:CONT 0"}, std::pair{1.0, "DISP:CONT 1"}}) {
    messages.clear();
    EXPECT_EQ(qm4170_set_display_contrast(kHandle, contrast), 0) << message;
    EXPECT_EQ(messages, Strings{message});
  }
  // Position 0 refers to the list as it stands when the message is sent. Clearing it after this
  // line is what makes the next command the failing one.
  fail_message(0);
  messages.clear();
  EXPECT_EQ(qm4170_system_keyboard(kHandle, 1), qm4170_ERR_NO_ANSWER);
}

TEST_F(SystemFunctions, OutOfRangeArgumentsSendNothing) {
  // Every argument is one step outside its range, such as 0 and 17 for the store range of 1 to 16.
  // The message member is not used for these cases.
  for (const IntCase& c :
       {IntCase{qm4170_store_memory, 0, nullptr}, IntCase{qm4170_store_memory, 17, nullptr},
        IntCase{qm4170_recall_memory, -1, nullptr}, IntCase{qm4170_recall_memory, 18, nullptr},
        IntCase{qm4170_system_keyboard, -1, nullptr}, IntCase{qm4170_system_keyboard, 2, nullptr},
        IntCase{qm4170_system_security, -1, nullptr}, IntCase{qm4170_system_security, 10000, nullptr}}) {
    EXPECT_EQ(c.function(kHandle, c.argument), -2) << c.argument;
    EXPECT_EQ(c.function(0, c.argument), -1) << c.argument << ": the handle is checked first";
    EXPECT_EQ(c.function(101, c.argument), -1) << c.argument;
  }
  // These are the nearest double above 1, the negative double nearest to 0, and NaN. NaN fails
  // every ordered comparison, so a check written as "below 0 or above 1" would let it through and
  // this case would catch that.
  for (double contrast : {std::nextafter(1.0, 2.0), -std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(qm4170_set_display_contrast(kHandle, contrast), -2) << contrast;
    EXPECT_EQ(qm4170_set_display_contrast(0, contrast), -1) << contrast;
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(SystemFunctions, ReadersStoreTheNumberThatCameAndNothingStale) {
  double contrast = -1.0;
  int code = -1;
  // 0.25 has an exact binary form, so the value read back can be compared with == and needs no
  // tolerance.
  answer({"+2.500000E-01", "1234"});
  ASSERT_EQ(qm4170_read_display_contrast(kHandle, &contrast), 0);
  ASSERT_EQ(qm4170_read_system_security(kHandle, &code), 0);
  EXPECT_EQ(messages, (Strings{"DISP:CONT?", "SYST:SEC?"}));
  EXPECT_EQ(contrast, 0.25);
  EXPECT_EQ(code, 1234);

  // No number: NaN for the real, 302 and the old value for the int.
  answer({"bright", "", "0.25"});
  EXPECT_EQ(qm4170_read_display_contrast(kHandle, &contrast), 0);
  EXPECT_TRUE(std::isnan(contrast));
  EXPECT_EQ(qm4170_read_system_security(kHandle, &code), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(code, 1234);
  // The third answer puts 0.25 back in place of the NaN. Without it the final comparison could not
  // show an unwanted write, as NaN is unequal even to itself.
  ASSERT_EQ(qm4170_read_display_contrast(kHandle, &contrast), 0);
  // A failing exchange or handle writes nothing.
  fail_message(static_cast<int>(messages.size()));
  // The failing position was set to the current length of the list, which is the position the next
  // message will take. This works however many messages were sent before.
  EXPECT_EQ(qm4170_read_display_contrast(kHandle, &contrast), qm4170_ERR_NO_ANSWER);
  fail_message(static_cast<int>(messages.size()));
  EXPECT_EQ(qm4170_read_system_security(kHandle, &code), qm4170_ERR_NO_ANSWER);
  answer({"0.5", "7"});
  EXPECT_EQ(qm4170_read_display_contrast(kHandle, nullptr), 0);
  EXPECT_EQ(qm4170_read_system_security(kHandle, nullptr), 0);
  // The count is taken here because the list already holds earlier queries. The two refused calls
  // must leave it unchanged.
  const std::size_t sent = messages.size();
  EXPECT_EQ(qm4170_read_display_contrast(0, &contrast), -1);
  EXPECT_EQ(qm4170_read_system_security(101, &code), -1);
  EXPECT_EQ(messages.size(), sent);
  EXPECT_EQ(contrast, 0.25);
  EXPECT_EQ(code, 1234);
}

// The same query is made twice, once through qm4170_receive_scpi and once through
// qm4170_system_error, and the two complete buffers are compared. That covers the bytes behind the
// terminator too, so a function that cleared or padded the rest differently would fail.
TEST_F(SystemFunctions, ErrorBufferHoldsWhatAQueryOfItsOwnWouldLeave) {
  // The '#' marks show which bytes were written. The final terminator keeps the buffer a valid C
  // string even when a call writes nothing.
  auto filled = [] {
    std::array<char, qm4170_MAX_CMD> buffer;
    buffer.fill('#');
    buffer.back() = '\0';
    return buffer;
  };
  TextBuffer untouched_reply;
  untouched_reply.fill('r');
  for (const std::string& answer_text : {std::string("-113,\"Undefined header\""), std::string("0,\"No error\""),
                                         std::string("x"), std::string(), std::string(252, 'e')}) {
    // Each text is queued twice because both the direct query and the function under test take one
    // answer.
    answer({answer_text, answer_text});
    auto direct = filled();
    auto through = filled();
    ASSERT_EQ(qm4170_receive_scpi(kHandle, "SYST:ERR?", direct.data()), 0);
    // The mark is set between the two calls, so whatever the direct query did to the shared reply
    // buffer cannot affect the check below.
    call_state().reply = untouched_reply;
    ASSERT_EQ(qm4170_system_error(kHandle, through.data()), 0);
    EXPECT_EQ(through, direct) << answer_text;
    EXPECT_EQ(std::string(through.data()), answer_text);
    EXPECT_EQ(call_state().reply, untouched_reply) << "the error text bypasses the reply buffer";
  }
  // Five texts with two queries each make the ten messages.
  EXPECT_EQ(messages, Strings(10, "SYST:ERR?"));

  auto direct = filled();
  auto through = filled();
  fail_message(static_cast<int>(messages.size()));
  EXPECT_EQ(qm4170_receive_scpi(kHandle, "SYST:ERR?", direct.data()), qm4170_ERR_NO_ANSWER);
  fail_message(static_cast<int>(messages.size()));
  EXPECT_EQ(qm4170_system_error(kHandle, through.data()), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(through, direct);
  EXPECT_EQ(qm4170_system_error(0, through.data()), -1);
  // The buffer was not refilled after the failed exchange, so this one comparison covers both the
  // failure and the refused handle: neither wrote a byte.
  EXPECT_EQ(through, filled());
}

// ---------------------------------------------------------------------------
// Datalogger

class LoggerFunctions : public FunctionTest {};

// Logged values as the instrument writes them ("+1.2345E+01"), comma-separated.
std::string logged_values(const std::vector<double>& values) {
  std::string joined;
  for (double value : values) {
    char digits[32];
    // std::to_chars ignores the locale, so the decimal point stays a point. It writes no
    // terminator, which is why the string is built from the returned end pointer.
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 4).ptr;
    std::string number(digits, end);
    for (char& c : number) c = c == 'e' ? 'E' : c;
    if (!joined.empty()) joined += ',';
    joined += (value >= 0 ? "+" : "") + number;
  }
  return joined;
}

// The name of each case is the exact message expected. Block and index numbers are sent signed in
// commands but as unsigned 32-bit numbers in queries, so -1 becomes 4294967295, -2 becomes
// 4294967294 and INT_MIN becomes 2147483648. Two blanks follow the question mark wherever a query
// has arguments.
TEST_F(LoggerFunctions, BlockAndValueTextsSignedInCommandsUnsignedInQueries) {
  int out = 0;
  float value = 0.0F;
  std::array<float, 20> data{};
  const Call cases[] = {
      {"DAT:STAT 5", [](int h) { return qm4170_logg_state(h, 5); }},
      {"DAT:STAT -2147483648", [](int h) { return qm4170_logg_state(h, INT_MIN); }},
      {"DAT:STAT?", [&](int h) { return qm4170_read_logg_state(h, &out); }},
      {"DAT:CLEAR -1", [](int h) { return qm4170_clear_block(h, -1); }},
      {"DAT:SEL:BLOCK 7", [](int h) { return qm4170_select_block(h, 7); }},
      {"DAT:SEL:BLOCK?", [&](int h) { return qm4170_read_selected_block(h, &out); }},
      {"DAT:COUNT?  3", [&](int h) { return qm4170_read_count(h, &out, 3); }},
      {"DAT:COUNT?  4294967295", [&](int h) { return qm4170_read_count(h, &out, -1); }},
      {"DAT:DATA:ALL?  2,15", [&](int h) { return qm4170_read_data(h, 2, 15, &value); }},
      {"DAT:DATA:ALL?  2147483648,4294967294", [&](int h) { return qm4170_read_data(h, INT_MIN, -2, &value); }},
      {"DA?  2,40", [&](int h) { return qm4170_read_data_block(h, 2, 40, data.data()); }},
      {"DA?  4294967295,4294967295", [&](int h) { return qm4170_read_data_block(h, -1, -1, data.data()); }},
  };
  for (const Call& c : cases) {
    messages.clear();
    // Commands take no answer, so the one queued for them would still be there. Clearing gives
    // each case exactly one answer of its own.
    answers.clear();
    answer({"1"});
    EXPECT_EQ(c.call(kHandle), 0) << c.name;
    EXPECT_EQ(messages, Strings{c.name});
  }
}

// Several calls share the same output variables. That is enough, because no call may write at all
// and a single write by any of them would remove the -7.
TEST_F(LoggerFunctions, BadHandleSendsAndWritesNothing) {
  int out = -7;
  float value = -7.0F;
  std::array<float, 20> data;
  data.fill(-7.0F);
  double real = -7.0;
  char name[qm4170_MAX_CMD] = "untouched";
  const Call calls[] = {
      {"logg_state", [](int h) { return qm4170_logg_state(h, 1); }},
      {"read_logg_state", [&](int h) { return qm4170_read_logg_state(h, &out); }},
      {"clear_block", [](int h) { return qm4170_clear_block(h, 1); }},
      {"select_block", [](int h) { return qm4170_select_block(h, 1); }},
      {"read_selected_block", [&](int h) { return qm4170_read_selected_block(h, &out); }},
      {"read_count", [&](int h) { return qm4170_read_count(h, &out, 1); }},
      {"read_data", [&](int h) { return qm4170_read_data(h, 1, 1, &value); }},
      {"read_data_block", [&](int h) { return qm4170_read_data_block(h, 1, 1, data.data()); }},
      {"set_block_parameter", [](int h) { return qm4170_set_block_parameter(h, 1, 100, "LINE1", 0, 1, 1.0, 0.0); }},
      {"read_block_parameter",
       [&](int h) { return qm4170_read_block_parameter(h, &out, 1, name, &out, &out, &real, &real); }},
      {"read_eval", [&](int h) { return qm4170_read_eval(h, 1, &real, &real, &real, &real); }},
  };
  for (const Call& c : calls) {
    for (int handle : {0, 101}) EXPECT_EQ(c.call(handle), -1) << c.name << " with handle " << handle;
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(out, -7);
  EXPECT_EQ(value, -7.0F);
  EXPECT_EQ(data[0], -7.0F);
  EXPECT_EQ(real, -7.0);
  EXPECT_STREQ(name, "untouched");
}

TEST_F(LoggerFunctions, SingleQueriesReadTheirNumber) {
  int state = -7;
  int selected = -7;
  int count = -7;
  float value = -7.0F;
  // Reading ends where the number ends, so the unit and the text after the semicolon in the last
  // answer are ignored and 12.345 is stored.
  answer({"1", "+7", " 250", "+1.2345E+01mV;rest"});
  ASSERT_EQ(qm4170_read_logg_state(kHandle, &state), 0);
  ASSERT_EQ(qm4170_read_selected_block(kHandle, &selected), 0);
  ASSERT_EQ(qm4170_read_count(kHandle, &count, 3), 0);
  ASSERT_EQ(qm4170_read_data(kHandle, 2, 15, &value), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(selected, 7);
  EXPECT_EQ(count, 250);
  EXPECT_EQ(value, 12.345F);

  // No number: 302 with the old int, NaN for the value.
  answer({"none", "", "?", "mV 3"});
  EXPECT_EQ(qm4170_read_logg_state(kHandle, &state), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(qm4170_read_selected_block(kHandle, &selected), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(qm4170_read_count(kHandle, &count, 3), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(qm4170_read_data(kHandle, 2, 15, &value), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(selected, 7);
  EXPECT_EQ(count, 250);
  EXPECT_TRUE(std::isnan(value));
  // A failing exchange writes nothing.
  value = 12.345F;
  // The value was first set back from NaN to 12.345, so that the comparison after the failing call
  // can show whether it was written.
  fail_message(static_cast<int>(messages.size()));
  EXPECT_EQ(qm4170_read_count(kHandle, &count, 3), qm4170_ERR_NO_ANSWER);
  fail_message(static_cast<int>(messages.size()));
  EXPECT_EQ(qm4170_read_data(kHandle, 2, 15, &value), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(count, 250);
  EXPECT_EQ(value, 12.345F);

  answer({"1", "2", "3", "4"});
  EXPECT_EQ(qm4170_read_logg_state(kHandle, nullptr), 0);
  EXPECT_EQ(qm4170_read_selected_block(kHandle, nullptr), 0);
  EXPECT_EQ(qm4170_read_count(kHandle, nullptr, 3), 0);
  EXPECT_EQ(qm4170_read_data(kHandle, 2, 15, nullptr), 0);
}

// Three lengths of answer are tried: exactly twenty values, twenty-five and three. The extra
// element at index 20 keeps its -99 mark as long as the function stays within its twenty.
TEST_F(LoggerFunctions, DataBlockFillsTwentyValuesNaNWhereTheAnswerHasNone) {
  std::vector<double> sent;
  // The values run from -2.5 to 2.25 in steps of 0.25. They are exact in float and fit the four
  // decimals of logged_values, so they can be compared with ==.
  for (int i = 0; i < 20; ++i) sent.push_back((i - 10) * 0.25);
  std::array<float, 21> data;  // one more than the function may write
  data.fill(-99.0F);

  std::string short_forms;
  // The text is "1,2,3" and so on up to 25, plain integers instead of the signed scientific form.
  // Element 19 must then hold 20.
  for (int i = 1; i <= 25; ++i) short_forms += std::to_string(i) + (i < 25 ? "," : "");
  answer({logged_values(sent), short_forms});
  ASSERT_EQ(qm4170_read_data_block(kHandle, 2, 40, data.data()), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(data[i], static_cast<float>(sent[i])) << "value " << i;
  data.fill(-99.0F);
  ASSERT_EQ(qm4170_read_data_block(kHandle, 2, 40, data.data()), 0);
  EXPECT_EQ(data[19], 20.0F);
  EXPECT_EQ(data[20], -99.0F) << "an answer of 25 values wrote past the twentieth";

  data.fill(-99.0F);
  // The unused places up to index 19 are filled with NaN and do not keep the -99 mark, so a caller
  // can tell missing values from recorded ones.
  answer({logged_values({1.5, -2.5, 3.0})});
  ASSERT_EQ(qm4170_read_data_block(kHandle, 2, 1, data.data()), 0);
  EXPECT_EQ(data[0], 1.5F);
  EXPECT_EQ(data[1], -2.5F);
  EXPECT_EQ(data[2], 3.0F);
  for (int i = 3; i < 20; ++i) EXPECT_TRUE(std::isnan(data[i])) << "value " << i << " of an answer of three";
  EXPECT_EQ(data[20], -99.0F);

  data.fill(-99.0F);
  // A failing query does not take the queued answer. It stays for the next call, which uses it
  // with a null array.
  fail_message(static_cast<int>(messages.size()));
  answer({logged_values(sent)});
  EXPECT_EQ(qm4170_read_data_block(kHandle, 2, 1, data.data()), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(data[0], -99.0F);
  EXPECT_EQ(qm4170_read_data_block(kHandle, 2, 1, nullptr), 0);  // the answer left unfetched; no array to fill
}

// Size 500, x value 10, time 2.5 and delta 0.25 are fixed and all different, so each can be
// recognised in the sent texts. Callers vary just the block, the name, the filter and the handle.
int set_parameters(int block, const char* name, int filter, int handle = kOpened) {
  return qm4170_set_block_parameter(handle, block, 500, name, filter, 10, 2.5, 0.25);
}

// The order of sending differs from the order of the arguments: delta, the last argument, goes
// first and the filter goes last. The name stands before the block number in its command, where
// the other five start with the block.
TEST_F(LoggerFunctions, SetBlockParameterSendsSixCommandsInItsOwnOrder) {
  ASSERT_EQ(set_parameters(2, "LINE1", 3), 0);
  EXPECT_EQ(messages, (Strings{"DAT:FILT:DELTA 2,0.25", "DAT:SIZE 2,500", "DAT:STATE:DEF LINE1,2", "DAT:FILT:XVAL 2,10",
                               "DAT:FILT:YTIME 2,2.5", "DAT:FILT 2,XVAL"}));
  messages.clear();
  // The negative block, size, x value and delta are sent as given. Of the arguments, the refusal
  // tests find limits just for the handle, the name and the filter.
  ASSERT_EQ(qm4170_set_block_parameter(kHandle, -1, -3, "A", 5, -4, 0.0, -1.5), 0);
  EXPECT_EQ(messages, (Strings{"DAT:FILT:DELTA -1,-1.5", "DAT:SIZE -1,-3", "DAT:STATE:DEF A,-1", "DAT:FILT:XVAL -1,-4",
                               "DAT:FILT:YTIME -1,0", "DAT:FILT -1,DELTA"}));
}

TEST_F(LoggerFunctions, SetBlockParameterSendsTheFiveLetterFilterWords) {
  // The index is the filter code. These are the words that are sent; the answers use the shorter
  // YTIM and DELT for codes 4 and 5, as the test of the filter answers shows.
  const std::array<const char*, 6> words{"ALL", "NOF", "FAIL", "XVAL", "YTIME", "DELTA"};
  for (int filter = 0; filter < 6; ++filter) {
    messages.clear();
    ASSERT_EQ(set_parameters(2, "LINE1", filter), 0);
    ASSERT_EQ(messages.size(), 6U);
    EXPECT_EQ(messages.back(), std::string("DAT:FILT 2,") + words[static_cast<std::size_t>(filter)]);
  }
}

TEST_F(LoggerFunctions, SetBlockParameterRefusesBeforeSendingAnything) {
  // "DAT:STATE:DEF " + name + "," + block must fit one message.
  const std::size_t room_with_block_2 = kMaxMessage - std::string("DAT:STATE:DEF ,2").size();
  // The text around the name takes 16 characters with block 2 and 26 with INT_MIN. The longest
  // accepted name is therefore ten characters shorter for the long block number, and a fixed name
  // limit would fail one of the two cases.
  const std::size_t room_with_int_min = kMaxMessage - std::string("DAT:STATE:DEF ,-2147483648").size();
  const std::string fits(room_with_block_2, 'n');
  const std::string too_long(room_with_block_2 + 1, 'n');
  const std::string fits_int_min(room_with_int_min, 'n');
  const std::string too_long_int_min(room_with_int_min + 1, 'n');
  struct Case {
    const char* what;
    int handle;
    int block;
    const char* name;
    int filter;
    int code;
  };
  // The checks run handle, name, filter, and each code is the negated position of the argument:
  // the name is the fourth and the filter the fifth. Where two are bad, the earlier one decides.
  for (const Case& c :
       {Case{"handle 0", 0, 2, "LINE1", 3, -1}, Case{"handle 101, name and filter bad too", 101, 2, nullptr, 6, -1},
        Case{"no name", kHandle, 2, nullptr, 3, -4}, Case{"name one too long", kHandle, 2, too_long.c_str(), 3, -4},
        Case{"name one too long beside a long block number", kHandle, INT_MIN, too_long_int_min.c_str(), 3, -4},
        Case{"filter -1", kHandle, 2, "LINE1", -1, -5}, Case{"filter 6", kHandle, 2, "LINE1", 6, -5},
        Case{"no name and filter 6", kHandle, 2, nullptr, 6, -4},
        Case{"name one too long and filter -1", kHandle, 2, too_long.c_str(), -1, -4}}) {
    EXPECT_EQ(set_parameters(c.block, c.name, c.filter, c.handle), c.code) << c.what;
  }
  EXPECT_TRUE(messages.empty());

  // A name of exactly the permitted length must pass, which together with the refusals above fixes
  // the limit to the character for both block numbers.
  ASSERT_EQ(set_parameters(2, fits.c_str(), 0), 0);
  ASSERT_EQ(messages.size(), 6U);
  EXPECT_EQ(messages[2], "DAT:STATE:DEF " + fits + ",2");
  messages.clear();
  ASSERT_EQ(set_parameters(INT_MIN, fits_int_min.c_str(), 0), 0);
  ASSERT_EQ(messages.size(), 6U);
  EXPECT_EQ(messages[2].size(), kMaxMessage);
}

TEST_F(LoggerFunctions, SetBlockParameterStopsAtAFailingCommand) {
  fail_message(0);
  EXPECT_EQ(set_parameters(2, "LINE1", 3), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 1U);
  messages.clear();
  // The first three commands have gone out by then and are not taken back. The YTIME and filter
  // commands are not sent.
  fail_message(3);
  EXPECT_EQ(set_parameters(2, "LINE1", 3), qm4170_ERR_NO_ANSWER);
  ASSERT_EQ(messages.size(), 4U);
  EXPECT_EQ(messages[3], "DAT:FILT:XVAL 2,10");
}

// The outputs of qm4170_read_block_parameter, with marks that show what was written.
struct BlockParameters {
  int size = -7;
  std::array<char, qm4170_MAX_CMD> name = filled_name();
  int filter = -7;
  int x_value = -7;
  double time = -7.0;
  double delta = -7.0;

  // The function is static so that it can initialise the name member and also serve as the
  // comparison value for a name that was not written. The last byte is a terminator, so the name
  // can be read as a C string in either case.
  static std::array<char, qm4170_MAX_CMD> filled_name() {
    std::array<char, qm4170_MAX_CMD> name;
    name.fill('#');
    name.back() = '\0';
    return name;
  }
  // The size output comes before the block number in the call, which is easy to swap. Reading
  // again with the same object overwrites the values, so tests that look for the marks start with
  // a new one.
  int read(int block, int handle = kOpened) {
    return qm4170_read_block_parameter(handle, &size, block, name.data(), &filter, &x_value, &time, &delta);
  }
};

// The answers must be queued in the order of the queries. The filter is the third output after the
// block number but is queried last, so "XVAL" stands at the end of the list and becomes code 3.
TEST_F(LoggerFunctions, ReadBlockParameterQueriesAndDecodesInItsOwnOrder) {
  answer({"500", "LINE1;250;1000", "10", "+2.500000E+00", "+2.500000E-01", "XVAL"});
  BlockParameters p;
  ASSERT_EQ(p.read(2), 0);
  EXPECT_EQ(messages, (Strings{"DAT:SIZE?  2", "DAT:STATE:NAME?  2", "DAT:FILT:XVAL?  2", "DAT:FILT:YTIME?  2",
                               "DAT:FILT:DELTA?  2", "DAT:FILT?  2"}));
  EXPECT_EQ(p.size, 500);
  EXPECT_STREQ(p.name.data(), "LINE1");
  EXPECT_EQ(p.x_value, 10);
  EXPECT_EQ(p.time, 2.5);
  EXPECT_EQ(p.delta, 0.25);
  EXPECT_EQ(p.filter, 3);

  messages.clear();
  answer({"1", "N", "1", "1", "1", "ALL"});
  ASSERT_EQ(p.read(-1), 0);
  ASSERT_EQ(messages.size(), 6U);
  // The part from the question mark on must be the same in all six queries: two blanks and -1
  // written as an unsigned 32-bit number.
  for (const std::string& m : messages) EXPECT_EQ(m.substr(m.find('?')), "?  4294967295");
}

// An answer that starts with a semicolon gives an empty name, and one without a semicolon is taken
// whole, blanks included. The buffer starts full of '#', so a missing terminator would show up as
// extra characters.
TEST_F(LoggerFunctions, BlockNameIsTheAnswerUpToItsFirstSemicolon) {
  const std::string long_name(252, 'n');
  struct Case {
    std::string answer;
    std::string name;
  };
  for (const Case& c : {Case{"LINE1;250;1000", "LINE1"}, Case{"LINE1", "LINE1"}, Case{";3;10", ""},
                        Case{"TWO WORDS;1;2", "TWO WORDS"}, Case{"A;B;C", "A"}, Case{long_name, long_name}}) {
    answer({"1", c.answer, "1", "1", "1", "ALL"});
    BlockParameters p;
    ASSERT_EQ(p.read(2), 0);
    EXPECT_EQ(std::string(p.name.data()), c.name) << c.answer;
  }
}

// The first word must match exactly, capitals included, and it ends at a blank: "DELT 1" gives 5
// but "FAILS" does not count as FAIL. Every other word gives 0, the same code as ALL. The longer
// YTIME and DELTA that the set function sends are among those.
TEST_F(LoggerFunctions, FilterAnswerWordsAndTheirFallback) {
  struct Case {
    const char* word;
    int filter;
  };
  for (const Case& c : {Case{"ALL", 0}, Case{"NOF", 1}, Case{"FAIL", 2}, Case{"XVAL", 3}, Case{"YTIM", 4},
                        Case{"DELT", 5}, Case{"DELT 1", 5}, Case{"YTIME", 0}, Case{"DELTA", 0}, Case{"ytim", 0},
                        Case{"Fail", 0}, Case{"FAILS", 0}, Case{"NO", 0}, Case{"", 0}}) {
    answer({"1", "N", "1", "1", "1", c.word});
    BlockParameters p;
    ASSERT_EQ(p.read(2), 0);
    EXPECT_EQ(p.filter, c.filter) << '"' << c.word << '"';
  }
}

TEST_F(LoggerFunctions, ReadBlockParameterKeepsWhatCameBeforeAFailure) {
  // Position 3 is the YTIME query. Size, name and x value were answered before it and stay stored,
  // while time, delta and filter keep their marks.
  fail_message(3);
  answer({"500", "LINE1;0;500", "10"});
  BlockParameters p;
  EXPECT_EQ(p.read(2), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 4U);
  EXPECT_EQ(p.size, 500);
  EXPECT_STREQ(p.name.data(), "LINE1");
  EXPECT_EQ(p.x_value, 10);
  EXPECT_EQ(p.time, -7.0);
  EXPECT_EQ(p.delta, -7.0);
  EXPECT_EQ(p.filter, -7);
}

// A real without a number is NaN and the call goes on; an int without one ends
// the call with 302 there, as a failing exchange would.
TEST_F(LoggerFunctions, ReadBlockParameterWritesOnlyNumbersAndOnlyThroughGivenPointers) {
  // "much" is the answer for delta. The filter query still follows it, as the stored code 1 for
  // NOF proves.
  answer({"500", "LINE1", "10", "+2.5E+00", "much", "NOF"});
  BlockParameters p;
  ASSERT_EQ(p.read(2), 0);
  EXPECT_EQ(p.time, 2.5);
  EXPECT_TRUE(std::isnan(p.delta));
  EXPECT_EQ(p.filter, 1);

  messages.clear();
  answer({"big", "LINE1", "10", "1", "1", "NOF"});
  BlockParameters at_size;
  EXPECT_EQ(at_size.read(2), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(messages.size(), 1U);
  EXPECT_EQ(at_size.name, BlockParameters::filled_name());
  EXPECT_EQ(at_size.size, -7);

  messages.clear();
  // The call before stopped at its first answer and left five unused. They are dropped so that the
  // next call begins with "500".
  answers.clear();
  answer({"500", "LINE1", "", "1", "1", "NOF"});
  BlockParameters at_x_value;
  EXPECT_EQ(at_x_value.read(2), qm4170_ERR_UNREADABLE);
  EXPECT_EQ(messages.size(), 3U);
  EXPECT_EQ(at_x_value.size, 500);
  EXPECT_STREQ(at_x_value.name.data(), "LINE1");
  EXPECT_EQ(at_x_value.x_value, -7);
  EXPECT_EQ(at_x_value.time, -7.0);
  EXPECT_EQ(at_x_value.delta, -7.0);
  EXPECT_EQ(at_x_value.filter, -7);

  messages.clear();
  answer({"1", "LINE1", "1", "1", "1", "ALL"});
  // All outputs are null and the six queries still go out, so the number of exchanges does not
  // depend on which results a caller wants.
  EXPECT_EQ(qm4170_read_block_parameter(kHandle, nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(messages.size(), 6U);
}

// The order of the queries is not the order of the outputs: deviation is the second output but is
// queried last. The fourth answer, 0.25, must therefore arrive in the second pointer.
TEST_F(LoggerFunctions, ReadEvalQueriesMinimumMaximumMeanThenDeviation) {
  double minimum = -7.0;
  double deviation = -7.0;
  double maximum = -7.0;
  double mean = -7.0;
  answer({"+1.500000E+00", "+9.250000E+00", "4", "+2.5E-01"});
  ASSERT_EQ(qm4170_read_eval(kHandle, 2, &minimum, &deviation, &maximum, &mean), 0);
  EXPECT_EQ(messages, (Strings{"DAT:MIN?  2", "DAT:MAX?  2", "DAT:AVER?  2", "DAT:DEV?  2"}));
  EXPECT_EQ(minimum, 1.5);
  EXPECT_EQ(maximum, 9.25);
  EXPECT_EQ(mean, 4.0);
  EXPECT_EQ(deviation, 0.25);

  messages.clear();
  answer({"1", "none", "3", "4"});
  ASSERT_EQ(qm4170_read_eval(kHandle, -1, &minimum, &deviation, &maximum, &mean), 0);
  EXPECT_EQ(messages.front(), "DAT:MIN?  4294967295");
  EXPECT_EQ(minimum, 1.0);
  EXPECT_TRUE(std::isnan(maximum));  // no number in its answer
  EXPECT_EQ(mean, 3.0);
  EXPECT_EQ(deviation, 4.0);

  messages.clear();
  // The second query is the one for the maximum. The minimum has been stored by then, and the
  // other three keep -7.
  fail_message(1);
  answer({"-5"});
  minimum = maximum = mean = deviation = -7.0;
  EXPECT_EQ(qm4170_read_eval(kHandle, 2, &minimum, &deviation, &maximum, &mean), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(messages.size(), 2U);
  EXPECT_EQ(minimum, -5.0);
  EXPECT_EQ(maximum, -7.0);
  EXPECT_EQ(mean, -7.0);
  EXPECT_EQ(deviation, -7.0);

  answer({"1", "2", "3", "4"});
  EXPECT_EQ(qm4170_read_eval(kHandle, 2, nullptr, nullptr, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// The same functions against the simulated instrument, on the virtual clock.

class OnSimulator : public LinkTest {
 protected:
  // The base class prepares the link first, and then the simulated instruments are attached to it.
  // Both must be done before a test opens a device.
  void SetUp() override {
    LinkTest::SetUp();
    peer.attach();
  }
  // The bus must already hold an instrument with this group and user address. EXPECT is used
  // because an ASSERT can stand only in functions that return void. If opening fails without
  // setting a handle, 0 is returned, which later calls refuse with -1.
  int open(int group, int user) {
    int handle = 0;
    char id[qm4170_MAX_CMD] = {};
    EXPECT_EQ(qm4170_init_device(1, 9600, 1.0, 1, group, user, id, 0, &handle), 0);
    return handle;
  }
  // This sends a raw text past the argument checks of the library functions, which is how a test
  // can give the instrument a command it must reject.
  static int send(int handle, const char* message) { return qm4170_send_scpi(handle, message); }
  // Reading an error also removes it from the instrument, so calls in a row return the errors one
  // by one until "No error" comes.
  static std::string error_text(int handle) {
    char error[qm4170_MAX_CMD] = {};
    EXPECT_EQ(qm4170_system_error(handle, error), 0);
    return error;
  }

  // The bus is declared before the peer because members are constructed in that order and the peer
  // is built from the bus. The peer is also destroyed first.
  qm4170sim::Bus bus{true};
  SimPeer peer{line, bus};
};

// The empty classes add no behaviour; they give each group of functions its own test suite name.
class SerialOnSim : public OnSimulator {};
class SystemOnSim : public OnSimulator {};
class LoggerOnSim : public OnSimulator {};

TEST_F(SerialOnSim, SettingsComeBackAndTheLibraryKeepsItsOwnAddress) {
  bus.add({0, 3});
  const int handle = open(0, 3);
  // This sets group 4 and user 9, but the read that follows still gets its answers through the
  // handle opened for 0:3. The new address takes effect with the accept command below.
  ASSERT_EQ(set_serial(handle, {1, 4, 9, 5, 2, 1, 1, 1}), 0);
  SerialCodes codes = untouched_codes();
  ASSERT_EQ(read_serial(handle, codes), 0);
  EXPECT_EQ(codes, (SerialCodes{1, 4, 9, 5, 2, 1, 1, 1}));
  EXPECT_EQ(error_text(handle), "0,\"No error\"");

  ASSERT_EQ(qm4170_system_serial_accept(handle), 0);
  EXPECT_EQ(read_serial(handle, codes), qm4170_ERR_SERIAL_IO);  // nobody answers at 0:3 any more
  // The instrument has moved but the old handle keeps the address it was opened with, so a new one
  // is opened for 4:9.
  const int moved = open(4, 9);
  ASSERT_EQ(read_serial(moved, codes), 0);
  EXPECT_EQ(codes[1], 4);
}

TEST_F(SystemOnSim, SettingsMemoriesAndErrors) {
  bus.add({0, 3});
  const int handle = open(0, 3);
  ASSERT_EQ(qm4170_set_display_contrast(handle, 0.25), 0);
  // Memory 16 now holds a contrast of 0.25. The contrast is then changed to 0.75, so recalling 16
  // and afterwards 17 must show 0.25 and then 0.75.
  ASSERT_EQ(qm4170_store_memory(handle, 16), 0);
  ASSERT_EQ(qm4170_set_display_contrast(handle, 0.75), 0);
  ASSERT_EQ(qm4170_system_security(handle, 9999), 0);
  ASSERT_EQ(qm4170_system_keyboard(handle, 1), 0);
  double contrast = -1.0;
  int code = -1;
  ASSERT_EQ(qm4170_read_display_contrast(handle, &contrast), 0);
  ASSERT_EQ(qm4170_read_system_security(handle, &code), 0);
  EXPECT_EQ(contrast, 0.75);
  EXPECT_EQ(code, 9999);
  ASSERT_EQ(qm4170_recall_memory(handle, 16), 0);
  ASSERT_EQ(qm4170_read_display_contrast(handle, &contrast), 0);
  EXPECT_EQ(contrast, 0.25);
  ASSERT_EQ(qm4170_recall_memory(handle, 17), 0);  // the settings before that recall
  ASSERT_EQ(qm4170_read_display_contrast(handle, &contrast), 0);
  EXPECT_EQ(contrast, 0.75);
  EXPECT_EQ(error_text(handle), "0,\"No error\"");

  // Both sends return 0 although the instrument rejects the commands: the error waits there until
  // it is asked for. Number 10000 has to go as raw text, since qm4170_system_security would refuse
  // it with -2.
  ASSERT_EQ(send(handle, "DISP:BRIGHT 1"), 0);
  ASSERT_EQ(send(handle, "SYST:SEC 10000"), 0);
  // The errors come out in the order in which they arose, the unknown header before the number out
  // of range.
  EXPECT_EQ(error_text(handle), "-113,\"Undefined header\"");
  EXPECT_EQ(error_text(handle), "-222,\"Data out of range\"");
  EXPECT_EQ(error_text(handle), "0,\"No error\"");
}

TEST_F(LoggerOnSim, BlockParametersComeBackAsSet) {
  bus.add({0, 3});
  const int handle = open(0, 3);
  for (int filter = 0; filter < 6; ++filter) {
    // Each filter code gets its own block and its own values, so a mix-up between blocks would be
    // seen. Code 5, for example, uses block 8 with size 405, x value 15, time 7.5 and delta 1.25,
    // all of which are exact in binary.
    const int block = 3 + filter;
    ASSERT_EQ(qm4170_set_block_parameter(handle, block, 400 + filter, "LINE1", filter, 10 + filter, 2.5 + filter,
                                         0.25 * filter),
              0);
    BlockParameters p;
    ASSERT_EQ(p.read(block, handle), 0);
    EXPECT_EQ(p.size, 400 + filter);
    EXPECT_STREQ(p.name.data(), "LINE1");
    EXPECT_EQ(p.filter, filter);
    EXPECT_EQ(p.x_value, 10 + filter);
    EXPECT_EQ(p.time, 2.5 + filter);
    EXPECT_EQ(p.delta, 0.25 * filter);
  }
  EXPECT_EQ(error_text(handle), "0,\"No error\"");
}

TEST_F(LoggerOnSim, RecordsABlockAndEvaluatesIt) {
  // One reading every 10 ms of a signal that rises 1 mV per second: each
  // recorded value is 0.01 above the one before.
  bus.add({0, 3}, {.shape = qm4170sim::Signal::kRamp, .level = 0.0, .amplitude = 1.0});
  const int handle = open(0, 3);
  constexpr int kBlock = 3;
  constexpr int kSize = 40;
  // Filter code 0 is ALL, so every reading is recorded and neighbouring values differ by one step
  // of the ramp.
  ASSERT_EQ(qm4170_set_block_parameter(handle, kBlock, kSize, "RAMP", 0, 1, 0.0, 0.0), 0);
  ASSERT_EQ(qm4170_select_block(handle, kBlock), 0);
  ASSERT_EQ(send(handle, "SENS:AVER:COUN 1"), 0);
  ASSERT_EQ(send(handle, "INIT:CONT 1"), 0);
  // Logging is switched on before the readings start and off after they are aborted, so none of
  // the readings between INIT and ABOR misses the logger.
  ASSERT_EQ(qm4170_logg_state(handle, 1), 0);
  ASSERT_EQ(send(handle, "INIT"), 0);
  line.delay(1.0);  // a hundred readings, more than the block holds
  ASSERT_EQ(send(handle, "ABOR"), 0);
  ASSERT_EQ(qm4170_logg_state(handle, 0), 0);

  int state = -1;
  int selected = -1;
  int count = -1;
  ASSERT_EQ(qm4170_read_logg_state(handle, &state), 0);
  ASSERT_EQ(qm4170_read_selected_block(handle, &selected), 0);
  ASSERT_EQ(qm4170_read_count(handle, &count, kBlock), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(selected, kBlock);
  // The hundred readings were cut off at the block size of 40. This is an ASSERT because the reads
  // below rely on forty recorded values.
  ASSERT_EQ(count, kSize);

  std::array<float, kSize> data;
  data.fill(-99.0F);
  ASSERT_EQ(qm4170_read_data_block(handle, kBlock, 1, data.data()), 0);
  // One call yields twenty values, so forty take two calls. Positions in the block start at 1: the
  // first call covers 1 to 20, the second 21 to 40, and its results go to the elements from index
  // 20 on.
  ASSERT_EQ(qm4170_read_data_block(handle, kBlock, 21, data.data() + 20), 0);
  // Differences are compared because the level of the ramp at the first recorded reading is not
  // fixed. The tolerance is a hundredth of the expected step.
  for (int i = 1; i < kSize; ++i) EXPECT_NEAR(data[i] - data[i - 1], 0.01, 1e-4) << "value " << i;
  float last = -99.0F;
  ASSERT_EQ(qm4170_read_data(handle, kBlock, kSize, &last), 0);
  // A single value and the same value from a block query must agree exactly, so no tolerance is
  // used.
  EXPECT_EQ(last, data[kSize - 1]);
  float beyond = -99.0F;
  EXPECT_EQ(qm4170_read_data(handle, kBlock, kSize + 1, &beyond), qm4170_ERR_NO_ANSWER);  // never recorded
  EXPECT_EQ(beyond, -99.0F);

  // Mean and deviation are computed again from the values read back, in double to keep rounding
  // small, and serve as the reference for the instrument's own results.
  double sum = 0.0;
  for (float v : data) sum += v;
  const double average = sum / kSize;
  double squares = 0.0;
  for (float v : data) squares += (v - average) * (v - average);
  double minimum = 0.0;
  double deviation = 0.0;
  double maximum = 0.0;
  double mean = 0.0;
  ASSERT_EQ(qm4170_read_eval(handle, kBlock, &minimum, &deviation, &maximum, &mean), 0);
  // The ramp rises throughout the recording, so the first value is the minimum and the last is the
  // maximum.
  EXPECT_NEAR(minimum, data.front(), 1e-5);
  EXPECT_NEAR(maximum, data.back(), 1e-5);
  EXPECT_NEAR(mean, average, 1e-5);
  // The divisor is the count less one. For forty steps of 0.01 this gives about 0.1169, where
  // dividing by 40 would give about 0.1154, so the tolerance of 1e-5 clearly separates the two.
  EXPECT_NEAR(deviation, std::sqrt(squares / (kSize - 1)), 1e-5);

  ASSERT_EQ(qm4170_clear_block(handle, kBlock), 0);
  ASSERT_EQ(qm4170_read_count(handle, &count, kBlock), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(qm4170_read_count(handle, &count, -1), qm4170_ERR_NO_ANSWER);  // no block 4294967295
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace qm4170::testing
