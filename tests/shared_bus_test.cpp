// Calls from several threads on the fake line: while one instrument waits
// between the polls of a long wait, a call from another thread runs on the
// same bus or on another port. The other call runs inside the waiting call's
// pause, while that call stands still, so that the line is never used by two
// threads at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "function_fixture.h"

namespace qm4170::testing {
namespace {

class SharedBus : public FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    answer({"QM4170,B", "QM4170,C"});
    char id[qm4170_MAX_CMD];
    ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 4, id, 0, &same_bus), 0);
    ASSERT_EQ(qm4170_init_device(2, 9600, 1.0, 1, 0, 5, id, 0, &other_port), 0);
    messages.clear();
  }

  // At the first pause of the call that waits, runs `call` on another thread
  // and gives it a few seconds: a call that cannot get its port meanwhile
  // fails the test, and runs once the waiting call is over.
  void during_first_pause(std::function<int()> call) {
    line.on_pause([this, call, first = true](int /*port*/) mutable {
      if (!std::exchange(first, false)) return;
      std::packaged_task<int()> task(call);
      other_result = task.get_future();
      other_thread = std::thread(std::move(task));
      ran_during_pause = other_result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
  }
  int other_call_status() {
    other_thread.join();
    return other_result.get();
  }

  int same_bus = 0;
  int other_port = 0;
  std::thread other_thread;
  std::future<int> other_result;
  bool ran_during_pause = false;
};

// The start wait lets go of its port between two polls: the instrument
// beside it on the bus is queried in the first pause.
TEST_F(SharedBus, AWaitingInstrumentLetsAnotherOnItsBusBeServedBetweenItsPolls) {
  char identification[qm4170_MAX_CMD] = {};
  during_first_pause([&] {
    answers.push_front("QM4170,B");
    return qm4170_receive_scpi(same_bus, "*IDN?", identification);
  });
  answer({"0", "0"});  // a clean status: the start wait ends
  EXPECT_EQ(qm4170_start_measure(kHandle), 0);
  EXPECT_TRUE(ran_during_pause);
  EXPECT_EQ(other_call_status(), 0);
  EXPECT_STREQ(identification, "QM4170,B");
  ASSERT_GE(messages.size(), 3U);
  EXPECT_EQ(messages[0], "INIT");
  EXPECT_EQ(messages[1], "*IDN?");
}

// A cancel ends the calls on its port when it comes: the waiting call, but
// not a call that begins on the bus while the cancelled one is still there,
// nor one on another port.
TEST_F(SharedBus, ACancelEndsTheCallsOnItsPortWhenItComesAndNoneThatBeginAfter) {
  struct Case {
    const char* other;
    bool on_the_bus;
  };
  const Case cases[] = {
      {"another instrument on the bus", true},
      {"an instrument on another port", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    const int handle = c.on_the_bus ? same_bus : other_port;
    during_first_pause([handle] {
      EXPECT_EQ(qm4170_cancel(1), 0);
      return qm4170_send_scpi(handle, "*CLS");
    });
    answer({"9", "9"});  // a voltage error: the wait goes on until cancelled
    EXPECT_EQ(qm4170_start_measure(kHandle), qm4170_ERR_CANCELLED);
    EXPECT_TRUE(ran_during_pause);
    EXPECT_EQ(other_call_status(), qm4170_SUCCESS);
    answers.clear();
  }
}

// A call keeps the instrument it began with. While the tare wait of 0:3
// pauses, another thread closes its handle, gives the handle to another
// instrument, moves the address to another port, or opens it again where it
// is. Only the last is the same instrument: the others end the wait at its
// next message, and nothing more goes to the handle's new instrument.
TEST_F(SharedBus, ACallKeepsTheInstrumentItBeganWith) {
  char id[qm4170_MAX_CMD];
  auto init = [&id](int port, int user) {
    int handle = 0;
    return qm4170_init_device(port, 9600, 1.0, 1, 0, user, id, 0, &handle) == 0 ? handle : -1;
  };
  struct Case {
    const char* meanwhile;
    std::function<bool()> other;
    int status;            // of the tare wait
    std::size_t messages;  // the instrument took, the other thread's included
  };
  const Case cases[] = {
      {"closed", [] { return qm4170_close(kHandle) == 0; }, qm4170_ERR_CLOSED_DURING_CALL, 1},
      {"its handle given to 0:6", [&] { return qm4170_close(kHandle) == 0 && init(1, 6) == kHandle; },
       qm4170_ERR_CLOSED_DURING_CALL, 2},
      {"moved to another port", [&] { return init(2, 3) == kHandle; }, qm4170_ERR_CLOSED_DURING_CALL, 2},
      {"opened again on its port", [&] { return init(1, 3) == kHandle; }, qm4170_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meanwhile);
    answer({"QM4170"});
    ASSERT_EQ(init(1, 3), kHandle);
    messages.clear();
    during_first_pause([&] {
      answers.push_front("QM4170,D");  // for an opening's "*IDN?"
      return c.other() ? 0 : 1;
    });
    // Not done yet, then done: a wait that goes on reads the tare value.
    answer({"0", std::to_string(qm4170_DEVICE_TARE), "1.5"});
    double tare = 0.0;
    EXPECT_EQ(qm4170_read_tare_value(kHandle, &tare), c.status);
    EXPECT_TRUE(ran_during_pause);
    EXPECT_EQ(other_call_status(), 0);
    EXPECT_EQ(messages.size(), c.messages);
    answers.clear();
    qm4170_close(kHandle);
  }
}

// Each port keeps its own scan position; resetting one leaves the other.
TEST_F(SharedBus, ScansOnTwoPortsGoOnEachFromItsOwnPosition) {
  std::array<std::array<int, qm4170_MAX_INSTR>, 3> users{};
  auto step = [&](int port) {
    int count = 0;
    return qm4170_init_all_devices(port, 9600, 1.0, 1, nullptr, nullptr, users[static_cast<std::size_t>(port)].data(),
                                   &count);
  };
  ASSERT_EQ(step(1), qm4170_SCAN_IN_PROGRESS);  // 0:0 on port 1
  ASSERT_EQ(step(2), qm4170_SCAN_IN_PROGRESS);  // 0:0 on port 2
  ASSERT_EQ(step(1), qm4170_SCAN_IN_PROGRESS);  // 0:1 on port 1
  ASSERT_EQ(qm4170_reset_scan(2), 0);
  ASSERT_EQ(step(2), qm4170_SCAN_IN_PROGRESS);  // 0:0 on port 2 again
  ASSERT_EQ(step(1), qm4170_SCAN_IN_PROGRESS);  // 0:2 on port 1
  EXPECT_EQ((std::array{users[1][0], users[1][1], users[1][2]}), (std::array{0, 1, 2}));
  EXPECT_EQ((std::array{users[2][0], users[2][1]}), (std::array{0, 0}));
}

}  // namespace
}  // namespace qm4170::testing
