// The simulated bus on the line: its framing and handshakes byte for byte,
// its faults, and the library talking to it in process on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus.h"
#include "line_fixture.h"
#include "sim_peer.h"

namespace qm4170::testing {
namespace {

using qm4170sim::Bus;
using qm4170sim::Fault;

using qm4170sim::JournalEntry;

// Keeps a copy of each entry so that a test can compare them once the traffic is over. The bus
// holds a bare pointer to it and, in the fixture's tests, outlives this local object, so no bytes
// may go through the bus after the test body ends.
struct Recorded final : qm4170sim::Journal {
  void record(const JournalEntry& entry) override { entries.push_back(entry); }
  std::vector<JournalEntry> entries;
};

// Takes the place of the line: a reply is stored at once and its delay is noted, not waited for.
// Entry i of replies and entry i of delays come from the same call of send.
struct Captured final : qm4170sim::ReplySink {
  void send(std::span<const std::uint8_t> bytes, double delay) override {
    // A span does not own its bytes; the copy keeps the reply readable after the call returns.
    replies.emplace_back(bytes.begin(), bytes.end());
    delays.push_back(delay);
  }
  std::vector<Bytes> replies;
  std::vector<double> delays;
};

// XORs all characters and sets the top bit, so the result lies in 0x80 to 0xFF and cannot be
// mistaken for a control character such as ETX. For "*CLS" with its LF and ETX the XOR is 0x7F and
// the check byte 0xFF.
std::string check_byte(std::string_view text) {
  unsigned check = 0;
  for (char c : text) check ^= static_cast<unsigned char>(c);
  return std::string(1, static_cast<char>(check | 0x80U));
}

// Builds EOT, address, "sr", STX, message, LF, ETX and, on request, the check byte. The address
// carries each hex digit twice: group 0, user 3 is "0033" and group 10, user 15 is "aaff". The
// check covers the message through ETX but not STX.
std::string select_frame(std::string_view address, std::string_view message, bool block_check = true) {
  const std::string text = std::string(message) + "\n\x03";
  return "\x04" + std::string(address) + "sr\x02" + text + (block_check ? check_byte(text) : "");
}

// Asks the addressed instrument for its waiting answer. The frame ends with ENQ and has no check
// byte, so it is the same on a bus with and without block check.
std::string poll_frame(std::string_view address) { return "\x04" + std::string(address) + "po\x05"; }

// Each test starts with a bus without instruments and must add the addresses it uses. No test
// moves now, so every frame arrives at time 0. The exchange helper drops the reply delays; a test
// that needs them passes its own Captured to receive.
class SimBus : public ::testing::Test {
 protected:
  // Sends bytes of the master and returns the bus's replies to them.
  std::vector<Bytes> exchange(const std::string& bytes) {
    Captured captured;
    bus.receive(bytes_of(bytes), now, captured);
    return captured.replies;
  }

  // The argument turns the block check on, to match the check byte that select_frame appends by
  // default.
  Bus bus{true};
  double now = 0.0;
};

TEST_F(SimBus, QueryFromTheInstrumentsSide) {
  bus.add({0, 3});
  EXPECT_EQ(exchange(select_frame("0033", "*IDN?")), std::vector<Bytes>{{ACK}});
  const auto answer = exchange(poll_frame("0033"));
  ASSERT_EQ(answer.size(), 1U);
  const std::string text(answer[0].begin(), answer[0].end());
  // STX, CR, LF, ETX and the check byte make five bytes. In a reply of fewer than four, size() - 4
  // below would wrap around.
  ASSERT_GE(text.size(), 5U);
  EXPECT_EQ(text.front(), STX);
  EXPECT_EQ(text.substr(text.size() - 4, 3), "\r\n\x03");
  // The check leaves out STX and itself, hence the start at 1 and a length two below that of the
  // frame.
  EXPECT_EQ(text.back(), check_byte(text.substr(1, text.size() - 2))[0]);
  EXPECT_EQ(exchange("\x15"), answer);  // NAK: the same answer again
  EXPECT_EQ(exchange("\x06"), std::vector<Bytes>{{EOT}});
  EXPECT_EQ(exchange(poll_frame("0033")), std::vector<Bytes>{{EOT}});  // nothing more to answer
}

// The cases run one after another on the same bus, so each also shows that the frame before it
// left no half-read state behind. An empty reply list means silence.
TEST_F(SimBus, FramesItDoesNotTake) {
  bus.add({10, 15});
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Bytes> replies;
  };
  std::string wrong_check = select_frame("aaff", "*CLS");
  // Flips the lowest bit, here 0xFF to 0xFE, so the check byte keeps its top bit and is wrong in
  // value alone.
  wrong_check.back() = static_cast<char>(wrong_check.back() ^ 0x01);
  // "\x04" stands in a literal of its own before "aaff" because a hex escape takes in every hex
  // digit that follows it. In the last case the second EOT starts a new frame and the unfinished
  // one is dropped, so one ACK comes back, not two.
  for (const Case& c :
       {Case{"absent address", select_frame("0033", "*CLS"), {}}, Case{"absent address polled", poll_frame("0033"), {}},
        Case{"wrong block check", wrong_check, {{NAK}}}, Case{"digits that differ", select_frame("abff", "*CLS"), {}},
        Case{"unknown code",
             "\x04"
             "aaffxx\x05",
             {}},
        Case{"upper-case digits", select_frame("AAFF", "*CLS"), {{ACK}}},
        Case{"noise, then a frame", "\x06\x15zz" + select_frame("aaff", "*CLS"), {{ACK}}},
        Case{"broken off by a new frame",
             "\x04"
             "aaff" +
                 select_frame("aaff", "*CLS"),
             {{ACK}}}}) {
    EXPECT_EQ(exchange(c.bytes), c.replies) << c.name;
  }
}

TEST_F(SimBus, WithoutBlockCheckFramesEndAtTheirEtx) {
  Bus plain{false};
  plain.add({0, 3});
  Captured captured;
  // Both frames arrive in one call. A bus that still waited for a check byte after ETX would take
  // the EOT of the poll frame for it and miss the poll.
  plain.receive(bytes_of(select_frame("0033", "*IDN?", false) + poll_frame("0033")), 0.0, captured);
  ASSERT_EQ(captured.replies.size(), 2U);
  EXPECT_EQ(captured.replies[0], Bytes{ACK});
  EXPECT_EQ(captured.replies[1][captured.replies[1].size() - 1], ETX);
}

TEST_F(SimBus, CountedFaultsStrikeTheNextFramesOnly) {
  bus.add({0, 3});
  bus.add({2, 7});
  struct Case {
    Fault fault;
    std::string frame;
    Bytes struck;  // the reply while the fault strikes
    std::string before = {};
  };
  // The poll case needs its query sent before: without a waiting answer the third, unharmed poll
  // would bring EOT as well, and the last comparison could not tell it from the fault.
  for (const Case& c :
       {Case{Fault::kNak, select_frame("0033", "*CLS"), {NAK}}, Case{Fault::kEot, select_frame("0033", "*CLS"), {EOT}},
        Case{Fault::kEot, poll_frame("0033"), {EOT}, select_frame("0033", "*IDN?")},
        Case{Fault::kStray, select_frame("0033", "*CLS"), {'?'}}}) {
    exchange(c.before);
    bus.faults_of({0, 3})->count(c.fault) = 2;
    // This frame comes while two faults are pending, yet it is neither struck nor counted, because
    // the count belongs to instrument 0:3.
    EXPECT_EQ(exchange(select_frame("2277", "*CLS")), std::vector<Bytes>{{ACK}});  // another instrument
    EXPECT_EQ(exchange(c.frame), std::vector<Bytes>{c.struck});
    EXPECT_EQ(exchange(c.frame), std::vector<Bytes>{c.struck});
    EXPECT_NE(exchange(c.frame), std::vector<Bytes>{c.struck});
  }
  // A fault of the line needs no address: it strikes the next frame, whichever instrument that is
  // for.
  bus.line_faults().count(Fault::kSilence) = 1;
  EXPECT_TRUE(exchange(select_frame("2277", "*CLS")).empty());
  EXPECT_EQ(exchange(select_frame("2277", "*CLS")), std::vector<Bytes>{{ACK}});
}

TEST_F(SimBus, AnswerFaultsAndDelays) {
  bus.add({0, 3});
  auto& faults = *bus.faults_of({0, 3});
  // The two faults wait for different moments: one strikes the answer frame, the other the EOT
  // that follows the master's ACK.
  faults.count(Fault::kCorruptCheck) = 1;
  faults.count(Fault::kDropClosing) = 1;
  faults.reply_delay = 0.25;
  exchange(select_frame("0033", "*IDN?"));
  // at() throws if the bus stayed silent, so the test fails instead of reading from an empty list.
  const Bytes bad = exchange(poll_frame("0033")).at(0);
  const Bytes good = exchange("\x15").at(0);  // repeated after NAK, now with the right check
  EXPECT_NE(bad.back(), good.back());
  EXPECT_EQ(Bytes(bad.begin(), bad.end() - 1), Bytes(good.begin(), good.end() - 1));
  EXPECT_TRUE(exchange("\x06").empty());  // closing EOT dropped
  Captured captured;
  bus.receive(bytes_of(select_frame("0033", "*CLS")), 0.0, captured);
  EXPECT_EQ(captured.delays, std::vector<double>{0.25});
}

TEST_F(SimBus, CorruptedAnswersAndLateReplies) {
  bus.add({0, 3});
  auto& faults = *bus.faults_of({0, 3});
  exchange(select_frame("0033", "*IDN?"));
  // The same query is answered twice in this test; this undisturbed answer is the reference for
  // the corrupted one.
  const Bytes sound = exchange(poll_frame("0033")).at(0);
  exchange("\x06");
  // Two are ordered though one new answer is polled. With a count of one, already used up, the
  // clean repetition below would not show that repetitions are spared.
  faults.count(Fault::kCorruptAnswer) = 2;
  exchange(select_frame("0033", "*IDN?"));
  const Bytes corrupted = exchange(poll_frame("0033")).at(0);
  ASSERT_EQ(corrupted.size(), sound.size());
  int differing = 0;
  for (std::size_t i = 0; i < sound.size(); ++i) differing += sound[i] != corrupted[i];
  EXPECT_GE(differing, 1);
  EXPECT_LE(differing, 2);
  EXPECT_EQ(exchange("\x15").at(0), sound);  // the repetition goes out as meant
  faults.late_by = 0.4;
  faults.count(Fault::kLate) = 50;
  Captured captured;
  for (int i = 0; i < 50; ++i) bus.receive(bytes_of(select_frame("0033", "*CLS")), 0.0, captured);
  for (double delay : captured.delays) {
    EXPECT_GE(delay, 0.0);
    EXPECT_LE(delay, 0.4);
  }
  // late_by is an upper bound, not a fixed delay. At least one of fifty replies must pass half of
  // it, which rules out delays that stay near zero.
  EXPECT_GT(*std::ranges::max_element(captured.delays), 0.2);
}

TEST_F(SimBus, JournalRecordsWhatTheInstrumentsMeant) {
  bus.add({0, 3});
  Recorded journal;
  bus.set_journal(&journal);
  bus.line_faults().refused = "INIT";
  exchange(select_frame("0033", "*IDN?"));
  bus.faults_of({0, 3})->count(Fault::kCorruptAnswer) = 1;
  exchange(poll_frame("0033"));
  exchange("\x15");  // a repetition is no new answer
  exchange("\x06");
  exchange(select_frame("0033", "INIT"));
  // A refused command leaves nothing to fetch, so this poll adds the kNoAnswer entry.
  exchange(poll_frame("0033"));
  bus.line_faults().count(Fault::kNak) = 1;
  exchange(select_frame("0033", "*CLS"));  // NAKed: not taken
  // The loop below indexes entries by the expected list, so a wrong count has to stop the test
  // here.
  ASSERT_EQ(journal.entries.size(), 4U);
  const std::vector<std::pair<JournalEntry::Kind, std::string>> expected{
      {JournalEntry::kTaken, "*IDN?"},
      {JournalEntry::kAnswer, "QM,QM4170,SIM-G0-U3,1.0"},
      {JournalEntry::kRefused, "INIT"},
      {JournalEntry::kNoAnswer, ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(journal.entries[i].kind, expected[i].first) << i;
    EXPECT_EQ(journal.entries[i].text, expected[i].second) << i;
    EXPECT_EQ(journal.entries[i].address, (qm4170sim::Address{0, 3})) << i;
  }
}

// Bytes lost from the middle of a frame leave no message behind, even where
// no block check would show the gap; the journal records the loss.
TEST(SimBusOverrun, BreaksOffTheFrameUnderWay) {
  // The first round is the control: the same frame in the same two pieces, with nothing lost, is
  // acknowledged.
  for (const bool lost : {false, true}) {
    Bus bus{false};
    bus.add({0, 3});
    Recorded journal;
    bus.set_journal(&journal);
    Captured captured;
    const std::string frame = select_frame("0033", "*RST", false);
    // EOT, four address digits, "sr" and STX are eight bytes, so the cut falls right before the
    // message. The rest is a complete "*RST" with LF and ETX, which would be carried out if the
    // overrun did not drop the frame begun here.
    bus.receive(bytes_of(frame.substr(0, 8)), 0.0, captured);
    if (lost) bus.overrun(7);
    bus.receive(bytes_of(frame.substr(8)), 0.0, captured);
    if (!lost) {
      EXPECT_EQ(captured.replies, std::vector<Bytes>{{ACK}});
      continue;
    }
    EXPECT_TRUE(captured.replies.empty());
    ASSERT_EQ(journal.entries.size(), 1U);
    EXPECT_EQ(journal.entries[0].kind, JournalEntry::kOverrun);
    EXPECT_EQ(journal.entries[0].lost, 7U);
  }
}

TEST(SimJournalLine, WritesAndReadsBack) {
  for (const JournalEntry& entry : {JournalEntry{{0, 3}, JournalEntry::kTaken, "SENS:VOLT:RANG 10V", false},
                                    JournalEntry{{15, 9}, JournalEntry::kAnswer, "a\\b\x01\xff \r", true},
                                    JournalEntry{{2, 7}, JournalEntry::kNoAnswer, "", false},
                                    JournalEntry{{}, JournalEntry::kOverrun, "", false, 4099}}) {
    const std::string line = qm4170sim::journal_line(entry);
    // The length is given because the set starts with NUL, which would otherwise end the string.
    // An entry has to stay on one line even when its text holds CR.
    EXPECT_EQ(line.find_first_of(std::string("\0\r\n", 3)), std::string::npos) << line;
    const auto back = qm4170sim::parse_journal_line(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->address, entry.address);
    EXPECT_EQ(back->kind, entry.kind);
    EXPECT_EQ(back->text, entry.text);
    EXPECT_EQ(back->blind, entry.blind);
    EXPECT_EQ(back->lost, entry.lost);
  }
  // The fields are address, kind, blind flag and text. A blank in the text is escaped, so that
  // blanks separate fields and nothing else.
  EXPECT_EQ(qm4170sim::journal_line({{1, 2}, JournalEntry::kRefused, "A B", false}), "1:2 refused 0 A\\x20B");
  EXPECT_EQ(qm4170sim::journal_line({{}, JournalEntry::kOverrun, "", false, 12}), "overrun 12");
  for (const char* bad : {"", "0:3", "0:3 taken", "x:3 taken 0 A", "0:3 kept 0 A", "0:3 taken 2 A", "0:3 taken 0 \\x4",
                          "0:3 taken 0 \\q41", "overrun", "overrun -1", "overrun 12 0", "0:3 overrun 0 12"}) {
    EXPECT_FALSE(qm4170sim::parse_journal_line(bad)) << bad;
  }
}

TEST_F(SimBus, RefusedCommandsAreAnsweredWithEot) {
  bus.add({0, 3});
  bus.line_faults().refused = "INIT";
  EXPECT_EQ(exchange(select_frame("0033", "INIT")), std::vector<Bytes>{{EOT}});
  EXPECT_EQ(exchange(select_frame("0033", "*CLS")), std::vector<Bytes>{{ACK}});
}

TEST_F(SimBus, RandomFaultsFollowTheirRate) {
  bus.add({0, 3});
  bus.line_faults().random_rate = 1.0;
  int struck = 0;
  // Adds one for each reply other than a plain ACK. Four in six of 200 would be about 133, so the
  // bound of 50 leaves wide room for chance.
  for (int i = 0; i < 200; ++i) struck += exchange(select_frame("0033", "*CLS")) != std::vector<Bytes>{{ACK}};
  EXPECT_GT(struck, 50);  // about four kinds in six strike a select frame
  bus.line_faults().random_rate = 0.0;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(exchange(select_frame("0033", "*CLS")), std::vector<Bytes>{{ACK}});
}

// The first two commands merely stage the new address, so all three have to go to 0033. The last
// one is still acknowledged there before the instrument moves to 4499.
TEST_F(SimBus, InstrumentTakesOverNewSerialSettings) {
  bus.add({0, 3});
  for (const char* command : {"SYST:COMM:SER:ADDR:GRO 4", "SYST:COMM:SER:ADDR:USER 9", "SYST:COMM:SER:ALL"}) {
    ASSERT_EQ(exchange(select_frame("0033", command)), std::vector<Bytes>{{ACK}}) << command;
  }
  EXPECT_TRUE(exchange(select_frame("0033", "*CLS")).empty());
  EXPECT_EQ(exchange(select_frame("4499", "*CLS")), std::vector<Bytes>{{ACK}});
}

// The library in process against the simulated bus.
class LibraryOnSimBus : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    peer.attach();
  }
  int open(int group, int user, char* id) {
    int handle = 0;
    EXPECT_EQ(qm4170_init_device(1, 9600, 1.0, 1, group, user, id, 1, &handle), 0);
    return handle;
  }

  // The peer is built from the bus, so the bus must be declared first; members are destroyed in
  // reverse order, the peer before the bus.
  Bus bus{true};
  SimPeer peer{line, bus};
};

TEST_F(LibraryOnSimBus, OpensQueriesAndRidesOutFaults) {
  bus.add({0, 3});
  bus.add({2, 7});
  char id[qm4170_MAX_CMD] = {};
  const int first = open(0, 3, id);
  EXPECT_NE(std::string(id).find("QM4170"), std::string::npos) << id;
  char second_id[qm4170_MAX_CMD] = {};
  const int second = open(2, 7, second_id);
  // All thirteen faults fall on one query and it still succeeds: five NAKs are within the
  // library's retries, while six, ordered further down, exhaust them.
  bus.faults_of({2, 7})->count(Fault::kNak) = 5;
  bus.faults_of({2, 7})->count(Fault::kCorruptCheck) = 5;
  bus.faults_of({2, 7})->count(Fault::kStray) = 3;
  char answer[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_receive_scpi(second, "*IDN?", answer), 0);
  EXPECT_STREQ(answer, second_id);
  bus.faults_of({0, 3})->count(Fault::kNak) = 6;
  EXPECT_EQ(qm4170_send_scpi(first, "*CLS"), qm4170_ERR_RETRIES_EXHAUSTED);
  bus.faults_of({0, 3})->count(Fault::kDropClosing) = 1;
  const double before = line.now();
  ASSERT_EQ(qm4170_receive_scpi(first, "*IDN?", answer), 0);
  EXPECT_GE(line.now() - before, 1.0);  // the missing closing byte cost one time-out
}

// A corrupted answer the journal calls blind is one the library takes as sound
// with another text; every other corruption is refused or changes nothing.
TEST_F(LibraryOnSimBus, BlindCorruptionsAreExactlyThoseTheBlockCheckMisses) {
  bus.add({0, 3});
  char id[qm4170_MAX_CMD] = {};
  const int handle = open(0, 3, id);
  Recorded journal;
  bus.set_journal(&journal);
  int blind = 0;
  for (int i = 0; i < 3000; ++i) {
    journal.entries.clear();
    bus.faults_of({0, 3})->count(Fault::kCorruptAnswer) = 1;
    char answer[qm4170_MAX_CMD] = {};
    const int status = qm4170_receive_scpi(handle, "*IDN?", answer);
    // One message taken and one answer, however often the library asked for a repetition.
    ASSERT_EQ(journal.entries.size(), 2U);
    const JournalEntry& meant = journal.entries[1];
    const bool wrong_success = status == 0 && meant.text != answer;
    // Compares in both directions: a blind corruption must get through, and one not marked blind
    // must not. The check is an XOR with its top bit forced, so flipping the same bit in two bytes
    // leaves it unchanged.
    ASSERT_EQ(meant.blind, wrong_success) << i << ": " << answer;
    blind += meant.blind;
  }
  EXPECT_GT(blind, 0);  // one flip in 128 of the top bit alone, and pairs that cancel
}

TEST_F(LibraryOnSimBus, SilentInstrumentTimesOutOnTheVirtualClock) {
  bus.add({0, 3});
  char id[qm4170_MAX_CMD] = {};
  const int handle = open(0, 3, id);
  bus.faults_of({0, 3})->count(Fault::kSilence) = 1;
  const double before = line.now();
  EXPECT_EQ(qm4170_send_scpi(handle, "*CLS"), qm4170_ERR_SERIAL_IO);
  // One time-out of 1.0 s and no second try, which would bring the wait to about 2 s.
  EXPECT_NEAR(line.now() - before, 1.0, 0.05);
}

}  // namespace
}  // namespace qm4170::testing
