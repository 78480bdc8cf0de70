// Frames, block checks and the handshakes of qm4170_send_scpi and
// qm4170_receive_scpi, byte for byte on the fake line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frames.h"
#include "line_fixture.h"
#include "messages.h"

namespace qm4170::testing {
namespace {

const Bytes kIdnSelect = hex_bytes("04 30 30 33 33 73 72 02 2A 49 44 4E 3F 0A 03 DF");
const Bytes kPoll03 = hex_bytes("04 30 30 33 33 70 6F 05");

TEST(BlockCheck, WorkedValues) {
  struct Case {
    const char* text;
    int check;
  };
  for (const Case& c : {Case{"*CLS\n\x03", 0xFF}, Case{"*IDN?\n\x03", 0xDF}, Case{"abc\x03", 0xE3}}) {
    EXPECT_EQ(compute_block_check(c.text), c.check) << c.text;
  }
}

class Exchange : public LinkTest {};

TEST_F(Exchange, IdnQueryIsTheWorkedFrameByteForByte) {
  const int h = open_instrument(1, 0, 3);
  script_query("QM4170,SIM,42,1.0");
  char answer[qm4170_MAX_CMD] = "untouched";
  ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", answer), 0);
  EXPECT_STREQ(answer, "QM4170,SIM,42,1.0");
  const auto writes = line.writes();
  ASSERT_EQ(writes.size(), 3U);
  EXPECT_EQ(writes[0], kIdnSelect);
  EXPECT_EQ(writes[1], kPoll03);
  EXPECT_EQ(writes[2], Bytes{ACK});
}

TEST_F(Exchange, SelectFramesWithAndWithoutBlockCheck) {
  const int h = open_instrument(1, 0, 3, 1);
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, "*CLS"), 0);
  EXPECT_EQ(line.writes().back(), hex_bytes("04 30 30 33 33 73 72 02 2A 43 4C 53 0A 03 FF"));

  open_instrument(1, 0, 3, 0);
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, "*CLS"), 0);
  EXPECT_EQ(line.writes().back(), hex_bytes("04 30 30 33 33 73 72 02 2A 43 4C 53 0A 03"));
}

TEST_F(Exchange, AddressesAboveNineAreLowerCaseHexDigits) {
  const int h = open_instrument(2, 10, 15);
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, ""), 0);
  // An empty message goes out as a select frame with a lone line feed.
  EXPECT_EQ(line.writes().back(), bytes_of("\x04"
                                           "aaff"
                                           "sr\x02\n\x03\x89"));
}

TEST_F(Exchange, SelectHandshakes) {
  struct Case {
    const char* name;
    Bytes replies;  // one reply byte per transmission
    int status;
  };
  const Bytes five_naks_then_ack{NAK, NAK, NAK, NAK, NAK, ACK};
  const Bytes six_naks{NAK, NAK, NAK, NAK, NAK, NAK};
  const Bytes strays_do_not_count{'?', NAK, NAK, '?', NAK, NAK, NAK, ACK};
  const Bytes strays_then_eot{'?', 0x00, 0xFF, EOT};
  const Bytes endless_strays(17, '?');
  for (const Case& c :
       {Case{"ack", {ACK}, 0}, Case{"five NAKs then ACK", five_naks_then_ack, 0},
        Case{"six NAKs", six_naks, qm4170_ERR_RETRIES_EXHAUSTED}, Case{"EOT", {EOT}, qm4170_ERR_NO_ANSWER},
        Case{"stray bytes do not count", strays_do_not_count, 0},
        Case{"strays then EOT", strays_then_eot, qm4170_ERR_NO_ANSWER},
        Case{"endless strays", endless_strays, qm4170_ERR_SERIAL_IO}}) {
    SCOPED_TRACE(c.name);
    const int h = open_instrument(1, 0, 3);
    for (std::uint8_t r : c.replies) line.reply(Bytes{r});
    EXPECT_EQ(qm4170_send_scpi(h, "*CLS"), c.status);
    const auto writes = line.writes();
    EXPECT_EQ(writes.size(), c.replies.size());
    for (const auto& w : writes) EXPECT_EQ(w, writes.front());
  }
}

TEST_F(Exchange, NoReplyFailsAfterOneTimeOut) {
  const int h = open_instrument(1, 0, 3);
  const double before = line.now();
  EXPECT_EQ(qm4170_send_scpi(h, "*CLS"), qm4170_ERR_SERIAL_IO);
  EXPECT_EQ(line.writes().size(), 1U);
  EXPECT_NEAR(line.now() - before, 1.0, 0.05);
}

TEST_F(Exchange, AnswerIsTrimmedByItsLastTwoCharacters) {
  struct Case {
    std::string sent;      // text between STX and ETX
    std::string received;  // what the caller gets
  };
  const std::string long_text(255, 'x');
  for (const Case& c : {Case{"+1.5E+00\r\n", "+1.5E+00"}, Case{"AB", ""}, Case{"A", ""}, Case{"", ""},
                        Case{long_text, std::string(253, 'x')}}) {
    SCOPED_TRACE(c.sent.size());
    const int h = open_instrument(1, 0, 3, 0);
    line.reply(Bytes{ACK});
    // 255 bytes end the text without ETX.
    line.reply("\x02" + c.sent + (c.sent.size() < 255 ? "\x03" : ""));
    line.reply(Bytes{EOT});
    char out[qm4170_MAX_CMD];
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
    EXPECT_EQ(std::string(out), c.received);
  }
}

TEST_F(Exchange, LongAnswerIsCheckedOverTheWholeText) {
  const int h = open_instrument(1, 0, 3, 1);
  const std::string text(253, 'v');  // with CR LF 255 bytes: the read ends without ETX
  Bytes answer = answer_bytes(text, true);
  answer.erase(answer.end() - 2);  // drop the ETX; the check still covers it
  line.reply(Bytes{ACK});
  line.reply(answer);
  line.reply(Bytes{EOT});
  char out[qm4170_MAX_CMD];
  ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
  EXPECT_EQ(std::string(out), text);
}

TEST_F(Exchange, WrongBlockCheckIsNakedAndTheRepeatedAnswerRead) {
  const int h = open_instrument(1, 0, 3, 1);
  line.reply(Bytes{ACK});
  line.reply(answer_bytes("12", true, /*corrupt_check=*/true));
  line.reply(answer_bytes("12", true));  // repeated after the NAK
  line.reply(Bytes{EOT});
  char out[qm4170_MAX_CMD];
  ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
  EXPECT_STREQ(out, "12");
  const auto writes = line.writes();
  ASSERT_EQ(writes.size(), 4U);
  EXPECT_EQ(writes[2], Bytes{NAK});
  EXPECT_EQ(writes[3], Bytes{ACK});
}

// A byte turned into ETX ends the text early and the byte after it is taken
// for the block check. The rest of that answer is still on the line when the
// repetition comes: read as an answer of its own it would pass here, since
// the XOR of the lost head "-1.2" is 0.
TEST_F(Exchange, TailOfABadAnswerIsNotTakenForTheRepetition) {
  const int h = open_instrument(1, 0, 3, 1);
  line.reply(Bytes{ACK});
  const Bytes sound = answer_bytes("-1.250000E-01", true);
  Bytes struck = sound;
  struck[2] = ETX;
  struck[3] = 0xd3;
  line.reply(struck);
  line.reply(sound);  // repeated after the NAK, behind the rest of the bad one
  line.reply(Bytes{EOT});
  char out[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_receive_scpi(h, "CAL:DATA:SENS:LOW?", out), 0);
  EXPECT_STREQ(out, "-1.250000E-01");
  EXPECT_EQ(line.writes().at(2), Bytes{NAK});
}

// STX is not covered by the block check: noise that strikes it on the first
// answer leaves an odd first byte, which is dropped, and the text behind it
// still passes its check and is delivered.
TEST_F(Exchange, StruckStxOfTheFirstAnswerIsDroppedAndTheAnswerDelivered) {
  for (const bool block_check : {true, false}) {
    SCOPED_TRACE(block_check ? "block check on" : "block check off");
    const int h = open_instrument(1, 0, 3, block_check ? 1 : 0);
    Bytes struck = answer_bytes("12.5", block_check);
    struck[0] = 0x82;
    line.reply(Bytes{ACK});
    line.reply(struck);
    line.reply(Bytes{EOT});
    char out[qm4170_MAX_CMD] = {};
    ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
    EXPECT_STREQ(out, "12.5");
    EXPECT_EQ(line.writes().back(), Bytes{ACK});
  }
}

TEST_F(Exchange, BlockCheckThatStaysWrongGivesUpAfterSixNaks) {
  const int h = open_instrument(1, 0, 3, 1);
  line.reply(Bytes{ACK});
  for (int i = 0; i < 7; ++i) line.reply(answer_bytes("12", true, true));
  char out[qm4170_MAX_CMD] = "kept";
  EXPECT_EQ(qm4170_receive_scpi(h, "X?", out), qm4170_ERR_RETRIES_EXHAUSTED);
  EXPECT_STREQ(out, "kept");
  const auto writes = line.writes();
  ASSERT_EQ(writes.size(), 2U + 6U);  // select, poll, six NAKs; the poll is not repeated
  for (std::size_t i = 2; i < writes.size(); ++i) EXPECT_EQ(writes[i], Bytes{NAK});
}

TEST_F(Exchange, FailedQueriesLeaveTheCallersBufferAlone) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    int status;
  };
  const Bytes truncated{STX, '1', '2'};  // no ETX: the text read times out
  Bytes no_check = answer_bytes("12", true);
  no_check.pop_back();
  for (const Case& c : {Case{"EOT to the poll", {{ACK}, {EOT}}, qm4170_ERR_NO_ANSWER},
                        Case{"EOT to the select", {{EOT}}, qm4170_ERR_NO_ANSWER},
                        Case{"silent after the poll", {{ACK}}, qm4170_ERR_SERIAL_IO},
                        Case{"text without ETX", {{ACK}, truncated}, qm4170_ERR_SERIAL_IO},
                        Case{"missing block check", {{ACK}, no_check}, qm4170_ERR_SERIAL_IO}}) {
    SCOPED_TRACE(c.name);
    const int h = open_instrument(1, 0, 3, 1);
    for (const Bytes& r : c.replies) line.reply(r);
    char out[qm4170_MAX_CMD] = "kept";
    EXPECT_EQ(qm4170_receive_scpi(h, "X?", out), c.status);
    EXPECT_STREQ(out, "kept");
  }
}

TEST_F(Exchange, MissingClosingByteCostsOneTimeOutAndStillSucceeds) {
  const int h = open_instrument(1, 0, 3, 0);
  line.reply(Bytes{ACK});
  line.reply(answer_bytes("7", false));
  const double before = line.now();
  char out[qm4170_MAX_CMD];
  ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
  EXPECT_STREQ(out, "7");
  EXPECT_GE(line.now() - before, 1.0);
  EXPECT_LT(line.now() - before, 1.1);
}

TEST_F(Exchange, WithoutBlockCheckNoCheckByteIsRead) {
  const int h = open_instrument(1, 0, 3, 0);
  line.reply(Bytes{ACK});
  line.reply(answer_bytes("OK", false));
  line.reply(Bytes{EOT});
  char out[qm4170_MAX_CMD];
  ASSERT_EQ(qm4170_receive_scpi(h, "X?", out), 0);
  EXPECT_STREQ(out, "OK");
  EXPECT_LT(line.now(), 1.0);  // no read waited for a check byte that never came
}

TEST_F(Exchange, MessageChecks) {
  const int h = open_instrument(1, 0, 3);
  const std::string longest(kMaxMessage, 'M');
  const std::string too_long(kMaxMessage + 1, 'M');
  line.reply(Bytes{ACK});
  EXPECT_EQ(qm4170_send_scpi(h, longest.c_str()), 0);
  EXPECT_EQ(line.writes().back().size(), kMaxMessage + 11);
  line.clear_events();
  EXPECT_EQ(qm4170_send_scpi(h, too_long.c_str()), -2);
  EXPECT_EQ(qm4170_send_scpi(h, nullptr), -2);
  char out[qm4170_MAX_CMD] = "kept";
  EXPECT_EQ(qm4170_receive_scpi(h, too_long.c_str(), out), -2);
  EXPECT_EQ(qm4170_send_scpi(0, "*CLS"), -1);
  EXPECT_EQ(qm4170_send_scpi(101, "*CLS"), -1);
  EXPECT_STREQ(out, "kept");
  EXPECT_TRUE(line.writes().empty());
}

TEST_F(Exchange, MessageMayLieInTheCommandBuffer) {
  const int h = open_instrument(1, 0, 3, 0);
  char* command = call_state().command.data();
  std::strcpy(command, "*CLS");
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, command), 0);
  EXPECT_EQ(line.writes().back(), bytes_of("\x04"
                                           "0033sr\x02*CLS\n\x03"));
}

TEST_F(Exchange, NullAnswerBufferIsNotWritten) {
  const int h = open_instrument(1, 0, 3);
  script_query("1");
  EXPECT_EQ(qm4170_receive_scpi(h, "X?", nullptr), 0);
}

TEST_F(Exchange, HandlesWithoutAnInstrumentFailOnTheLine) {
  // Handle 100 passes the handle check but names no slot; a free slot's port
  // is 0, which the port table refuses.
  for (int handle : {2, 99, 100}) {
    open_instrument(1, 0, 3);
    EXPECT_EQ(qm4170_send_scpi(handle, "*CLS"), qm4170_ERR_SERIAL_IO) << handle;
    EXPECT_TRUE(line.writes().empty());
  }
}

// After every write: the wire time of its bytes at the rate of the port
// written to, the drained queue, then one more character time at the rate of
// the latest initialisation before anything else happens on the line; in
// RS-485 mode the transmitter goes off only then. Two ports at different
// rates, opened in both orders, so that neither rate can stand in for the
// other.
TEST_F(Exchange, EveryWriteWaitsForItsPortsLineAndOneCharacterTime) {
  struct Case {
    int first_baud;
    int second_baud;
    bool rs485;
  };
  for (const Case& c :
       {Case{1200, 38400, false}, Case{38400, 1200, false}, Case{1200, 38400, true}, Case{38400, 1200, true}}) {
    SCOPED_TRACE(std::to_string(c.first_baud) + " then " + std::to_string(c.second_baud) +
                 (c.rs485 ? ", RS-485" : ", RS-232"));
    SetUp();
    const int on_first = open_instrument(1, 0, 3, 1, c.first_baud);
    const int on_second = open_instrument(2, 0, 4, 1, c.second_baud);
    if (c.rs485) {
      ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
    }
    line.clear_events();
    const std::string long_message(200, 'A');
    for (int h : {on_first, on_second}) {
      line.reply(Bytes{ACK});
      ASSERT_EQ(qm4170_send_scpi(h, long_message.c_str()), 0);
      script_query("1");
      char out[qm4170_MAX_CMD];
      ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", out), 0);
    }
    const double pause = 10.0 / c.second_baud;  // the latest initialisation's character time
    const auto& events = line.events();
    int writes = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != LineEvent::kWrite) continue;
      ++writes;
      const double character_time = 10.0 / line.baud(events[i].port);
      const double sent = events[i].time + static_cast<double>(events[i].bytes.size()) * character_time;
      std::size_t next = i + 1;
      while (next < events.size() && events[next].kind == LineEvent::kDelay) ++next;
      if (next == events.size() && !c.rs485) continue;  // the closing byte is read, no event follows
      ASSERT_LT(next, events.size()) << "write " << i;
      EXPECT_GE(events[next].time + 1e-9, sent + pause) << "write " << i;
      EXPECT_LT(events[next].time, sent + pause + character_time) << "write " << i;
      EXPECT_EQ(events[next].kind == LineEvent::kEscape, c.rs485) << "write " << i;
    }
    EXPECT_EQ(writes, 2 * 4);  // per port: the message's select; the query's select, poll and ACK
  }
}

// A real system's sleeps each wake a little late, so a write whose bytes have
// left by the end of its wire time sleeps once: to that end plus the
// character time. One whose queue is held back is drained first, and the
// character time follows the drain; either way the transmitter goes off only
// then.
TEST_F(Exchange, AWriteSleepsOnceUnlessItsQueueIsHeldBack) {
  for (const double held : {0.0, 0.005}) {
    SCOPED_TRACE(held);
    SetUp();
    const int h = open_instrument(1, 0, 3, 1, 9600);
    line.hold_output(1, held);
    ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
    line.clear_events();
    script_query("1");
    char answer[qm4170_MAX_CMD];
    ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", answer), 0);
    const auto& events = line.events();
    const double character_time = 10.0 / 9600;
    int writes = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != LineEvent::kWrite) continue;
      ++writes;
      const double left = events[i].time + static_cast<double>(events[i].bytes.size()) * character_time + held;
      std::size_t next = i + 1;
      for (; next < events.size() && events[next].kind == LineEvent::kDelay; ++next) {
      }
      ASSERT_LT(next, events.size());
      EXPECT_EQ(events[next].kind, LineEvent::kEscape);
      EXPECT_GE(events[next].time + 1e-9, left + character_time) << "write " << i;
      EXPECT_LT(events[next].time, left + 2 * character_time) << "write " << i;
      if (held == 0.0) {
        EXPECT_EQ(next - i - 1, 1U) << "write " << i;
      }
    }
    EXPECT_EQ(writes, 3);  // the select frame, the poll frame and the ACK
  }
}

TEST_F(Exchange, BeforeAnyInitialisationEscapeCodeZeroSurroundsEachWrite) {
  library_state().slots[1] = InstrumentSlot{1, 0, 3};
  line.open_port(1, 9600);
  line.reply(Bytes{ACK});
  EXPECT_EQ(qm4170_send_scpi(1, "*CLS"), 0);
  std::vector<int> escapes;
  for (const auto& e : line.events()) {
    if (e.kind == LineEvent::kEscape) escapes.push_back(e.value);
  }
  EXPECT_EQ(escapes, (std::vector<int>{kEscapeNone, kEscapeNone}));
}

}  // namespace
}  // namespace qm4170::testing
