// Cancelling a call on the virtual clock: the instrument's side of the line
// cancels the call after a number of frames, as another thread or a signal
// handler would, and the call must end at once with qm4170_ERR_CANCELLED.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "function_fixture.h"

namespace qm4170::testing {
namespace {

using Call = std::function<int(int handle)>;

// ACKs every select frame and answers every poll with `poll_answer` (EOT
// when empty). Once `frames_before_cancel` frames have come, the next one
// cancels the call on `cancelled_port` as it arrives.
class Cancelling : public FunctionTest {
 protected:
  void instrument(std::string poll_answer, int frames_before_cancel, int cancelled_port = 1) {
    frames = 0;
    cancelled_at = -1.0;
    line.set_peer([=, this](FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) {
      if (frames++ == frames_before_cancel) {
        cancelled_at = l.now();
        EXPECT_EQ(qm4170_cancel(cancelled_port), 0);
      }
      const std::string frame(bytes.begin(), bytes.end());
      if (frame == std::string(1, ACK)) return l.deliver(port, Bytes{EOT}, after);
      const LibraryFrame::Kind kind = read_frame(frame).kind;
      if (kind == LibraryFrame::kOther) return;
      if (kind == LibraryFrame::kSelect) return l.deliver(port, Bytes{ACK}, after);
      l.deliver(port, poll_answer.empty() ? Bytes{EOT} : answer_bytes(poll_answer, true), after);
    });
  }

  int frames = 0;
  double cancelled_at = -1.0;
};

struct Wait {
  const char* name;
  Call call;
  std::string poll_answer;  // one that keeps the wait going
  int late;                 // frames until shortly before the wait runs out
};

const Wait kWaits[] = {
    {"fetch loop", [](int h) { return qm4170_read_measure(h, nullptr, nullptr, nullptr); }, "", 1000},
    {"string fetch loop", [](int h) { return qm4170_read_string_measure(h, nullptr, nullptr); }, "", 1000},
    // A voltage error (an event, then the condition) keeps the start from being clean.
    {"start wait", [](int h) { return qm4170_start_measure(h); }, "9", 300},
    {"tare wait",
     [](int h) {
       double v = 0;
       return qm4170_read_tare_value(h, &v);
     },
     "0", 500},
};

// Early in the wait, late in it, and in the select frame or the poll of an
// exchange: each ends the call within the exchange that saw the cancel.
TEST_F(Cancelling, EachLongWaitEndsAtOnceAndTheNextCallRunsNormally) {
  for (const Wait& w : kWaits) {
    for (int frames_before : {0, 1, 2, 41, w.late}) {
      SCOPED_TRACE(std::string(w.name) + " after " + std::to_string(frames_before) + " frames");
      instrument(w.poll_answer, frames_before);
      EXPECT_EQ(w.call(kHandle), qm4170_ERR_CANCELLED);
      ASSERT_GE(cancelled_at, 0.0);
      EXPECT_LT(line.now() - cancelled_at, 0.05);
      if (frames_before == w.late) {
        EXPECT_GT(cancelled_at, 10.0);
      }
      EXPECT_LE(frames, frames_before + 2);  // the frame that cancelled, and an ACK of its answer at most
      instrument("", -1);
      EXPECT_EQ(qm4170_stop_measure(kHandle), 0);
    }
  }
}

// The instrument refuses the frame that saw the cancel a few milliseconds
// after the call has ended: the next call's select frame waits for that
// refusal to come and drops it, and takes the reply to its own frame.
TEST_F(Cancelling, AReplyTheCancelLeftOnItsWayIsNotTheNextCalls) {
  bool cancelled = false;
  line.set_peer([&](FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) {
    const LibraryFrame::Kind kind = read_frame(std::string(bytes.begin(), bytes.end())).kind;
    if (kind == LibraryFrame::kOther) return l.deliver(port, Bytes{EOT}, after);
    if (!std::exchange(cancelled, true)) {
      EXPECT_EQ(qm4170_cancel(1), 0);
      return l.deliver(port, Bytes{EOT}, after + 0.005);
    }
    l.deliver(port, Bytes{static_cast<std::uint8_t>(kind == LibraryFrame::kSelect ? ACK : EOT)}, after);
  });
  EXPECT_EQ(qm4170_send_scpi(kHandle, "*CLS"), qm4170_ERR_CANCELLED);
  EXPECT_EQ(qm4170_stop_measure(kHandle), 0);
}

TEST_F(Cancelling, NoCallRunningOrAnotherPortLeavesTheCallAlone) {
  EXPECT_EQ(qm4170_cancel(1), 0);  // no call running: forgotten when the next begins
  instrument("", -1);
  EXPECT_EQ(qm4170_stop_measure(kHandle), 0);

  instrument("", 3, 2);
  const double start = line.now();
  EXPECT_EQ(qm4170_read_measure(kHandle, nullptr, nullptr, nullptr), qm4170_ERR_TIMEOUT);
  EXPECT_GE(line.now() - start, 30.0);

  for (int port : {0, 5, -1}) EXPECT_EQ(qm4170_cancel(port), -1);
}

// The probe that sees the cancel frees its slot and returns the code; the
// next call probes that address again.
TEST_F(Cancelling, AScanProbeEndsWithTheCode) {
  int handles[qm4170_MAX_INSTR] = {};
  int count = 0;
  instrument("", -1);
  ASSERT_EQ(qm4170_init_all_devices(2, 9600, 1.0, 1, handles, nullptr, nullptr, &count), qm4170_SCAN_IN_PROGRESS);
  instrument("", 0, 2);
  EXPECT_EQ(qm4170_init_all_devices(2, 9600, 1.0, 1, handles, nullptr, nullptr, &count), qm4170_ERR_CANCELLED);
  EXPECT_LT(line.now() - cancelled_at, 0.05);
  EXPECT_EQ(library_state().slots[static_cast<std::size_t>(kHandle) + 2].group, kFreeAddress);
  instrument("", -1);
  EXPECT_EQ(qm4170_init_all_devices(2, 9600, 1.0, 1, handles, nullptr, nullptr, &count), qm4170_SCAN_IN_PROGRESS);
  EXPECT_EQ(port_table()[2].scan.user, 1);
}

}  // namespace
}  // namespace qm4170::testing
