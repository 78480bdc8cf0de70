// The trace of the line: every write and every byte read reach the caller's
// callback, in order; without a callback nothing is reported.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "line_fixture.h"

namespace qm4170::testing {
namespace {

struct Traced {
  int port;
  int direction;
  Bytes bytes;
};

void QM4170_CALL collect(void* context, int port, int direction, const unsigned char* bytes, int count) {
  // The context is the vector given to qm4170_set_trace. The bytes are copied, so a record does
  // not depend on the caller's buffer after the call.
  static_cast<std::vector<Traced>*>(context)->push_back({port, direction, Bytes(bytes, bytes + count)});
}

class Trace : public LinkTest {};

TEST_F(Trace, ShowsEveryFrameWrittenAndEveryByteRead) {
  const int h = open_instrument(2, 0, 3);
  std::vector<Traced> seen;
  ASSERT_EQ(qm4170_set_trace(collect, &seen), 0);
  script_query("QM4170");
  char answer[qm4170_MAX_CMD];
  ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", answer), 0);

  Bytes written;
  Bytes read;
  for (const Traced& t : seen) {
    EXPECT_EQ(t.port, 2);
    Bytes& side = t.direction == QM4170_TRACE_WRITE ? written : read;
    side.insert(side.end(), t.bytes.begin(), t.bytes.end());
  }
  Bytes expected_written = hex_bytes("04 30 30 33 33 73 72 02 2A 49 44 4E 3F 0A 03 DF 04 30 30 33 33 70 6F 05");
  expected_written.push_back(ACK);
  EXPECT_EQ(written, expected_written);
  Bytes expected_read{ACK};
  const Bytes answer_frame = answer_bytes("QM4170", true);
  expected_read.insert(expected_read.end(), answer_frame.begin(), answer_frame.end());
  expected_read.push_back(EOT);
  EXPECT_EQ(read, expected_read);
  EXPECT_EQ(seen.front().direction, QM4170_TRACE_WRITE);
  EXPECT_EQ(seen.front().bytes.size(), 16U);  // a frame is reported as one write

  ASSERT_EQ(qm4170_set_trace(nullptr, nullptr), 0);
  seen.clear();
  script_query("QM4170");
  ASSERT_EQ(qm4170_receive_scpi(h, "*IDN?", answer), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Trace, NotesWhoSwitchesTheRs485Transmitter) {
  line.support_rs485(1);
  open_instrument(1, 0, 3);
  open_instrument(2, 0, 4);
  std::vector<Traced> seen;
  ASSERT_EQ(qm4170_set_trace(collect, &seen), 0);
  // Both ports are open by now, but only port 1 was given driver support, so the two get different
  // notes.
  ASSERT_EQ(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0);
  open_instrument(2, 0, 4);  // RS-232 again
  qm4170_set_trace(nullptr, nullptr);
  std::vector<std::pair<int, std::string>> notes;
  for (const Traced& t : seen) {
    // A note carries its text in the bytes.
    if (t.direction == QM4170_TRACE_NOTE) notes.emplace_back(t.port, std::string(t.bytes.begin(), t.bytes.end()));
  }
  EXPECT_EQ(notes, (std::vector<std::pair<int, std::string>>{
                       {1, "RS-485: the driver switches RTS: high while sending and for 2 ms after"},
                       {2, "RS-485: the driver has no RS-485 mode; the library switches RTS"},
                       {1, "RS-485: the driver's RS-485 mode is off"}}));
}

TEST_F(Trace, InstallingTwiceReplacesTheCallback) {
  const int h = open_instrument(1, 0, 3);
  std::vector<Traced> first;
  std::vector<Traced> second;
  qm4170_set_trace(collect, &first);
  qm4170_set_trace(collect, &second);
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(h, "*CLS"), 0);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.size(), 2U);  // the frame out, the ACK in
  qm4170_set_trace(nullptr, nullptr);
}

}  // namespace
}  // namespace qm4170::testing
